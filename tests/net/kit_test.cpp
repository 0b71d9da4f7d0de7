// SPDX-License-Identifier: MIT
// The kit itself, against ser2net by hand: what the remote port's tests rely on ser2net to do.
#include "kernel_rates.h"
#include "net_kit.h"

namespace {

using netkit::Ser2net;

std::string hex(const std::string& s) {
  std::string h;
  char two[3];
  for (const char c : s) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    h += two;
  }
  return h;
}

std::string request(uint8_t command, uint32_t value) {
  uint8_t out[comport::kMaxRequest];
  const size_t n = comport::request(command, value, out, sizeof out);
  return std::string(reinterpret_cast<char*>(out), n);
}

TEST(Kit, Ser2netGreetsSetsTheRateAndDrivesTheShimsLines) {
  SER2NET_REQUIRE();
  vport::Port port("ttyUSB0");
  Ser2net server({port.path()});
  const int s = netkit::connect_to(server.port());
  ASSERT_NE(s, -1);
  // WILL SGA, DO SGA, WILL ECHO, DONT ECHO, DO BINARY, WILL BINARY, and DO COM-PORT-OPTION
  // unasked; after WILL COM-PORT-OPTION, the modem lines (all off).
  EXPECT_EQ(hex(netkit::receive(s, 2000, 21)), "fffb03fffd03fffb01fffe01fffd00fffb00fffd2c");
  netkit::send_all(s, "\xff\xfb\x2c");
  // ser2net 4.6 first says DO COM-PORT-OPTION again and sends its line-state mask (255);
  // 4.3 goes straight to the lines.
  const std::string lines = "fffa2c6b00fff0";
  std::string after;
  while (after.size() < lines.size() ||
         after.compare(after.size() - lines.size(), lines.size(), lines) != 0) {
    const std::string more = hex(netkit::receive(s, 2000, 1));
    if (more.empty()) break;
    after += more;
  }
  EXPECT_TRUE(after == lines || after == "fffd2cfffa2c6ffffffff0" + lines) << after;
  netkit::send_all(s, request(comport::kSetBaudrate, 250000) + request(comport::kSetDatasize, 7) +
                          request(comport::kSetParity, 3) + request(comport::kSetStopsize, 2) +
                          request(comport::kSetControl, 3) + request(comport::kSetControl, 8) +
                          request(comport::kSetControl, 11));
  // Each answered with the value asked, in order.
  EXPECT_EQ(hex(netkit::receive(s, 2000, 58)),
            "fffa2c650003d090fff0fffa2c6607fff0fffa2c6703fff0fffa2c6802fff0fffa2c6903fff0"
            "fffa2c6908fff0fffa2c690bfff0");
  EXPECT_EQ(kernel_rates(port.master()).out, 250000u);
  const vport_state st = port.state();
  const unsigned cflag = st.tcsets_cflag;
  EXPECT_EQ(st.modem & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
  EXPECT_EQ(cflag & CSIZE, static_cast<unsigned>(CS7));
  EXPECT_NE(cflag & PARENB, 0u);
  EXPECT_NE(cflag & CSTOPB, 0u);
  EXPECT_NE(cflag & CRTSCTS, 0u);
  netkit::send_all(s, "hello\xff\xff");
  EXPECT_EQ(port.receive(6), "hello\xff");
  port.send(
      "\xff"
      "back");
  EXPECT_EQ(netkit::receive(s, 300, 6),
            "\xff\xff"
            "back");
  close(s);
}

}  // namespace
