// SPDX-License-Identifier: MIT
#include "wait.h"

// Set by signal_catch_func() on each stop signal; nothing here clears it.
volatile sig_atomic_t sig_flag = 0;
volatile sig_atomic_t stop_signal = 0;
sigset_t wait_mask;
int stop_fd = -1;
void (*on_kept_signal)() = nullptr;

namespace {
constexpr long long kNsPerSecond = 1000000000;
constexpr long long kNsPerMs = 1000000;
}  // namespace

timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

timespec time_left(const timespec& since, long ms) {
  const timespec now = monotonic_now();
  // Nanoseconds from now to since plus ms: since 10.9 s, now 11.2 s and ms 500 give 0.2 s.
  long long left =
      (since.tv_sec - now.tv_sec) * kNsPerSecond + (since.tv_nsec - now.tv_nsec) + ms * kNsPerMs;
  if (left < 0) left = 0;
  return {static_cast<time_t>(left / kNsPerSecond), static_cast<long>(left % kNsPerSecond)};
}

void take_stop_signal() {
  // Unblocking lets the pending stop signals' handlers run; the old mask comes back at once.
  with_stops_unblocked([] { return 0; });
  if (on_kept_signal != nullptr) on_kept_signal();
}
