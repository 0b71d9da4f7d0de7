// SPDX-License-Identifier: MIT
// RS232_GetPortnr over any text, and NULL: no fault, and the index it gives agrees with the port
// table's families as the header lists them (prefix, first index, count), an oracle of
// another shape than the layer's table of paths.
#include "rs232.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Family {
  std::string_view prefix;
  int first;
  int count;
};
constexpr Family kFamilies[] = {{"ttyS", 0, 16},   {"ttyUSB", 16, 6}, {"ttyAMA", 22, 2},
                                {"ttyACM", 24, 2}, {"rfcomm", 26, 2}, {"ircomm", 28, 2},
                                {"cuau", 30, 4},   {"cuaU", 34, 4}};

// A number written as the table writes it: decimal digits, no sign, no leading zero.
int number(std::string_view digits) {
  if (digits.empty() || digits.size() > 2 || (digits.size() > 1 && digits[0] == '0')) return -1;
  int n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

int expected_index(std::string_view name) {
  for (const Family& f : kFamilies) {
    if (name.substr(0, f.prefix.size()) != f.prefix) continue;
    const int n = number(name.substr(f.prefix.size()));
    if (n >= 0 && n < f.count) return f.first + n;
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No input at all stands for no name: NULL matches no row.
  if (size == 0) {
    if (RS232_GetPortnr(nullptr) != -1) std::abort();
    return 0;
  }
  // The text up to the first NUL, in a buffer of its own length so that reading past it is
  // caught.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string_view name(text.c_str());
  const int index = RS232_GetPortnr(text.c_str());
  if (index != expected_index(name)) std::abort();
  return 0;
}
