// SPDX-License-Identifier: MIT
// Writes that may block, but never hold a stop.
#ifndef RS232TERM_OUTPUT_H
#define RS232TERM_OUTPUT_H

#include <cstddef>

#include <sys/types.h>

// After a stop signal, what does not fit at once is given up; false when fd fails.
bool write_all(int fd, const void* data, size_t size);

bool write_out(const unsigned char* buf, size_t size);

// What fd takes now without waiting, 0 where it has no room, -1 when it fails.
ssize_t write_ready(int fd, const void* data, size_t size);

// The last byte written to a terminal was not a newline.
bool line_begun();

// Only where there is room now.
void put_newline();

#endif
