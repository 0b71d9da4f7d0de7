// SPDX-License-Identifier: MIT
// rs232term -d rfc2217://, telnet:// and tcp:// end to end, through its command line, streams
// and terminal, against ser2net serving a virtual port with the modem-line shim: what the
// device gets and shows, and the exact texts and statuses the user sees.
#include "kernel_rates.h"
#include "net_kit.h"

#include <atomic>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

namespace {

using netkit::Ser2net;
using vport::Program;
using vport::Terminal;

const std::string kSelf = "127.0.0.1:";

bool shows(Terminal& t, const std::string& text, int ms = 5000) {
  return t.read_until([&] { return t.screen.find(text) != std::string::npos; }, ms);
}

// rs232term with its standard streams held by the test; -t or a signal ends it.
std::unique_ptr<Program> start(const std::vector<std::string>& args) {
  return std::make_unique<Program>(Program::Setup{args});
}

// Pumps until the device has received want; what it received.
std::string device_gets(Program& p, const vport::Port& port, size_t want, int ms = 3000) {
  std::string got;
  p.pump_until(
      [&] {
        got += port.receive(want - got.size(), 1);
        return got.size() >= want;
      },
      vport::scaled_ms(ms));
  return got;
}

// The program has the connection open and set up once ser2net has raised the lines (the
// open's last step, after the device is raw) and the device's byte reaches it.
void expect_open(Program& p, const vport::Port& port) {
  const int both = TIOCM_DTR | TIOCM_RTS;
  EXPECT_TRUE(p.pump_until([&] { return (port.state().modem & both) == both; })) << p.err;
  port.send("!");
  EXPECT_TRUE(p.pump_until([&] { return p.out.find('!') != std::string::npos; })) << p.err;
}

// -b, -m and -f as the device has them while the program runs; the close gives back the line
// and ends with status 0.
TEST(RemoteTerm, TheOpenSetsTheRateFrameAndFlowOnTheDevice) {
  SER2NET_REQUIRE();
  vport::Port port("ttyUSB0");
  Ser2net server({port.path()});
  struct Case {
    const char* rate;
    const char* mode;
    const char* flow;
    unsigned cflag;  // CSIZE, parity, CSTOPB, CRTSCTS
  };
  const std::vector<Case> cases = {
      {"9600", "8N1", "none", CS8},
      {"250000", "7E1", "hardware", CS7 | PARENB | CRTSCTS},
      {"1000000", "8O2", "none", CS8 | PARENB | PARODD | CSTOPB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rate) + " " + c.mode + " " + c.flow);
    auto p =
        start({"-d", "rfc2217://" + server.address(), "-b", c.rate, "-m", c.mode, "-f", c.flow});
    expect_open(*p, port);
    EXPECT_EQ(kernel_rates(port.master()).out, std::stoul(c.rate));
    const unsigned cflag = port.state().tcsets_cflag;
    EXPECT_EQ(cflag & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS), c.cflag);
    EXPECT_EQ(port.state().modem & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
    p->feed("to the board");
    EXPECT_EQ(device_gets(*p, port, 12), "to the board");
    p->interrupt();
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(p->out, "!\n");
    EXPECT_EQ(p->err, "");
  }
}

