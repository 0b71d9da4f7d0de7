// SPDX-License-Identifier: MIT
// The run's port, opened as the command line says.
#ifndef RS232TERM_PORT_H
#define RS232TERM_PORT_H

#include "options.h"

// Opens the port of s: its table row (-p), with the layer's own report of a failure, or
// its path (-d, -k), silently with errno. The port index, or -1. A port opened by path
// again after its close gets the same index: the layer gives the lowest free row.
int open_port(const Settings& s);

#endif
