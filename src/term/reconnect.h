// SPDX-License-Identifier: MIT
// -r: a device that has gone is given back, waited for and opened again.
#ifndef RS232TERM_RECONNECT_H
#define RS232TERM_RECONNECT_H

#include "bridge.h"

// Closes the port, waits for it to come back and opens it again; Pass::go_on once it is
// back. Pending input stays in the bridge.
Pass come_back(Bridge& b);

#endif
