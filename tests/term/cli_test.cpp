// SPDX-License-Identifier: MIT
// rs232term's command line, through the real program: each refusal and its order,
// rate and timeout parsing, -r, -i and -e, cuts, repetition, operands, usage, --help and
// --version, and the open's own refusals.
#include "term_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const std::string kUsage =
    "Usage: rs232term <-p port> <-b baudrate> <-m mode> <-f flowcontrol>\n"
    "e.g.: rs232term -p ttyUSB0 -b 115200 -m 8N1 -f hardware\n";
const std::string kPort = "Unrecognized value for port\n";
const std::string kRate = "Unrecognized value for baudrate\n";
const std::string kMode = "Unrecognized value for mode\n";
const std::string kFlow = "Unrecognized value for flowcontrol\n";
const std::string kTimeout = "Unrecognized value for timeout\n";
const std::string kNoTerminal = "Standard input is not a terminal: -i needs one\n";
const std::string kEscape = "Unrecognized value for escape\n";
// Every check passed: the program went on to open /dev/ttyS3, which is not there.
const std::string kPassed =
    "unable to open comport : No such file or directory\nCan not open serial port /dev/ttyS3\n";

struct Case {
  std::vector<std::string> args;
  std::string err;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " '" + a + "'";
    SCOPED_TRACE("rs232term" + line);
    const vport::Result r = vport::run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

class Cli : public TermTest {};

TEST_F(Cli, PortNames) {
  expect_cases({
      {{"-p", "ttyS3"}, kPassed},
      {{"-p", "/dev/ttyUSB0"}, kPort},
      {{"-p", ""}, kPort},
      {{"-p", "ttyusb0"}, kPort},
      {{"-p", "ttyS3xxxxxxxxxxx"}, kPort},  // 16 characters, cut to 15
      {{"-p", std::string(5000, 'p')}, kPort},
  });
}

TEST_F(Cli, Rates) {
  expect_cases({
      {{"-p", "ttyS3", "-b", "9600baud"}, kPassed},
      {{"-p", "ttyS3", "-b", " +9600"}, kPassed},
      {{"-p", "ttyS3", "-b", "50"}, kPassed},
      {{"-p", "ttyS3", "-b", "4000000"}, kPassed},
      {{"-p", "ttyS3", "-b", "abc"}, kRate},
      {{"-p", "ttyS3", "-b", ""}, kRate},
      {{"-p", "ttyS3", "-b", "0x2580"}, kRate},
      {{"-p", "ttyS3", "-b", "49"}, kRate},
      {{"-p", "ttyS3", "-b", "4000001"}, kRate},
      {{"-p", "ttyS3", "-b", "-115200"}, kRate},
      {{"-p", "ttyS3", "-b", "4294976896"}, kRate},  // as an int it would wrap to 9600
      {{"-p", "ttyS3", "-b", "99999999999999999999999"}, kRate},
  });
}

TEST_F(Cli, ModesAndFlowControl) {
  expect_cases({
      {{"-p", "ttyS3", "-m", "8n1"}, kPassed},
      {{"-p", "ttyS3", "-m", "7E2"}, kPassed},
      {{"-p", "ttyS3", "-m", "5o1", "-f", "none"}, kPassed},
      {{"-p", "ttyS3", "-m", "8N"}, kMode},
      {{"-p", "ttyS3", "-m", "8N1 "}, kMode},
      {{"-p", "ttyS3", "-m", "9N1"}, kMode},
      {{"-p", "ttyS3", "-m", "4N1"}, kMode},
      {{"-p", "ttyS3", "-m", "8X1"}, kMode},
      {{"-p", "ttyS3", "-m", "8N0"}, kMode},
      {{"-p", "ttyS3", "-m", "8N3"}, kMode},
      {{"-p", "ttyS3", "-m", std::string(5000, '8')}, kMode},
      {{"-p", "ttyS3", "-f", "None"}, kFlow},
      {{"-p", "ttyS3", "-f", "HARDWARE"}, kFlow},
      {{"-p", "ttyS3", "-f", "rtscts"}, kFlow},
      {{"-p", "ttyS3", "-f", ""}, kFlow},
      {{"-p", "ttyS3", "-f", "hardwarehardware"}, kFlow},
  });
}

// -t: milliseconds in decimal digits, 1 to a day's 86400000, with nothing before or after.
TEST_F(Cli, Timeouts) {
  expect_cases({
      {{"-p", "ttyS3", "-t", "1"}, kPassed},
      {{"-p", "ttyS3", "-t", "300"}, kPassed},
      {{"-p", "ttyS3", "-t", "0300"}, kPassed},
      {{"-p", "ttyS3", "-t", "86400000"}, kPassed},
      {{"-p", "ttyS3", "-t", "0"}, kTimeout},
      {{"-p", "ttyS3", "-t", "000"}, kTimeout},
      {{"-p", "ttyS3", "-t", "86400001"}, kTimeout},
      {{"-p", "ttyS3", "-t", ""}, kTimeout},
      {{"-p", "ttyS3", "-t", "300ms"}, kTimeout},
      {{"-p", "ttyS3", "-t", "300 "}, kTimeout},
      {{"-p", "ttyS3", "-t", " 300"}, kTimeout},
      {{"-p", "ttyS3", "-t", "+300"}, kTimeout},
      {{"-p", "ttyS3", "-t", "-300"}, kTimeout},
      {{"-p", "ttyS3", "-t", "1.5"}, kTimeout},
      {{"-p", "ttyS3", "-t", "3e2"}, kTimeout},
      {{"-p", "ttyS3", "-t", "0x12c"}, kTimeout},
      {{"-p", "ttyS3", "-t", "abc"}, kTimeout},
      {{"-p", "ttyS3", "-t", "4294967596"}, kTimeout},  // 300 once cut to 32 bits
      {{"-p", "ttyS3", "-t", "99999999999999999999999"}, kTimeout},
      {{"-p", "ttyS3", "-t", "0", "-t", "300"}, kPassed},
      {{"-p", "ttyS3", "-t", "300", "-t", "0"}, kTimeout},
  });
}

// -r takes no argument and stands anywhere, alone or among other letters; the first open
// is not retried with it.
// Every check passed, with -r: the program waits for /dev/ttyS3 to come, until SIGINT.
TEST_F(Cli, ReconnectTakesNoArgument) {
  const std::string waiting =
      "unable to open comport : No such file or directory\n"
      "Device /dev/ttyS3 is not there; waiting for it\n";
  const std::vector<std::vector<std::string>> passed = {
      {"-r", "-p", "ttyS3"},
      {"-p", "ttyS3", "-r"},
      {"-p", "ttyS3", "-r", "-b", "9600", "-r"},
      {"-rp", "ttyS3"},
      {"-p", "ttyS3", "-r", "ttyS4"},  // an operand, not -r's argument
  };
  for (const std::vector<std::string>& args : passed) {
    std::string line;
    for (const auto& a : args) line += " '" + a + "'";
    SCOPED_TRACE("rs232term" + line);
    vport::Program p({args});
    ASSERT_TRUE(p.pump_until([&] { return p.err.size() >= waiting.size(); })) << p.err;
    EXPECT_EQ(p.err, waiting);
    p.interrupt();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.out, "\n");
  }
  expect_cases({
      {{"-r", "-p", "bad"}, kPort},
      {{"-p", "ttyS3", "-r", "-x"}, "rs232term: invalid option -- 'x'\n" + kUsage},
      {{"-p", "ttyS3", "-rx"}, "rs232term: invalid option -- 'x'\n" + kUsage},
  });
}

