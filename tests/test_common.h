// SPDX-License-Identifier: MIT
// Test data and aids without dependencies, shared by the tests on virtual ports, the host
// side of the qemu tiers and their static guest programs.
#ifndef TEST_COMMON_H
#define TEST_COMMON_H

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

#include <termios.h>

// Every byte value once, 0..255, or 255..0.
inline std::string all_bytes(bool descending = false) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(descending ? 255 - i : i);
  return bytes;
}

// size pseudo-random bytes, the same ones for the same seed.
inline std::string noise(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The 30 rates a port opens at and the speed each sets, written apart from the layer's own
// table so that a fault there shows against it.
struct TestRate {
  int bps;
  speed_t speed;
};
inline constexpr TestRate kTestRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}};
static_assert(std::size(kTestRates) == 30);

using TestClock = std::chrono::steady_clock;

inline long elapsed_ms(TestClock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TestClock::now() - since).count());
}

// A directory of the test's own under /tmp, removed with what it holds.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string name = "/tmp/" + prefix + ".XXXXXX";
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp " + name);
    path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

#endif
