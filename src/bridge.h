// SPDX-License-Identifier: MIT
// The bridge: standard input to the port and the port to standard output, a chunk each
// way per pass, with a wait between passes for what the next one can do.
#ifndef RS232TERM_BRIDGE_H
#define RS232TERM_BRIDGE_H

#include "options.h"
#include "wait.h"

#include <unistd.h>

constexpr int kChunk = 4096;

// What a wait found: what the next pass may read, and whether -t's quiet spell is over.
struct Ready {
  bool port = false;
  bool input = false;
  bool input_hung_up = false;
  bool quiet = false;
};

// The bridge across its passes.
struct Bridge {
  const Settings& settings;
  bool port_open = true;
  int port_fd = -1;
  // What standard input gave that the port has not taken yet.
  unsigned char inbuf[kChunk] = {};
  const unsigned char* pending = inbuf;
  int pending_size = 0;
  bool input_live = true;
  bool input_terminal = isatty(STDIN_FILENO) == 1;
  bool quit = false;  // -i's command key and q
  // The last byte moved either way, or standard input's end, from which -t counts.
  timespec quiet_since = monotonic_now();
  Ready ready{true, true};  // the first pass reads both at once
  // Why the run failed: the message, and the errno it ends with (0 for none).
  const char* failure = nullptr;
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

// Whether -t's quiet spell runs: standard input has nothing more to give (it is at its
// end, or a terminal) and nothing read from it waits for the port.
bool quiet_may_run(const Bridge& b);

// With -i, while the device is away: reads what was typed into the room after the bytes
// pending for the port, the command key's commands run. Pass::quit after q.
Pass keys_while_away(Bridge& b);

// Sets the failure of the run and returns Pass::failed.
Pass fail(Bridge& b, const char* message, int err = 0);

#endif
