// SPDX-License-Identifier: MIT
// What every wait shares: the stop flag, the mask, the clock.
#ifndef RS232TERM_WAIT_H
#define RS232TERM_WAIT_H

#include <cerrno>
#include <csignal>

#include <signal.h>
#include <time.h>

extern volatile sig_atomic_t sig_flag;
// The first stop signal, to end by once the port is restored.
extern volatile sig_atomic_t stop_signal;
// ppoll(2)'s mask: the stop signals unblocked.
extern sigset_t wait_mask;
// signalfd(2) of the stop signals: ppoll(2) takes no pending signal when a descriptor is
// ready at once.
extern int stop_fd;

// call() with the stop signals unblocked, so that one cuts short a call that waits; errno
// as call() left it.
template <class Call>
auto with_stops_unblocked(Call call) {
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, &wait_mask, &blocked);
  const auto result = call();
  const int err = errno;
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
  errno = err;
  return result;
}

// The stop signals' handlers run; then on_kept_signal, where set, for those keep_pending()
// holds, which it takes itself.
void take_stop_signal();
extern void (*on_kept_signal)();

timespec monotonic_now();
// Until ms after since; zero once passed.
timespec time_left(const timespec& since, long ms);

#endif
