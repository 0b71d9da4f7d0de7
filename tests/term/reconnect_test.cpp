// SPDX-License-Identifier: MIT
// rs232term -r on a virtual port that is unplugged and plugged in again: the far end hangs
// up and its node goes, then a new pty stands at the same path, created first and changed
// after, as udev makes a node. The run waits for it without waking, keeps what was typed
// meanwhile, opens it again with the same settings, and stops at once when asked to.
#include "term_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

class Reconnect : public TermPortTest {
 protected:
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

// The lock of another opener refuses the first try, which the layer reports; with no
// event to come, the open is tried again once a second, its same refusal not said again,
// until the lock has gone.
TEST_F(Reconnect, ARefusedOpenIsTriedAgainEachSecondAndSaidOnce) {
  Program p({{"-r"}});
  ASSERT_TRUE(p.pump_until([&] { return is_open(); }));
  unplug(p);
  port_->plug(true);
  ASSERT_TRUE(p.pump_until([&] { return p.err.size() >= kGone.size() + kLocked.size(); }));
  EXPECT_EQ(p.err, kGone + kLocked);
  p.pump_for(100);
  const long before = cost_of(p.pid()).switches;
  p.pump_for(2500);
  const long tries = cost_of(p.pid()).switches - before;
  EXPECT_GE(tries, 2) << "not tried again";
  EXPECT_LE(tries, 3) << "tried more often than once a second";
  EXPECT_EQ(p.err, kGone + kLocked);
  EXPECT_FALSE(is_open());

  port_->unlock();  // and no event: the next second's try opens it
  ASSERT_TRUE(p.pump_until([&] { return is_open(); }, 2000));
  ASSERT_TRUE(p.pump_until([&] { return p.err.size() >= kGone.size() + kLocked.size() + 1; }));
  EXPECT_EQ(p.err, kGone + kLocked + kBack);
  expect_out_then_stop(p, *port_, "ok");
}

// udev makes its links at a temporary name and renames them into place, as ln -sfn does.
TEST_F(Reconnect, ADeviceBackByARenameIsSeen) {
  Program p({{"-r", "-f", "none"}});
  ASSERT_TRUE(p.pump_until([&] { return is_open(); }));
  unplug(p);
  p.pump_for(200);
  port_->plug_by_rename();
  ASSERT_TRUE(p.pump_until([&] { return p.err.size() >= kGone.size() + kBack.size(); }));
  EXPECT_EQ(p.err, kGone + kBack);
  expect_out_then_stop(p, *port_, "renamed");
}

// One read fails with EIO and the node stays, as after a vhangup() or a dropped rfcomm
// link: no event comes, and the timer's try opens the same node again.
TEST_F(Reconnect, ANodeThatStaysAfterATransientFailureIsBackWithinASecond) {
  Program p({{"-r", "-f", "none"}});
  ASSERT_TRUE(p.pump_until([&] { return is_open(); }));
  port_->update([](vport_state& s) { s.fail_read_once = EIO; });
  port_->send("!");
  const std::string gone = "Device /dev/ttyUSB0 is gone; waiting for it\n";
  ASSERT_TRUE(p.pump_until([&] { return p.err.size() >= gone.size(); }));
  EXPECT_EQ(p.err, gone);
  ASSERT_TRUE(p.pump_until([&] { return p.err.size() >= gone.size() + kBack.size(); }, 1500));
  EXPECT_EQ(p.err, gone + kBack);
  EXPECT_TRUE(is_open());
  p.feed("again");
  EXPECT_EQ(device_receives(p, 5), "again");
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.err, gone + kBack);
}

// A file on standard input, the device gone for 1.5 s with a chunk unsent: -t's quiet
// spell does not run while input is unsent, and the rest of the file reaches the new
// device before the run ends with status 0.
TEST_F(Reconnect, TheQuietSpellWaitsForInputNotYetSent) {
  const std::string data = noise(256 << 10, 5);
  int file = -1;
  {
    FILE* f = std::tmpfile();
    std::fwrite(data.data(), 1, data.size(), f);
    std::fflush(f);
    file = dup(fileno(f));
    std::fclose(f);
    lseek(file, 0, SEEK_SET);
  }
  Program p({{"-r", "-f", "none", "-t", "300"}, {file, Program::kPipe, Program::kPipe}});
  ASSERT_TRUE(p.pump_until([&] { return is_open(); }));
  const int line = open(port_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_NE(line, -1);
  ASSERT_EQ(tcflow(line, TCOOFF), 0);
  p.pump_for(300);
  const size_t taken = port_->state().write_done;
  ASSERT_LT(taken, data.size());
  close(line);
  unplug(p);
  p.pump_for(1500);
  int st = 0;
  ASSERT_EQ(waitpid(p.pid(), &st, WNOHANG), 0) << "the quiet spell ran with input unsent";
  port_->plug();
  const std::string got = device_receives(p, data.size() - taken);
  EXPECT_TRUE(got == data.substr(taken)) << "got " << got.size() << " bytes, not the rest";
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.err, kGone + kBack);
  EXPECT_EQ(p.out, "\n");
  close(file);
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
    // -t's spell begins in the program, after its start and before the test sees the port open.
    const auto launched = Clock::now();
    Program p({c.args, {in[0], Program::kPipe, Program::kPipe}});
    // -t counts only once standard input has nothing more to give.
    if (c.sig == 0) {
      close(in[1]);
      in[1] = -1;
    }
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
      EXPECT_GE(elapsed_ms(launched), 1000);
      EXPECT_LT(elapsed_ms(plugged), 1000 + vport::scaled_ms(300));
    }
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.out, "\n");
    EXPECT_EQ(p.err, kGone);
    close(in[0]);
    if (in[1] != -1) close(in[1]);
  }
}

// No descriptor left for the watch (the limit lowered to the port's own number while it
// runs): the wait cannot be had, and the run fails naming the device's directory.
TEST_F(Reconnect, AWatchThatCannotBeHadEndsTheRunNamingTheDirectory) {
  // LeakSanitizer's check at the exit needs descriptors too.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string had = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS", (had + ":detect_leaks=0").c_str(), 1);
  Program p({{"-r"}});
  if (asan != nullptr) {
    setenv("ASAN_OPTIONS", had.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  ASSERT_TRUE(p.pump_until([&] { return is_open(); }));
  struct stat node {};
  ASSERT_EQ(stat(port_->path().c_str(), &node), 0);
  int port_fd = -1;
  const std::string fds = "/proc/" + std::to_string(p.pid()) + "/fd/";
  for (int fd = 3; fd < 64 && port_fd == -1; ++fd) {
    struct stat st {};
    if (stat((fds + std::to_string(fd)).c_str(), &st) == 0 && st.st_rdev == node.st_rdev) {
      port_fd = fd;
    }
  }
  ASSERT_NE(port_fd, -1);
  const rlimit few{static_cast<rlim_t>(port_fd), static_cast<rlim_t>(port_fd)};
  ASSERT_EQ(prlimit(p.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  port_->unplug();
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, kGone + "Can not watch /dev for the device to come back: Too many open files\n");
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
