// SPDX-License-Identifier: MIT
// Standard input and the stand-ins for closed standard descriptors.
#ifndef RS232TERM_STREAMS_H
#define RS232TERM_STREAMS_H

// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that the port, which
// takes the lowest free number, never becomes a standard stream. stdin_held tells whether
// 0 was one. False, with errno, when no stand-in can be had.
bool hold_standard_descriptors(bool& stdin_held);

// Makes standard input non-blocking; its earlier flags in saved_flags (-1 when unknown).
// False, with errno, on failure.
bool make_input_nonblocking(int& saved_flags);

// Puts back the flags of standard input, which belong to an open file description that
// others share (the shell's terminal).
void restore_input_flags(int saved_flags);

#endif