// -e: one letter of either case, for Ctrl and that letter, but those whose control key a
// board's shell needs. -i needs a terminal on standard input, here a pipe; refused before
// any device is touched, as the other checks are.
TEST_F(Cli, CommandKeysAndInteractiveUse) {
  std::vector<Case> cases = {
      {{"-p", "ttyS3", "-e", "a"}, kPassed},
      {{"-p", "ttyS3", "-e", "Y"}, kPassed},
      {{"-p", "ttyS3", "-e", "b"}, kPassed},
      {{"-p", "ttyS3", "-e", "1", "-e", "t"}, kPassed},
      {{"-p", "ttyS3", "-e", ""}, kEscape},
      {{"-p", "ttyS3", "-e", "ab"}, kEscape},
      {{"-p", "ttyS3", "-e", "1"}, kEscape},
      {{"-p", "ttyS3", "-e", "^"}, kEscape},
      {{"-p", "ttyS3", "-e", "^a"}, kEscape},
      {{"-p", "ttyS3", "-e", " "}, kEscape},
      {{"-p", "ttyS3", "-e", "\x14"}, kEscape},
      {{"-p", "ttyS3", "-e", "\xc3\xa9"}, kEscape},
      {{"-p", "ttyS3", "-e", "t", "-e", "1"}, kEscape},
      {{"-p", "ttyS3", "-i"}, kNoTerminal},
      {{"-ip", "ttyS3", "-i"}, kNoTerminal},
      {{"-p", "ttyS3", "-ie"}, "rs232term: option requires an argument -- 'e'\n" + kUsage},
  };
  // Interrupt, end of file, backspace, Tab, LF, CR, suspend: in either case.
  for (const char* letter :
       {"c", "C", "d", "D", "h", "H", "i", "I", "j", "J", "m", "M", "z", "Z"}) {
    cases.push_back({{"-p", "ttyS3", "-e", letter}, kEscape});
  }
  expect_cases(cases);
}

