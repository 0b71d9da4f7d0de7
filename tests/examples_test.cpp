// The example programs, C and C++ alike, on a virtual port: the line they send, the answer
// and the modem lines they print, and the port given back.
#include "test_util.h"

#include <sys/ioctl.h>

#include <cstring>
#include <optional>

namespace {

using vport::Program;

struct Case {
  const char* what;
  std::vector<std::string> args;
  const char* device;  // the port to make, or nullptr for none
  int lines;           // the device's input lines
  const char* sent;    // what the device must receive
  const char* answer;  // the device's answer, sent once the line is in, or nullptr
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
    {"an answer in pieces ends at its newline",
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

class Examples : public ::testing::Test {
 protected:
  void SetUp() override { VPORT_REQUIRE(); }
};

// Each case in turn: the line on the wire, what is printed, the status, the port given back.
void run_cases(const char* program) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::optional<vport::Port> port;
    if (c.device != nullptr) {
      port.emplace(c.device);
      port->update([&](vport_state& s) { s.modem = c.lines; });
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
    if (port) {
      EXPECT_EQ(port->state().modem & (TIOCM_DTR | TIOCM_RTS), 0) << "DTR and RTS left up";
      EXPECT_FALSE(port->locked());
    }
  }
}

TEST_F(Examples, TheCProgramSendsALineAndShowsTheAnswerAndTheLines) {
  run_cases(EXAMPLE_C);
}

TEST_F(Examples, TheCppProgramSendsALineAndShowsTheAnswerAndTheLines) {
  run_cases(EXAMPLE_CPP);
}

}  // namespace
