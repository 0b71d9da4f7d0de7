// How bytes travel in the console markers: lowercase hex, "-" for none. The guest writes
// it and the host reads it, so both take it from here.
#ifndef UART_MARKER_HEX_H
#define UART_MARKER_HEX_H

#include <string>

namespace uart {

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

}  // namespace uart

#endif
