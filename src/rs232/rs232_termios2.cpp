// SPDX-License-Identifier: MIT
#include "rs232_termios2.h"

#include <cstring>

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace rs232_termios2 {

static_assert(sizeof(termios2) <= sizeof(Settings::bytes));
static_assert(alignof(termios2) <= alignof(Settings));

int get(int fd, Settings& s) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) == -1) return -1;
  std::memcpy(s.bytes, &t, sizeof t);
  return 0;
}

int set(int fd, const Settings& s) {
  termios2 t{};
  std::memcpy(&t, s.bytes, sizeof t);
  return ioctl(fd, TCSETS2, &t);
}

void clear_hupcl(Settings& s) {
  termios2 t{};
  std::memcpy(&t, s.bytes, sizeof t);
  t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  std::memcpy(s.bytes, &t, sizeof t);
}

int set_raw(int fd, unsigned iflag, unsigned cflag, unsigned bps) {
  termios2 t{};
  t.c_iflag = iflag;
  t.c_cflag = (cflag & ~static_cast<tcflag_t>(CBAUD | CIBAUD)) | BOTHER;
  t.c_ispeed = bps;
  t.c_ospeed = bps;
  return ioctl(fd, TCSETS2, &t);
}

int rates(int fd, unsigned& in, unsigned& out) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) == -1) return -1;
  in = t.c_ispeed;
  out = t.c_ospeed;
  return 0;
}

}  // namespace rs232_termios2