TEST_F(Cli, OnlyTheFirstFailingCheckSpeaks) {
  expect_cases({
      {{"-e", "1", "-i", "-t", "0", "-f", "y", "-m", "x", "-b", "1", "-p", "bad"}, kPort},
      {{"-e", "1", "-i", "-t", "0"}, kTimeout},
      {{"-e", "1", "-i"}, kNoTerminal},
      {{"-e", "1"}, kEscape},
      {{"-t", "0", "-f", "y", "-m", "x", "-b", "1", "-p", "bad"}, kPort},
      {{"-t", "0", "-f", "y", "-m", "x", "-b", "1"}, kRate},
      {{"-t", "0", "-f", "y", "-m", "x"}, kMode},
      {{"-t", "0", "-f", "y"}, kFlow},
      {{"-t", "0"}, kTimeout},
  });
}

TEST_F(Cli, TheLastOfARepeatedOptionCountsAndOperandsAreIgnored) {
  expect_cases({
      {{"-p", "bad", "-p", "ttyS3"}, kPassed},
      {{"-p", "ttyS3", "-p", "bad"}, kPort},
      {{"-p", "ttyS3", "-b", "9600", "-b", "1"}, kRate},
      {{"-p", "ttyS3", "-m", "x", "-m", "8N1", "-f", "x", "-f", "none"}, kPassed},
      {{"operand", "-p", "ttyS3", "-m", "7e1", "more", "-p"},
       "rs232term: option requires an argument -- 'p'\n" + kUsage},
      {{"-p", "ttyS3", "anything", "at", "all"}, kPassed},
  });
}

TEST_F(Cli, UsageNamesTheProgramAndNoCheckRuns) {
  expect_cases({
      {{"-x"}, "rs232term: invalid option -- 'x'\n" + kUsage},
      {{"-p"}, "rs232term: option requires an argument -- 'p'\n" + kUsage},
      {{"-p", "ttyS3", "-t"}, "rs232term: option requires an argument -- 't'\n" + kUsage},
      {{"-p", "bad", "-b", "1", "-x"}, "rs232term: invalid option -- 'x'\n" + kUsage},
      {{"-h"}, "rs232term: invalid option -- 'h'\n" + kUsage},
  });
}

