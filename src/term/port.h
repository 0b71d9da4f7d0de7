// SPDX-License-Identifier: MIT
// The run's port: its open and a close that a stop signal cuts short.
#ifndef RS232TERM_PORT_H
#define RS232TERM_PORT_H

#include "options.h"

// The port index, or -1: a table row reports why, a path (-d, -k) leaves errno.
int open_port(const Settings& s, bool quiet_repeat = false);

// RS232_Drain() in slices with the stop signals unblocked, then RS232_CloseComport();
// with give_up, as after a stop signal, what the driver holds is discarded at once.
void close_port(const Settings& s, bool give_up = false);

#endif
