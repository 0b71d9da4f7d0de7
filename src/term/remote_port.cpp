// SPDX-License-Identifier: MIT
#include "remote_port.h"

#include "console.h"
#include "plumbing/messages.h"
#include "plumbing/wait.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>

namespace {

// -r: a connection that failed is tried again this often.
constexpr long kRetryMs = 1000;
// -i's b: how long the BREAK lasts between its on and its off.
constexpr long kBreakMs = 250;

bool over(const timespec& left) {
  return left.tv_sec == 0 && left.tv_nsec == 0;
}

void sleep_ms(long ms) {
  constexpr long kMsPerSecond = 1000;
  constexpr long kNsPerMs = 1000000;
  timespec left = {ms / kMsPerSecond, (ms % kMsPerSecond) * kNsPerMs};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

}  // namespace

RemotePort::RemotePort(const Settings& s) : s_(s) {
  remote::parse(s.path, &address_);
  session_.probe(s.reconnect);
}

// The command line's settings, and the lines as the console last set them.
bool RemotePort::connect() {
  remote::Wanted w;
  w.rate = s_.baudrate;
  std::memcpy(w.mode, s_.mode, sizeof w.mode - 1);  // three characters, checked
  w.hardware_flow = s_.flowctrl != 0;
  w.keep_lines = s_.keep_lines;
  w.dtr = dtr_;
  w.rts = rts_;
  if (!session_.open(address_, w)) return false;
  open_ = true;
  lost_ = closed_by_server_ = false;
  return true;
}

// A server that is not there fails the run as any other failure: only a device by its path
// is waited for at the start.
Port::Open RemotePort::open() {
  if (connect()) return Open::opened;
  say("%s\n", session_.why());
  return Open::failed;
}

// A lost connection is dropped; a live one gets the session's bounded close.
void RemotePort::close() {
  if (!open_) return;
  open_ = false;
  if (lost_) {
    session_.drop();
  } else {
    session_.close(!s_.keep_lines);
  }
}

// Not reading, the socket is left unread: TCP's window holds the server back.
Readiness RemotePort::readiness(bool reading, bool pending) const {
  const short events = session_.events(pending);
  return {open_ ? session_.fd() : -1,
          static_cast<short>(reading ? events : events & ~static_cast<short>(POLLIN))};
}

// Queued bytes go once there is room; a probe that is due goes out, one overdue is read()'s
// failure.
bool RemotePort::ready(short revents) {
  if ((revents & POLLOUT) != 0 && !session_.flush()) return true;
  session_.tick();
  timespec left{};
  const bool overdue = session_.probe_left(left) && over(left);
  return (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 || session_.holds_data() ||
         overdue;
}

void RemotePort::lost(int err) {
  lost_ = true;
  lost_errno_ = err;
  closed_by_server_ = session_.closed_by_server();
  errno = err;
}

int RemotePort::read(unsigned char* buf, int size) {
  const int n = session_.read(buf, size);
  if (n < 0) lost(errno);
  return n;
}

int RemotePort::write(const unsigned char* buf, int size) {
  const int n = session_.write(buf, size);
  if (n < 0) lost(errno);
  return n;
}

// The lines are RFC 2217's alone; telnet:// and tcp:// have none to set or read.
bool RemotePort::line_control() const {
  if (address_.kind != remote::Kind::rfc2217) {
    errno = EOPNOTSUPP;
    return false;
  }
  if (!open_ || lost_) {
    errno = ENOTCONN;
    return false;
  }
  return true;
}

int RemotePort::control(uint8_t value) {
  return line_control() ? session_.control(value) : -1;
}

// DTR and RTS asked of the server; the input lines as its last NOTIFY-MODEMSTATE gave them.
int RemotePort::lines() {
  const int dtr = control(comport::kDtrAsk);
  const int rts = dtr < 0 ? -1 : control(comport::kRtsAsk);
  if (rts < 0) return -1;
  int word = (dtr == comport::kDtrOn ? kDTR : 0) | (rts == comport::kRtsOn ? kRTS : 0);
  uint8_t bits = 0;
  timespec at{};
  if (session_.modem_state(&bits, &at)) {
    if ((bits & comport::kModemCts) != 0) word |= kCTS;
    if ((bits & comport::kModemDsr) != 0) word |= kDSR;
    if ((bits & comport::kModemDcd) != 0) word |= kDCD;
    if ((bits & comport::kModemRi) != 0) word |= kRI;
  }
  return word;
}

// Done when the server answers the value asked; another answer is a refusal.
int RemotePort::set_line(int line, int level) {
  const bool dtr = line == kDTR;
  const uint8_t value = dtr ? (level != 0 ? comport::kDtrOn : comport::kDtrOff)
                            : (level != 0 ? comport::kRtsOn : comport::kRtsOff);
  const int got = control(value);
  if (got < 0) return -1;
  if (got != value) {
    errno = EPROTO;
    return -1;
  }
  (dtr ? dtr_ : rts_) = level != 0 ? 1 : 0;
  return 0;
}

Port::Pulse RemotePort::pulse(int line, long ms) {
  if (set_line(line, 0) != 0) return Pulse::not_lowered;
  sleep_ms(ms);
  return set_line(line, 1) != 0 ? Pulse::not_raised : Pulse::done;
}

// RFC 2217: BREAK on, a while, off; ser2net before 4.6 answers the off as on. telnet: IAC BRK.
int RemotePort::send_break() {
  if (address_.kind == remote::Kind::telnet && open_ && !lost_) {
    return session_.send_brk() ? 0 : -1;
  }
  const int on = control(comport::kBreakOn);
  if (on < 0) return -1;
  if (on != comport::kBreakOn) {
    errno = EPROTO;
    return -1;
  }
  sleep_ms(kBreakMs);
  const int off = control(comport::kBreakOff);
  if (off < 0) return -1;
  if (off != comport::kBreakOff && off != comport::kBreakOn) {
    errno = EPROTO;
    return -1;
  }
  return 0;
}

// What the socket has taken is on its way; RFC 2217's purge is not sent (ser2net's purges both
// ways).
void RemotePort::discard_output() {}

// Any failure of a read or a write is the connection's end.
bool RemotePort::gone(int /*err*/) const {
  return lost_;
}

const char* RemotePort::name() const {
  return address_.shown;
}

const char* RemotePort::describe() const {
  static char text[sizeof s_.path + 128];
  if (address_.kind != remote::Kind::rfc2217) {
    std::snprintf(text, sizeof text, "%s, set up by the server", s_.path);
  } else {
    std::snprintf(text, sizeof text, "%s at %ld %s, %s", s_.path, s_.baudrate, s_.mode,
                  s_.flowctrl != 0 ? "hardware flow control" : "no flow control");
  }
  return text;
}

bool RemotePort::next_wake(bool reading, timespec& left) const {
  if (!open_) return false;
  if (reading && session_.holds_data()) {
    left = timespec{};
    return true;
  }
  return session_.probe_left(left);
}

bool RemotePort::lines_reported(timespec& at) const {
  uint8_t bits = 0;
  return session_.modem_state(&bits, &at);
}

const char* RemotePort::lost_text() const {
  static char text[sizeof address_.shown + 128];
  std::snprintf(text, sizeof text, "Connection to %s lost: %s", address_.shown,
                closed_by_server_ ? "the server closed it" : std::strerror(lost_errno_));
  return text;
}

const char* RemotePort::gone_text() const {
  static char text[sizeof address_.shown + 64];
  std::snprintf(text, sizeof text, "Connection to %s lost; reconnecting", address_.shown);
  return text;
}

const char* RemotePort::back_text() const {
  static char text[sizeof address_.shown + 64];
  std::snprintf(text, sizeof text, "%s is back", address_.shown);
  return text;
}

const char* RemotePort::absent_text() const {
  static char text[sizeof address_.shown + 64];
  std::snprintf(text, sizeof text, "%s is not there; waiting for it", address_.shown);
  return text;
}

const char* RemotePort::there_text() const {
  static char text[sizeof address_.shown + 64];
  std::snprintf(text, sizeof text, "%s is there", address_.shown);
  return text;
}

bool RemotePort::watch_for_return() {
  armed_ = false;
  said_[0] = '\0';
  return true;
}

// Nothing to watch: the only timer is the next try.
Readiness RemotePort::return_readiness() const {
  return {};
}

bool RemotePort::next_try(timespec& left) const {
  if (armed_) left = time_left(tried_, kRetryMs);
  return armed_;
}

// A try at once and then each second; each reason said once, as it changes.
Port::Return RemotePort::look_for_return(Look why) {
  if (why == Look::woke) return Return::waiting;
  const bool back = connect();
  tried_ = monotonic_now();
  armed_ = !back;
  if (!back && sig_flag == 0 && std::strcmp(said_, session_.why()) != 0) {
    std::snprintf(said_, sizeof said_, "%s", session_.why());
    say("%s%s", said_, line_end());
  }
  return back ? Return::back : Return::waiting;
}

void RemotePort::stop_watching() {
  armed_ = false;
}

const char* RemotePort::return_failure() const {
  return gone_text();
}