// What only the server sets may not be given; an address must be one; a first connection
// that fails ends the run before anything is sent, -r or not.
TEST(RemoteTerm, RefusedOptionsAndAddressesAndAFailedFirstConnectionEndTheRun) {
  VPORT_REQUIRE();
  const int closed = netkit::free_port();
  const std::string nobody = kSelf + std::to_string(closed);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string server_sets = " the server sets the port up (rfc2217:// sets it from here)\n";
  const std::vector<Case> cases = {
      {{"-d", "telnet://h:1", "-b", "9600"}, "-b does not apply to telnet://:" + server_sets},
      {{"-d", "telnet://h:1", "-m", "7E1"}, "-m does not apply to telnet://:" + server_sets},
      {{"-d", "tcp://h:1", "-f", "none"}, "-f does not apply to tcp://:" + server_sets},
      {{"-d", "tcp://[::1]:1", "-k"}, "-k does not apply to tcp://:" + server_sets},
      {{"-k", "-d", "telnet://h:1"}, "-k does not apply to telnet://:" + server_sets},
      {{"-d", "rfc2217://h"},
       "Unrecognized address rfc2217://h: rfc2217://, telnet:// or tcp://, then HOST:PORT or "
       "[IPv6 address]:PORT\n"},
      {{"-d", "tcp://::1:7001"},
       "Unrecognized address tcp://::1:7001: rfc2217://, telnet:// or tcp://, then HOST:PORT "
       "or [IPv6 address]:PORT\n"},
      {{"-d", "rfc2217://" + nobody}, nobody + ": Connection refused\n"},
      {{"-r", "-d", "tcp://" + nobody}, nobody + ": Connection refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    const vport::Result r = vport::run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

class RemoteConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    SER2NET_REQUIRE();
    port_.emplace("ttyUSB0");
    server_.emplace(Ser2net::Config{port_->path()});
  }

  std::unique_ptr<Terminal> console(const std::string& address, const std::string& start_line,
                                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"rs232term", "-i", "-d", address};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto t = std::make_unique<Terminal>(argv);
    EXPECT_TRUE(shows(*t, "rs232term: " + start_line + "; Ctrl-T q quits, Ctrl-T h for help\r\n"))
        << t->screen;
    return t;
  }

  // Types a command and reads the screen until its line has come.
  static void command(Terminal& t, const std::string& keys, const std::string& says,
                      int ms = 5000) {
    const size_t seen = t.screen.size();
    t.type(keys);
    EXPECT_TRUE(t.read_until([&] { return t.screen.find(says, seen) != std::string::npos; }, ms))
        << "after " << keys << ": " << t.screen.substr(seen);
  }

  int modem() const { return port_->state().modem; }

  std::optional<vport::Port> port_;
  std::optional<Ser2net> server_;
};

// Each line's level as the device sees it, DTR's pulse and the BREAK with their lengths, and
// the input lines as ser2net last reported them.
TEST_F(RemoteConsole, TheCommandKeysDriveTheRemoteLinesAndBreak) {
  const std::string address = "rfc2217://" + server_->address();
  const std::string described = address + " at 115200 8N1, no flow control";
  auto t = console(address, described, {"-f", "none"});
  EXPECT_EQ(modem() & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);

  command(*t,
          "\x14"
          "d",
          "rs232term: DTR off\r\n");
  EXPECT_EQ(modem() & TIOCM_DTR, 0);
  command(*t,
          "\x14"
          "r",
          "rs232term: RTS off\r\n");
  EXPECT_EQ(modem() & TIOCM_RTS, 0);
  command(*t,
          "\x14"
          "d",
          "rs232term: DTR on\r\n");
  EXPECT_EQ(modem() & TIOCM_DTR, TIOCM_DTR);

  // DTR's low spell, sampled on the device each half millisecond.
  std::atomic<bool> sampling{true};
  std::atomic<long long> low_from{0};
  std::atomic<long long> low_ns{0};
  std::thread sampler([&] {
    while (sampling) {
      const bool low = (modem() & TIOCM_DTR) == 0;
      if (low && low_from == 0) low_from = vport_now_ns();
      if (!low && low_from != 0 && low_ns == 0) low_ns = vport_now_ns() - low_from;
      usleep(500);
    }
  });
  command(*t,
          "\x14"
          "p",
          "rs232term: DTR pulsed low for 100 ms\r\n");
  // The sampler's next look sees DTR high again.
  for (int i = 0; i < 1000 && low_ns == 0; ++i) usleep(1000);
  sampling = false;
  sampler.join();
  EXPECT_GE(low_ns, 95000000LL);
  EXPECT_LT(low_ns, 200000000LL);
  EXPECT_EQ(modem() & TIOCM_DTR, TIOCM_DTR);

  const unsigned breaks = port_->state().break_ends;
  command(*t,
          "\x14"
          "b",
          "rs232term: BREAK sent\r\n");
  const vport_state st = port_->state();
  EXPECT_EQ(st.break_ends, breaks + 1);
  EXPECT_EQ(st.break_on, 0);
  EXPECT_GE(st.break_ns, 240000000LL);
  EXPECT_LT(st.break_ns, 400000000LL);

  // ser2net polls the lines once a second; l shows them once it has told.
  port_->update([](vport_state& s) { s.modem |= TIOCM_CTS | TIOCM_CAR; });
  const std::string lines =
      "rs232term: DTR on, RTS off, CTS on, DSR off, DCD on, RI off, reported ";
  bool seen = false;
  for (int i = 0; i < 30 && !seen; ++i) {
    const size_t from = t->screen.size();
    command(*t,
            "\x14"
            "l",
            "; " + described + "\r\n");
    seen = t->screen.find(lines, from) != std::string::npos;
    if (!seen) usleep(100000);
  }
  EXPECT_TRUE(seen) << t->screen;
  const std::regex age("reported (\\d+\\.\\d) s ago; ");
  std::smatch m;
  const std::string last = t->screen.substr(t->screen.rfind(lines));
  ASSERT_TRUE(std::regex_search(last, m, age)) << last;
  EXPECT_LT(std::stod(m[1]), 1.2);

  command(*t,
          "\x14"
          "q",
          "");
  EXPECT_EQ(t->wait(), 0) << t->screen;
  // The close lowered both lines (ser2net may then put back its own).
  EXPECT_GE(port_->state().tiocmbic_calls + port_->state().tiocmset_calls, 1u);
}

