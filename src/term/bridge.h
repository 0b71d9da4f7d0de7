// SPDX-License-Identifier: MIT
// The bridge: a chunk each way per pass, then a wait.
#ifndef RS232TERM_BRIDGE_H
#define RS232TERM_BRIDGE_H

#include "options.h"
#include "plumbing/wait.h"
#include "port.h"

#include <unistd.h>

constexpr int kChunk = 4096;
// -i: room for keys the device has not yet taken, a paste's worth.
constexpr int kTypedRoom = 64 * 1024;
// -i: typed bytes held this long with none taken are said to be.
constexpr long kHeldMs = 2000;

struct Ready {
  bool port = false;
  bool input = false;
  bool output = false;  // -i: standard output has room for what waits for it
  bool input_hung_up = false;
  bool quiet = false;
  bool held = false;  // -i: typed bytes have waited kHeldMs with none taken
};

struct Bridge {
  const Settings& settings;
  Port& port;
  // Without -i one chunk at a time; with -i the keys typed, up to kTypedRoom.
  unsigned char inbuf[kTypedRoom] = {};
  const unsigned char* pending = inbuf;
  int pending_size = 0;
  timespec taken_at = monotonic_now();  // -i: the device last took typed bytes, or none waited
  bool held_said = false;
  size_t not_sent = 0;  // -i: keys past kTypedRoom
  // -i: the device's bytes that standard output has not yet taken.
  unsigned char outbuf[kChunk] = {};
  size_t out_at = 0;
  size_t out_size = 0;
  bool input_live = true;
  bool input_terminal = isatty(STDIN_FILENO) == 1;
  bool quit = false;                       // -i's q
  timespec quiet_since = monotonic_now();  // -t counts from here
  // The first pass reads both at once; -i's terminal, which blocks, only once ready.
  Ready ready{true, !settings.interactive};
  const char* failure = nullptr;  // with failure_errno, or 0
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

// -i: the keys standard input has now, their commands run, into the room after the pending
// bytes; past kTypedRoom they are counted and said once, not sent. Also while the device
// is away.
Pass read_keys(Bridge& b);

Pass fail(Bridge& b, const char* message, int err = 0);

#endif
