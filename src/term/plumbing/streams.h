// SPDX-License-Identifier: MIT
// Standard input and the stand-ins for closed standard descriptors.
#ifndef RS232TERM_STREAMS_H
#define RS232TERM_STREAMS_H

#include <cstddef>

#include <sys/types.h>

// /dev/null on each closed descriptor 0 to 2, so that the port never becomes one.
bool hold_standard_descriptors(bool& stdin_held);

bool make_input_nonblocking(int& saved_flags);

// read(2) of standard input, which a stop signal cuts short: -i's terminal keeps its
// blocking mode and is read only once ready, but another reader could take its bytes first.
ssize_t read_input(void* buf, size_t size);

// The flags belong to a file description that others share (the shell's terminal).
void restore_input_flags(int saved_flags);

#endif
