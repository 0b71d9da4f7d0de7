// SPDX-License-Identifier: MIT
#include "port.h"

#include "plumbing/messages.h"
#include "plumbing/wait.h"
#include "rs232.h"

#include <algorithm>
#include <cerrno>

namespace {

// The close's bounds, as rs232.h gives them.
constexpr long kMarginMs = 100;
constexpr long kStallChars = 512;
constexpr long kCapMs = 5000;
// A signal between RS232_Drain()'s sleeps is seen at the slice's end.
constexpr long kSliceMs = 50;
constexpr long kFifoChars = 64;

// Start, data, parity and stop bits.
long frame_bits(const char* mode) {
  return 1 + (mode[0] - '0') + (mode[1] == 'N' || mode[1] == 'n' ? 0 : 1) + (mode[2] - '0');
}

bool over(const timespec& left) {
  return left.tv_sec == 0 && left.tv_nsec == 0;
}

int drain_slice(int port, long ms) {
  return with_stops_unblocked([&] {
    const int result = sig_flag == 0 ? RS232_Drain(port, static_cast<int>(ms)) : -1;
    if (sig_flag != 0) errno = EINTR;
    return result;
  });
}

// The layer's close wait, cut short by a stop signal; false when the rest is discarded.
bool wait_for_line(const Settings& s) {
  int queued = RS232_OutputWaiting(s.port);
  if (queued <= 0) return true;
  const long bits = frame_bits(s.mode);
  const auto line_ms = [&](long chars) { return chars * bits * 1000 / s.baudrate; };
  const timespec start = monotonic_now();
  const long cap = std::min(line_ms(queued) + kMarginMs, kCapMs);
  const long stall = line_ms(kStallChars) + kMarginMs;
  const long slice = std::max(kSliceMs, line_ms(kFifoChars));
  timespec moved_at = start;
  for (int least = queued; sig_flag == 0;) {
    if (drain_slice(s.port, slice) == 0) return true;
    if (errno != ETIMEDOUT) return errno != EINTR;  // gone, or stopped
    queued = RS232_OutputWaiting(s.port);
    if (queued < 0) return true;
    if (queued < least) {
      least = queued;
      moved_at = monotonic_now();
    }
    if (over(time_left(start, cap)) || over(time_left(moved_at, stall))) return false;
  }
  return false;
}

}  // namespace

int open_port(const Settings& s, bool quiet_repeat) {
  const int rate = static_cast<int>(s.baudrate);
  if (s.by_path) {
    return RS232_OpenDevice(s.path, rate, s.mode, s.flowctrl, s.keep_lines ? RS232_KEEP_LINES : 0);
  }
  catch_layer_messages();
  const bool open = RS232_OpenComport(s.port, rate, s.mode, s.flowctrl) == 0;
  pass_on_layer_messages(quiet_repeat);
  return open ? s.port : -1;
}

void close_port(const Settings& s, bool give_up) {
  if (give_up || sig_flag != 0 || !wait_for_line(s)) RS232_flushTX(s.port);
  catch_layer_messages();
  RS232_CloseComport(s.port);
  pass_on_layer_messages();
}
