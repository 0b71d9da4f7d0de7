// SPDX-License-Identifier: MIT
// The port's open and close through the layer, with the layer's messages said so that a
// stop signal cuts them short, and a close whose wait for the line a stop signal ends.
#ifndef RS232TERM_PORT_H
#define RS232TERM_PORT_H

#include "options.h"

// RS232_OpenComport with the settings; false when the layer refused, after its message
// (not said again when quiet_repeat and it is the last one the layer gave).
bool open_port(const Settings& s, bool quiet_repeat = false);

// RS232_CloseComport, after a wait of this program's for the output queue (RS232_Drain), with
// the bounds of the layer's own, that a stop signal ends at once: what is left then is
// discarded (RS232_flushTX), as at any stop, so that the layer's close does not wait.
void close_port(const Settings& s);

#endif
