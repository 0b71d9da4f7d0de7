// SPDX-License-Identifier: MIT
// The bytes of a long transfer: a sequence without short periods, so that a byte lost,
// repeated or moved shows at its place. The guest sends it and the host checks it, so
// both take it from here.
#ifndef GUEST_PATTERN_H
#define GUEST_PATTERN_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qemu {

inline std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 0x9e3779b9u;
  for (char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

}  // namespace qemu

#endif
