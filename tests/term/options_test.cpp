// SPDX-License-Identifier: MIT
// The command line's checks in-process: each refusal's text, the order in which they are
// made, and the settings that a command line that passes gives.
#include "options.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

namespace {

struct Checked {
  std::string refusal;  // "" when every check passed
  Settings settings;
};

// check_command_line() on "rs232term" and args, getopt(3) started afresh.
Checked check(std::vector<std::string> args) {
  args.insert(args.begin(), "rs232term");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  optind = 0;
  Checked c;
  const char* refusal = check_command_line(static_cast<int>(args.size()), argv.data(), c.settings);
  if (refusal != nullptr) c.refusal = refusal;
  return c;
}

// -i's check reads standard input, which is /dev/null here whatever ran the test.
class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_stdin_ = dup(STDIN_FILENO);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    close(null);
  }
  void TearDown() override {
    dup2(saved_stdin_, STDIN_FILENO);
    close(saved_stdin_);
  }

 private:
  int saved_stdin_ = -1;
};

const std::string kPort = "Unrecognized value for port\n";
const std::string kRate = "Unrecognized value for baudrate\n";
const std::string kMode = "Unrecognized value for mode\n";
const std::string kFlow = "Unrecognized value for flowcontrol\n";
const std::string kTimeout = "Unrecognized value for timeout\n";
const std::string kEscape = "Unrecognized value for escape\n";

