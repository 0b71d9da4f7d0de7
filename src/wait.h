// SPDX-License-Identifier: MIT
// What every wait of the program shares: the stop flag, the signal mask the waits take,
// and the monotonic clock that -t counts on.
#ifndef RS232TERM_WAIT_H
#define RS232TERM_WAIT_H

#include <csignal>

#include <signal.h>
#include <time.h>

// Set to 1 by the first stop signal, never reset.
extern volatile sig_atomic_t sig_flag;
// That first stop signal, so that the process can end by it once the port is restored.
extern volatile sig_atomic_t stop_signal;
// The mask inside ppoll(2): the stop signals unblocked, the rest as inherited.
extern sigset_t wait_mask;
// A signalfd(2) of the stop signals, readable while one is pending: a ppoll(2) that finds
// a descriptor ready at once returns without taking a pending signal, so the waits that
// can find one ready pass after pass also wait for this one.
extern int stop_fd;

// Lets a pending stop signal in, to its handler.
void take_stop_signal();

timespec monotonic_now();
// The time left until ms after since; zero once it has passed.
timespec time_left(const timespec& since, long ms);

#endif
