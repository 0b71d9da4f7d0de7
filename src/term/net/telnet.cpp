// SPDX-License-Identifier: MIT
#include "telnet.h"

#include <cstring>

namespace telnet {

namespace {

enum class Send : uint8_t { none, yes, no };
enum class Tell : uint8_t { none, on, off, refused };
struct Step {
  Q next;
  Send send;
  Tell tell;
};

// RFC 1143's answers to a received positive (WILL/DO) and negative (WONT/DONT), by state;
// the positive in state no is the policy's to answer, so its row here is never used.
constexpr std::array<std::array<Step, 2>, 6> kSteps = {{
    /* no */ {{{Q::no, Send::none, Tell::none}, {Q::no, Send::none, Tell::none}}},
    /* yes */ {{{Q::yes, Send::none, Tell::none}, {Q::no, Send::no, Tell::off}}},
    /* want_no */ {{{Q::no, Send::none, Tell::off}, {Q::no, Send::none, Tell::off}}},
    /* want_no_opposite */
    {{{Q::yes, Send::none, Tell::on}, {Q::want_yes, Send::yes, Tell::none}}},
    /* want_yes */ {{{Q::yes, Send::none, Tell::on}, {Q::no, Send::none, Tell::refused}}},
    /* want_yes_opposite */
    {{{Q::want_no, Send::no, Tell::none}, {Q::no, Send::none, Tell::refused}}},
}};
static_assert(kSteps.size() == static_cast<size_t>(Q::want_yes_opposite) + 1);

// The verbs we send for a side, positive and negative.
uint8_t verb_for(Side side, bool positive) {
  if (side == Side::us) return positive ? kWill : kWont;
  return positive ? kDo : kDont;
}

void send_verb(Events& ev, Side side, bool positive, uint8_t opt) {
  const uint8_t bytes[3] = {kIac, verb_for(side, positive), opt};
  ev.reply(bytes, sizeof bytes);
}

}  // namespace

bool Codec::accepts(Side side, uint8_t opt) const {
  switch (opt) {
    case kBinary:
    case kSga:
      return true;
    case kEcho:
      return side == Side::him;  // the server may echo; we never do
    case kComPort:
      return side == Side::us && com_port_;
    default:
      return false;
  }
}

void Codec::received(uint8_t verb, uint8_t opt, Events& ev) {
  const Side side = verb == kDo || verb == kDont ? Side::us : Side::him;
  const bool positive = verb == kWill || verb == kDo;
  Q& q = q_[index(side, opt)];
  if (q == Q::no && positive) {
    const bool yes = accepts(side, opt);
    if (yes) q = Q::yes;
    send_verb(ev, side, yes, opt);
    if (yes) ev.option(side, opt, true, false);
    return;
  }
  const Step& step = kSteps[static_cast<size_t>(q)][positive ? 0 : 1];
  q = step.next;
  if (step.send != Send::none) send_verb(ev, side, step.send == Send::yes, opt);
  if (step.tell != Tell::none) {
    ev.option(side, opt, step.tell == Tell::on, step.tell == Tell::refused);
  }
}

void Codec::ask(Side side, uint8_t opt, Events& ev) {
  Q& q = q_[index(side, opt)];
  switch (q) {
    case Q::no:
      q = Q::want_yes;
      send_verb(ev, side, true, opt);
      break;
    case Q::want_no:
      q = Q::want_no_opposite;
      break;
    case Q::want_yes_opposite:
      q = Q::want_yes;
      break;
    default:  // on already, or on its way
      break;
  }
}

void Codec::command(uint8_t c, Events& ev) {
  heard_ = true;
  if (c >= kWill && c <= kDont) {
    verb_ = c;
    in_ = In::verb;
  } else if (c == kSb) {
    in_ = In::sb_opt;
  } else if (c != kSe) {  // a stray SE ends nothing
    ev.command(c);
  }
}

void Codec::keep_body(uint8_t c) {
  if (sb_len_ < sb_.size()) {
    sb_[sb_len_++] = c;
  } else {
    sb_over_ = true;
  }
}

// A byte of a subnegotiation's body: IAC doubled, IAC SE its end.
void Codec::sub_byte(uint8_t c, Events& ev) {
  switch (in_) {
    case In::sb:
      if (c == kIac) {
        in_ = In::sb_iac;
      } else {
        keep_body(c);
      }
      break;
    case In::sb_iac:
      if (c == kIac) {
        in_ = In::sb;
        keep_body(c);
      } else if (c == kSe) {
        in_ = In::data;
        if (sb_over_) {
          ++dropped_;
        } else {
          ev.subnegotiation(sb_opt_, sb_.data(), sb_len_);
        }
      } else {
        // RFC 855 allows only IAC SE or IAC IAC here: the subnegotiation is given up,
        // and the byte read as the command it is.
        ++dropped_;
        in_ = In::data;
        command(c, ev);
      }
      break;
    default:
      break;
  }
}

size_t Codec::decode(uint8_t* buf, size_t n, Events& ev) {
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = buf[i];
    switch (in_) {
      case In::data:
        if (c == kIac) {
          in_ = In::iac;
        } else {
          buf[out++] = c;
        }
        break;
      case In::iac:
        in_ = In::data;
        if (c == kIac) {
          buf[out++] = c;
        } else {
          command(c, ev);
        }
        break;
      case In::verb:
        in_ = In::data;
        received(verb_, c, ev);
        break;
      case In::sb_opt:
        sb_opt_ = c;
        sb_len_ = 0;
        sb_over_ = false;
        in_ = In::sb;
        break;
      case In::sb:
      case In::sb_iac:
        sub_byte(c, ev);
        break;
    }
  }
  return out;
}

size_t encode_data(const uint8_t* in, size_t n, uint8_t* out, size_t cap, size_t* taken) {
  size_t o = 0;
  size_t i = 0;
  for (; i < n; ++i) {
    const size_t need = in[i] == kIac ? 2 : 1;
    if (o + need > cap) break;
    out[o++] = in[i];
    if (need == 2) out[o++] = kIac;
  }
  *taken = i;
  return o;
}

size_t encode_subnegotiation(uint8_t opt, const uint8_t* body, size_t n, uint8_t* out, size_t cap) {
  constexpr size_t kFrame = 5;  // IAC SB opt ... IAC SE
  if (cap < kFrame) return 0;
  size_t o = 0;
  out[o++] = kIac;
  out[o++] = kSb;
  out[o++] = opt;
  size_t taken = 0;
  o += encode_data(body, n, out + o, cap - kFrame, &taken);
  if (taken < n) return 0;
  out[o++] = kIac;
  out[o++] = kSe;
  return o;
}

}  // namespace telnet
