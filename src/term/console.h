// SPDX-License-Identifier: MIT
// -i: the user's terminal in raw input mode for the run, and the command key's commands.
#ifndef RS232TERM_CONSOLE_H
#define RS232TERM_CONSOLE_H

#include "options.h"
#include "port.h"

#include <cstddef>

// Raw input mode, given back around SIGTSTP, and the start line; false with errno.
bool start_console(const Settings& s, Port& port);

void give_back_terminal();

// CR LF where a raw terminal's output processing would not make LF into it.
const char* line_end();

struct Keys {
  size_t size = 0;           // the bytes for the device, now at the start of the chunk
  bool quit = false;         // q: the orderly stop
  bool echo_failed = false;  // the local echo could not be written
};

// Runs the commands in buf on port and keeps the bytes for the device, showing each key
// kept while local echo is on; the key after the command key may come in the next chunk.
Keys take_keys(const Settings& s, Port& port, unsigned char* buf, size_t n);

// What -i says once when the device takes no more keys: past the room for them, and after
// they have waited kHeldMs.
void say_not_taking(const Settings& s, size_t keys);
void say_held(const Settings& s, Port& port);

// Standard output is the terminal: only there does the stop's newline go with -i, so that
// a redirected standard output holds the device's bytes alone.
bool output_is_terminal();

#endif
