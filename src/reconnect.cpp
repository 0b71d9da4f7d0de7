#include "reconnect.h"

#include "console.h"
#include "port.h"
#include "rs232.h"
#include "wait.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether the events waiting on an inotify(7) descriptor name the node (or were too many
// to tell).
bool names_node(int watch, const char* name) {
  alignas(inotify_event) char buf[4096];
  bool named = false;
  for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      named = named || (e->mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0 ||
              (e->len > 0 && std::strcmp(e->name, name) == 0);
      at += sizeof(inotify_event) + e->len;
    }
  }
  return named;
}

// One try at the open, where a node stands that is not the one that went and that this
// user may open: a node udev has not yet given its group and mode waits for its next
// event rather than being refused aloud by the layer.
bool reopen(const Settings& s, const Node& gone) {
  const Node now = node_at(s.path);
  if (now == Node{} || now == gone || access(s.path, R_OK | W_OK) != 0) return false;
  if (open_port(s) >= 0) return true;
  // The layer says nothing of a refused open by path; the program does, as at the start.
  if (s.by_path)
    std::fprintf(stderr, "Can not open serial port %s: %s\n", s.path, std::strerror(errno));
  return false;
}

enum class Wait { back, stop, quit, failed, echo_failed };

constexpr uint32_t kWatched = IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// The directory that holds the node's path, or while it is missing (/dev/serial/by-id goes
// with the last adapter) the nearest one above it that exists; name: the part of the path
// awaited in it.
struct WatchPoint {
  char dir[PATH_MAX] = "";
  char name[NAME_MAX + 1] = "";
};

template <size_t N>
void copy(char (&to)[N], const char* from) {
  const size_t n = strnlen(from, N - 1);
  std::memmove(to, from, n);
  to[n] = '\0';
}

WatchPoint watch_point(const char* path) {
  WatchPoint w;
  copy(w.dir, path);
  for (;;) {
    char* slash = std::strrchr(w.dir, '/');
    copy(w.name, slash != nullptr ? slash + 1 : w.dir);
    if (slash == nullptr) {
      copy(w.dir, ".");
    } else if (slash == w.dir) {
      w.dir[1] = '\0';
    } else {
      *slash = '\0';
    }
    struct stat st {};
    if (stat(w.dir, &st) == 0 || errno != ENOENT || std::strcmp(w.dir, "/") == 0 ||
        std::strcmp(w.dir, ".") == 0) {
      return w;
    }
  }
}

// Moves the watch to the watch point of path as it is now, also a directory made again
// under the same name; false, with errno, on failure.
bool rewatch(int watch, int& wd, WatchPoint& at, const char* path) {
  int now = -1;
  // ENOENT: the directory went between the look and the watch, so look again.
  do {
    at = watch_point(path);
    now = inotify_add_watch(watch, at.dir, kWatched);
  } while (now == -1 && errno == ENOENT);
  if (now == -1) return false;
  if (wd != -1 && wd != now) inotify_rm_watch(watch, wd);
  wd = now;
  return true;
}

// Only inotify on the directory of the path as given wakes the wait, for the node's
// creation and its attribute changes (udev's group and mode), or on the nearest directory
// above it that exists while that is missing, besides a stop signal, -t's deadline and,
// with -i, keys. The watch is set before each look, so that a node that comes back
// meanwhile is not missed; each event is one try.
Wait wait_for_device(Bridge& b, const Node& gone) {
  const Settings& s = b.settings;
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int wd = -1;
  WatchPoint at;
  Wait result = watch == -1 ? Wait::failed : Wait::stop;
  for (bool look = true; sig_flag == 0 && result != Wait::failed;) {
    if (look && !rewatch(watch, wd, at, s.path)) {
      result = Wait::failed;
    } else if (look && reopen(s, gone)) {
      result = Wait::back;
      break;
    } else {
      const bool keys = s.interactive && b.input_live && b.pending_size < kChunk;
      std::array<pollfd, 2> fds = {{{watch, POLLIN, 0}, {keys ? STDIN_FILENO : -1, POLLIN, 0}}};
      const timespec left = s.quiet_ms > 0 ? time_left(b.quiet_since, s.quiet_ms) : timespec{};
      const int n = ppoll(fds.data(), fds.size(), s.quiet_ms > 0 ? &left : nullptr, &wait_mask);
      if (n == 0) break;
      const Pass typed = n > 0 && fds[1].revents != 0 ? keys_while_away(b) : Pass::go_on;
      if (typed != Pass::go_on) {
        result = typed == Pass::quit ? Wait::quit : Wait::echo_failed;
        break;
      }
      look = n > 0 && fds[0].revents != 0 && names_node(watch, at.name);
    }
  }
  const int err = errno;
  if (watch != -1) close(watch);
  errno = err;
  return result;
}

}  // namespace

Node node_at(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

Pass come_back(Bridge& b, Node& gone) {
  const Settings& s = b.settings;
  RS232_CloseComport(s.port);
  b.port_open = false;
  std::fprintf(stderr, "Device %s is gone; waiting for it%s", s.path, line_end());
  switch (wait_for_device(b, gone)) {
    case Wait::failed:
      return fail(b, "Can not watch /dev for the device to come back", errno);
    case Wait::stop:
      return Pass::stop;
    case Wait::quit:
      return Pass::quit;
    case Wait::echo_failed:
      return Pass::failed;
    case Wait::back:
      break;
  }
  b.port_open = true;
  b.port_fd = RS232_GetPortFd(s.port);
  gone = node_at(s.path);
  std::fprintf(stderr, "Device %s is back%s", s.path, line_end());
  return Pass::go_on;
}
