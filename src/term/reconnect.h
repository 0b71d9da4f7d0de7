// SPDX-License-Identifier: MIT
// -r: a device that has gone is given back, waited for at its path and opened again.
#ifndef RS232TERM_RECONNECT_H
#define RS232TERM_RECONNECT_H

#include "bridge.h"

#include <sys/types.h>

// lstat(2)'s identity: a node made again is a new one.
struct Node {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Node& o) const { return dev == o.dev && ino == o.ino; }
};

Node node_at(const char* path);

// Closes the port, waits for a node other than gone at its path and opens it again;
// Pass::go_on once it is back. Pending input stays in the bridge.
Pass come_back(Bridge& b, Node& gone);

#endif
