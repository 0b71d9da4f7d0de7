// rs232term -r on a virtual port that is unplugged and plugged in again: the far end hangs
// up and its node goes, then a new pty stands at the same path, created first and changed
// after, as udev makes a node. The run waits for it without waking, keeps what was typed
// meanwhile, opens it again with the same settings, and stops at once when asked to.
#include "test_util.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vport::Program;
using Clock = std::chrono::steady_clock;

// The close of a device that has gone first reports, as at any close, that its lines can
// no longer be read to be lowered.
const std::string kGone =
    "unable to get portstatus: Input/output error\n"
    "Device /dev/ttyUSB0 is gone; waiting for it\n";
const std::string kBack = "Device /dev/ttyUSB0 is back\n";
const std::string kLocked =
    "Another process has locked the comport.: Resource temporarily unavailable\n";

class Reconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    VPORT_REQUIRE();
    port_.emplace("ttyUSB0");
  }

  bool is_open() const { return (port_->state().modem & TIOCM_DTR) != 0; }

  // Pumps the program while collecting what the device receives, until it has want bytes.
  std::string device_receives(Program& p, size_t want) {
    std::string got;
    p.pump_until([&] {
      got += port_->receive(want, 0);
      return got.size() >= want;
    });
    return got;
  }

  // Unplugs the device under a running program and pumps until it says so.
  void unplug(Program& p) {
    port_->unplug();
    ASSERT_TRUE(p.pump_until([&] { return p.err.size() >= kGone.size(); })) << p.err;
    ASSERT_EQ(p.err, kGone);
  }

  std::optional<vport::Port> port_;
};

TEST_F(Reconnect, TheDeviceComesBackAndCarriesWhatWasTypedMeanwhile) {
  Program p({{"-r", "-b", "9600", "-m", "7E1", "-f", "none"}});
  ASSERT_TRUE(p.pump_until([&] { return is_open(); }));
  p.feed("before");
  EXPECT_EQ(device_receives(p, 6), "before");
  port_->send("hello");
  ASSERT_TRUE(p.pump_until([&] { return p.out.size() >= 5; }));

  unplug(p);
  // Typed while it waits: left in standard input's pipe, which wakes nothing.
  const std::string typed = noise(20000, 5);
  p.feed(typed);
  p.pump_for(200);
  const long before = cost_of(p.pid()).switches;
  p.pump_for(3000);
  EXPECT_EQ(cost_of(p.pid()).switches - before, 0) << "the wait woke up";

  port_->plug();
  port_->change_node();
  ASSERT_TRUE(p.pump_until([&] { return p.err.size() >= kGone.size() + kBack.size(); }));
  EXPECT_EQ(p.err, kGone + kBack);
  EXPECT_TRUE(device_receives(p, typed.size()) == typed) << "typed bytes lost or reordered";
  // Opened again with the settings of the command line.
  const termios set = port_->state().last_set;
  EXPECT_EQ(set.c_cflag & (CSIZE | PARENB | PARODD | CRTSCTS), tcflag_t(CS7 | PARENB));
  EXPECT_EQ(cfgetospeed(&set), B9600);
  EXPECT_TRUE(port_->locked());

  port_->send("after");
  ASSERT_TRUE(p.pump_until([&] { return p.out.size() >= 10; }));
  p.feed("reply");
  EXPECT_EQ(device_receives(p, 5), "reply");
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out, "helloafter\n");
  EXPECT_EQ(p.err, kGone + kBack);
  EXPECT_EQ(port_->state().modem & (TIOCM_DTR | TIOCM_RTS), 0);
  EXPECT_FALSE(port_->locked());
}

