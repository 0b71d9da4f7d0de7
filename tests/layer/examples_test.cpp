// SPDX-License-Identifier: MIT
// The example programs on a virtual port: the hello programs in C and C++ (the line they
// send, the answer and the modem lines they print), the AT tool, the logger and the program
// of rs232(3)'s EXAMPLES; and the port given back by each.
#include "layer_fixture.h"

#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vport::Program;

struct Case {
  const char* what;
  std::vector<std::string> args;
  const char* device;  // the port to make, or nullptr for none
  int lines;           // the device's input lines
  const char* sent;    // what the device must receive
  const char* answer;  // the device's answer, sent in two pieces once the line is in, or nullptr
  int status;
  const char* out;
  const char* err;
};

const Case kCases[] = {
    {"answer and lines",
     {},
     "ttyUSB0",
     TIOCM_CTS | TIOCM_DSR,
     "hello\r\n",
     "OK\r\n",
     0,
     "OK\r\nCTS 1  DSR 1  DCD 0  RI 0\n",
     ""},
    {"a port and line given, no answer",
     {"ttyACM1", "AT"},
     "ttyACM1",
     TIOCM_CAR | TIOCM_RNG,
     "AT\r\n",
     nullptr,
     0,
     "CTS 0  DSR 0  DCD 1  RI 1\n",
     ""},
    {"an answer in pieces is gathered",
     {"ttyUSB1", "ATI"},
     "ttyUSB1",
     0,
     "ATI\r\n",
     "rs232\r\n",
     0,
     "rs232\r\nCTS 0  DSR 0  DCD 0  RI 0\n",
     ""},
    {"no such port name", {"ttyXYZ"}, nullptr, 0, "", nullptr, 1, "", "ttyXYZ is no port name\n"},
    {"no such device",
     {"ttyUSB3"},
     nullptr,
     0,
     "",
     nullptr,
     1,
     "",
     "unable to open comport : No such file or directory\n"},
};

class Examples : public LayerTest {};

// Each case in turn: the line on the wire, what is printed, the status, the port given back.
template <size_t N>
void run_cases(const char* program, const Case (&cases)[N]) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<vport::Port> port;
    std::optional<PortBefore> before;
    if (c.device != nullptr) {
      port.emplace(c.device);
      port->update([&](vport_state& s) { s.modem = c.lines; });
      before.emplace(*port);
    }
    Program p({c.args, {Program::kPipe, Program::kPipe, Program::kPipe}, port ? &*port : nullptr},
              program);
    p.close_input();
    if (c.answer != nullptr) {
      ASSERT_TRUE(p.pump_until([&] { return p.rx.size() >= std::strlen(c.sent); }));
      // In two pieces, so that the example must gather them.
      const std::string answer = c.answer;
      port->send(answer.substr(0, 2));
      p.pump_for(50);
      port->send(answer.substr(2));
    }
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.rx, c.sent);
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.err, c.err);
    if (port) expect_given_back(*port, *before);
  }
}

TEST_F(Examples, TheCProgramSendsALineAndShowsTheAnswerAndTheLines) {
  run_cases(EXAMPLE_C, kCases);
}

TEST_F(Examples, TheCppProgramSendsALineAndShowsTheAnswerAndTheLines) {
  run_cases(EXAMPLE_CPP, kCases);
}

const Case kAtCases[] = {
    {"OK after the answer's lines",
     {"ttyUSB0", "ATI"},
     "ttyUSB0",
     0,
     "ATI\r",
     "ATI\r\r\nrs232 modem 1.0\r\n\r\nOK\r\n",
     0,
     "ATI\r\r\nrs232 modem 1.0\r\n\r\nOK\r\n",
     ""},
    {"ERROR", {"ttyACM0", "AT+X"}, "ttyACM0", 0, "AT+X\r", "\r\nERROR\r\n", 1, "\r\nERROR\r\n", ""},
    {"OK inside a line is no final answer",
     {"ttyUSB1", "AT"},
     "ttyUSB1",
     0,
     "AT\r",
     "\r\nNOT OK\r\n",
     1,
     "\r\nNOT OK\r\n",
     "no OK or ERROR within a second\n"},
    {"no answer, the default port",
     {"AT"},
     "ttyUSB0",
     0,
     "AT\r",
     nullptr,
     1,
     "",
     "no OK or ERROR within a second\n"},
};

