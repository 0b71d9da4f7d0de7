// SPDX-License-Identifier: MIT
// rs232term -d PATH and -k through the real program, on ptys without emulated lines where
// the lines are not the point: by the pty's own path and by a by-id-like link, any rate,
// the refusals of what is no terminal, the last of -d and -p counting, the lines kept, and
// -r on a link whose directory goes and comes back.
#include "kernel_rates.h"
#include "term_fixture.h"
#include "watched.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vport::Program;

constexpr const char* kById = "/dev/serial/by-id";
constexpr const char* kLink = "serial/by-id/usb-Maker_Board_0001-if00-port0";

// The device as a user sees it: every field of its settings, its rates, its lock.
std::string seen(const vport::Port& port) {
  const termios t = port.settings();
  std::string text = "i" + std::to_string(t.c_iflag) + " o" + std::to_string(t.c_oflag) + " c" +
                     std::to_string(t.c_cflag) + " l" + std::to_string(t.c_lflag) + " cc";
  for (const cc_t c : t.c_cc) text += " " + std::to_string(c);
  const KernelRates r = kernel_rates(port.master());
  return text + " rates " + std::to_string(r.in) + "/" + std::to_string(r.out) +
         (port.locked() ? " locked" : " unlocked");
}

// The program's setup with what the port sends collected.
Program::Setup with_far_end(std::vector<std::string> args, const vport::Port& port) {
  Program::Setup setup{std::move(args)};
  setup.far = &port;
  return setup;
}

// Pumps until the program's bridge runs on the port: the port locked and raw, then a byte
// from the far end out on the program's standard output. (The lock comes first in the
// open, and a slow run, under valgrind say, may be seen between the two.)
void expect_bridge_up(Program& p, const vport::Port& port) {
  ASSERT_TRUE(p.pump_until([&] { return port.locked() && port.settings().c_lflag == 0; })) << p.err;
  port.send("+");
  ASSERT_TRUE(p.pump_until([&] { return p.out.find('+') != std::string::npos; })) << p.err;
}

std::string refusal(const std::string& path, int err) {
  return "Can not open serial port " + path + ": " + std::strerror(err) + "\n";
}

class Paths : public TermTest {
 protected:
  void set_up() override { ASSERT_EQ(std::system("mkdir -p /dev/serial/by-id"), 0); }
  void TearDown() override { std::system("rm -rf /dev/serial"); }
};

TEST_F(Paths, APtyByItsPathAndByALinkMovesBytesBothWaysAndIsGivenBack) {
  const vport::Port port(kLink, false);
  for (const std::string& path : {pts_of(port), port.path()}) {
    SCOPED_TRACE(path);
    set_earlier_settings(port);
    const std::string before = seen(port);
    Program p(with_far_end({"-d", path, "-b", "9600", "-f", "none"}, port));
    ASSERT_NO_FATAL_FAILURE(expect_bridge_up(p, port));
    const termios t = port.settings();
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_lflag, 0u);
    p.feed(std::string("to the device\0\xff", 15));
    ASSERT_TRUE(p.pump_until([&] { return p.rx.size() >= 15; }));
    EXPECT_EQ(p.rx, std::string("to the device\0\xff", 15));
    port.send(std::string("from it\0", 8));
    ASSERT_TRUE(p.pump_until([&] { return p.out.size() >= 9; }));
    p.interrupt();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.out, std::string("+from it\0\n", 10));
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(seen(port), before);
  }
}

TEST_F(Paths, RatesWithoutAConstantAreWhatThePtyReadsBack) {
  const vport::Port port("ttyV0", false);
  set_earlier_settings(port);
  const std::string before = seen(port);
  for (const int rate : {74880, 250000}) {
    SCOPED_TRACE(rate);
    Program p({{"-d", port.path(), "-b", std::to_string(rate)}});
    ASSERT_NO_FATAL_FAILURE(expect_bridge_up(p, port));
    const KernelRates r = kernel_rates(port.master());
    EXPECT_EQ(r.in, static_cast<unsigned>(rate));
    EXPECT_EQ(r.out, static_cast<unsigned>(rate));
    p.interrupt();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(seen(port), before);
  }
}

struct Refused {
  const char* name;
  std::string path;
  int err;
};

