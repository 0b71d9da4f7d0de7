// SPDX-License-Identifier: MIT
#include "kernel_rates.h"

#include "../src/rs232/kernel_termios.h"

#include <sys/ioctl.h>

// Reads the terminal's termios2 record by kGet; a failed ioctl yields {0, 0}.
KernelRates kernel_rates(int fd) {
  kernel_termios::Speeds t{};
  if (ioctl(fd, kernel_termios::kGet, &t) == -1) return {0, 0};
  return {t.c_ispeed, t.c_ospeed};
}

bool set_kernel_rate(int fd, unsigned bps) {
  kernel_termios::Speeds t{};
  if (ioctl(fd, kernel_termios::kGet, &t) == -1) return false;
  // Clears both rate codes and sets BOTHER, so the kernel takes c_ispeed and c_ospeed as numbers.
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CBAUD | CIBAUD)) | BOTHER;
  t.c_ispeed = bps;
  t.c_ospeed = bps;
  return ioctl(fd, kernel_termios::kSet, &t) == 0;
}
