// The stop signals: SIGINT, SIGTERM and SIGHUP only set sig_flag, and the program ends by
// the last two itself once it has stopped in order.
#ifndef RS232TERM_SIGNALS_H
#define RS232TERM_SIGNALS_H

void signal_catch_func(int sig);

// Installs signal_catch_func for the stop signals and blocks them outside the waits, so
// that one that comes just before a wait ends that wait instead of being missed by it.
void catch_stop_signals();

// Ends the process by sig with its default action.
void end_by_signal(int sig);

#endif
