// SPDX-License-Identifier: MIT
// The kernel's settings record that holds any rate (BOTHER with c_ispeed and c_ospeed), as
// the headers provide it: struct termios2 with TCGETS2 and TCSETS2, or, where the kernel's
// own struct termios carries the speeds and there is no termios2 (powerpc), that one with
// TCGETS and TCSETS. <asm/termbits.h> clashes with <termios.h>: not for a file with that.
#ifndef RS232_KERNEL_TERMIOS_H
#define RS232_KERNEL_TERMIOS_H

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace kernel_termios {

#ifdef TCGETS2
using Speeds = termios2;
constexpr unsigned long kGet = TCGETS2;
constexpr unsigned long kSet = TCSETS2;
#else
using Speeds = termios;
constexpr unsigned long kGet = TCGETS;
constexpr unsigned long kSet = TCSETS;
#endif

}  // namespace kernel_termios

#endif
