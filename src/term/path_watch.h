// SPDX-License-Identifier: MIT
// A path watched for a device node to come at it: inotify(7) on the nearest directory of the
// path that exists, since /dev/serial/by-id comes and goes.
#ifndef RS232TERM_PATH_WATCH_H
#define RS232TERM_PATH_WATCH_H

#include <climits>

#include <sys/types.h>

// lstat(2)'s identity: a node made again is a new one.
struct Node {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Node& o) const { return dev == o.dev && ino == o.ino; }
};

// The node at path, or Node{} when there is none.
Node node_at(const char* path);

// A path as the directory watched and the name looked for in it.
struct Place {
  char dir[PATH_MAX] = ".";
  const char* name = nullptr;
};

Place place_of(const char* path);

struct Watch {
  int fd = -1;
  int wd = -1;
  bool on_dir = false;  // on the device's directory itself
};

// The inotify descriptor, watching the nearest existing directory of place; -1 with errno.
int open_watch(Watch& w, const Place& place);

// The watch moved to the nearest existing directory of place; false with errno.
bool arm(Watch& w, const Place& place);

struct Seen {
  bool node = false;   // something came at or near the name: look again
  bool rearm = false;  // the watched directory changed: arm() again
};

// The events waiting on w's descriptor, read without blocking.
Seen read_events(const Watch& w, const char* name);

#endif
