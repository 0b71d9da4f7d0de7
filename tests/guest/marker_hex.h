// SPDX-License-Identifier: MIT
// How bytes travel in the console markers: lowercase hex, "-" for none. The guest writes
// it and the host reads it, so both take it from here.
#ifndef GUEST_MARKER_HEX_H
#define GUEST_MARKER_HEX_H

#include <string>

namespace qemu {

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out.empty() ? "-" : out;
}

// The bytes that hex() gave text for; "-" and anything that is not pairs of lowercase hex
// digits give none.
inline std::string unhex(const std::string& text) {
  auto value = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
  std::string out;
  if (text.size() % 2 != 0 || text.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return out;
  }
  for (size_t i = 0; i < text.size(); i += 2) {
    out += static_cast<char>(value(text[i]) * 16 + value(text[i + 1]));
  }
  return out;
}

}  // namespace qemu

#endif
