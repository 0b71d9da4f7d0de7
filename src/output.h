// Standard output under the stop signals: it may block, but it never holds a stop.
#ifndef RS232TERM_OUTPUT_H
#define RS232TERM_OUTPUT_H

#include <cstddef>

// Writes all of buf, waiting while the stream has no room, so that no received byte is
// lost; once a stop signal has come, what does not fit at once is given up. False when
// the stream fails.
bool write_out(const unsigned char* buf, size_t size);

// The stop's newline, only where there is room for it now.
void put_newline();

#endif
