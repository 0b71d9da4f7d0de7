// SPDX-License-Identifier: MIT
// tools/try (vport-echo): a value it cannot make a virtual device of gets rs232term's own
// refusal, and a path below /dev becomes a device that echoes.
#include "test_util.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#ifndef VPORT_ECHO
#error "VPORT_ECHO names the program under test"
#endif

namespace {

struct Case {
  std::vector<std::string> args;
  std::string err;
};

TEST(Try, AValueThatIsNoVirtualDeviceGetsRs232termsOwnRefusal) {
  VPORT_REQUIRE();
  const Case cases[] = {
      {{"-p", "/dev/ttyUSB0"}, "Unrecognized value for port\n"},
      {{"-p", ""}, "Unrecognized value for port\n"},
      {{"-d", "/dev/null"},
       "Can not open serial port /dev/null: " + std::string(std::strerror(ENOTTY)) + "\n"},
      {{"-d", "/dev/"},
       "Can not open serial port /dev/: " + std::string(std::strerror(ENOTTY)) + "\n"},
      {{"-d", "relative/tty"},
       "Can not open serial port relative/tty: " + std::string(std::strerror(ENOENT)) + "\n"},
      {{"-d", "/dev/../nonexistent"},
       "Can not open serial port /dev/../nonexistent: " + std::string(std::strerror(ENOENT)) +
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    vport::Program p({c.args}, VPORT_ECHO);
    p.close_input();
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, c.err);
  }
}

TEST(Try, APathBelowDevBecomesADeviceThatEchoes) {
  VPORT_REQUIRE();
  vport::Program p({{"-d", "/dev/serial/by-id/usb-Board-if00", "-b", "74880", "-t", "300"}},
                   VPORT_ECHO);
  p.feed("echo");
  // -t's quiet spell runs once standard input has ended.
  ASSERT_TRUE(p.pump_until([&] { return p.out.size() >= 4; }));
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out, "echo\n");
  EXPECT_EQ(p.err,
            "try: /dev/serial/by-id/usb-Board-if00 is a virtual device that echoes; Ctrl-C ends "
            "rs232term\n");
}

// The way out it names is the one that works: Ctrl-C, or with -i the command key and q.
TEST(Try, TheWayOutNamedIsTheOneThatWorks) {
  VPORT_REQUIRE();
  const std::string device = "try: /dev/ttyUSB0 is a virtual device that echoes; ";
  const std::string no_terminal = "Standard input is not a terminal: -i needs one\n";
  const Case cases[] = {
      {{"-i", "-f", "none"}, device + "Ctrl-T q ends rs232term\n" + no_terminal},
      {{"-ri", "-e", "a"}, device + "Ctrl-A q ends rs232term\n" + no_terminal},
      {{"-rie", "b"}, device + "Ctrl-B q ends rs232term\n" + no_terminal},
      {{"-f", "i", "-t", "1"},
       device + "Ctrl-C ends rs232term\nUnrecognized value for flowcontrol\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    vport::Program p({c.args}, VPORT_ECHO);
    p.close_input();
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err, c.err);
  }
}

}  // namespace
