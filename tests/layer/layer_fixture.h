// SPDX-License-Identifier: MIT
// The layer's side of the tests on virtual devices: the row of the table they use, and
// the fixtures that make its device and open it through rs232.h.
#ifndef LAYER_FIXTURE_H
#define LAYER_FIXTURE_H

#include "rs232.h"
#include "test_util.h"

#include <optional>
#include <string>

// ttyUSB0's row in the layer's table, where these tests make their device.
inline constexpr int kUSB0 = 16;

// A string's bytes as the layer's transfers take them.
inline const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The layer on virtual devices, skipped where none can be made. A fixture's own set-up goes
// in set_up(), which runs once the private /dev is in place.
class LayerTest : public ::testing::Test {
 protected:
  void SetUp() final {
    VPORT_REQUIRE();
    set_up();
  }
  virtual void set_up() {}
};

// The layer on a virtual ttyUSB0 made for each test; with an open_rate, opened through its
// row at that rate, 8N1 without flow control, and closed after the test.
class LayerPortTest : public LayerTest {
 protected:
  explicit LayerPortTest(int open_rate = 0) : open_rate_(open_rate) {}
  void set_up() override {
    port_.emplace("ttyUSB0");
    if (open_rate_ != 0) {
      ASSERT_EQ(RS232_OpenComport(kUSB0, open_rate_, "8N1", 0), 0);
    }
  }
  void TearDown() override {
    if (port_ && open_rate_ != 0) RS232_CloseComport(kUSB0);
  }

  std::optional<vport::Port> port_;

 private:
  int open_rate_;
};

#endif
