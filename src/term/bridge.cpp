// SPDX-License-Identifier: MIT
#include "bridge.h"

#include "console.h"
#include "plumbing/output.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace {

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Input is waited for only once the port has taken the last chunk; limit is -t's, and the
// port's own wake-up ends the wait first where it is earlier.
Ready wait_ready(Port& port, bool pending, bool input_live, const timespec* limit) {
  timespec wake{};
  const bool port_first = port.next_wake(wake) && (limit == nullptr || earlier(wake, *limit));
  if (port_first) limit = nullptr;
  const Readiness wanted = port.readiness(pending);
  std::array<pollfd, 3> fds = {{
      {wanted.fd, wanted.events, 0},
      {!pending && input_live ? STDIN_FILENO : -1, POLLIN, 0},
      {stop_fd, POLLIN, 0},
  }};
  const timespec now{};
  const timespec* until = port_first ? &wake : limit;
  const int n = ppoll(fds.data(), fds.size(), sig_flag != 0 ? &now : until, &wait_mask);
  Ready ready;
  if (n == -1) return ready;  // a stop signal: sig_flag decides
  if (fds[2].revents != 0) take_stop_signal();
  ready.port = port.ready(fds[0].revents);
  ready.input = fds[1].revents != 0;
  ready.input_hung_up = (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  ready.quiet = n == 0 && limit != nullptr;
  return ready;
}

// A file at its end is ready for ever; a terminal can deliver again after Ctrl-D.
bool input_still_live(const Bridge& b, ssize_t n, bool hung_up) {
  if (n == -1) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  return b.input_terminal && !hung_up;
}

Pass transfer_failed(Bridge& b, const char* message) {
  if (b.settings.reconnect && b.port.gone(errno)) return Pass::gone;
  const char* lost = b.port.lost_text();
  return fail(b, lost != nullptr ? lost : message);
}

// A slow line slows the input rather than losing it.
Pass move_input(Bridge& b) {
  if (b.pending_size == 0 && b.ready.input) {
    const ssize_t n = read(STDIN_FILENO, b.inbuf, sizeof b.inbuf);
    b.pending = b.inbuf;
    b.pending_size = n > 0 ? static_cast<int>(n) : 0;
    if (n <= 0 && b.input_live && !input_still_live(b, n, b.ready.input_hung_up)) {
      b.input_live = false;
      b.quiet_since = monotonic_now();
    }
    if (n > 0 && b.settings.interactive) {
      const Keys keys = take_keys(b.settings, b.port, b.inbuf, static_cast<size_t>(n));
      b.pending_size = static_cast<int>(keys.size);
      b.quit = keys.quit;
      if (keys.echo && !echo_keys(b.inbuf, keys.size)) {
        return fail(b, "An error occurred while writing to standard output");
      }
    }
  }
  const Pass after = b.quit ? Pass::quit : Pass::go_on;
  if (b.pending_size == 0) return after;
  const int sent = b.port.write(b.pending, b.pending_size);
  if (sent < 0) return transfer_failed(b, "An error occurred while writing to the serial port");
  if (sent > 0) b.quiet_since = monotonic_now();
  b.pending += sent;
  b.pending_size -= sent;
  return after;
}

Pass move_output(Bridge& b) {
  if (!b.ready.port) return Pass::go_on;
  unsigned char rxbuf[kChunk];
  const int r = b.port.read(rxbuf, kChunk);
  if (r < 0) return transfer_failed(b, "An error occurred while reading from the serial port");
  if (r > 0) b.quiet_since = monotonic_now();
  if (!write_out(rxbuf, static_cast<size_t>(r))) {
    return fail(b, "An error occurred while writing to standard output");
  }
  return Pass::go_on;
}

Ready wait_pass(const Bridge& b) {
  const bool deadline = b.settings.quiet_ms > 0 && quiet_may_run(b);
  const timespec left = deadline ? time_left(b.quiet_since, b.settings.quiet_ms) : timespec{};
  return wait_ready(b.port, b.pending_size > 0, b.input_live, deadline ? &left : nullptr);
}

}  // namespace

Pass keys_while_away(Bridge& b) {
  std::memmove(b.inbuf, b.pending, static_cast<size_t>(b.pending_size));
  b.pending = b.inbuf;
  unsigned char* room = b.inbuf + b.pending_size;
  const ssize_t n = read(STDIN_FILENO, room, sizeof b.inbuf - static_cast<size_t>(b.pending_size));
  if (n <= 0) {
    b.input_live = input_still_live(b, n, false);
    return Pass::go_on;
  }
  const Keys keys = take_keys(b.settings, b.port, room, static_cast<size_t>(n));
  b.pending_size += static_cast<int>(keys.size);
  if (keys.echo && !echo_keys(room, keys.size)) {
    return fail(b, "An error occurred while writing to standard output");
  }
  return keys.quit ? Pass::quit : Pass::go_on;
}

Pass fail(Bridge& b, const char* message, int err) {
  b.failure = message;
  b.failure_errno = err;
  return Pass::failed;
}

bool quiet_may_run(const Bridge& b) {
  return b.pending_size == 0 && (!b.input_live || b.input_terminal);
}

Pass bridge_pass(Bridge& b) {
  Pass moved = move_input(b);
  if (moved == Pass::go_on) moved = move_output(b);
  if (moved == Pass::failed || moved == Pass::quit) return moved;
  b.ready = moved == Pass::gone ? Ready{} : wait_pass(b);
  if (sig_flag != 0) return Pass::stop;
  if (b.ready.quiet) return Pass::quiet;
  return moved;
}
