// What the host side of the real-driver tiers checks alike: the settings record that an
// open must leave on a device, as the guest reports it in a marker.
#ifndef UART_RECORD_CHECK_H
#define UART_RECORD_CHECK_H

#include "marker_hex.h"
#include "qemu_guest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include <termios.h>

namespace uart {

struct Rate {
  long bps;
  speed_t speed;
};
constexpr Rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}};

inline long speed_code(long bps) {
  for (const Rate& r : kRates) {
    if (r.bps == bps) return static_cast<long>(r.speed);
  }
  return -1;
}

// The settings that an open with these arguments must leave on the device: raw, reads
// that never wait, and the rate also in c_cflag, where the kernel keeps it.
inline void expect_record(const Marker& m, const std::string& prefix, long bps,
                          const std::string& mode, bool hardware) {
  constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  const char parity = static_cast<char>(std::toupper(mode[1]));
  tcflag_t cflag = kSizes[mode[0] - '5'] | CLOCAL | CREAD;
  if (parity != 'N') cflag |= PARENB;
  if (parity == 'O') cflag |= PARODD;
  if (mode[2] == '2') cflag |= CSTOPB;
  if (hardware) cflag |= CRTSCTS;
  cflag |= static_cast<tcflag_t>(speed_code(bps));
  EXPECT_EQ(m.number(prefix + "cflag"), static_cast<long>(cflag)) << prefix << "cflag";
  EXPECT_EQ(m.number(prefix + "iflag"), static_cast<long>(parity == 'N' ? IGNPAR : INPCK))
      << prefix << "iflag";
  EXPECT_EQ(m.number(prefix + "oflag"), 0) << prefix << "oflag";
  EXPECT_EQ(m.number(prefix + "lflag"), 0) << prefix << "lflag";
  EXPECT_EQ(m.number(prefix + "line"), 0) << prefix << "line";
  EXPECT_EQ(m[prefix + "cc"], hex(std::string(NCCS, '\0'))) << prefix << "cc";
  EXPECT_EQ(m.number(prefix + "ispeed"), speed_code(bps)) << prefix << "ispeed";
  EXPECT_EQ(m.number(prefix + "ospeed"), speed_code(bps)) << prefix << "ospeed";
}

inline const char* const kSettingsFields[] = {"iflag", "oflag", "cflag",  "lflag",
                                              "line",  "cc",    "ispeed", "ospeed"};

}  // namespace uart

#endif
