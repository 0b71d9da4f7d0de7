// SPDX-License-Identifier: MIT
#include "rs232_termios2.h"

#include "kernel_termios.h"

#include <cstring>

#include <sys/ioctl.h>

namespace rs232_termios2 {

// The kernel's termios2 must fit in Settings' 64 bytes and its alignment, so each memcpy below
// stays inside the buffer.
static_assert(sizeof(kernel_termios::Speeds) <= sizeof(Settings::bytes));
static_assert(alignof(kernel_termios::Speeds) <= alignof(Settings));

int get(int fd, Settings& s) {
  kernel_termios::Speeds t{};
  if (ioctl(fd, kernel_termios::kGet, &t) == -1) return -1;
  // Only sizeof t bytes are filled; any bytes of Settings past the struct keep what they held.
  std::memcpy(s.bytes, &t, sizeof t);
  return 0;
}

int set(int fd, const Settings& s) {
  kernel_termios::Speeds t{};
  std::memcpy(&t, s.bytes, sizeof t);
  return ioctl(fd, kernel_termios::kSet, &t);
}

// Works on a copy and writes it back, so the bytes are never read through a cast to the struct.
void clear_hupcl(Settings& s) {
  kernel_termios::Speeds t{};
  std::memcpy(&t, s.bytes, sizeof t);
  t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  std::memcpy(s.bytes, &t, sizeof t);
}

int set_raw(int fd, unsigned iflag, unsigned cflag, unsigned bps) {
  kernel_termios::Speeds t{};
  t.c_iflag = iflag;
  // Any speed bits in cflag are dropped and BOTHER set, so the driver takes the rate from c_ispeed
  // and c_ospeed; bps 250000 puts 250000 in both.
  t.c_cflag = (cflag & ~static_cast<tcflag_t>(CBAUD | CIBAUD)) | BOTHER;
  t.c_ispeed = bps;
  t.c_ospeed = bps;
  return ioctl(fd, kernel_termios::kSet, &t);
}

int rates(int fd, unsigned& in, unsigned& out) {
  kernel_termios::Speeds t{};
  if (ioctl(fd, kernel_termios::kGet, &t) == -1) return -1;
  in = t.c_ispeed;
  out = t.c_ospeed;
  return 0;
}

}  // namespace rs232_termios2