// A line held when the device goes, a chunk read and waiting for it: the device fails the
// write then, not a read, and what it did not take goes first to the new one, then the
// input after it. (A held pty takes nothing; what a device took is lost with it.)
TEST_F(Reconnect, BytesTheOldDeviceDidNotTakeGoFirstToTheNewOne) {
  Program p({{"-r", "-f", "none"}});
  ASSERT_TRUE(p.pump_until([&] { return is_open(); }));
  const int line = open(port_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_NE(line, -1);
  ASSERT_EQ(tcflow(line, TCOOFF), 0);
  const std::string data = noise(256 << 10, 5);
  p.feed(data);
  p.pump_for(500);
  const size_t taken = port_->state().write_done;
  ASSERT_LT(taken, data.size());
  close(line);

  unplug(p);
  port_->plug();
  ASSERT_TRUE(p.pump_until([&] { return p.err.size() >= kGone.size() + kBack.size(); }));
  EXPECT_EQ(p.err, kGone + kBack);
  const std::string got = device_receives(p, data.size() - taken);
  EXPECT_EQ(got.size(), data.size() - taken);
  EXPECT_TRUE(got == data.substr(taken)) << "not the input after what the old device took";
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
}

// The lock of another opener refuses the first try, which the layer reports; nothing is
// tried again until the node's next event, which comes once the lock has gone.
TEST_F(Reconnect, ARefusedOpenIsTriedAgainOnTheNextEventOnly) {
  Program p({{"-r"}});
  ASSERT_TRUE(p.pump_until([&] { return is_open(); }));
  unplug(p);
  port_->plug(true);
  ASSERT_TRUE(p.pump_until([&] { return p.err.size() >= kGone.size() + kLocked.size(); }));
  EXPECT_EQ(p.err, kGone + kLocked);
  p.pump_for(100);
  const long before = cost_of(p.pid()).switches;
  p.pump_for(500);
  EXPECT_EQ(cost_of(p.pid()).switches - before, 0) << "tried again without an event";
  EXPECT_EQ(p.err, kGone + kLocked);
  EXPECT_FALSE(is_open());

  port_->unlock();
  port_->change_node();
  ASSERT_TRUE(p.pump_until([&] { return is_open(); }));
  ASSERT_TRUE(p.pump_until([&] { return p.err.size() >= kGone.size() + kLocked.size() + 1; }));
  EXPECT_EQ(p.err, kGone + kLocked + kBack);
  port_->send("ok");
  ASSERT_TRUE(p.pump_until([&] { return p.out.size() >= 2; }));
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out, "ok\n");
}

// While it waits there is no port to close: a stop signal, or -t's quiet spell, gives the
// rest of the orderly stop at once, standard input's flags put back first.
TEST_F(Reconnect, AStopWhileWaitingEndsTheRunAtOnce) {
  struct Stop {
    const char* name;
    int sig;  // 0: none, -t ends the run
    std::vector<std::string> args;
    int status;
  };
  const Stop cases[] = {
      {"SIGINT", SIGINT, {"-r"}, 0},
      {"SIGTERM", SIGTERM, {"-r"}, 128 + SIGTERM},
      {"SIGHUP", SIGHUP, {"-r"}, 128 + SIGHUP},
      {"-t 1000", 0, {"-r", "-t", "1000"}, 0},
  };
  for (const Stop& c : cases) {
    SCOPED_TRACE(c.name);
    if (port_->master() == -1) port_->plug();
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    const int flags = fcntl(in[0], F_GETFL);
    Program p({c.args, {in[0], Program::kPipe, Program::kPipe}});
    ASSERT_TRUE(p.pump_until([&] { return is_open(); }));
    const auto plugged = Clock::now();
    unplug(p);
    if (c.sig != 0) p.pump_for(300);
    const auto start = Clock::now();
    if (c.sig != 0) ::kill(p.pid(), c.sig);
    ASSERT_TRUE(p.pump_until([&] { return fcntl(in[0], F_GETFL) == flags; }));
    if (c.sig != 0) {
      EXPECT_LT(elapsed_ms(start), 100);
    } else {
      EXPECT_GE(elapsed_ms(plugged), 990);
      EXPECT_LT(elapsed_ms(plugged), 1000 + vport::scaled_ms(300));
    }
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.out, "\n");
    EXPECT_EQ(p.err, kGone);
    close(in[0]);
    close(in[1]);
  }
}

TEST_F(Reconnect, WithoutRAnUnpluggedDeviceEndsTheRun) {
  Program p(Program::Setup{});
  ASSERT_TRUE(p.pump_until([&] { return is_open(); }));
  port_->unplug();
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err,
            "An error occurred while reading from the serial port\n"
            "unable to get portstatus: Input/output error\n");
}

}  // namespace
