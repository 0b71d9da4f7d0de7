// SPDX-License-Identifier: MIT
// The stop signals: those from outside whose default ends the process.
#ifndef RS232TERM_SIGNALS_H
#define RS232TERM_SIGNALS_H

#include <signal.h>

void signal_catch_func(int sig);

// Blocked outside the waits, so that one just before a wait ends it; one ignored at the
// start (nohup) stays ignored, SIGINT aside.
void catch_stop_signals();

// sigs blocked for good, also in the waits, and seen at stop_fd, where take_stop_signal()
// hands them to on_kept_signal; false where there is no stop_fd.
bool keep_pending(const sigset_t& sigs);

// Without a core dump.
void end_by_signal(int sig);

#endif
