// SPDX-License-Identifier: MIT
#include "tty_port.h"

#include "plumbing/messages.h"
#include "plumbing/wait.h"
#include "rs232.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>

#include <poll.h>
#include <unistd.h>

namespace {

// The lines' bits of Port's word and of the layer's, which follows the kernel's TIOCM_*
// and so differs on MIPS.
struct LineBit {
  int port;
  int layer;
};
constexpr std::array kLineBits = {
    LineBit{Port::kDTR, RS232_DTR}, LineBit{Port::kRTS, RS232_RTS}, LineBit{Port::kCTS, RS232_CTS},
    LineBit{Port::kDCD, RS232_DCD}, LineBit{Port::kRI, RS232_RI},   LineBit{Port::kDSR, RS232_DSR},
};

// -r: a node that failed to open is tried again this often.
constexpr long kRetryMs = 1000;

// The open's errno for a device not there: no node at the path (ENOENT), or a node whose
// device is not present (ENODEV, ENXIO).
bool absent(int err) {
  return err == ENOENT || err == ENODEV || err == ENXIO;
}

void sleep_ms(long ms) {
  constexpr long kMsPerSecond = 1000;
  constexpr long kNsPerMs = 1000000;
  timespec left = {ms / kMsPerSecond, (ms % kMsPerSecond) * kNsPerMs};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

}  // namespace

bool is_port_name(const char* devname) {
  return RS232_GetPortnr(devname) >= 0;
}

bool is_port_rate(long rate) {
  return rate >= RS232_BAUDRATE_MIN && rate <= RS232_BAUDRATE_MAX;
}

bool is_port_mode(const char* mode) {
  return RS232_CheckMode(mode) == 0;
}

// The layer's waits let in the stop signals as the program's waits do: one that comes while
// they are blocked, before the close's wait or during it, ends that wait at once.
TtyPort::TtyPort(const Settings& s) : s_(s), index_(s.by_path ? -1 : RS232_GetPortnr(s.devname)) {
  RS232_SetWaitMask(&wait_mask);
}

// A table row says why it failed; a path leaves errno. quiet_repeat drops a reason the same
// as the last.
bool TtyPort::open_device(bool quiet_repeat) {
  const int rate = static_cast<int>(s_.baudrate);
  int index = -1;
  if (s_.by_path) {
    index =
        RS232_OpenDevice(s_.path, rate, s_.mode, s_.flowctrl, s_.keep_lines ? RS232_KEEP_LINES : 0);
  } else {
    const bool opened = RS232_OpenComport(index_, rate, s_.mode, s_.flowctrl) == 0;
    pass_on_layer_messages(quiet_repeat);
    index = opened ? index_ : -1;
  }
  if (index < 0) return false;
  index_ = index;
  fd_ = RS232_GetPortFd(index_);
  open_ = true;
  node_ = node_at(s_.path);
  said_ = 0;
  return true;
}

Port::Open TtyPort::open() {
  if (open_device(false)) return Open::opened;
  const int err = errno;
  if (s_.reconnect && absent(err)) {
    said_ = err;  // the wait's tries repeat it silently
    return Open::absent;
  }
  if (s_.by_path) {
    say("Can not open serial port %s: %s\n", s_.path, std::strerror(err));
  } else {
    say("Can not open serial port %s\n", s_.path);
  }
  return Open::failed;
}

// The layer's wait for the output, which a stop signal cuts short; what has not left then
// is discarded, and the close finds nothing to wait for.
void TtyPort::close() {
  if (!open_) return;
  open_ = false;
  fd_ = -1;
  if (sig_flag != 0 || RS232_DrainForClose(index_) != 0) discard_output();
  RS232_CloseComport(index_);
  pass_on_layer_messages();
}

Readiness TtyPort::readiness(bool reading, bool pending) const {
  return {fd_, static_cast<short>((reading ? POLLIN : 0) | (pending ? POLLOUT : 0))};
}

bool TtyPort::ready(short revents) {
  return (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int TtyPort::read(unsigned char* buf, int size) {
  return RS232_PollComport(index_, buf, size);
}

int TtyPort::write(const unsigned char* buf, int size) {
  return RS232_SendBuf(index_, buf, size);
}

int TtyPort::lines() {
  const int word = RS232_GetModemLines(index_);
  if (word == -1) return -1;
  return std::accumulate(kLineBits.begin(), kLineBits.end(), 0, [word](int lines, LineBit bit) {
    return (word & bit.layer) != 0 ? lines | bit.port : lines;
  });
}

int TtyPort::set_line(int line, int level) {
  return line == kDTR ? RS232_SetDTR(index_, level) : RS232_SetRTS(index_, level);
}

Port::Pulse TtyPort::pulse(int line, long ms) {
  if (set_line(line, 0) != 0) return Pulse::not_lowered;
  sleep_ms(ms);
  return set_line(line, 1) != 0 ? Pulse::not_raised : Pulse::done;
}

int TtyPort::send_break() {
  return RS232_SendBreak(index_, 0);
}

void TtyPort::discard_output() {
  RS232_flushTX(index_);
}

// The layer's read gives EIO at a hang-up.
bool TtyPort::gone(int err) const {
  return err == EIO || err == ENXIO || err == ENODEV;
}

const char* TtyPort::name() const {
  return s_.path;
}

const char* TtyPort::describe() const {
  static char text[sizeof s_.path + 64];
  std::snprintf(text, sizeof text, "%s at %ld %s, %s", s_.path, s_.baudrate, s_.mode,
                s_.flowctrl != 0 ? "hardware flow control" : "no flow control");
  return text;
}

const char* TtyPort::gone_text() const {
  static char text[sizeof s_.path + 64];
  std::snprintf(text, sizeof text, "Device %s is gone; waiting for it", s_.path);
  return text;
}

const char* TtyPort::back_text() const {
  static char text[sizeof s_.path + 64];
  std::snprintf(text, sizeof text, "Device %s is back", s_.path);
  return text;
}

const char* TtyPort::absent_text() const {
  static char text[sizeof s_.path + 64];
  std::snprintf(text, sizeof text, "Device %s is not there; waiting for it", s_.path);
  return text;
}

const char* TtyPort::there_text() const {
  static char text[sizeof s_.path + 64];
  std::snprintf(text, sizeof text, "Device %s is there", s_.path);
  return text;
}

// The watch is set before the first look, so that no coming is missed; the only timer is
// the retry after a failed try.
bool TtyPort::watch_for_return() {
  watch_ = Watch{};
  tried_ = timespec{};
  armed_ = false;
  return open_watch(watch_, place_of(s_.path)) == 0;
}

Readiness TtyPort::return_readiness() const {
  return {watch_.fd, POLLIN};
}

bool TtyPort::next_try(timespec& left) const {
  if (armed_) left = time_left(tried_, kRetryMs);
  return armed_;
}

Port::Return TtyPort::look_for_return(Look why) {
  bool look = why == Look::first;
  if (why == Look::woke) {
    const Place place = place_of(s_.path);
    const Seen seen = read_events(watch_, place.name);
    if (seen.rearm && !arm(watch_, place)) return Return::failed;
    look = seen.node;
  }
  const bool timer = why == Look::timer;
  return (look || timer) && try_open(timer) ? Return::back : Return::waiting;
}

void TtyPort::stop_watching() {
  const int err = errno;
  if (watch_.fd != -1) ::close(watch_.fd);
  watch_.fd = -1;
  errno = err;
}

const char* TtyPort::return_failure() const {
  static char text[sizeof s_.path + 64];
  std::snprintf(text, sizeof text, "Can not watch %s for the device to come back",
                place_of(s_.path).dir);
  return text;
}

// A node udev has not yet given its mode waits for its next event rather than being
// refused aloud; the node that failed is tried again only on the timer.
TtyPort::Try TtyPort::reopen(bool timer) {
  const Node now = node_at(s_.path);
  if (now == Node{}) return Try::none;
  // A link's target may be in another directory than the one watched (~/board to
  // /dev/ttyACM0), and may go and come while the link stays.
  if (access(s_.path, R_OK | W_OK) != 0) return now.link ? Try::unresolved : Try::none;
  if (now == node_ && !timer) return Try::stale;
  if (open_device(true)) return Try::opened;
  // The open by path is silent; a reason is said once until the port has been open.
  const int err = errno;
  if (s_.by_path && err != said_) {
    say("Can not open serial port %s: %s\n", s_.path, std::strerror(err));
  }
  said_ = err;
  return Try::refused;
}

bool TtyPort::try_open(bool timer) {
  const Try t = reopen(timer);
  if (t == Try::opened) return true;
  // Events at the node that failed do not put the next second's try off.
  if (timer || t == Try::refused || !armed_) tried_ = monotonic_now();
  armed_ = t != Try::none;
  return false;
}
