#include "reconnect.h"

#include "console.h"
#include "rs232.h"
#include "wait.h"

#include <array>
#include <cerrno>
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
      named = named || (e->mask & IN_Q_OVERFLOW) != 0 ||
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
  return RS232_OpenComport(s.port, static_cast<int>(s.baudrate), s.mode, s.flowctrl) == 0;
}

enum class Wait { back, stop, quit, failed, echo_failed };

// Only inotify on /dev wakes the wait, for the node's creation and its attribute changes
// (udev's group and mode), besides a stop signal, -t's deadline and, with -i, keys. The
// watch is set before the first look, so that a node that comes back meanwhile is not
// missed; each event is one try.
Wait wait_for_device(Bridge& b, const Node& gone) {
  const Settings& s = b.settings;
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch == -1 || inotify_add_watch(watch, "/dev", IN_CREATE | IN_ATTRIB) == -1) {
    const int err = errno;
    if (watch != -1) close(watch);
    errno = err;
    return Wait::failed;
  }
  Wait result = Wait::stop;
  for (bool look = true; sig_flag == 0;) {
    if (look && reopen(s, gone)) {
      result = Wait::back;
      break;
    }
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
    look = n > 0 && fds[0].revents != 0 && names_node(watch, s.devname);
  }
  close(watch);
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
