// SPDX-License-Identifier: MIT
// The bridge: a chunk each way per pass, then a wait.
#ifndef RS232TERM_BRIDGE_H
#define RS232TERM_BRIDGE_H

#include "options.h"
#include "plumbing/wait.h"
#include "port.h"

#include <unistd.h>

constexpr int kChunk = 4096;

struct Ready {
  bool port = false;
  bool input = false;
  bool input_hung_up = false;
  bool quiet = false;
};

struct Bridge {
  const Settings& settings;
  Port& port;
  unsigned char inbuf[kChunk] = {};
  const unsigned char* pending = inbuf;
  int pending_size = 0;
  bool input_live = true;
  bool input_terminal = isatty(STDIN_FILENO) == 1;
  bool quit = false;                       // -i's q
  timespec quiet_since = monotonic_now();  // -t counts from here
  Ready ready{true, true};                 // the first pass reads both at once
  const char* failure = nullptr;           // with failure_errno, or 0
  int failure_errno = 0;
};

enum class Pass {
  go_on,   // the next pass
  quiet,   // -t's quiet spell is over
  quit,    // q after -i's command key
  stop,    // a stop signal came
  gone,    // the device has gone, and -r is given
  failed,  // the run fails, as Bridge::failure says
};

Pass bridge_pass(Bridge& b);

// Standard input is at its end or a terminal, and nothing of it is pending.
bool quiet_may_run(const Bridge& b);

// -i while the device is away: keys into the room after the pending bytes.
Pass keys_while_away(Bridge& b);

Pass fail(Bridge& b, const char* message, int err = 0);

#endif
