// SPDX-License-Identifier: MIT
// The telnet codec and RFC 2217's subnegotiations, in-process: bytes in, what comes out
// (data, reply bytes, events), the same however the input is cut into reads.
#include "net/telnet.h"
#include "net/comport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Two lower-case hex digits per byte; the three-char buffer holds two digits and the NUL.
std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    s += two;
  }
  return s;
}

// Everything the codec hands on, in order, as one line: "d:" data, "r:" replies, "o:" option
// changes, "s:" subnegotiations, "c:" commands.
struct Log : telnet::Events {
  std::string line;
  void reply(const uint8_t* bytes, size_t n) override { line += "r:" + hex(bytes, n) + " "; }
  // "refused" is checked before on, so a refused option logs as refused whatever on says.
  void option(telnet::Side side, uint8_t opt, bool on, bool refused) override {
    line += std::string("o:") + (side == telnet::Side::us ? "us" : "him") + std::to_string(opt) +
            (refused ? "refused"
             : on    ? "on"
                     : "off") +
            " ";
  }
  void subnegotiation(uint8_t opt, const uint8_t* body, size_t n) override {
    line += "s:" + std::to_string(opt) + ":" + hex(body, n) + " ";
  }
  void command(uint8_t cmd) override { line += "c:" + std::to_string(cmd) + " "; }
};

// Feeds input in reads of at most step bytes; data runs joined, so that the line does not
// depend on where the reads were cut.
std::string decode(telnet::Codec& codec, const Bytes& input, size_t step) {
  Log log;
  std::string data;
  // decode returns how many data bytes it left at the start of the chunk; only those bytes are
  // logged as data.
  for (size_t at = 0; at < input.size(); at += step) {
    Bytes chunk(input.begin() + static_cast<long>(at),
                input.begin() + static_cast<long>(std::min(input.size(), at + step)));
    const size_t n = codec.decode(chunk.data(), chunk.size(), log);
    if (n > 0) {
      // "d:" is written only before the first data, so data cut across reads is logged as one run.
      if (data.empty()) log.line += "d:";
      data += hex(chunk.data(), n);
      log.line += hex(chunk.data(), n);
    }
  }
  return log.line;
}

struct DecodeCase {
  const char* what;
  bool com_port;
  // Requests made with ask before any input, whose own request bytes are kept out of the compared
  // log.
  std::vector<std::pair<telnet::Side, uint8_t>> asked;  // our requests before the input
  Bytes input;
  const char* want;  // the log after the requests' own replies
};

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr auto us = telnet::Side::us;
constexpr auto him = telnet::Side::him;

// The codec accepts BINARY and SGA both ways, ECHO only from the server, and offers
// COM-PORT-OPTION (44) only when built with com_port true; any other option is refused. Repeated
// requests for a state already in force go unanswered, which keeps negotiation from looping.
const std::vector<DecodeCase> kDecodeCases = {
    {"data passes as it is, CR NUL and CR LF included",
     false,
     {},
     {'a', 13, 0, 13, 10, 'b'},
     "d:610d000d0a62"},
    {"IAC IAC is one 0xFF byte", false, {}, {IAC, IAC, 'x', IAC, IAC, IAC, IAC}, "d:ff78ffff"},
    {"ser2net's greeting: BINARY both ways and SGA accepted, the repeated DO SGA left unanswered",
     false,
     {},
     {IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, DO, 3},
     "r:fffd00 o:him0on r:fffb00 o:us0on r:fffd03 o:him3on r:fffb03 o:us3on "},
    {"the server's ECHO is accepted, ours refused",
     false,
     {},
     {IAC, WILL, 1, IAC, DO, 1},
     "r:fffd01 o:him1on r:fffc01 "},
    {"any other option refused both ways",
     false,
     {},
     {IAC, WILL, 24, IAC, DO, 31, IAC, DO, 255},
     "r:fffe18 r:fffc1f r:fffcff "},
    {"COM-PORT-OPTION refused where it is not ours to offer",
     false,
     {},
     {IAC, DO, 44},
     "r:fffc2c "},
    {"COM-PORT-OPTION offered when asked of us", true, {}, {IAC, DO, 44}, "r:fffb2c o:us44on "},
    {"a refusal of what is off is not answered", false, {}, {IAC, WONT, 0, IAC, DONT, 0}, ""},
    {"our request granted: no answer to the answer",
     true,
     {{us, 44}},
     {IAC, DO, 44, IAC, DO, 44},
     "o:us44on "},
    {"our request refused: obeyed, not asked again",
     true,
     {{us, 44}},
     {IAC, DONT, 44, IAC, DONT, 44},
     "o:us44refused "},
    {"our DO BINARY refused by WONT", false, {{him, 0}}, {IAC, WONT, 0}, "o:him0refused "},
    {"an option in force turned off by the peer: acknowledged once",
     false,
     {},
     {IAC, WILL, 0, IAC, WONT, 0, IAC, WONT, 0},
     "r:fffd00 o:him0on r:fffe00 o:him0off "},
    {"a subnegotiation, whole",
     true,
     {},
     {IAC, SB, 44, 101, 0, 1, 194, 0, IAC, SE, 'z'},
     "s:44:650001c200 d:7a"},
    {"IAC inside a subnegotiation is doubled: a rate of 0xFFFFFFFF",
     true,
     {},
     {IAC, SB, 44, 101, IAC, IAC, IAC, IAC, IAC, IAC, IAC, IAC, IAC, SE},
     "s:44:65ffffffff "},
    {"a subnegotiation cut by another command is dropped, the command kept",
     false,
     {},
     {IAC, SB, 44, 101, 1, IAC, WILL, 3, 'q'},
     "r:fffd03 o:him3on d:71"},
    {"commands other than negotiation",
     false,
     {},
     {IAC, 243, IAC, 241, 'k', IAC, SE},
     "c:243 c:241 d:6b"},
    {"an empty subnegotiation", false, {}, {IAC, SB, 5, IAC, SE}, "s:5: "},
};

