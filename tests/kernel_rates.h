// SPDX-License-Identifier: MIT
// The rates a terminal's termios2 holds (TCGETS2), which <termios.h> cannot show for a rate
// set with BOTHER; <asm/termbits.h> cannot share a file with <termios.h>.
#ifndef KERNEL_RATES_H
#define KERNEL_RATES_H

struct KernelRates {
  unsigned in;
  unsigned out;
};

// {0, 0} when fd has no termios2.
KernelRates kernel_rates(int fd);

// Sets fd's input and output rate to bps (BOTHER), keeping the rest; false on failure.
bool set_kernel_rate(int fd, unsigned bps);

#endif
