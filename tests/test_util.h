#ifndef TEST_UTIL_H
#define TEST_UTIL_H

#include "vport.h"

#include <gtest/gtest.h>

#include <cstdlib>

// Skips the test where no private /dev can be made (no root, no user namespaces).
#define VPORT_REQUIRE()                                                                     \
  do {                                                                                      \
    if (const std::string why = vport::enter(); !why.empty()) {                             \
      if (std::getenv("CI") != nullptr) FAIL() << "no virtual serial ports in CI: " << why; \
      GTEST_SKIP() << "virtual serial ports need a mount namespace: " << why;               \
    }                                                                                       \
  } while (0)

#endif