// --help and --version answer on standard output with status 0 when they are reached in
// the options, before any check runs; what getopt refuses first still wins.
TEST_F(Cli, HelpAndVersion) {
  const std::string help =
      kUsage +
      "  -p port         device name below /dev, such as ttyUSB0 (default ttyUSB0)\n"
      "  -d path         any device by its path, such as /dev/serial/by-id/usb-...\n"
      "  -d address      rfc2217://HOST:PORT, a serial server's port set up from here,\n"
      "                  or telnet:// and tcp://HOST:PORT, set up there ([::1]:PORT)\n"
      "  -b baudrate     rate in bit/s, 50 to 4000000 (default 115200)\n"
      "  -m mode         data bits 5-8, parity N, E or O, stop bits 1 or 2 (default 8N1)\n"
      "  -f flowcontrol  none, or hardware for RTS/CTS (default hardware)\n"
      "  -t ms           end the run once the line has been quiet this long, 1 to 86400000\n"
      "  -r              reconnect: wait for a device that goes away and open it again\n"
      "  -k              keep DTR and RTS as they are at the open and the close\n"
      "  -l              list the serial ports and exit\n"
      "  -i              interactive: every key to the device; Ctrl-T h lists the commands\n"
      "  -e letter       the command key of -i: Ctrl and the letter (default t)\n"
      "  --help          print this help and exit\n"
      "  --version       print the version and exit\n";
  const std::string version = "rs232term " RS232TERM_VERSION "\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
  } answers[] = {
      {{"--help"}, help},
      {{"--version"}, version},
      {{"-p", "bad", "-b", "1", "--help"}, help},
      {{"--version", "-x"}, version},
      {{"--version", "--help"}, version},
      {{"--hel"}, help},  // getopt_long takes an unambiguous abbreviation
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.args.back());
    const vport::Result r = vport::run(a.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, a.out);
    EXPECT_EQ(r.err, "");
  }
  expect_cases({
      {{"-x", "--help"}, "rs232term: invalid option -- 'x'\n" + kUsage},
      {{"-p", "--help"}, kPort},                   // the port's value
      {{"-p", "ttyS3", "--", "--help"}, kPassed},  // an operand
      {{"--help=all"}, "rs232term: option '--help' doesn't allow an argument\n" + kUsage},
      {{"--helpme"}, "rs232term: unrecognized option '--helpme'\n" + kUsage},
      {{"-help"}, "rs232term: invalid option -- 'h'\n" + kUsage},
  });
}

TEST_F(Cli, TheOpenRefusesAbsentLockedAndUnlistedRates) {
  // Defaults: /dev/ttyUSB0, absent here.
  vport::Result r = vport::run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "unable to open comport : No such file or directory\n"
            "Can not open serial port /dev/ttyUSB0\n");

  vport::Port port("ttyUSB0");
  const int holder = open(port.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  r = vport::run({"-p", "ttyUSB0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Another process has locked the comport.: Resource temporarily unavailable\n"
            "Can not open serial port /dev/ttyUSB0\n");
  close(holder);

  // 100 is in the program's range but not a rate the port can take.
  r = vport::run({"-b", "100"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "invalid baudrate\n");
  EXPECT_EQ(r.err, "Can not open serial port /dev/ttyUSB0\n");
  EXPECT_EQ(port.state().tcsetattr_calls, 0u);
}

// A pty keeps 8 data bits without parity whatever it is asked: -m 7E1 passes with the
// frame the device keeps, by index and by path, the second run as the first, and each
// leaves the device as it found it.
TEST_F(Cli, AFrameTheDeviceDoesNotTakeGetsTheSameAnswerEveryRun) {
  vport::Port port("ttyUSB0");
  const PortBefore before(port);
  for (const char* how : {"-p", "-d"}) {
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(std::string(how) + " run " + std::to_string(run));
      const vport::Result r =
          vport::run({how, std::string(how) == "-p" ? "ttyUSB0" : "/dev/ttyUSB0", "-m", "7E1", "-f",
                      "none", "-t", "1"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "\n");
      EXPECT_EQ(r.err, "");
      expect_given_back(port, before);
    }
  }
}

}  // namespace
