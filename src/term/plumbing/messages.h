// SPDX-License-Identifier: MIT
// Messages on standard error that a stop signal cuts short.
#ifndef RS232TERM_MESSAGES_H
#define RS232TERM_MESSAGES_H

// With -i, after messages_for_console(): each message on a line of its own, that is, after
// line_end() where the terminal's line has begun, and after "rs232term: ".
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void messages_for_console(const char* (*line_end)());

// The layer's perror(3) texts between the two calls go through a pipe and say(); with
// quiet_repeat, a text the same as the last is dropped.
void catch_layer_messages();
void pass_on_layer_messages(bool quiet_repeat = false);

#endif
