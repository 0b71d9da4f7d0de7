// SPDX-License-Identifier: MIT
#include "bridge.h"

#include "console.h"
#include "plumbing/output.h"
#include "plumbing/streams.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace {

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Input is waited for only once the port has taken the last chunk, but with -i, whose
// command key is heard whatever the device and standard output do; limit is -t's quiet
// spell or -i's held notice, and the port's own wake-up ends the wait first where it is
// earlier. The port is not read while standard output has not taken its last bytes (-i).
Ready wait_ready(const Bridge& b, const timespec* limit) {
  const bool pending = b.pending_size > 0;
  const bool reading = b.out_at == b.out_size;
  timespec wake{};
  const bool port_first =
      b.port.next_wake(reading, wake) && (limit == nullptr || earlier(wake, *limit));
  if (port_first) limit = nullptr;
  const Readiness wanted = b.port.readiness(reading, pending);
  const bool input = b.input_live && (!pending || b.settings.interactive);
  std::array<pollfd, 4> fds = {{
      {wanted.fd, wanted.events, 0},
      {input ? STDIN_FILENO : -1, POLLIN, 0},
      {stop_fd, POLLIN, 0},
      {reading ? -1 : STDOUT_FILENO, POLLOUT, 0},
  }};
  const timespec now{};
  const timespec* until = port_first ? &wake : limit;
  const int n = ppoll(fds.data(), fds.size(), sig_flag != 0 ? &now : until, &wait_mask);
  Ready ready;
  if (n == -1) return ready;  // a stop signal: sig_flag decides
  if (fds[2].revents != 0) take_stop_signal();
  ready.port = b.port.ready(fds[0].revents);
  ready.input = fds[1].revents != 0;
  ready.input_hung_up = (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  ready.output = fds[3].revents != 0;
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

void note_input_end(Bridge& b, ssize_t n) {
  if (n <= 0 && b.input_live && !input_still_live(b, n, b.ready.input_hung_up)) {
    b.input_live = false;
    b.quiet_since = monotonic_now();
  }
}

// A slow line slows the input rather than losing it; with -i it is read into the room for
// keys, whose commands act at once.
Pass move_input(Bridge& b) {
  if (b.settings.interactive && b.ready.input) {
    if (read_keys(b) == Pass::failed) return Pass::failed;
  } else if (!b.settings.interactive && b.pending_size == 0 && b.ready.input) {
    const ssize_t n = read_input(b.inbuf, kChunk);
    b.pending = b.inbuf;
    b.pending_size = n > 0 ? static_cast<int>(n) : 0;
    note_input_end(b, n);
  }
  const Pass after = b.quit ? Pass::quit : Pass::go_on;
  if (b.pending_size == 0) return after;
  const int sent = b.port.write(b.pending, b.pending_size);
  if (sent < 0) return transfer_failed(b, "An error occurred while writing to the serial port");
  if (sent > 0) {
    b.quiet_since = monotonic_now();
    b.taken_at = b.quiet_since;
    b.held_said = false;
  }
  b.pending += sent;
  b.pending_size -= sent;
  return after;
}

// -i: the device's bytes wait for standard output's room, so that a standard output that
// takes nothing holds the device (as without -i) but not the keys.
Pass move_output_kept(Bridge& b) {
  if (b.out_at == b.out_size && b.ready.port) {
    const int r = b.port.read(b.outbuf, kChunk);
    if (r < 0) return transfer_failed(b, "An error occurred while reading from the serial port");
    if (r > 0) b.quiet_since = monotonic_now();
    b.out_at = 0;
    b.out_size = static_cast<size_t>(r);
    b.ready.output = true;
  }
  if (b.out_at < b.out_size && b.ready.output) {
    const ssize_t n = write_ready(STDOUT_FILENO, b.outbuf + b.out_at, b.out_size - b.out_at);
    if (n < 0) return fail(b, "An error occurred while writing to standard output");
    b.out_at += static_cast<size_t>(n);
  }
  return Pass::go_on;
}

Pass move_output(Bridge& b) {
  if (b.settings.interactive) return move_output_kept(b);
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

// -t's quiet spell runs only with nothing typed pending, -i's held notice only with some.
Ready wait_pass(const Bridge& b) {
  const bool quiet = b.settings.quiet_ms > 0 && quiet_may_run(b);
  const bool held = b.settings.interactive && b.pending_size > 0 && !b.held_said;
  timespec left{};
  if (held) left = time_left(b.taken_at, kHeldMs);
  if (quiet) left = time_left(b.quiet_since, b.settings.quiet_ms);
  Ready ready = wait_ready(b, held || quiet ? &left : nullptr);
  ready.held = ready.quiet && held;
  ready.quiet = ready.quiet && quiet;
  return ready;
}

}  // namespace

Pass read_keys(Bridge& b) {
  std::memmove(b.inbuf, b.pending, static_cast<size_t>(b.pending_size));
  b.pending = b.inbuf;
  const size_t room = sizeof b.inbuf - static_cast<size_t>(b.pending_size);
  unsigned char past[kChunk];
  unsigned char* into = room > 0 ? b.inbuf + b.pending_size : past;
  const ssize_t n = read_input(into, room > 0 ? room : sizeof past);
  note_input_end(b, n);
  if (n <= 0) return Pass::go_on;
  const Keys keys = take_keys(b.settings, b.port, into, static_cast<size_t>(n));
  if (keys.echo_failed) return fail(b, "An error occurred while writing to standard output");
  if (room == 0 && keys.size > 0) {
    if (b.not_sent == 0) say_not_taking(b.settings, keys.size);
    b.not_sent += keys.size;
  } else if (keys.size > 0) {
    if (b.pending_size == 0) b.taken_at = monotonic_now();
    b.pending_size += static_cast<int>(keys.size);
  }
  b.quit = keys.quit;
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
  if (b.ready.held) {
    say_held(b.settings, b.port);
    b.held_said = true;
  }
  return moved;
}
