/* SPDX-License-Identifier: MIT */
/* The public header alone, as a consumer of one language standard includes it: the header
 * tests compile this as each C and C++ standard, with warnings as errors. */
#include "rs232.h"

#if defined(__cplusplus) && __cplusplus >= 201103L
static_assert(noexcept(RS232_GetPortnr(nullptr)), "the functions are noexcept from C++11 on");
#endif

int main(void) {
  return RS232_GetPortnr("ttyS0") == 0 ? 0 : 1;
}
