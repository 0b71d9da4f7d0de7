// SPDX-License-Identifier: MIT
// The stop signals: every signal from outside whose default is to end the process only
// sets sig_flag, and the program ends by it itself, SIGINT aside, once it has stopped in
// order.
#ifndef RS232TERM_SIGNALS_H
#define RS232TERM_SIGNALS_H

void signal_catch_func(int sig);

// Installs signal_catch_func for the stop signals and blocks them outside the waits, so
// that one that comes just before a wait ends that wait instead of being missed by it. A
// stop signal other than SIGINT that is ignored at the start (as nohup leaves SIGHUP, and
// a shell SIGQUIT for a background job) stays ignored. SIGPIPE and SIGXFSZ are ignored,
// so that standard output's failures are failed writes.
void catch_stop_signals();

// Ends the process by sig with its default action, without a core dump.
void end_by_signal(int sig);

#endif