// telnet:// has BREAK (IAC BRK) and no lines; tcp:// neither.
TEST_F(RemoteConsole, TelnetAndTcpPortsSayWhatTheyCannotDo) {
  for (const std::string scheme : {"telnet", "tcp"}) {
    SCOPED_TRACE(scheme);
    Ser2net::Config config{port_->path()};
    config.accepter = scheme == "telnet" ? "telnet" : "";
    Ser2net own(config);
    const std::string address = scheme + "://" + own.address();
    const std::string described = address + ", set up by the server";
    auto t = console(address, described);
    const unsigned breaks = port_->state().break_sends + port_->state().break_ends;
    if (scheme == "telnet") {
      command(*t,
              "\x14"
              "b",
              "rs232term: BREAK sent\r\n");
      EXPECT_TRUE(t->read_until(
          [&] { return port_->state().break_sends + port_->state().break_ends > breaks; }, 2000));
    } else {
      command(*t,
              "\x14"
              "b",
              "rs232term: BREAK not sent: Operation not supported\r\n");
    }
    command(*t,
            "\x14"
            "d",
            "rs232term: DTR not changed: Operation not supported\r\n");
    command(*t,
            "\x14"
            "p",
            "rs232term: DTR not pulsed: Operation not supported\r\n");
    command(
        *t,
        "\x14"
        "l",
        "rs232term: the lines can not be read (Operation not supported); " + described + "\r\n");
    t->type("typed");
    EXPECT_EQ(port_->receive(5), "typed");
    port_->send("shown");
    EXPECT_TRUE(shows(*t, "shown")) << t->screen;
    command(*t,
            "\x14"
            "q",
            "");
    EXPECT_EQ(t->wait(), 0) << t->screen;
  }
}

// Without -r a lost connection ends the run with its reason and status 1.
TEST(RemoteTerm, ALostConnectionWithoutRIsTheRunsEnd) {
  SER2NET_REQUIRE();
  vport::Port port("ttyUSB0");
  Ser2net server({port.path()});
  auto p = start({"-d", "rfc2217://" + server.address(), "-f", "none"});
  expect_open(*p, port);
  server.kill();
  EXPECT_EQ(p->wait(), 1);
  EXPECT_EQ(p->out, "!");
  EXPECT_EQ(p->err, "Connection to " + server.address() + " lost: the server closed it\n");
}

