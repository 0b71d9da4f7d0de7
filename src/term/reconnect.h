// SPDX-License-Identifier: MIT
// -r: a device that has gone, or is not there at the start, is waited for and opened.
#ifndef RS232TERM_RECONNECT_H
#define RS232TERM_RECONNECT_H

#include "bridge.h"

// Closes the port, waits for it to come back and opens it again; Pass::go_on once it is
// back. Pending input stays in the bridge.
Pass come_back(Bridge& b);

// The same for a device not there at the open: Pass::go_on once it has come.
Pass come_first(Bridge& b);

#endif