TEST_F(Options, EachValueIsRefusedWithItsOwnText) {
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      // -p: a row of the layer's table, matched whole and case significant.
      {{"-p", "ttyS3"}, ""},
      {{"-p", "ttyACM0"}, ""},
      {{"-p", "bad"}, kPort},
      {{"-p", "ttyusb0"}, kPort},
      {{"-p", "/dev/ttyUSB0"}, kPort},
      {{"-p", "ttyUSB0x"}, kPort},
      // -b: the layer's range; a rate it cannot take is the open's refusal, not this one.
      {{"-b", "50"}, ""},
      {{"-b", "4000000"}, ""},
      {{"-b", "100"}, ""},
      {{"-b", "49"}, kRate},
      {{"-b", "4000001"}, kRate},
      {{"-b", "0"}, kRate},
      {{"-b", "-9600"}, kRate},
      {{"-b", "fast"}, kRate},
      {{"-b", "9600baud"}, ""},  // strtol(3) reads the digits in front
      // -m: data bits 5 to 8, parity N, E or O in either case, stop bits 1 or 2.
      {{"-m", "5e2"}, ""},
      {{"-m", "7o1"}, ""},
      {{"-m", "8E2"}, ""},
      {{"-m", "4N1"}, kMode},
      {{"-m", "9N1"}, kMode},
      {{"-m", "8M1"}, kMode},
      {{"-m", "8N3"}, kMode},
      {{"-m", "8N"}, kMode},
      {{"-m", "8N1 "}, kMode},
      {{"-m", ""}, kMode},
      // -f: the two names, exactly.
      {{"-f", "none"}, ""},
      {{"-f", "hardware"}, ""},
      {{"-f", "Hardware"}, kFlow},
      {{"-f", "rtscts"}, kFlow},
      {{"-f", ""}, kFlow},
      // -t: decimal digits alone, 1 ms to a day.
      {{"-t", "1"}, ""},
      {{"-t", "86400000"}, ""},
      {{"-t", "0"}, kTimeout},
      {{"-t", "86400001"}, kTimeout},
      {{"-t", "99999999999999999999"}, kTimeout},
      {{"-t", "+5"}, kTimeout},
      {{"-t", "5 "}, kTimeout},
      {{"-t", ""}, kTimeout},
      // -e: one letter.
      {{"-e", "a"}, ""},
      {{"-e", "y"}, ""},
      {{"-e", "Z"}, kEscape},  // suspend, a key of the board's shell
      {{"-e", "ab"}, kEscape},
      {{"-e", "1"}, kEscape},
      {{"-e", ""}, kEscape},
      // -i needs a terminal on standard input.
      {{"-i"}, "Standard input is not a terminal: -i needs one\n"},
      // -d: any path, so -p's name is not looked up; a later -p takes its place.
      {{"-p", "bad", "-d", "/dev/serial/by-id/usb-x"}, ""},
      {{"-d", "/dev/serial/by-id/usb-x", "-p", "bad"}, kPort},
      // -l lists the ports and checks nothing else.
      {{"-l", "-p", "bad", "-b", "1", "-m", "x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(check(c.args).refusal, c.refusal);
  }
}

// The first check that fails is the one said: port, rate, mode, flow control, timeout,
// terminal, escape; the last of an option counts.
TEST_F(Options, TheFirstFailedCheckInTheirOrderIsTheOneSaid) {
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {{"-e", "1", "-i", "-t", "0", "-f", "x", "-m", "x", "-b", "1", "-p", "bad"}, kPort},
      {{"-e", "1", "-i", "-t", "0", "-f", "x", "-m", "x", "-b", "1"}, kRate},
      {{"-e", "1", "-i", "-t", "0", "-f", "x", "-m", "x"}, kMode},
      {{"-e", "1", "-i", "-t", "0", "-f", "x"}, kFlow},
      {{"-e", "1", "-i", "-t", "0"}, kTimeout},
      {{"-e", "1", "-i"}, "Standard input is not a terminal: -i needs one\n"},
      {{"-e", "1"}, kEscape},
      {{"-p", "bad", "-p", "ttyS1"}, ""},
      {{"-b", "1", "-b", "9600"}, ""},
      {{"-b", "9600", "-b", "1"}, kRate},
      {{"-e", "a", "-e", "1"}, kEscape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(check(c.args).refusal, c.refusal);
  }
}

TEST_F(Options, ACommandLineThatPassesGivesItsSettings) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    bool by_path;
    long baudrate;
    std::string mode;
    int flowctrl;
    long quiet_ms;
    int command_key;
  };
  const std::vector<Case> cases = {
      {{}, "/dev/ttyUSB0", false, 115200, "8N1", 1, 0, 'T' - '@'},
      {{"-p", "ttyS3", "-b", "9600", "-m", "7e2", "-f", "none"},
       "/dev/ttyS3",
       false,
       9600,
       "7e2",
       0,
       0,
       'T' - '@'},
      {{"-d", "/dev/serial/by-id/usb-x", "-t", "250", "-e", "a"},
       "/dev/serial/by-id/usb-x",
       true,
       115200,
       "8N1",
       1,
       250,
       1},
      {{"-k", "-p", "ttyACM0", "-e", "Y"}, "/dev/ttyACM0", true, 115200, "8N1", 1, 0, 25},
      {{"-d", "relative/tty"}, "relative/tty", true, 115200, "8N1", 1, 0, 'T' - '@'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Checked got = check(c.args);
    ASSERT_EQ(got.refusal, "");
    const Settings& s = got.settings;
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.by_path, c.by_path);
    EXPECT_EQ(s.baudrate, c.baudrate);
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.flowctrl, c.flowctrl);
    EXPECT_EQ(s.quiet_ms, c.quiet_ms);
    EXPECT_EQ(s.command_key, c.command_key);
  }
}

// Each value is cut to 15 characters before it is checked.
TEST_F(Options, ValuesAreCutToFifteenCharacters) {
  const Checked port = check({"-p", "ttyUSB0" + std::string(20, 'x')});
  EXPECT_EQ(port.refusal, kPort);
  EXPECT_EQ(std::string(port.settings.devname), "ttyUSB0xxxxxxxx");
  const Checked mode = check({"-m", "8N1" + std::string(20, ' ')});
  EXPECT_EQ(mode.refusal, kMode);
  EXPECT_EQ(std::string(mode.settings.mode), "8N1            ");
}

// A path no longer than the system takes is named in the refusal, as an open would.
TEST_F(Options, APathTooLongForTheSystemIsRefusedByName) {
  const std::string longest(PATH_MAX - 1, 'x');
  EXPECT_EQ(check({"-d", longest}).refusal, "");
  EXPECT_EQ(check({"-d", longest}).settings.path, longest);
  const std::string too_long(PATH_MAX, 'x');
  EXPECT_EQ(check({"-d", too_long}).refusal,
            "Can not open serial port " + too_long + ": File name too long\n");
}

}  // namespace
