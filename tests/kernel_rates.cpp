// SPDX-License-Identifier: MIT
#include "kernel_rates.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

KernelRates kernel_rates(int fd) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) == -1) return {0, 0};
  return {t.c_ispeed, t.c_ospeed};
}

bool set_kernel_rate(int fd, unsigned bps) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) == -1) return false;
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CBAUD | CIBAUD)) | BOTHER;
  t.c_ispeed = bps;
  t.c_ospeed = bps;
  return ioctl(fd, TCSETS2, &t) == 0;
}
