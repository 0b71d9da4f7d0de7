// SPDX-License-Identifier: MIT
// The helpers of the tests on virtual ports: the skip where no private /dev can be made,
// and the check that a port was given back as it was found.
#ifndef TEST_UTIL_H
#define TEST_UTIL_H

#include "test_common.h"
#include "vport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Skips the test where no private /dev can be made (no root, no user namespaces).
#define VPORT_REQUIRE()                                                                     \
  do {                                                                                      \
    if (const std::string why = vport::enter(); !why.empty()) {                             \
      if (std::getenv("CI") != nullptr) FAIL() << "no virtual serial ports in CI: " << why; \
      GTEST_SKIP() << "virtual serial ports need a mount namespace: " << why;               \
    }                                                                                       \
  } while (0)

// CPU time (clock ticks) and voluntary context switches, one per wait, of a process.
struct Cost {
  long ticks = 0;
  long switches = 0;
};
inline Cost cost_of(pid_t pid) {
  Cost c;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  for (int i = 1; i <= 15 && stat >> field; ++i) {
    if (i == 14 || i == 15) c.ticks += std::stol(field);  // utime, stime
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) c.switches = std::stol(line.substr(24));
  }
  return c;
}

// Whether a program holds the port open and configured: its open raises DTR, which the
// port's emulated lines show.
inline bool opened(const vport::Port& port) {
  return (port.state().modem & TIOCM_DTR) != 0;
}

// Every field of two termios(3) records, the speeds included.
inline void expect_same_settings(const termios& got, const termios& want) {
  EXPECT_EQ(got.c_iflag, want.c_iflag);
  EXPECT_EQ(got.c_oflag, want.c_oflag);
  EXPECT_EQ(got.c_cflag, want.c_cflag);
  EXPECT_EQ(got.c_lflag, want.c_lflag);
  EXPECT_EQ(got.c_line, want.c_line);
  EXPECT_EQ(0, std::memcmp(got.c_cc, want.c_cc, sizeof got.c_cc));
  EXPECT_EQ(cfgetispeed(&got), cfgetispeed(&want));
  EXPECT_EQ(cfgetospeed(&got), cfgetospeed(&want));
}

// Descriptors of this process open on the character device rdev.
inline std::vector<int> descriptors_on(dev_t rdev) {
  std::vector<int> on;
  for (const int fd : vport::open_descriptors()) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) on.push_back(fd);
  }
  return on;
}

// A port as its user found it, taken before the code under test opens it.
struct PortBefore {
  explicit PortBefore(const vport::Port& port) : settings(port.settings()) {
    struct stat st {};
    if (stat(port.path().c_str(), &st) == 0) rdev = st.st_rdev;
    held = descriptors_on(rdev);
  }
  termios settings;
  dev_t rdev = 0;
  std::vector<int> held;  // the kit's own descriptor of the device
};

// The port given back: the whole termios as found, DTR and RTS low, no flock, and no
// descriptor of the device left open in this process.
inline void expect_given_back(const vport::Port& port, const PortBefore& before) {
  expect_same_settings(port.settings(), before.settings);
  EXPECT_EQ(port.state().modem & (TIOCM_DTR | TIOCM_RTS), 0);
  EXPECT_FALSE(port.locked());
  EXPECT_EQ(descriptors_on(before.rdev), before.held);
}

// A pipe, both ends closed with it; close wr early and set it to -1 to end the stream.
struct Pipe {
  int rd = -1;
  int wr = -1;
  Pipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    rd = p[0];
    wr = p[1];
  }
  ~Pipe() {
    close(rd);
    if (wr != -1) close(wr);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// A descriptor of an unnamed regular file holding content, at its start.
inline int file_with(const std::string& content) {
  FILE* f = std::tmpfile();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fflush(f);
  const int fd = dup(fileno(f));
  std::fclose(f);
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// The pts a port's node links to.
inline std::string pts_of(const vport::Port& port) {
  char target[64] = {};
  EXPECT_GT(readlink(port.path().c_str(), target, sizeof target - 1), 0);
  return target;
}

// Settings unlike any the layer makes, so that their return is visible.
inline termios earlier_settings(const vport::Port& port) {
  termios t = port.settings();
  cfsetispeed(&t, B1200);
  cfsetospeed(&t, B1200);
  t.c_cc[VMIN] = 3;
  t.c_cc[VTIME] = 7;
  t.c_iflag |= IXON | ICRNL;
  return t;
}

// The port found at speed, unlike the program's own, so that the one it sets shows.
inline void set_speed(const vport::Port& port, speed_t speed) {
  termios t = port.settings();
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  port.set_settings(t);
}

// The same with HUPCL, which RS232_KEEP_LINES clears in the settings it puts back.
inline void set_earlier_settings(const vport::Port& port) {
  termios t = earlier_settings(port);
  t.c_cflag |= HUPCL;
  port.set_settings(t);
}

// Signals ignored while it lives, as nohup, or a shell for a job in the background, leaves
// them to the program it starts: SIG_IGN survives fork(2) and execve(2).
class SignalsIgnored {
 public:
  explicit SignalsIgnored(std::vector<int> sigs) : sigs_(std::move(sigs)), found_(sigs_.size()) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (size_t i = 0; i < sigs_.size(); ++i) sigaction(sigs_[i], &ignore, &found_[i]);
  }
  ~SignalsIgnored() {
    for (size_t i = 0; i < sigs_.size(); ++i) sigaction(sigs_[i], &found_[i], nullptr);
  }
  SignalsIgnored(const SignalsIgnored&) = delete;
  SignalsIgnored& operator=(const SignalsIgnored&) = delete;

 private:
  std::vector<int> sigs_;
  std::vector<struct sigaction> found_;
};

// The device's text comes out on standard output, the first there, and SIGINT then gives
// the orderly stop: status 0 and the stop's newline.
inline void expect_out_then_stop(vport::Program& p, const vport::Port& port,
                                 const std::string& text) {
  port.send(text);
  ASSERT_TRUE(p.pump_until([&] { return p.out.size() >= text.size(); }));
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out, text + "\n");
}

// The run goes on through signals it ignores: the device's bytes still come out, and
// SIGINT still gives the orderly stop.
inline void expect_run_goes_on_after(vport::Program& p, const vport::Port& port,
                                     const std::vector<int>& sigs) {
  for (const int sig : sigs) ::kill(p.pid(), sig);
  p.pump_for(300);
  int st = 0;
  EXPECT_EQ(waitpid(p.pid(), &st, WNOHANG), 0) << "an ignored signal ended the run";
  expect_out_then_stop(p, port, "still here");
}

#endif
