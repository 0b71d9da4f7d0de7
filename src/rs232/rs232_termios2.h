// SPDX-License-Identifier: MIT
// termios2 (BOTHER, any rate; kernel_termios.h) apart: <asm/termbits.h> clashes with <termios.h>.
#ifndef RS232_TERMIOS2_H
#define RS232_TERMIOS2_H

namespace rs232_termios2 {

// A struct termios2, as bytes.
struct Settings {
  alignas(8) unsigned char bytes[64];
};

int get(int fd, Settings& s);
int set(int fd, const Settings& s);

// Without HUPCL, the last close(2) leaves DTR alone.
void clear_hupcl(Settings& s);

// Raw settings from zero, bps both ways.
int set_raw(int fd, unsigned iflag, unsigned cflag, unsigned bps);

int rates(int fd, unsigned& in, unsigned& out);

}  // namespace rs232_termios2

#endif
