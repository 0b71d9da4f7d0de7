// SPDX-License-Identifier: MIT
// -i: the user's terminal in raw input mode for the run, and the command key's commands.
#ifndef RS232TERM_CONSOLE_H
#define RS232TERM_CONSOLE_H

#include "options.h"
#include "port.h"

#include <cstddef>

// Raw input mode, given back around SIGTSTP, and the start line; false with errno.
bool start_console(const Settings& s, const Port& port);

void give_back_terminal();

// CR LF where a raw terminal's output processing would not make LF into it.
const char* line_end();

struct Keys {
  size_t size = 0;    // the bytes for the device, now at the start of the chunk
  bool quit = false;  // q: the orderly stop
  bool echo = false;  // local echo is on: show the bytes as typed
};

// Runs the commands in buf and keeps the bytes for the device; the key after the command
// key may come in the next chunk.
Keys take_keys(const Settings& s, Port& port, unsigned char* buf, size_t n);

// Local echo, Enter as a new line; false when standard output fails.
bool echo_keys(const unsigned char* buf, size_t n);

#endif
