// SPDX-License-Identifier: MIT
// The test fixture of a tier whose cases all read one boot of its guest. Tier says what
// the boot is:
//   static constexpr const char* kName;        // for messages, e.g. "real-uart"
//   static constexpr int kBootTimeoutMs;
//   static qemu::Tools find_tools();
//   static qemu::Guest guest(const qemu::Tools&);
#ifndef GUEST_TIER_TEST_H
#define GUEST_TIER_TEST_H

#include "qemu_guest.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace qemu {

template <typename Tier>
class TierTest : public ::testing::Test {
 protected:
  static const qemu::Tools& tools() {
    static const qemu::Tools t = Tier::find_tools();
    return t;
  }

  static const qemu::Run& run() {
    static const qemu::Run r = [] {
      qemu::Run booted;
      try {
        booted = boot(tools(), Tier::guest(tools()), Tier::kBootTimeoutMs);
      } catch (const std::exception& e) {
        booted.error = e.what();
      }
      std::printf("[ GUEST    ] one boot ran every case in %.1f s\n", booted.seconds);
      return booted;
    }();
    return r;
  }

  void SetUp() override {
    if (!tools().missing.empty()) {
      if (std::getenv("CI") != nullptr) {
        FAIL() << "the " << Tier::kName << " tier must run in CI, but: " << tools().missing;
      }
      GTEST_SKIP() << "the " << Tier::kName << " tier cannot run: " << tools().missing;
    }
    this->RecordProperty("guest_seconds", std::to_string(run().seconds));
    ASSERT_EQ(run().error, "");
    for (const Marker& m : run().markers) {
      ASSERT_NE(m.name, "error") << m["what"] << " errno " << m["errno"];
    }
  }

  // The guest's console once, with the first failure, for what the markers leave out.
  void TearDown() override {
    static bool shown = false;
    if (this->HasFailure() && !shown && tools().missing.empty()) {
      shown = true;
      std::printf("[ CONSOLE  ]\n%s\n[ QEMU     ]\n%s\n", run().console.c_str(),
                  run().qemu_stderr.c_str());
    }
  }

  static std::vector<const Marker*> all(const std::string& name) {
    std::vector<const Marker*> found;
    for (const Marker& m : run().markers) {
      if (m.name == name) found.push_back(&m);
    }
    return found;
  }

  // What the host received from the guest in the case called name.
  static std::string received(const std::string& name) {
    const auto it = run().received.find(name);
    return it == run().received.end() ? "" : it->second;
  }

  // The reports called name, one a case and in the cases' order, each checked by
  // check(report, case) under trace(case). A fatal failure ends the whole, as it would
  // a loop in the test.
  template <typename Case, size_t N, typename Trace, typename Check>
  static void each_report(const std::string& name, const Case (&cases)[N], Trace trace,
                          Check check) {
    const auto reports = all(name);
    ASSERT_EQ(reports.size(), N);
    for (size_t i = 0; i < N; ++i) {
      SCOPED_TRACE(trace(cases[i]));
      check(*reports[i], cases[i]);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
};

}  // namespace qemu

#endif
