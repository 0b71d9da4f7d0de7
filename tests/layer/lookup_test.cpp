// SPDX-License-Identifier: MIT
#include "rs232.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace {

// Each name's expected index is its position in the array, so the test pins the whole table order:
// ttyS0 to ttyS15 are 0 to 15, ttyUSB0 is 16 (the kUSB0 of the other tests), and cuaU3 is 37.
TEST(Lookup, EveryRowByItsDeviceName) {
  const char* const names[] = {
      "ttyS0",   "ttyS1",   "ttyS2",   "ttyS3",   "ttyS4",   "ttyS5",   "ttyS6",   "ttyS7",
      "ttyS8",   "ttyS9",   "ttyS10",  "ttyS11",  "ttyS12",  "ttyS13",  "ttyS14",  "ttyS15",
      "ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB3", "ttyUSB4", "ttyUSB5", "ttyAMA0", "ttyAMA1",
      "ttyACM0", "ttyACM1", "rfcomm0", "rfcomm1", "ircomm0", "ircomm1", "cuau0",   "cuau1",
      "cuau2",   "cuau3",   "cuaU0",   "cuaU1",   "cuaU2",   "cuaU3"};
  // This ties the loop bound of 38 to the array, so a name added or removed without changing the
  // count fails to compile.
  static_assert(std::size(names) == 38);
  for (int i = 0; i < 38; ++i) EXPECT_EQ(RS232_GetPortnr(names[i]), i) << names[i];
}

TEST(Lookup, OnlyWholeNamesMatch) {
  // ttyUSB0 followed by twenty zeros is 27 characters. It checks that a valid prefix followed by
  // more characters is refused, however long the rest is.
  const std::string long_name = "ttyUSB0" + std::string(20, '0');
  const char* const refused[] = {
      "",          "/dev/ttyUSB0", "TTYUSB0", "ttyusb0",         "ttyS16",
      "ttyUSB6",   "ttyACM2",      "cuau4",   "ttyUSB",          "ttyUSB0 ",
      " ttyUSB0",  "ttyUSB00",     "ttyS",    "dev/ttyS0",       "CUAU0",
      "ttyUSB0\n", "ttyS01",       "ttyS1x",  long_name.c_str(), "ttyS0ttyS0ttyS0ttyS0"};
  for (const char* name : refused) EXPECT_EQ(RS232_GetPortnr(name), -1) << '"' << name << '"';
  // A null name is refused like any unknown one.
  EXPECT_EQ(RS232_GetPortnr(nullptr), -1);
}

}  // namespace