// ser2net killed and started again: the settings are sent again, what was typed meanwhile
// reaches the device once and in order, after what came before.
TEST(RemoteTerm, WithRAKilledServerIsReconnectedAndTheSettingsSentAgain) {
  SER2NET_REQUIRE();
  vport::Port port("ttyUSB0");
  Ser2net server({port.path()});
  const std::string a = server.address();
  auto p = start({"-r", "-d", "rfc2217://" + a, "-b", "250000", "-f", "none"});
  expect_open(*p, port);
  p->feed("one,");
  EXPECT_EQ(device_gets(*p, port, 4), "one,");
  server.kill();
  const std::string lost = "Connection to " + a + " lost; reconnecting\n";
  EXPECT_TRUE(p->pump_until([&] { return p->err.find(lost) != std::string::npos; })) << p->err;
  p->feed("two,");
  p->pump_for(1500);  // a try a second, each refused
  EXPECT_EQ(port.receive(1, 10), "");
  server.start();
  EXPECT_TRUE(p->pump_until([&] { return p->err.find(a + " is back\n") != std::string::npos; }))
      << p->err;
  EXPECT_EQ(device_gets(*p, port, 4), "two,");
  EXPECT_EQ(kernel_rates(port.master()).out, 250000u);
  EXPECT_EQ(port.state().modem & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
  p->feed("three");
  EXPECT_EQ(device_gets(*p, port, 5), "three");
  EXPECT_EQ(port.receive(1, 200), "");  // nothing twice
  port.send("back");
  EXPECT_TRUE(p->pump_until([&] { return p->out == "!back"; })) << p->out;
  p->interrupt();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->err, lost + a + ": Connection refused\n" + a + " is back\n");
}

// A stopped ser2net keeps the connection alive for TCP; the probe finds it after about 5 s of
// silence and 3 s without an answer, and the run connects again once it goes on.
TEST(RemoteTerm, WithRTheProbeFindsAStoppedServer) {
  SER2NET_REQUIRE();
  vport::Port port("ttyUSB0");
  Ser2net server({port.path()});
  const std::string a = server.address();
  auto p = start({"-r", "-d", "rfc2217://" + a, "-f", "none"});
  expect_open(*p, port);
  server.pause();
  const auto from = std::chrono::steady_clock::now();
  const std::string lost = "Connection to " + a + " lost; reconnecting\n";
  EXPECT_TRUE(p->pump_until([&] { return p->err.find(lost) != std::string::npos; },
                            vport::scaled_ms(12000)))
      << p->err;
  const auto took = std::chrono::steady_clock::now() - from;
  EXPECT_GE(took, std::chrono::milliseconds(7500));
  EXPECT_LT(took, std::chrono::milliseconds(10000));
  p->feed("meanwhile");
  server.resume();
  EXPECT_TRUE(p->pump_until([&] { return p->err.find(a + " is back\n") != std::string::npos; },
                            vport::scaled_ms(8000)))
      << p->err;
  EXPECT_EQ(device_gets(*p, port, 9), "meanwhile");
  p->interrupt();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->err.find(lost), 0u) << p->err;
}

// -t counts the device's bytes only: ser2net's notices of changing lines do not hold it off.
TEST(RemoteTerm, TimeoutCountsDataNotNotifications) {
  SER2NET_REQUIRE();
  vport::Port port("ttyUSB0");
  Ser2net server({port.path()});
  auto p = start({"-d", "rfc2217://" + server.address(), "-f", "none", "-t", "1500"});
  expect_open(*p, port);
  p->close_input();  // -t runs once standard input is at its end
  const auto from = std::chrono::steady_clock::now();
  int status = -1;
  for (int i = 0; i < 40 && status == -1; ++i) {
    port.update([](vport_state& s) { s.modem ^= TIOCM_CTS; });
    status = p->wait(150);
  }
  const auto took = std::chrono::steady_clock::now() - from;
  EXPECT_EQ(status, 0);
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_EQ(p->out, "!\n");
}

}  // namespace
