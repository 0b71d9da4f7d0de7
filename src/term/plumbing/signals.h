// SPDX-License-Identifier: MIT
// The stop signals: those from outside whose default ends the process.
#ifndef RS232TERM_SIGNALS_H
#define RS232TERM_SIGNALS_H

void signal_catch_func(int sig);

// Blocked outside the waits, so that one just before a wait ends it; one ignored at the
// start (nohup) stays ignored, SIGINT aside.
void catch_stop_signals();

// Without a core dump.
void end_by_signal(int sig);

#endif
