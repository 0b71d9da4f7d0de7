// SPDX-License-Identifier: MIT
#include "path_watch.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Renames too: udev makes its links under a temporary name.
constexpr uint32_t kEvents =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

Node node_at(const char* path) {
  struct stat st {};
  // lstat identifies a symbolic link itself, not its target. A failed lstat returns a
  // value-initialized Node.
  if (lstat(path, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

Place place_of(const char* path) {
  Place p;
  const char* slash = std::strrchr(path, '/');
  // "/dev/ttyUSB0" gives the directory "/dev" and the name "ttyUSB0". "/x" gives "/". A path with
  // no slash leaves dir untouched.
  p.name = slash != nullptr ? slash + 1 : path;
  if (slash == path) {
    std::snprintf(p.dir, sizeof p.dir, "/");
  } else if (slash != nullptr) {
    std::snprintf(p.dir, sizeof p.dir, "%.*s", static_cast<int>(slash - path), path);
  }
  return p;
}

bool arm(Watch& w, const Place& p) {
  char at[PATH_MAX];
  std::snprintf(at, sizeof at, "%s", p.dir);
  // The old watch is dropped first, so at most one watch descriptor is live per Watch.
  if (w.wd != -1) inotify_rm_watch(w.fd, w.wd);
  for (;;) {
    w.wd = inotify_add_watch(w.fd, at, kEvents);
    if (w.wd != -1) break;
    char* slash = std::strrchr(at, '/');
    // On a missing directory, the last component is cut off and the parent tried instead, such as
    // "/dev/serial/by-id" then "/dev/serial" then "/dev". The search stops at "/" and on any other
    // error.
    if ((errno != ENOENT && errno != ENOTDIR) || slash == nullptr || at[1] == '\0') return false;
    // At the leading slash, index 1 is cut instead, which keeps "/" itself.
    slash[slash == at ? 1 : 0] = '\0';
  }
  // on_dir is false when only an ancestor could be watched.
  w.on_dir = std::strcmp(at, p.dir) == 0;
  return true;
}

Seen read_events(const Watch& w, const char* name) {
  alignas(inotify_event) char buf[4096];
  Seen seen;
  // Reads until the non-blocking descriptor is empty, so every queued event is consumed in one
  // call.
  for (ssize_t n; (n = read(w.fd, buf, sizeof buf)) > 0;) {
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += sizeof(inotify_event) + e->len;
      if (e->wd != w.wd && (e->mask & IN_Q_OVERFLOW) == 0) continue;  // a watch moved from
      const bool overflow = (e->mask & IN_Q_OVERFLOW) != 0;
      seen.node = seen.node || overflow || (e->len > 0 && std::strcmp(e->name, name) == 0);
      // While an ancestor is watched, any event asks for a rearm, in case the wanted directory has
      // appeared.
      seen.rearm = seen.rearm || overflow || !w.on_dir ||
                   (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0;
    }
  }
  // A rearm always implies a fresh look at the node.
  seen.node = seen.node || seen.rearm;
  return seen;
}

int open_watch(Watch& w, const Place& place) {
  w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.fd != -1 && arm(w, place)) return 0;
  // errno is saved around close() so that the caller sees the failure of inotify_init1 or arm, not
  // of the cleanup.
  const int err = errno;
  if (w.fd != -1) close(w.fd);
  w.fd = -1;
  errno = err;
  return -1;
}
