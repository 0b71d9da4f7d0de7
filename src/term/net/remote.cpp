// SPDX-License-Identifier: MIT
#include "remote.h"

#include "../plumbing/wait.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace remote {

namespace {

struct Scheme {
  const char* prefix;
  Kind kind;
};
// At most one prefix can match a given text, since none of the three is a prefix of another.
constexpr std::array<Scheme, 3> kSchemes = {{
    {"rfc2217://", Kind::rfc2217},
    {"telnet://", Kind::telnet},
    {"tcp://", Kind::tcp},
}};
static_assert(kSchemes.size() == 3);

// Keepalive: about 10 s of silence, then 3 probes a second apart; unacknowledged data
// gives up after the same time (TCP_USER_TIMEOUT).
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 1;
constexpr int kKeepCount = 3;
// 13000 ms is 10 s of idle time plus 3 probes 1 s apart, so data that goes unacknowledged is given
// up at the same moment as a dead keepalive.
constexpr unsigned kUserTimeoutMs = 13000;

// SET-CONTROL's values in groups: what an answer of one group answers.
uint8_t control_group(uint32_t value) {
  // Groups: 0 to 3 are flow, 4 to 6 are break, 7 to 9 are DTR, 10 to 12 are RTS, and anything
  // higher is group 5. An answer is matched to its request by group, because the server answers
  // with the state itself. For example, a request of DTR-ON (8, group 3) answered with DTR-OFF (9,
  // group 3) still settles that request.
  if (value <= comport::kFlowHardware) return 1;
  if (value <= comport::kBreakOff) return 2;
  if (value <= comport::kDtrOff) return 3;
  if (value <= comport::kRtsOff) return 4;
  return 5;  // NOLINT(readability-magic-numbers): the groups are numbered in order
}

// SET-PARITY's values as a mode's letter.
char parity_letter(uint32_t p) {
  // RFC 2217 values 1 to 5 map to N, O, E, M and S; 0 and anything above 5 show as '?'.
  constexpr std::array<char, 6> kParity = {'?', 'N', 'O', 'E', 'M', 'S'};
  return p < kParity.size() ? kParity[p] : '?';
}

const char* stop_name(uint32_t s) {
  // Values 1, 2 and 3 mean 1, 2 and 1.5 stop bits.
  return s == 1 ? "1" : s == 2 ? "2" : s == 3 ? "1.5" : "?";
}

// Only O and E, in either case, are recognised; any other letter asks for value 1, no parity.
uint8_t parity_value(char p) {
  switch (p) {
    case 'O':
    case 'o':
      return 2;
    case 'E':
    case 'e':
      return 3;
    default:
      return 1;
  }
}

// Waits for events on fd, or a stop signal (EINTR), until left is over: poll(2)'s revents,
// 0 on timeout, -1 with errno.
int wait_fd(int fd, short events, const timespec& left) {
  // The second descriptor is stop_fd, so a stop signal ends the wait early.
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  const timespec now{};
  // With a stop already flagged, the timeout is zero, so the call only collects what is pending.
  const int n = ppoll(fds, 2, sig_flag != 0 ? &now : &left, &wait_mask);
  if (fds[1].revents != 0) take_stop_signal();
  // Any stop signal, whether pending or just taken, is reported as -1 with EINTR, whatever fd's
  // events were.
  if (sig_flag != 0) {
    errno = EINTR;
    return -1;
  }
  // An EINTR without a stop flagged counts as a timeout; callers loop and work out the time left
  // again.
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n == 0 ? 0 : fds[0].revents;
}

// One address tried: the connected socket, or -1 with errno.
int connect_one(const addrinfo* ai) {
  // The socket is non-blocking, so connect() returns EINPROGRESS and the wait below can be bounded
  // by kConnectMs and cut short by a stop signal.
  const int s =
      socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (s == -1) return -1;
  if (connect(s, ai->ai_addr, ai->ai_addrlen) == 0) return s;
  int err = errno;
  if (err == EINPROGRESS) {
    // Once the socket is writable, SO_ERROR holds the connect's outcome, and 0 means connected.
    const int ready = wait_fd(s, POLLOUT, time_left(monotonic_now(), kConnectMs));
    socklen_t len = sizeof err;
    if (ready == 0) {
      err = ETIMEDOUT;
    } else if (ready < 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    if (err == 0) return s;
  }
  ::close(s);
  // errno is set again after close(), which may change it.
  errno = err;
  return -1;
}

}  // namespace

bool is_remote(const char* text) {
  return std::any_of(kSchemes.begin(), kSchemes.end(), [&](const Scheme& s) {
    return std::strncmp(text, s.prefix, std::strlen(s.prefix)) == 0;
  });
}

// The Address is cleared first, so a failed parse leaves an empty one.
bool parse(const char* text, Address* a) {
  *a = Address{};
  const char* rest = nullptr;
  for (const Scheme& s : kSchemes) {
    if (std::strncmp(text, s.prefix, std::strlen(s.prefix)) == 0) {
      a->kind = s.kind;
      rest = text + std::strlen(s.prefix);
    }
  }
  if (rest == nullptr) return false;
  const char* host_end = nullptr;
  const char* colon = nullptr;
  const char* host = rest;
  // Bracketed form, as in "[::1]:2217": the host lies between the brackets, and ':' must follow
  // ']' at once.
  if (*rest == '[') {
    host = rest + 1;
    host_end = std::strchr(host, ']');
    if (host_end == nullptr || host_end[1] != ':') return false;
    colon = host_end + 1;
  } else {
    // Unbracketed form: the last colon splits host from port, and an earlier colon rejects the
    // text.
    colon = std::strrchr(rest, ':');
    host_end = colon;
    if (colon == nullptr || std::memchr(rest, ':', static_cast<size_t>(colon - rest)) != nullptr) {
      return false;  // a bare IPv6 address needs its brackets
    }
  }
  const auto host_len = static_cast<size_t>(host_end - host);
  const char* port = colon + 1;
  const size_t port_len = std::strlen(port);
  // Host and port must fit their arrays with room for the terminator, and the port must be digits
  // only.
  if (host_len == 0 || host_len >= sizeof a->host || port_len == 0 ||
      port_len >= sizeof a->service || std::strspn(port, "0123456789") != port_len) {
    return false;
  }
  // The digits are all checked, so strtol sees a plain number; "02217" is stored back as "2217",
  // and 0 or anything above 65535 is refused.
  const long number = std::strtol(port, nullptr, 10);
  if (number < 1 || number > UINT16_MAX) return false;
  // No terminator is copied; the cleared Address supplies it.
  std::memcpy(a->host, host, host_len);
  std::snprintf(a->service, sizeof a->service, "%ld", number);
  // A host with a colon is IPv6 and is shown in brackets again, as in "[::1]:2217".
  const bool v6 = std::memchr(host, ':', host_len) != nullptr;
  std::snprintf(a->shown, sizeof a->shown, v6 ? "[%s]:%s" : "%s:%s", a->host, a->service);
  return true;
}

Session::~Session() {
  drop();
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf(3)'s format, checked by the attribute
bool Session::fail(const char* format, ...) {
  // errno is saved because vsnprintf and close may change it. The message goes to why_, the socket
  // is dropped, and false is returned so callers can write return fail(...).
  const int err = errno;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(why_, sizeof why_, format, ap);
  va_end(ap);
  drop();
  errno = err;
  return false;
}

void Session::drop() {
  if (fd_ != -1) ::close(fd_);
  fd_ = -1;
}

bool Session::connect_to(const Address& a) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = getaddrinfo(a.host, a.service, &hints, &found);
  if (gai != 0) {
    // Lookup errors that carry no errno become ENOENT, so callers that check errno still see a
    // failure.
    errno = gai == EAI_SYSTEM ? errno : ENOENT;
    return fail("%s: %s", a.shown, gai == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(gai));
  }
  // This errno is reported if the address list yields no attempt.
  int err = ECONNREFUSED;
  // Addresses are tried in order until one connects. An EINTR stops the loop, so no further
  // address is tried after a stop signal.
  for (const addrinfo* ai = found; ai != nullptr && fd_ == -1 && err != EINTR; ai = ai->ai_next) {
    fd_ = connect_one(ai);
    if (fd_ == -1) err = errno;
  }
  freeaddrinfo(found);
  if (fd_ == -1) {
    errno = err;
    return fail("%s: %s", a.shown, std::strerror(err));
  }
  const int one = 1;
  // The results are not checked. NODELAY sends single keystrokes at once, and the keepalive
  // settings use the constants above to detect a silent peer.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
  return true;
}

// Every piece of per-connection state is reset here, so one Session can be opened again after a
// drop.
bool Session::open(const Address& a, const Wanted& w) {
  drop();
  *this->why_ = '\0';
  address_ = a;
  kind_ = a.kind;
  codec_ = telnet::Codec(a.kind == Kind::rfc2217);
  eof_ = false;
  error_ = 0;
  com_port_on_ = com_port_refused_ = suspended_ = modem_known_ = probing_ = false;
  dtr_ = rts_ = false;
  requests_ = {};
  tx_len_ = held_len_ = held_at_ = 0;
  // settings_ shows the address until settled() replaces it with the line settings the server
  // reports.
  std::snprintf(settings_, sizeof settings_, "%s", a.shown);
  if (!connect_to(a)) return false;
  heard_at_ = monotonic_now();
  if (kind_ == Kind::tcp) return true;
  return hear_telnet() && negotiate(w);
}

// Nothing of telnet goes to a server before it has spoken telnet itself, so that a raw
// port's board never reads our negotiation as input.
bool Session::hear_telnet() {
  // Waits up to kSpeakMs for the server's first bytes, without sending anything.
  if (!wait_for(&Session::heard, kSpeakMs, monotonic_now())) {
    if (errno == EINTR) return fail("%s: %s", address_.shown, std::strerror(errno));
    return fail("%s speaks no telnet: a raw TCP port? use tcp://", address_.shown);
  }
  // If the wait ended without telnet from the server, closed() reports the server's own words or
  // the failure.
  if (!codec_.heard()) return closed();
  return true;
}

// The server has closed, or a write to it failed: its last text line, if it sent one (the
// refusal before FIN, "Port already in use"), else the failure.
bool Session::closed() {
  // Up to 1 s (100 slices of 10 ms) more of input is collected before the last non-empty line of
  // the held data is picked. For example, held "Port already in use\r\n" loses its CR LF at the
  // end and is shown as "Port already in use".
  const int err = errno;
  constexpr timespec kSlice = {0, 10L * 1000 * 1000};  // 10 ms, 100 times at most
  constexpr int kSlices = 100;
  for (int i = 0; i < kSlices && !eof_ && wait_fd(fd_, POLLIN, kSlice) > 0; ++i) take_in();
  size_t end = held_len_;
  while (end > held_at_ && (held_[end - 1] == '\r' || held_[end - 1] == '\n')) --end;
  size_t start = end;
  while (start > held_at_ && held_[start - 1] != '\n' && held_[start - 1] != '\r') --start;
  const auto shown = static_cast<int>(end - start);
  if (shown > 0) {
    return fail("%s: %.*s", address_.shown, shown, reinterpret_cast<const char*>(&held_[start]));
  }
  // An orderly end with no text line left.
  if (eof_ && error_ == 0) return fail("%s closed the connection", address_.shown);
  // Otherwise the socket's error, or the errno current when closed() was called.
  errno = error_ != 0 ? error_ : err;
  return fail("%s: %s", address_.shown, std::strerror(errno));
}

// True once the option is decided either way or the connection has ended, so wait_for can stop
// early.
bool Session::com_port_settled() const {
  return com_port_on_ || com_port_refused_ || eof_;
}

// Unused slots (out false) count as answered.
bool Session::all_answered() const {
  return std::all_of(requests_.begin(), requests_.end(),
                     [](const Request& r) { return !r.out || r.answered; });
}

bool Session::negotiate(const Wanted& w) {
  codec_.ask(telnet::Side::him, telnet::kBinary, *this);
  codec_.ask(telnet::Side::us, telnet::kBinary, *this);
  if (kind_ == Kind::telnet) return flush() || closed();
  codec_.ask(telnet::Side::us, telnet::kComPort, *this);
  if (!flush()) return closed();
  // The option may already be on; option() updates these flags as answers arrive.
  com_port_on_ = codec_.on(telnet::Side::us, telnet::kComPort);
  if (!wait_for(&Session::com_port_settled, kAnswerMs, monotonic_now()) || !com_port_on_) {
    if (errno == EINTR) return fail("%s: %s", address_.shown, std::strerror(errno));
    if (eof_) return closed();
    return fail("%s does not do RFC 2217: a plain telnet port? use telnet://", address_.shown);
  }
  // The settings and lines in one write: the server answers them all within a round trip.
  ask(comport::kSetBaudrate, static_cast<uint32_t>(w.rate));
  // The mode's three characters, as in "8E1", give a data size of 8, parity 3 and a stop size of
  // 1.
  ask(comport::kSetDatasize, static_cast<uint32_t>(w.mode[0] - '0'));
  ask(comport::kSetParity, parity_value(w.mode[1]));
  ask(comport::kSetStopsize, static_cast<uint32_t>(w.mode[2] - '0'));
  ask(comport::kSetControl, w.hardware_flow ? comport::kFlowHardware : comport::kFlowNone);
  ask_lines(w);
  // Sent through queue_request, not ask(), so it takes no slot and its answer is not waited for.
  queue_request(comport::kSetModemstateMask, UINT8_MAX);
  if (!flush()) return closed();
  if (!wait_for(&Session::all_answered, kAnswerMs, monotonic_now())) {
    if (errno == EINTR) return fail("%s: %s", address_.shown, std::strerror(errno));
    if (eof_) return closed();
    const Request* r = first_unanswered();
    const char* what = comport::name(r->command);
    // kAnswerMs is shown in whole seconds.
    return fail("%s did not answer %s within %ld s", address_.shown, what, kAnswerMs / 1000);
  }
  return settled(w);
}

// DTR and RTS as last set, else on unless kept.
void Session::ask_lines(const Wanted& w) {
  // An explicit level wins; otherwise keep_lines asks for nothing (-1), and anything else raises
  // the line (1).
  const int dtr_level = w.dtr >= 0 ? w.dtr : w.keep_lines ? -1 : 1;
  const int rts_level = w.rts >= 0 ? w.rts : w.keep_lines ? -1 : 1;
  if (dtr_level >= 0) {
    ask(comport::kSetControl, dtr_level != 0 ? comport::kDtrOn : comport::kDtrOff);
  }
  if (rts_level >= 0) {
    ask(comport::kSetControl, rts_level != 0 ? comport::kRtsOn : comport::kRtsOff);
  }
}

// The answers to the open's requests against what was asked.
bool Session::settled(const Wanted& w) {
  // These indexes depend on the order of the asks in negotiate(): rate, size, parity, stop and
  // flow, with the lines from index 5.
  const Request& rate = requests_[0];
  const Request& size = requests_[1];
  const Request& parity = requests_[2];
  const Request& stop = requests_[3];
  const Request& flow = requests_[4];
  // The server's values, as in "9600 8N1" for rate 9600, size 8, parity 1 and stop 1.
  std::snprintf(settings_, sizeof settings_, "%lu %u%c%s", static_cast<unsigned long>(rate.value),
                size.value, parity_letter(parity.value), stop_name(stop.value));
  // The rate may differ by up to 1%. Against 115200, an answer of 115000 is off by 200, and 20000
  // <= 115200 passes; 117000 is off by 1800, and 180000 fails.
  const long off = std::labs(static_cast<long>(rate.value) - w.rate);
  const bool frame_ok = off * 100 <= w.rate &&
                        size.value == static_cast<uint32_t>(w.mode[0] - '0') &&
                        parity.value == parity_value(w.mode[1]) &&
                        stop.value == static_cast<uint32_t>(w.mode[2] - '0');
  const uint32_t want_flow = w.hardware_flow ? comport::kFlowHardware : comport::kFlowNone;
  if (!frame_ok || flow.value != want_flow) {
    // Flow names are indexed by SET-CONTROL value, with anything out of range shown as "?".
    constexpr std::array<const char*, 4> kFlows = {"?", "no", "XON/XOFF", "hardware"};
    char wanted[sizeof settings_];
    std::snprintf(wanted, sizeof wanted, "%ld %c%c%c", w.rate, w.mode[0],
                  static_cast<char>(std::toupper(static_cast<unsigned char>(w.mode[1]))),
                  w.mode[2]);
    if (frame_ok) {
      return fail("%s runs %s flow control instead of %s flow control", address_.shown,
                  kFlows[flow.value < kFlows.size() ? flow.value : 0], kFlows[want_flow]);
    }
    return fail("%s runs %s instead of %s", address_.shown, settings_, wanted);
  }
  constexpr size_t kFirstLine = 5;  // after the rate, the frame's three and the flow
  // DTR and RTS follow the values the server answered, which subnegotiation() stored into each
  // request.
  for (size_t i = kFirstLine; i < requests_.size() && requests_[i].out; ++i) {
    if (requests_[i].value == comport::kDtrOn) dtr_ = true;
    if (requests_[i].value == comport::kRtsOn) rts_ = true;
  }
  // The slots are freed for later control() calls.
  requests_ = {};
  return true;
}

// Takes the first free slot, then queues the bytes. With no slot or no room, nothing is recorded
// and nullptr is returned. The group is stored so the answer can be matched.
Session::Request* Session::ask(uint8_t command, uint32_t value) {
  auto* slot =
      std::find_if(requests_.begin(), requests_.end(), [](const Request& r) { return !r.out; });
  if (slot == requests_.end() || !queue_request(command, value)) return nullptr;
  *slot = Request{command, command == comport::kSetControl ? control_group(value) : uint8_t{0},
                  true, false, 0};
  return slot;
}

Session::Request* Session::first_unanswered() {
  auto* r = std::find_if(requests_.begin(), requests_.end(),
                         [](const Request& q) { return q.out && !q.answered; });
  return r == requests_.end() ? nullptr : r;
}

bool Session::queue_request(uint8_t command, uint32_t value) {
  uint8_t bytes[comport::kMaxRequest];
  // request() writes 0 bytes when the buffer is too small, and queue() refuses 0.
  const size_t n = comport::request(command, value, bytes, sizeof bytes);
  return queue(bytes, n);
}

bool Session::queue(const uint8_t* bytes, size_t n) {
  // All or nothing: bytes that do not fit all are not queued.
  if (n == 0 || tx_len_ + n > tx_.size()) return false;
  std::memcpy(tx_.data() + tx_len_, bytes, n);
  tx_len_ += n;
  return true;
}

void Session::reply(const uint8_t* bytes, size_t n) {
  // Bytes the codec has to send go behind whatever is queued.
  queue(bytes, n);
}

void Session::option(telnet::Side side, uint8_t opt, bool on, bool refused) {
  // Only our side's COM-PORT option counts, and an option that is off is taken as refused, so
  // com_port_settled() ends the wait.
  if (side == telnet::Side::us && opt == telnet::kComPort) {
    com_port_on_ = on;
    com_port_refused_ = refused || !on;
  }
}

void Session::subnegotiation(uint8_t opt, const uint8_t* body, size_t n) {
  comport::Answer a;
  if (opt != telnet::kComPort || !comport::parse(body, n, &a)) return;
  // Notifications are handled here; any other answer settles the oldest open request with the same
  // command and group.
  switch (a.command) {
    case comport::kNotifyModemstate:
      modem_known_ = true;
      modem_ = static_cast<uint8_t>(a.value);
      // The time is stamped for modem_state().
      modem_at_ = monotonic_now();
      return;
    case comport::kNotifyLinestate:
      return;
    case comport::kFlowSuspend:
      suspended_ = true;
      return;
    case comport::kFlowResume:
      suspended_ = false;
      return;
    default:
      break;
  }
  const uint8_t group = a.command == comport::kSetControl ? control_group(a.value) : 0;
  auto* r = std::find_if(requests_.begin(), requests_.end(), [&](const Request& q) {
    return q.out && !q.answered && q.command == a.command && q.group == group;
  });
  if (r != requests_.end()) {
    r->answered = true;
    r->value = a.value;
  }
}

void Session::kept(const uint8_t* data, size_t n) {
  // Once everything held has been read, the buffer restarts at 0; take_in()'s room check keeps the
  // copy in bounds.
  if (held_at_ == held_len_) held_at_ = held_len_ = 0;
  std::memcpy(held_.data() + held_len_, data, n);
  held_len_ += n;
}

// One read of the socket into the held data; false at its end or failure (eof_, error_).
bool Session::take_in() {
  // Room is the whole buffer when all of it has been read, otherwise what lies past held_len_.
  const size_t room = held_.size() - (held_at_ == held_len_ ? 0 : held_len_);
  // Returns true without reading, leaving the caller to drain what is held first.
  if (room < 4096) return true;  // the caller reads what is held first
  uint8_t buf[4096];
  const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) {
    eof_ = true;
    return false;
  }
  if (n < 0) {
    // EAGAIN and EINTR mean no data, not a failure.
    if (errno == EAGAIN || errno == EINTR) return true;
    error_ = errno;
    eof_ = true;
    return false;
  }
  // Any bytes count as hearing from the server and end an open probe.
  heard_at_ = monotonic_now();
  probing_ = false;
  // For telnet, the codec handles commands through this Session's callbacks and leaves only the
  // data bytes, counted in data, at the front of buf.
  const size_t data = kind_ == Kind::tcp ? static_cast<size_t>(n)
                                         : codec_.decode(buf, static_cast<size_t>(n), *this);
  kept(buf, data);
  return true;
}

