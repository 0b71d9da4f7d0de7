// SPDX-License-Identifier: MIT
// Standard output and standard error under the stop signals: they may block, but they
// never hold a stop.
#ifndef RS232TERM_OUTPUT_H
#define RS232TERM_OUTPUT_H

#include <cstddef>

// Writes all of buf to fd (standard output or error), waiting while the stream has no
// room, so that nothing is lost; once a stop signal has come, what does not fit at once
// is given up. False when the stream fails.
bool write_all(int fd, const void* buf, size_t size);

// Standard output's bytes from the port.
bool write_out(const unsigned char* buf, size_t size);

// The stop's newline, only where there is room for it now.
void put_newline();

#endif
