// SPDX-License-Identifier: MIT
// -r: a device that has gone is given back, waited for at its path and opened again.
#ifndef RS232TERM_RECONNECT_H
#define RS232TERM_RECONNECT_H

#include "bridge.h"

#include <sys/types.h>

// A node at a path, without following a link: one made again (by devtmpfs or udev) is a
// new one, so that the node that went is not taken for the one that comes back.
struct Node {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Node& o) const { return dev == o.dev && ino == o.ino; }
};

Node node_at(const char* path);

// Gives the port back, waits for its device to come back at its path (the node there
// other than gone) and opens it again with the same settings: Pass::go_on then, with the
// bridge on the new port and gone its node. Input not yet sent waits in the bridge and
// goes first to the new port; with -i, so does what is typed meanwhile, its commands run.
// Pass::stop after a stop signal or -t's quiet spell, Pass::quit after -i's q,
// Pass::failed when nothing can watch for the device or the local echo fails.
Pass come_back(Bridge& b, Node& gone);

#endif
