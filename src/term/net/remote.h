// SPDX-License-Identifier: MIT
// A serial port on another host, one TCP connection to a serial server such as ser2net:
// rfc2217:// (telnet with RFC 2217's COM-PORT-OPTION: the port's settings and lines from
// here), telnet:// (telnet, the bytes as they are, BINARY) or tcp:// (raw). The connection and
// its negotiation, driven by the descriptor; every wait cut short by a stop signal.
#ifndef RS232TERM_NET_REMOTE_H
#define RS232TERM_NET_REMOTE_H

#include "comport.h"
#include "telnet.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include <time.h>

namespace remote {

enum class Kind : uint8_t { rfc2217, telnet, tcp };

constexpr size_t kHostMax = 256;
constexpr long kDefaultRate = 115200;

struct Address {
  Kind kind = Kind::tcp;
  char host[kHostMax] = "";
  char service[sizeof "65535"] = "";
  char shown[kHostMax + sizeof "[]:65535"] =
      "";  // "HOST:PORT", "[::1]:PORT", as the messages name it
};

// Whether text names a remote port at all (starts with one of the three schemes).
bool is_remote(const char* text);
// The address of "rfc2217://HOST:PORT" (IPv6 as [::1]:PORT); false for a malformed one.
bool parse(const char* text, Address* a);

// What the run asks of the remote port (rfc2217:// only).
struct Wanted {
  long rate = kDefaultRate;
  char mode[4] = "8N1";
  bool hardware_flow = false;
  bool keep_lines = false;  // DTR and RTS as the server has them (-k)...
  int dtr = -1;             // ...or, for each, on (1) or off (0) as last set, when 0 or 1
  int rts = -1;
};

// Deadlines, in ms.
constexpr long kConnectMs = 5000;
constexpr long kSpeakMs = 1000;   // for the server's first telnet command
constexpr long kAnswerMs = 2000;  // for each COM-PORT-OPTION answer
constexpr long kCloseMs = 2000;
constexpr long kIdleProbeMs = 5000;  // with -r: silence before a probe
constexpr long kProbeMs = 3000;      // the probe's answer

class Session : private telnet::Events {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects and negotiates; false with the message in why() (errno set when it was the
  // connection's). Nothing of the caller's data is sent before it returns true.
  bool open(const Address& a, const Wanted& w);
  [[nodiscard]] const char* why() const { return why_; }
  [[nodiscard]] bool is_open() const { return fd_ != -1; }
  [[nodiscard]] int fd() const { return fd_; }

  // poll(2)'s events for the descriptor; pending: the caller has bytes to write.
  [[nodiscard]] short events(bool pending) const;
  // Data into buf: the count, 0 when none is there now, -1 with errno (ECONNRESET once the
  // server has closed, ETIMEDOUT for an unanswered probe).
  int read(uint8_t* buf, int size);
  // The caller's bytes: the count taken, 0 when none fits now (or the server has suspended
  // the flow), -1 with errno.
  int write(const uint8_t* buf, int size);
  // Queued bytes sent as far as the socket takes them; false with errno on failure.
  bool flush();
  // Whether the server ended the connection itself (FIN), rather than a failure.
  [[nodiscard]] bool closed_by_server() const { return eof_ && error_ == 0; }
  // Whether data is held from a wait, for read() without the descriptor's readiness.
  [[nodiscard]] bool holds_data() const { return held_len_ > held_at_; }

  // SET-CONTROL value, waiting for its answer: the value answered, or -1 (ETIMEDOUT when
  // none came in time, EINTR on a stop signal). rfc2217:// only.
  int control(uint8_t value);
  // IAC BRK (telnet://).
  bool send_brk();
  // The server's last NOTIFY-MODEMSTATE, and when it came; false when none came yet.
  bool modem_state(uint8_t* bits, timespec* at) const;
  // What the session last set (rfc2217://): DTR and RTS as answered.
  [[nodiscard]] bool dtr() const { return dtr_; }
  [[nodiscard]] bool rts() const { return rts_; }
  // The settings the server answered at the open.
  [[nodiscard]] const char* settings() const { return settings_; }

  // With -r: the time left until the silence calls for a probe; the probe is sent and
  // its answer awaited by read(). false when no probe is due (or one is out: then left
  // is the time the answer still has).
  bool probe_left(timespec& left) const;
  void tick();

  // The close: DTR and RTS off unless lines are kept, a query as the barrier behind the
  // last data, then shutdown; bounded, cut short by a stop signal.
  void close(bool lower_lines);
  // The descriptor closed at once.
  void drop();

 private:
  struct Request {
    uint8_t command = 0;
    uint8_t group = 0;  // SET-CONTROL's value group (flow, BREAK, DTR, RTS)
    bool out = false;
    bool answered = false;
    uint32_t value = 0;  // as answered
  };

  void reply(const uint8_t* bytes, size_t n) override;
  void option(telnet::Side side, uint8_t opt, bool on, bool refused) override;
  void subnegotiation(uint8_t opt, const uint8_t* body, size_t n) override;

  bool fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool connect_to(const Address& a);
  bool wait_for(bool (Session::*done)() const, long ms, const timespec& from);
  bool take_in();
  bool hear_telnet();
  bool closed();
  bool settled(const Wanted& w);
  bool negotiate(const Wanted& w);
  void ask_lines(const Wanted& w);
  bool heard() const { return codec_.heard() || eof_; }
  bool com_port_settled() const;
  bool all_answered() const;
  bool tx_empty() const { return tx_len_ == 0; }
  bool queue(const uint8_t* bytes, size_t n);
  bool queue_request(uint8_t command, uint32_t value);
  Request* ask(uint8_t command, uint32_t value);
  Request* first_unanswered();
  void kept(const uint8_t* data, size_t n);

  int fd_ = -1;
  Address address_{};
  Kind kind_ = Kind::tcp;
  telnet::Codec codec_;
  char why_[512] = "";
  char settings_[sizeof(Address::shown) + 32] = "";
  bool eof_ = false;
  int error_ = 0;  // the socket's failure, for read()
  bool com_port_on_ = false;
  bool com_port_refused_ = false;
  bool suspended_ = false;
  bool dtr_ = false;
  bool rts_ = false;
  bool modem_known_ = false;
  uint8_t modem_ = 0;
  timespec modem_at_{};
  timespec heard_at_{};   // the last byte from the server
  bool probing_ = false;  // a probe is out
  timespec probe_sent_{};
  bool probe_on_ = false;  // -r

  static constexpr size_t kRequests = 12;  // the open's eight, with room
  std::array<Request, kRequests> requests_{};
  std::array<uint8_t, 16384> tx_{};
  size_t tx_len_ = 0;
  std::array<uint8_t, 65536> held_{};  // data that came during a wait
  size_t held_len_ = 0;
  size_t held_at_ = 0;

 public:
  void probe(bool on) { probe_on_ = on; }
};

}  // namespace remote

#endif
