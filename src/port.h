// SPDX-License-Identifier: MIT
// The run's port, opened as the command line says and closed so that a stop signal ends
// the close's wait for the line; the layer's messages are said so that a stop signal cuts
// them short.
#ifndef RS232TERM_PORT_H
#define RS232TERM_PORT_H

#include "options.h"

// Opens the port of s: its table row (-p), with the layer's own report of a failure (not
// said again when quiet_repeat and it is the last one the layer gave), or its path (-d,
// -k), silently with errno. The port index, or -1. A port opened by path again after its
// close gets the same index: the layer gives the lowest free row.
int open_port(const Settings& s, bool quiet_repeat = false);

// RS232_CloseComport, after a wait of this program's for the output queue (RS232_Drain),
// with the bounds of the layer's own, that a stop signal ends at once: what is left then
// is discarded (RS232_flushTX), as at any stop, so that the layer's close does not wait.
void close_port(const Settings& s);

#endif
