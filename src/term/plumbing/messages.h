// SPDX-License-Identifier: MIT
// Messages on standard error that a stop signal cuts short.
#ifndef RS232TERM_MESSAGES_H
#define RS232TERM_MESSAGES_H

// With -i, after messages_for_console(): each message on a line of its own, that is, after
// line_end() where the terminal's line has begun, and after "rs232term: ".
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void messages_for_console(const char* (*line_end)());

// The layer's messages through the program's own writes, from the start of the run: a
// refused argument on standard output as it comes, a perror(3) text held until
// pass_on_layer_messages().
void hear_layer_messages();

// The perror(3) texts held since the last call, on standard error; with quiet_repeat, texts
// the same as the last call's are dropped. errno is kept.
void pass_on_layer_messages(bool quiet_repeat = false);

#endif
