// SPDX-License-Identifier: MIT
// The telnet protocol as a codec: bytes in, events and reply bytes out, no I/O and no heap.
// RFC 854 (commands, IAC doubling), RFC 855 (option negotiation and subnegotiation),
// RFC 1143 (the Q method: no loops, no acknowledgement of a state already in force), and the
// client's policy for a serial server: BINARY both ways (RFC 856), SGA (RFC 858) and the
// server's ECHO accepted, COM-PORT-OPTION (RFC 2217) offered when asked for, all else refused.
#ifndef RS232TERM_NET_TELNET_H
#define RS232TERM_NET_TELNET_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace telnet {

constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kBrk = 243;
constexpr uint8_t kSe = 240;

constexpr uint8_t kBinary = 0;
constexpr uint8_t kEcho = 1;
constexpr uint8_t kSga = 3;
constexpr uint8_t kComPort = 44;

// Whose side of an option: ours (we WILL/WONT, the peer DO/DONT) or the peer's.
enum class Side : uint8_t { us, him };

// What the codec hands on besides data. reply() carries bytes the protocol makes us send
// (negotiation answers), to be sent before any data that follows.
class Events {
 public:
  virtual void reply(const uint8_t* bytes, size_t n) = 0;
  // An option came into force (on) or out of it, or a request of ours was refused (on
  // false while it was asked for: refused true).
  virtual void option(Side /*side*/, uint8_t /*opt*/, bool /*on*/, bool /*refused*/) {}
  // A whole subnegotiation, its IAC doubling undone; body excludes the option byte.
  virtual void subnegotiation(uint8_t /*opt*/, const uint8_t* /*body*/, size_t /*n*/) {}
  // A command other than negotiation and subnegotiation (BRK, NOP, AYT, ...).
  virtual void command(uint8_t /*cmd*/) {}

 protected:
  // Never deleted through this face, so that no deleting destructor needs operator delete.
  Events() = default;
  ~Events() = default;
  Events(const Events&) = default;
  Events& operator=(const Events&) = default;
};

// RFC 1143's states of one side of one option.
enum class Q : uint8_t { no, yes, want_no, want_no_opposite, want_yes, want_yes_opposite };

class Codec {
 public:
  // com_port: whether we offer COM-PORT-OPTION (an rfc2217:// port), else we refuse it.
  explicit Codec(bool com_port = false) : com_port_(com_port) {}

  // Decodes n received bytes in place: the data bytes end up at the front of buf, in order,
  // and their count is returned; everything else goes to ev as it completes. A sequence cut
  // anywhere, a subnegotiation included, goes on in the next call.
  size_t decode(uint8_t* buf, size_t n, Events& ev);

  // Asks for an option to be on (RFC 1143's "we want"); the request's bytes go to ev.reply.
  void ask(Side side, uint8_t opt, Events& ev);

  Q state(Side side, uint8_t opt) const { return q_[index(side, opt)]; }
  bool on(Side side, uint8_t opt) const { return state(side, opt) == Q::yes; }
  // Whether the peer has sent any telnet command yet.
  bool heard() const { return heard_; }
  // A subnegotiation that did not fit kMaxBody was dropped, this many so far.
  unsigned dropped() const { return dropped_; }

  static constexpr size_t kMaxBody = 128;

 private:
  enum class In : uint8_t { data, iac, verb, sb_opt, sb, sb_iac };
  static size_t index(Side side, uint8_t opt) {
    return (side == Side::us ? 0 : kOptions) + size_t{opt};
  }
  bool accepts(Side side, uint8_t opt) const;
  void command(uint8_t c, Events& ev);
  void sub_byte(uint8_t c, Events& ev);
  void keep_body(uint8_t c);
  void received(uint8_t verb, uint8_t opt, Events& ev);

  bool com_port_;
  bool heard_ = false;
  In in_ = In::data;
  uint8_t verb_ = 0;
  uint8_t sb_opt_ = 0;
  bool sb_over_ = false;
  size_t sb_len_ = 0;
  unsigned dropped_ = 0;
  std::array<uint8_t, kMaxBody> sb_{};
  static constexpr size_t kOptions = 256;
  std::array<Q, 2 * kOptions> q_{};
};

// Data for the wire: IAC doubled. Writes at most cap bytes to out and returns how many;
// *taken is how many bytes of in they carry (an IAC is never split from its double).
size_t encode_data(const uint8_t* in, size_t n, uint8_t* out, size_t cap, size_t* taken);

// IAC SB opt body IAC SE, IAC doubled in the body; 0 when it does not fit cap.
size_t encode_subnegotiation(uint8_t opt, const uint8_t* body, size_t n, uint8_t* out, size_t cap);

}  // namespace telnet

#endif
