// SPDX-License-Identifier: MIT
#include "reconnect.h"

#include "console.h"
#include "plumbing/messages.h"
#include "plumbing/wait.h"
#include "port.h"
#include "rs232.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr long kRetryMs = 1000;
// Renames too: udev makes its links under a temporary name.
constexpr uint32_t kEvents =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct Place {
  char dir[PATH_MAX] = ".";
  const char* name = nullptr;
};

Place place_of(const char* path) {
  Place p;
  const char* slash = std::strrchr(path, '/');
  p.name = slash != nullptr ? slash + 1 : path;
  if (slash == path) {
    std::snprintf(p.dir, sizeof p.dir, "/");
  } else if (slash != nullptr) {
    std::snprintf(p.dir, sizeof p.dir, "%.*s", static_cast<int>(slash - path), path);
  }
  return p;
}

// On the nearest directory of the path that exists: /dev/serial/by-id comes and goes.
struct Watch {
  int fd = -1;
  int wd = -1;
  bool on_dir = false;  // on the device's directory itself
};

bool arm(Watch& w, const Place& p) {
  char at[PATH_MAX];
  std::snprintf(at, sizeof at, "%s", p.dir);
  if (w.wd != -1) inotify_rm_watch(w.fd, w.wd);
  for (;;) {
    w.wd = inotify_add_watch(w.fd, at, kEvents);
    if (w.wd != -1) break;
    char* slash = std::strrchr(at, '/');
    if ((errno != ENOENT && errno != ENOTDIR) || slash == nullptr || at[1] == '\0') return false;
    slash[slash == at ? 1 : 0] = '\0';
  }
  w.on_dir = std::strcmp(at, p.dir) == 0;
  return true;
}

struct Seen {
  bool node = false;
  bool rearm = false;
};

Seen read_events(const Watch& w, const char* name) {
  alignas(inotify_event) char buf[4096];
  Seen seen;
  for (ssize_t n; (n = read(w.fd, buf, sizeof buf)) > 0;) {
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += sizeof(inotify_event) + e->len;
      if (e->wd != w.wd && (e->mask & IN_Q_OVERFLOW) == 0) continue;  // a watch moved from
      const bool overflow = (e->mask & IN_Q_OVERFLOW) != 0;
      seen.node = seen.node || overflow || (e->len > 0 && std::strcmp(e->name, name) == 0);
      seen.rearm = seen.rearm || overflow || !w.on_dir ||
                   (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0;
    }
  }
  seen.node = seen.node || seen.rearm;
  return seen;
}

enum class Try { opened, refused, stale, none };

// A node udev has not yet given its mode waits for its next event rather than being
// refused aloud; the node that failed is tried again only on the timer.
Try reopen(const Settings& s, const Node& gone, bool timer) {
  const Node now = node_at(s.path);
  if (now == Node{} || access(s.path, R_OK | W_OK) != 0) return Try::none;
  if (now == gone && !timer) return Try::stale;
  if (open_port(s, timer) >= 0) return Try::opened;
  // The open by path is silent; the timer repeats no reason.
  static int said = 0;
  const int err = errno;
  if (s.by_path && !(timer && err == said)) {
    say("Can not open serial port %s: %s\n", s.path, std::strerror(err));
  }
  said = err;
  return Try::refused;
}

enum class Wait { back, stop, quit, failed };

// The try of each second after one that did not open the device.
struct Retry {
  timespec tried{};
  bool armed = false;
};