TEST_F(Paths, WhatIsNoTerminalIsRefusedWithItsReasonAndLeftUntouched) {
  const Watched w;
  const std::string file = w.dir() + "/file";
  const std::string fifo = w.dir() + "/fifo";
  const std::string dir = w.dir() + "/dir";
  ASSERT_EQ(std::system(("echo data > " + file).c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  for (const std::string& p : {w.dir(), file, fifo, dir}) w.watch(p);
  EXPECT_EQ(w.events(), 0);
  const Refused cases[] = {
      {"regular file", file, ENOTTY},
      {"FIFO", fifo, ENOTTY},
      {"directory", dir, ENOTTY},
      {"/dev/null", "/dev/null", ENOTTY},
      {"missing path", std::string(kById) + "/usb-None-if00", ENOENT},
      {"empty path", "", ENOENT},
      {"a path longer than PATH_MAX", "/dev/" + std::string(PATH_MAX, 'x'), ENAMETOOLONG},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const vport::Result r = vport::run({"-d", c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal(c.path, c.err));
    EXPECT_EQ(w.events(), 0);  // not opened, read, written or changed
  }
  // The checks of the other options come first, as with -p.
  const vport::Result bad_rate = vport::run({"-d", fifo, "-b", "49"});
  EXPECT_EQ(bad_rate.err, "Unrecognized value for baudrate\n");
}

TEST_F(Paths, ARateTheDriverDoesNotMakeIsRefusedWithTheSettingsPutBack) {
  const vport::Port port("ttyUSB0");
  set_earlier_settings(port);
  const std::string before = seen(port);
  port.update([](vport_state& s) { s.keep_speed = 1; });
  const vport::Result r = vport::run({"-d", port.path(), "-b", "9600"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, refusal(port.path(), EINVAL));
  EXPECT_EQ(seen(port), before);
  EXPECT_EQ(port.state().modem & (TIOCM_DTR | TIOCM_RTS), 0);
}

TEST_F(Paths, TheLastOfDAndPCounts) {
  const vport::Port port("ttyV0", false);
  {
    Program p({{"-p", "ttyS3", "-d", port.path()}});
    ASSERT_NO_FATAL_FAILURE(expect_bridge_up(p, port));
    p.interrupt();
    EXPECT_EQ(p.wait(), 0);
  }
  const vport::Result r = vport::run({"-d", port.path(), "-p", "ttyS3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "unable to open comport : No such file or directory\n"
            "Can not open serial port /dev/ttyS3\n");
  const vport::Result bad = vport::run({"-d", port.path(), "-p", "bad"});
  EXPECT_EQ(bad.err, "Unrecognized value for port\n");
  EXPECT_FALSE(port.locked());
}

struct Kept {
  const char* name;
  std::vector<std::string> args;
  int open;   // the lines while the program runs
  int after;  // and after its stop
  bool hupcl;
};

TEST_F(Paths, WithKTheLinesStayAsTheyWereAtTheOpenAndTheClose) {
  constexpr int kBefore = TIOCM_DTR | TIOCM_CTS;  // DTR up from an earlier connection
  const Kept cases[] = {
      {"-d", {"-d", "/dev/ttyUSB0"}, TIOCM_DTR | TIOCM_RTS | TIOCM_CTS, TIOCM_CTS, true},
      {"-d -k", {"-d", "/dev/ttyUSB0", "-k"}, kBefore, kBefore, false},
      {"-k -p", {"-k", "-p", "ttyUSB0"}, kBefore, kBefore, false},
  };
  for (const Kept& c : cases) {
    SCOPED_TRACE(c.name);
    const vport::Port port("ttyUSB0");
    set_earlier_settings(port);
    const termios before = port.settings();
    port.update([](vport_state& s) { s.modem = kBefore; });
    Program p({c.args});
    ASSERT_NO_FATAL_FAILURE(expect_bridge_up(p, port));
    EXPECT_EQ(port.state().modem, c.open);
    p.interrupt();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(port.state().modem, c.after);
    EXPECT_EQ(port.state().tiocmset_calls, c.hupcl ? 2u : 0u);  // kept: never written
    constexpr tcflag_t kHupcl = HUPCL;
    EXPECT_EQ(port.settings().c_cflag & kHupcl, c.hupcl ? kHupcl : 0u);
    EXPECT_EQ(port.settings().c_cflag & ~kHupcl, before.c_cflag & ~kHupcl);
  }
}

// udev removes /dev/serial/by-id with the last adapter, and makes it again with the next.
TEST_F(Paths, RWaitsForALinkWhoseDirectoryGoesAndComesBack) {
  std::optional<vport::Port> port;
  port.emplace(kLink, false);
  const std::string path = port->path();
  const std::string gone = "Device " + path + " is gone; waiting for it\n";
  const std::string back = "Device " + path + " is back\n";
  Program p({{"-r", "-d", path, "-b", "250000"}});
  ASSERT_NO_FATAL_FAILURE(expect_bridge_up(p, *port));
  port->unplug();
  ASSERT_EQ(std::system("rm -r /dev/serial"), 0);
  ASSERT_TRUE(p.pump_until([&] { return p.err == gone; })) << p.err;
  p.pump_for(200);
  ASSERT_EQ(mkdir("/dev/serial", 0755), 0);
  p.pump_for(100);
  ASSERT_EQ(mkdir(kById, 0755), 0);
  p.pump_for(100);
  EXPECT_EQ(p.err, gone);
  port->plug();
  ASSERT_TRUE(p.pump_until([&] { return p.err == gone + back; })) << p.err;
  EXPECT_EQ(kernel_rates(port->master()).out, 250000u);
  port->send("again");
  ASSERT_TRUE(p.pump_until([&] { return p.out.size() >= 6; }));
  p.feed("reply");
  std::string got;
  p.pump_until([&] {
    got += port->receive(5, 0);
    return got.size() >= 5;
  });
  EXPECT_EQ(got, "reply");
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out, "+again\n");
  EXPECT_FALSE(port->locked());
}

// A refused open by path while -r waits is said, as the layer says a table row's, and
// tried again at the node's next event.
TEST_F(Paths, RSaysWhyAnOpenByPathIsRefusedAndTriesAgainAtTheNextEvent) {
  vport::Port port(kLink, false);
  const std::string gone = "Device " + port.path() + " is gone; waiting for it\n";
  const std::string locked = refusal(port.path(), EWOULDBLOCK);
  const std::string back = "Device " + port.path() + " is back\n";
  Program p({{"-r", "-d", port.path()}});
  ASSERT_NO_FATAL_FAILURE(expect_bridge_up(p, port));
  port.unplug();
  ASSERT_TRUE(p.pump_until([&] { return p.err == gone; })) << p.err;
  port.plug(true);
  ASSERT_TRUE(p.pump_until([&] { return p.err == gone + locked; })) << p.err;
  port.unlock();
  port.change_node();
  ASSERT_TRUE(p.pump_until([&] { return p.err == gone + locked + back; })) << p.err;
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
