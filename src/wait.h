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

timespec monotonic_now();
// The time left until ms after since; zero once it has passed.
timespec time_left(const timespec& since, long ms);

#endif
