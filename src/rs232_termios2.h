// SPDX-License-Identifier: MIT
// The kernel's termios2 requests (TCGETS2, TCSETS2), which carry any rate (BOTHER), for
// the layer: <asm/termbits.h> and <termios.h> cannot be included in one file.
#ifndef RS232_TERMIOS2_H
#define RS232_TERMIOS2_H

namespace rs232_termios2 {

// A struct termios2, held as bytes by the files that include <termios.h>.
struct Settings {
  alignas(8) unsigned char bytes[64];
};

// TCGETS2 and TCSETS2: 0, or -1 with errno.
int get(int fd, Settings& s);
int set(int fd, const Settings& s);

// Takes HUPCL out of s, so that the last close(2) of the device leaves DTR alone.
void clear_hupcl(Settings& s);

// Applies raw settings from zero: these c_iflag and c_cflag bits (no speed bits), the
// other flags and every c_cc 0, bps as the input and output rate (BOTHER).
int set_raw(int fd, unsigned iflag, unsigned cflag, unsigned bps);

// The input and output rates the driver reports (c_ispeed, c_ospeed).
int rates(int fd, unsigned& in, unsigned& out);

}  // namespace rs232_termios2

#endif
