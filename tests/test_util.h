// SPDX-License-Identifier: MIT
// The helpers of the tests on virtual ports: the skip where no private /dev can be made,
// and the check that a port was given back as it was found.
#ifndef TEST_UTIL_H
#define TEST_UTIL_H

#include "test_common.h"
#include "vport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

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

#endif
