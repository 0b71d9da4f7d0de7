// SPDX-License-Identifier: MIT
#include "tty_port.h"

#include "plumbing/messages.h"
#include "plumbing/wait.h"
#include "rs232.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <unistd.h>

static_assert(Port::kDTR == RS232_DTR && Port::kRTS == RS232_RTS && Port::kCTS == RS232_CTS &&
                  Port::kDCD == RS232_DCD && Port::kRI == RS232_RI && Port::kDSR == RS232_DSR,
              "the lines' word is the layer's own");

namespace {

// The close's bounds, as rs232.h gives them.
constexpr long kMarginMs = 100;
constexpr long kStallChars = 512;
constexpr long kCapMs = 5000;
// A signal between RS232_Drain()'s sleeps is seen at the slice's end.
constexpr long kSliceMs = 50;
constexpr long kFifoChars = 64;
// -r: a node that failed to open is tried again this often.
constexpr long kRetryMs = 1000;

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
bool wait_for_line(int port, const Settings& s) {
  int queued = RS232_OutputWaiting(port);
  if (queued <= 0) return true;
  const long bits = frame_bits(s.mode);
  const auto line_ms = [&](long chars) { return chars * bits * 1000 / s.baudrate; };
  const timespec start = monotonic_now();
  const long cap = std::min(line_ms(queued) + kMarginMs, kCapMs);
  const long stall = line_ms(kStallChars) + kMarginMs;
  const long slice = std::max(kSliceMs, line_ms(kFifoChars));
  timespec moved_at = start;
  for (int least = queued; sig_flag == 0;) {
    if (drain_slice(port, slice) == 0) return true;
    if (errno != ETIMEDOUT) return errno != EINTR;  // gone, or stopped
    queued = RS232_OutputWaiting(port);
    if (queued < 0) return true;
    if (queued < least) {
      least = queued;
      moved_at = monotonic_now();
    }
    if (over(time_left(start, cap)) || over(time_left(moved_at, stall))) return false;
  }
  return false;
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

TtyPort::TtyPort(const Settings& s) : s_(s), index_(s.by_path ? -1 : RS232_GetPortnr(s.devname)) {}

// A table row says why it failed; a path leaves errno. quiet_repeat drops a reason the same
// as the last.
bool TtyPort::open_device(bool quiet_repeat) {
  const int rate = static_cast<int>(s_.baudrate);
  int index = -1;
  if (s_.by_path) {
    index =
        RS232_OpenDevice(s_.path, rate, s_.mode, s_.flowctrl, s_.keep_lines ? RS232_KEEP_LINES : 0);
  } else {
    catch_layer_messages();
    const bool opened = RS232_OpenComport(index_, rate, s_.mode, s_.flowctrl) == 0;
    pass_on_layer_messages(quiet_repeat);
    index = opened ? index_ : -1;
  }
  if (index < 0) return false;
  index_ = index;
  fd_ = RS232_GetPortFd(index_);
  open_ = true;
  node_ = node_at(s_.path);
  return true;
}

bool TtyPort::open() {
  if (open_device(false)) return true;
  if (s_.by_path) {
    say("Can not open serial port %s: %s\n", s_.path, std::strerror(errno));
  } else {
    say("Can not open serial port %s\n", s_.path);
  }
  return false;
}

// RS232_Drain() in slices with the stop signals unblocked, then RS232_CloseComport().
void TtyPort::close() {
  if (!open_) return;
  open_ = false;
  fd_ = -1;
  if (sig_flag != 0 || !wait_for_line(index_, s_)) discard_output();
  catch_layer_messages();
  RS232_CloseComport(index_);
  pass_on_layer_messages();
}

Readiness TtyPort::readiness(bool pending) const {
  return {fd_, static_cast<short>(pending ? POLLIN | POLLOUT : POLLIN)};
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
  return RS232_GetModemLines(index_);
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
  if (now == Node{} || access(s_.path, R_OK | W_OK) != 0) return Try::none;
  if (now == node_ && !timer) return Try::stale;
  if (open_device(timer)) return Try::opened;
  // The open by path is silent; the timer repeats no reason.
  const int err = errno;
  if (s_.by_path && !(timer && err == said_)) {
    say("Can not open serial port %s: %s\n", s_.path, std::strerror(err));
  }
  said_ = err;
  return Try::refused;
}

bool TtyPort::try_open(bool timer) {
  const Try t = reopen(timer);
  if (t == Try::opened) return true;
  // Events at the node that failed do not put the next second's try off.
  if (t == Try::refused || !armed_) tried_ = monotonic_now();
  armed_ = t != Try::none;
  return false;
}
