// SPDX-License-Identifier: MIT
// -l: the serial ports of this machine, read from sysfs and udev's links alone.
#ifndef RS232TERM_LISTING_H
#define RS232TERM_LISTING_H

// Writes one line per port to standard output: its path, its /dev/serial/by-id name, its
// driver and, for a USB adapter, VID:PID, maker, product and serial number, separated by
// tabs ("-" for what is not known). No device is opened: listers that open ports disturb
// devices in use. Ports of the 8250 driver with no UART behind them are left out. Returns
// the exit status, 0 also when there is no port.
int list_ports();

#endif
