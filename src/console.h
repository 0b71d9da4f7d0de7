// SPDX-License-Identifier: MIT
// -i: the user's terminal in raw input mode for the run, and the command key's commands.
#ifndef RS232TERM_CONSOLE_H
#define RS232TERM_CONSOLE_H

#include "options.h"

#include <cstddef>

// With -i, puts the terminal on standard input in raw input mode (its output processing as
// it was), gives it back around a SIGTSTP and takes it again at SIGCONT, and says on
// standard error which port is open and how to get help. True at once without -i; false,
// with errno, when the terminal cannot be set.
bool start_console(const Settings& s);

// Puts back the terminal's settings as they were before start_console(); does nothing when
// they were not changed, or once they are back.
void give_back_terminal();

// How a message line on standard error ends: CR LF while the terminal is raw, where
// standard error is a terminal whose output processing does not make LF into CR LF; else LF.
const char* line_end();

// What the command key left of a chunk of keys.
struct Keys {
  size_t size = 0;    // the bytes for the device, now at the start of the chunk
  bool quit = false;  // q: the orderly stop
  bool echo = false;  // local echo is on: show the bytes as typed
};

// Runs the commands in buf[0..n) (the command key and the key after it, which may come in
// the next chunk) and keeps the other bytes, and the command key given twice as one.
Keys take_keys(const Settings& s, unsigned char* buf, size_t n);

// Local echo of keys kept by take_keys(), on standard output: Enter as a new line. False
// when standard output fails.
bool echo_keys(const unsigned char* buf, size_t n);

#endif