TEST_F(Examples, TheAtToolWaitsForTheFinalOkOrError) {
  run_cases(EXAMPLE_AT, kAtCases);
}

TEST_F(Examples, TheManPageExampleWaitsForTheAnswerAsItSays) {
  const Case cases[] = {{"an echoing modem",
                         {},
                         "ttyUSB0",
                         TIOCM_CAR,
                         "AT\r",
                         "AT\r\r\nOK\r\n",
                         0,
                         "AT\r\r\nOK\r\n\ncarrier detect: 1\n",
                         ""}};
  run_cases(EXAMPLE_MAN, cases);
}

// The logger's lines: a local time to the millisecond, then the line without its "\r\n".
std::vector<std::string> logged(const std::string& out) {
  static const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*))");
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', from)) {
    std::smatch m;
    const std::string line = out.substr(from, nl - from);
    lines.push_back(std::regex_match(line, m, stamped) ? m[1].str() : "unstamped: " + line);
    from = nl + 1;
  }
  if (from < out.size()) lines.push_back("unended: " + out.substr(from));
  return lines;
}

TEST_F(Examples, TheLoggerStampsEachLineAndGivesThePortBackAtCtrlC) {
  const vport::Port port("ttyUSB0");
  const PortBefore before(port);
  Program p({{"ttyUSB0", "60"}, {Program::kPipe, Program::kPipe, Program::kPipe}, &port},
            EXAMPLE_LOGGER);
  p.close_input();
  ASSERT_TRUE(p.pump_until([&] { return opened(port); }));
  for (const char* piece : {"first line\r\n", "sec", "ond\r\nthi", "rd\n", "unended"}) {
    port.send(piece);
    p.pump_for(30);
  }
  ASSERT_TRUE(p.pump_until([&] { return logged(p.out).size() == 3; }));
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(logged(p.out), (std::vector<std::string>{"first line", "second", "third", "unended"}));
  EXPECT_EQ(p.err, "");
  expect_given_back(port, before);
}

// Without seconds the logger waits with no timeout; a SIGINT at any moment, idle or while
// it logs a line, stops it at once with the port given back.
TEST_F(Examples, TheLoggerStopsAtEverySigintWhenEverItComes) {
  const vport::Port port("ttyUSB0");
  std::mt19937 random(31);
  std::uniform_int_distribution<int> moment_us(0, 3000);
  constexpr int kRuns = 500;
  int stopped = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Program p({{"ttyUSB0"}, {Program::kPipe, Program::kPipe, Program::kPipe}, &port},
              EXAMPLE_LOGGER);
    p.close_input();
    ASSERT_TRUE(p.pump_until([&] { return opened(port); }));
    if (run % 2 == 1) port.send("a line\r\nand more\r\n");  // the SIGINT meets its logging
    std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
    p.interrupt();
    const int status = p.wait(vport::scaled_ms(2000));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(p.err, "");
    if (status == 0) ++stopped;
    if (HasFailure()) break;
  }
  EXPECT_EQ(stopped, kRuns);
}

// Idle, the logger sleeps in one wait: nothing wakes it until a line comes.
TEST_F(Examples, TheLoggerMakesNoWakeUpWhileNothingComes) {
  const vport::Port port("ttyUSB0");
  Program p({{"ttyUSB0"}, {Program::kPipe, Program::kPipe, Program::kPipe}, &port}, EXAMPLE_LOGGER);
  p.close_input();
  ASSERT_TRUE(p.pump_until([&] { return opened(port); }));
  port.send("first\r\n");
  ASSERT_TRUE(p.pump_until([&] { return logged(p.out).size() == 1; }));
  p.pump_for(200);  // settled in its wait
  const long before = cost_of(p.pid()).switches;
  p.pump_for(1500);
  EXPECT_EQ(cost_of(p.pid()).switches, before);
  port.send("second\r\n");
  ASSERT_TRUE(p.pump_until([&] { return logged(p.out).size() == 2; }));
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(logged(p.out), (std::vector<std::string>{"first", "second"}));
}

TEST_F(Examples, TheLoggerEndsByItselfAfterItsSeconds) {
  const vport::Port port("ttyUSB0");
  const PortBefore before(port);
  Program p({{"ttyUSB0", "1"}, {Program::kPipe, Program::kPipe, Program::kPipe}, &port},
            EXAMPLE_LOGGER);
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "");
  expect_given_back(port, before);
}

}  // namespace
