// SPDX-License-Identifier: MIT
#include "port.h"

#include "messages.h"
#include "rs232.h"
#include "wait.h"

#include <algorithm>

#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>

namespace {

// The layer's bounds of the close's wait, as rs232.h gives them.
constexpr long kMarginMs = 100;
constexpr long kStallChars = 512;
constexpr long kCapMs = 5000;
constexpr long kStepMs = 10;

// Bits on the line for one character of the mode: start, data, parity, stop.
long frame_bits(const char* mode) {
  return 1 + (mode[0] - '0') + (mode[1] == 'N' || mode[1] == 'n' ? 0 : 1) + (mode[2] - '0');
}

// The UART's transmitter is empty, or the driver cannot say.
bool transmitter_idle(int fd) {
  unsigned lsr = 0;
  return ioctl(fd, TIOCSERGETLSR, &lsr) == -1 || (lsr & TIOCSER_TEMT) != 0;
}

// Waits while the queue (TIOCOUTQ) shrinks, no longer than the layer would; a stop signal
// ends the wait. False when what is left is to be discarded.
bool wait_for_line(int fd, const Settings& s) {
  int queued = 0;
  if (ioctl(fd, TIOCOUTQ, &queued) == -1 || queued <= 0) return true;
  const long bits = frame_bits(s.mode);
  const auto line_ms = [&](long chars) { return chars * bits * 1000 / s.baudrate; };
  const timespec start = monotonic_now();
  const long cap = std::min(line_ms(queued) + kMarginMs, kCapMs);
  const long stall = line_ms(kStallChars) + kMarginMs;
  timespec moved_at = start;
  for (int least = queued; sig_flag == 0;) {
    if (queued == 0 && transmitter_idle(fd)) return true;
    if (queued < least) {
      least = queued;
      moved_at = monotonic_now();
    }
    const timespec to_cap = time_left(start, cap);
    const timespec to_stall = time_left(moved_at, stall);
    if ((to_cap.tv_sec == 0 && to_cap.tv_nsec == 0) ||
        (to_stall.tv_sec == 0 && to_stall.tv_nsec == 0)) {
      return false;
    }
    const timespec step{0, kStepMs * 1000000};
    ppoll(nullptr, 0, &step, &wait_mask);
    if (ioctl(fd, TIOCOUTQ, &queued) == -1) return true;
  }
  return false;
}

}  // namespace

bool open_port(const Settings& s, bool quiet_repeat) {
  catch_layer_messages();
  const bool open =
      RS232_OpenComport(s.port, static_cast<int>(s.baudrate), s.mode, s.flowctrl) == 0;
  pass_on_layer_messages(quiet_repeat);
  return open;
}

void close_port(const Settings& s) {
  const int fd = RS232_GetPortFd(s.port);
  if (fd != -1 && (sig_flag != 0 || !wait_for_line(fd, s))) RS232_flushTX(s.port);
  catch_layer_messages();
  RS232_CloseComport(s.port);
  pass_on_layer_messages();
}
