// SPDX-License-Identifier: MIT
// The program's side of the tests on virtual devices: rs232term run on a virtual ttyUSB0,
// the waits for its open, and the port it must give back.
#ifndef TERM_FIXTURE_H
#define TERM_FIXTURE_H

#include "test_util.h"

#include <optional>

#include <termios.h>

// rs232term on virtual devices, skipped where none can be made. A fixture's own set-up goes
// in set_up(), which runs once the private /dev is in place.
class TermTest : public ::testing::Test {
 protected:
  void SetUp() final {
    VPORT_REQUIRE();
    set_up();
  }
  virtual void set_up() {}
};

// rs232term on a virtual ttyUSB0 with emulated lines, made for each test as its user found
// it (at found_speed where one is given, unlike the program's own so that the one it sets
// shows), which the program must give back.
class TermPortTest : public TermTest {
 protected:
  explicit TermPortTest(speed_t found_speed = B0) : found_speed_(found_speed) {}
  void set_up() override {
    port_.emplace("ttyUSB0");
    if (found_speed_ != B0) set_speed(*port_, found_speed_);
    before_.emplace(*port_);
  }

  bool is_open() const { return opened(*port_); }
  // Pumps, or reads the screen, until the program has the port open and configured.
  void wait_open(vport::Program& p) const {
    ASSERT_TRUE(p.pump_until([&] { return is_open(); }));
  }
  void wait_open(vport::Terminal& t) const {
    ASSERT_TRUE(t.read_until([&] { return is_open(); })) << "screen: " << t.screen;
  }

  // The port as the program must leave it after any exit once it was open.
  void expect_restored() const { expect_given_back(*port_, *before_); }

  std::optional<vport::Port> port_;
  std::optional<PortBefore> before_;

 private:
  speed_t found_speed_;
};

#endif