// Gives googletest the case's text to print for a failing parameter instead of its raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.what;
}

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, TheSameLogHoweverTheReadsAreCut) {
  const DecodeCase& c = GetParam();
  // Every read size from one byte per read up to the whole input at once must give the same log;
  // each size starts with a fresh codec.
  for (size_t step = 1; step <= c.input.size(); ++step) {
    telnet::Codec codec(c.com_port);
    Log asked;
    for (const auto& [side, opt] : c.asked) codec.ask(side, opt, asked);
    EXPECT_EQ(decode(codec, c.input, step), c.want) << c.what << ", reads of " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Telnet, Decode, ::testing::ValuesIn(kDecodeCases));

// Asking twice sends one request; the option waits in want_yes until answered, and heard stays
// false until the peer has negotiated anything. Pure negotiation input yields 0 data bytes.
TEST(Telnet, AskSendsTheRequestOnceAndKnowsWhenItIsInForce) {
  telnet::Codec codec(true);
  Log log;
  codec.ask(us, 44, log);
  codec.ask(us, 44, log);
  codec.ask(him, 0, log);
  EXPECT_EQ(log.line, "r:fffb2c r:fffd00 ");
  EXPECT_EQ(codec.state(us, 44), telnet::Q::want_yes);
  EXPECT_FALSE(codec.heard());
  uint8_t answer[] = {IAC, DO, 44, IAC, WILL, 0};
  EXPECT_EQ(codec.decode(answer, sizeof answer, log), 0u);
  EXPECT_TRUE(codec.on(us, 44));
  EXPECT_TRUE(codec.on(him, 0));
  EXPECT_TRUE(codec.heard());
}

// A body one byte over kMaxBody drops the whole subnegotiation without an event and counts it; the
// data after IAC SE is moved to the buffer's start.
TEST(Telnet, ASubnegotiationLongerThanTheBodyIsDroppedAndTheStreamGoesOn) {
  telnet::Codec codec;
  Log log;
  Bytes in = {IAC, SB, 44};
  in.insert(in.end(), telnet::Codec::kMaxBody + 1, 'x');
  in.insert(in.end(), {IAC, SE, 'o', 'k'});
  EXPECT_EQ(codec.decode(in.data(), in.size(), log), 2u);
  EXPECT_EQ(in[0], 'o');
  EXPECT_EQ(in[1], 'k');
  EXPECT_EQ(log.line, "");
  EXPECT_EQ(codec.dropped(), 1u);
}

// encode_data writes at most cap bytes, doubles each IAC and reports how many input bytes it took;
// an IAC is left for the next call rather than split from its double. taken starts at 99 so that
// writing 0 for empty input is seen.
TEST(Telnet, DataIsEncodedWithIacDoubledAndNeverSplitFromItsDouble) {
  struct Case {
    Bytes in;
    size_t cap;
    std::string want;
    size_t taken;
  };
  const std::vector<Case> cases = {
      {{'a', 'b'}, 10, "6162", 2},
      {{IAC}, 10, "ffff", 1},
      {{IAC, IAC, 'x'}, 10, "ffffffff78", 3},
      {{'a', IAC}, 2, "61", 1},  // the IAC needs two bytes of room
      {{'a', 'b', 'c'}, 2, "6162", 2},
      {{}, 4, "", 0},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    size_t taken = 99;
    const size_t n = telnet::encode_data(c.in.data(), c.in.size(), out, c.cap, &taken);
    EXPECT_EQ(hex(out, n), c.want);
    EXPECT_EQ(taken, c.taken);
  }
}

// A request is IAC SB 44, the command, the value and IAC SE: the rate takes four big-endian bytes
// (115200 gives 0001c200), other commands one byte, the signature none, and each 0xFF is doubled.
TEST(ComPort, RequestsAreTheBytesOfRfc2217) {
  struct Case {
    uint8_t command;
    uint32_t value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {comport::kSetBaudrate, 115200, "fffa2c010001c200fff0"},
      {comport::kSetBaudrate, 0, "fffa2c0100000000fff0"},
      {comport::kSetBaudrate, 0xFFFFFFFF, "fffa2c01fffffffffffffffffff0"},
      {comport::kSetBaudrate, 0x00FF00FF, "fffa2c0100ffff00fffffff0"},
      {comport::kSetDatasize, 8, "fffa2c0208fff0"},
      {comport::kSetParity, 3, "fffa2c0303fff0"},
      {comport::kSetStopsize, 1, "fffa2c0401fff0"},
      {comport::kSetControl, comport::kBreakOn, "fffa2c0505fff0"},
      {comport::kSetModemstateMask, 255, "fffa2c0bfffffff0"},
      {comport::kSignature, 0, "fffa2c00fff0"},
  };
  for (const Case& c : cases) {
    uint8_t out[comport::kMaxRequest];
    const size_t n = comport::request(c.command, c.value, out, sizeof out);
    EXPECT_EQ(hex(out, n), c.want) << comport::name(c.command);
  }
  // A rate of 0xFFFFFFFF needs 14 bytes, so a 13-byte buffer gets nothing written and 0 returned.
  uint8_t small[13];
  EXPECT_EQ(comport::request(comport::kSetBaudrate, 0xFFFFFFFF, small, sizeof small), 0u);
}

TEST(ComPort, AnswersAndNotificationsAreRead) {
  struct Case {
    Bytes body;
    bool ok;
    uint8_t command;
    uint32_t value;
  };
  // The server's numbers are the client's plus 100 (101 is the rate, 105 the control); a client's
  // own number and numbers past the last are refused. A rate needs four value bytes, suspend and
  // resume need none, and a signature's text is not a value, so it reads as 0.
  const std::vector<Case> cases = {
      {{101, 0, 1, 194, 0}, true, comport::kSetBaudrate, 115200},
      {{101, 0, 1}, false, 0, 0},  // too short for a rate
      {{102, 8}, true, comport::kSetDatasize, 8},
      {{105, 5}, true, comport::kSetControl, 5},
      {{107, 0xb0}, true, comport::kNotifyModemstate, 0xb0},
      {{106, 0x10}, true, comport::kNotifyLinestate, 0x10},
      {{108}, true, comport::kFlowSuspend, 0},
      {{109}, true, comport::kFlowResume, 0},
      {{100, 's', 'e', 'r'}, true, comport::kSignature, 0},
      {{5, 1}, false, 0, 0},    // a client's number
      {{113, 1}, false, 0, 0},  // beyond the last
      {{105}, false, 0, 0},     // no value
      {{}, false, 0, 0},
  };
  for (const Case& c : cases) {
    comport::Answer a;
    EXPECT_EQ(comport::parse(c.body.data(), c.body.size(), &a), c.ok)
        << hex(c.body.data(), c.body.size());
    if (c.ok) {
      EXPECT_EQ(a.command, c.command);
      EXPECT_EQ(a.value, c.value);
    }
  }
  EXPECT_STREQ(comport::name(comport::kSetControl), "SET-CONTROL");
  EXPECT_STREQ(comport::name(comport::kPurgeData), "PURGE-DATA");
}

}  // namespace
