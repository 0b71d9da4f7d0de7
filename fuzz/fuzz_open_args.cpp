// SPDX-License-Identifier: MIT
// The argument checks of RS232_OpenComport over any index, rate, flag and mode text. The
// target runs inside the test harness's private /dev, where no port device exists, and
// refuses to run anywhere else; so a call whose arguments all pass the checks reaches
// open() and fails there with ENOENT, and no device is ever opened.
//
// Input: index, rate and flag as three little-endian 32-bit integers, then the mode text up
// to the first NUL. An input too short for the three (its missing bytes taken as zero) has
// no mode text at all: the mode is NULL.
#include "rs232.h"
#include "vport.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>

// The names are the linker's: with --wrap=open, the layer's open() calls reach __wrap_open,
// and __real_open is the C library's.
extern "C" int __real_open(const char* path, int flags, ...);

namespace {

// What the layer's open() calls did since the last reset.
struct OpenCalls {
  int count = 0;
  int last_errno = 0;
} opens;

// The rates the header lists, as this target's own oracle of the rate check.
constexpr int kRates[] = {50,      75,      110,     134,     150,     200,    300,     600,
                          1200,    1800,    2400,    4800,    9600,    19200,  38400,   57600,
                          115200,  230400,  460800,  500000,  576000,  921600, 1000000, 1152000,
                          1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

bool arguments_valid(int index, int rate, std::string_view mode) {
  return index >= 0 && index <= 37 &&
         std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates) &&
         mode.size() == 3 && mode[0] >= '5' && mode[0] <= '8' &&
         std::string_view("NEOneo").find(mode[1]) != std::string_view::npos &&
         (mode[2] == '1' || mode[2] == '2');
}

int32_t int_at(const uint8_t* data, size_t size, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && at + i < size; ++i) v |= uint32_t{data[at + i]} << (8 * i);
  return static_cast<int32_t>(v);
}

// True when /dev holds the harness's entries only: no name of any port family is there.
bool dev_is_private() {
  const std::string_view allowed[] = {".",   "..",   "null", "zero", "full",  "urandom",
                                      "tty", "ptmx", "fd",   "pts",  ".vport"};
  DIR* dir = opendir("/dev");
  if (dir == nullptr) return false;
  bool only_allowed = true;
  while (const dirent* e = readdir(dir)) {
    if (std::find(std::begin(allowed), std::end(allowed), e->d_name) == std::end(allowed)) {
      std::fprintf(stderr, "fuzz_open_args: /dev/%s is there\n", e->d_name);
      only_allowed = false;
    }
  }
  closedir(dir);
  return only_allowed;
}

}  // namespace

extern "C" int __wrap_open(const char* path, int flags, ...) {
  // The layer opens with no mode argument: it never creates a file.
  const int fd = __real_open(path, flags);
  opens.count++;
  opens.last_errno = fd == -1 ? errno : 0;
  return fd;
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (const std::string why = vport::enter(); !why.empty()) {
    std::fprintf(stderr, "fuzz_open_args: refusing to run without the private /dev: %s\n",
                 why.c_str());
    std::exit(1);
  }
  if (!dev_is_private()) {
    std::fprintf(stderr, "fuzz_open_args: refusing to run: /dev is not the harness's own\n");
    std::exit(1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int index = int_at(data, size, 0);
  const int rate = int_at(data, size, 4);
  const int flow = int_at(data, size, 8);
  const bool no_mode = size < 12;
  const std::string mode =
      size > 12 ? std::string(reinterpret_cast<const char*>(data) + 12, size - 12) : "";

  opens = OpenCalls{};
  const int result = RS232_OpenComport(index, rate, no_mode ? nullptr : mode.c_str(), flow);
  // Nothing can open here; had anything opened, the port would now be held.
  if (result != 1) std::abort();
  // Refused arguments reach no device; accepted ones reach exactly one open(), which finds
  // no device.
  const bool valid = !no_mode && arguments_valid(index, rate, std::string_view(mode.c_str()));
  if (opens.count != (valid ? 1 : 0)) std::abort();
  if (valid && opens.last_errno != ENOENT) std::abort();
  return 0;
}