bool Session::wait_for(bool (Session::*done)() const, long ms, const timespec& from) {
  for (;;) {
    if ((this->*done)()) return true;
    if (eof_) {
      errno = error_ != 0 ? error_ : ECONNRESET;
      return false;
    }
    const timespec left = time_left(from, ms);
    // A zero time left means the deadline, measured from `from`, has passed.
    if (left.tv_sec == 0 && left.tv_nsec == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    const short ev = static_cast<short>(POLLIN | (tx_len_ > 0 ? POLLOUT : 0));
    const int r = wait_fd(fd_, ev, left);
    // A stop signal arrives here as -1 with EINTR, and errno is left for the caller.
    if (r < 0) return false;
    if ((r & POLLOUT) != 0 && !flush()) return false;
    if ((r & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // A failed read sets eof_, which the next pass of the loop reports.
      take_in();
      // The server's next answer may wait for the acknowledgement of its last (Nagle's
      // algorithm on its side), which a delayed ACK would hold back 40 ms.
      const int one = 1;
      if (fd_ != -1) setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
  }
}

short Session::events(bool pending) const {
  short ev = POLLIN;
  // pending means the caller has data to write; a FLOWCONTROL-SUSPEND from the server holds back
  // POLLOUT for it, but not for bytes already queued.
  if (tx_len_ > 0 || (pending && !suspended_)) ev = static_cast<short>(ev | POLLOUT);
  return ev;
}

bool Session::flush() {
  size_t sent = 0;
  // Sends until the socket would block; the unsent rest moves to the front of tx_, and on a hard
  // error it is kept too, with false and send's errno.
  while (sent < tx_len_) {
    const ssize_t n = send(fd_, tx_.data() + sent, tx_len_ - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      std::memmove(tx_.data(), tx_.data() + sent, tx_len_ - sent);
      tx_len_ -= sent;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  std::memmove(tx_.data(), tx_.data() + sent, tx_len_ - sent);
  tx_len_ -= sent;
  return true;
}

int Session::read(uint8_t* buf, int size) {
  // The socket is read only when nothing is held, so held data always goes out first.
  if (!holds_data()) {
    if (!eof_) take_in();
    if (!holds_data() && eof_) {
      errno = error_ != 0 ? error_ : ECONNRESET;
      return -1;
    }
    // The probe's answer time ran out with nothing heard, so the connection is treated as dead.
    if (probing_ && time_left(probe_sent_, kProbeMs).tv_sec == 0 &&
        time_left(probe_sent_, kProbeMs).tv_nsec == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    // Queued bytes, such as the probe or codec replies, are pushed here too.
    if (tx_len_ > 0 && !flush()) return -1;
  }
  // Can return 0 when nothing has arrived.
  const size_t n = std::min(static_cast<size_t>(size), held_len_ - held_at_);
  std::memcpy(buf, held_.data() + held_at_, n);
  held_at_ += n;
  return static_cast<int>(n);
}

int Session::write(const uint8_t* buf, int size) {
  if (!flush()) return -1;
  // 0 tells the caller to keep its data and try later, while the server has suspended flow or
  // earlier bytes are still queued.
  if (suspended_ || tx_len_ > 0) return 0;
  size_t taken = static_cast<size_t>(size);
  if (kind_ == Kind::tcp) {
    taken = std::min(taken, tx_.size());
    std::memcpy(tx_.data(), buf, taken);
    tx_len_ = taken;
  } else {
    // IAC is doubled, and taken reports how many input bytes fit.
    tx_len_ = telnet::encode_data(buf, taken, tx_.data(), tx_.size(), &taken);
  }
  // A flush that would block leaves the rest queued, and it still counts as taken.
  if (!flush()) return -1;
  return static_cast<int>(taken);
}

int Session::control(uint8_t value) {
  // A single SET-CONTROL: the server's answered value is returned, or -1.
  Request* r = ask(comport::kSetControl, value);
  if (r == nullptr || !flush()) {
    // On a failed flush the slot is freed; ENOBUFS means there was no slot or no queue room.
    if (r != nullptr) *r = Request{};
    errno = r == nullptr ? ENOBUFS : errno;
    return -1;
  }
  const bool answered = wait_for(&Session::all_answered, kAnswerMs, monotonic_now());
  const int got = r->answered ? static_cast<int>(r->value) : -1;
  requests_ = {};
  if (!answered) return -1;
  // DTR and RTS follow the answer. For example, control(kDtrOn) answered with 9 clears dtr_ and
  // returns 9.
  if (got == comport::kDtrOn || got == comport::kDtrOff) dtr_ = got == comport::kDtrOn;
  if (got == comport::kRtsOn || got == comport::kRtsOff) rts_ = got == comport::kRtsOn;
  return got;
}

bool Session::send_brk() {
  const uint8_t brk[2] = {telnet::kIac, telnet::kBrk};
  return queue(brk, sizeof brk) && flush();
}

bool Session::modem_state(uint8_t* bits, timespec* at) const {
  if (!modem_known_) return false;
  *bits = modem_;
  *at = modem_at_;
  return true;
}

bool Session::probe_left(timespec& left) const {
  // Only rfc2217 connections with probing enabled qualify; left is the time until a probe's answer
  // is due, or until the next idle probe.
  if (!probe_on_ || kind_ != Kind::rfc2217 || fd_ == -1) return false;
  left = probing_ ? time_left(probe_sent_, kProbeMs) : time_left(heard_at_, kIdleProbeMs);
  return true;
}

void Session::tick() {
  timespec left{};
  // A probe fires only when the idle time is used up and no probe is outstanding.
  if (!probe_left(left) || probing_ || left.tv_sec != 0 || left.tv_nsec != 0) return;
  // A query whose answer shows that the server and the path to it still work.
  if (queue_request(comport::kSetControl, comport::kDtrAsk)) {
    probing_ = true;
    probe_sent_ = monotonic_now();
    flush();
  }
}

void Session::close(bool lower_lines) {
  if (fd_ == -1) return;
  const timespec start = monotonic_now();
  // The server answers the barrier only after handling the data before it, so waiting for its
  // answer, within kCloseMs of start, lets the data reach the port.
  if (kind_ == Kind::rfc2217 && !eof_) {
    requests_ = {};
    if (lower_lines) {
      ask(comport::kSetControl, comport::kDtrOff);
      ask(comport::kSetControl, comport::kRtsOff);
    }
    ask(comport::kSetControl, comport::kDtrAsk);  // the barrier behind the last data
    if (flush()) wait_for(&Session::all_answered, kCloseMs, start);
  } else if (!eof_) {
    // Other kinds wait until tx_ is drained, within the same bound.
    wait_for(&Session::tx_empty, kCloseMs, start);
  }
  // The half-close lets the server see the end while the answers can still be read.
  shutdown(fd_, SHUT_WR);
  // A close with unread bytes would reset the connection, and the server drop what it has
  // not yet written to the port.
  uint8_t rest[4096];
  constexpr int kMostReads = 64;
  // At most 64 non-blocking reads of 4096 bytes each drain what is left.
  for (int i = 0; i < kMostReads && recv(fd_, rest, sizeof rest, MSG_DONTWAIT) > 0; ++i) {
  }
  drop();
}

}  // namespace remote
