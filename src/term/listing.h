// SPDX-License-Identifier: MIT
// -l: the serial ports of this machine, read from sysfs and udev's links alone.
#ifndef RS232TERM_LISTING_H
#define RS232TERM_LISTING_H

// One line per port on standard output; the exit status. Opening a port could disturb a
// device in use, so none is opened.
int list_ports();

#endif
