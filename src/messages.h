// SPDX-License-Identifier: MIT
// Messages on standard error, the program's and the layer's, written so that a stop
// signal cuts short a wait for a standard error nobody reads.
#ifndef RS232TERM_MESSAGES_H
#define RS232TERM_MESSAGES_H

// printf(3)'s format, to standard error; after a stop signal, only what fits at once.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Between these two calls the layer's messages (perror(3) on standard error) go into a
// pipe of this program's, and are said at the second. With quiet_repeat a text that is
// the same as the last one the layer gave is not said again.
void catch_layer_messages();
void pass_on_layer_messages(bool quiet_repeat = false);

#endif