bool try_open(const Settings& s, const Node& gone, bool timer, Retry& r) {
  const Try t = reopen(s, gone, timer);
  if (t == Try::opened) return true;
  // Events at the node that failed do not put the next second's try off.
  if (t == Try::refused || !r.armed) r.tried = monotonic_now();
  r.armed = t != Try::none;
  return false;
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The next second's try or -t's deadline, whichever comes first.
struct Limit {
  timespec left{};
  bool set = false;
  bool retry = false;
};

Limit next_limit(const Bridge& b, const Retry& r) {
  const Settings& s = b.settings;
  const bool quiet = s.quiet_ms > 0 && quiet_may_run(b);
  const timespec to_quiet = quiet ? time_left(b.quiet_since, s.quiet_ms) : timespec{};
  const timespec to_retry = r.armed ? time_left(r.tried, kRetryMs) : timespec{};
  if (r.armed && (!quiet || earlier(to_retry, to_quiet))) return {to_retry, true, true};
  if (quiet) return {to_quiet, true, false};
  return {};
}

int open_watch(Watch& w, const Place& place) {
  w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.fd != -1 && arm(w, place)) return 0;
  const int err = errno;
  if (w.fd != -1) close(w.fd);
  errno = err;
  return -1;
}

// What ended one wait.
enum class Woke { events, signal, retry, quiet, quit, failed };

Woke wait_once(Bridge& b, const Watch& w, const Retry& r) {
  const Settings& s = b.settings;
  const Limit limit = next_limit(b, r);
  const bool keys = s.interactive && b.input_live;
  std::array<pollfd, 3> fds = {
      {{w.fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {keys ? STDIN_FILENO : -1, POLLIN, 0}}};
  const int n = ppoll(fds.data(), fds.size(), limit.set ? &limit.left : nullptr, &wait_mask);
  if (n == 0) return limit.retry ? Woke::retry : Woke::quiet;
  if (n == -1) return Woke::signal;
  if (fds[1].revents != 0) take_stop_signal();
  const Pass typed = fds[2].revents != 0 ? read_keys(b) : Pass::go_on;
  if (typed == Pass::quit) return Woke::quit;
  return typed == Pass::go_on ? Woke::events : Woke::failed;
}

// The watch is set before the first look, so that no coming is missed; the only timer is
// the retry after a failed try.
Wait wait_for_device(Bridge& b, const Node& gone) {
  const Place place = place_of(b.settings.path);
  Watch w;
  if (open_watch(w, place) == -1) return Wait::failed;
  Wait result = Wait::stop;
  Retry retry;
  for (bool look = true, timer = false; sig_flag == 0;) {
    if ((look || timer) && try_open(b.settings, gone, timer, retry)) {
      result = Wait::back;
      break;
    }
    const Woke woke = wait_once(b, w, retry);
    if (woke == Woke::quiet) break;
    if (woke == Woke::quit || woke == Woke::failed) {
      result = woke == Woke::quit ? Wait::quit : Wait::failed;
      break;
    }
    timer = woke == Woke::retry;
    const Seen seen = woke == Woke::events ? read_events(w, place.name) : Seen{};
    if (seen.rearm && !arm(w, place)) {
      result = Wait::failed;
      break;
    }
    look = seen.node;
  }
  const int err = errno;
  close(w.fd);
  errno = err;
  return result;
}

char watch_failure[PATH_MAX + 64];

}  // namespace

Node node_at(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

Pass come_back(Bridge& b, Node& gone) {
  const Settings& s = b.settings;
  close_port(s);
  b.port_open = false;
  say("Device %s is gone; waiting for it%s", s.path, line_end());
  const Wait wait = wait_for_device(b, gone);
  b.port_open = wait == Wait::back;
  if (wait == Wait::failed && b.failure != nullptr) return Pass::failed;  // a key's echo
  if (wait == Wait::quit) return Pass::quit;
  if (wait == Wait::failed) {
    std::snprintf(watch_failure, sizeof watch_failure,
                  "Can not watch %s for the device to come back", place_of(s.path).dir);
    return fail(b, watch_failure, errno);
  }
  if (wait == Wait::stop || sig_flag != 0) return Pass::stop;
  b.port_fd = RS232_GetPortFd(s.port);
  gone = node_at(s.path);
  say("Device %s is back%s", s.path, line_end());
  return Pass::go_on;
}
