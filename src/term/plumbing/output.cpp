// SPDX-License-Identifier: MIT
#include "output.h"

#include "wait.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Per descriptor, learned at its first write: write(2) for a regular file, else
// pwritev2(2) with RWF_NOWAIT until it says EOPNOTSUPP (terminals).
enum class First { unknown, plain, nowait, none };
std::array<First, 3> first = {First::unknown, First::unknown, First::unknown};
// Per descriptor: a terminal, whose last byte written says where its line stands.
std::array<bool, 3> terminal = {};
unsigned char last_shown = '\n';

// Never waits, whatever the shared O_NONBLOCK flag says.
ssize_t write_now(int fd, const unsigned char* buf, size_t size) {
  First& how = first[static_cast<size_t>(fd)];
  if (how == First::unknown) {
    struct stat st {};
    how = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? First::plain : First::nowait;
    terminal[static_cast<size_t>(fd)] = isatty(fd) == 1;
  }
  if (how == First::plain) return write(fd, buf, size);
  if (how == First::nowait) {
    iovec v{const_cast<unsigned char*>(buf), size};
    const ssize_t n = pwritev2(fd, &v, 1, -1, RWF_NOWAIT);
    if (n != -1 || errno != EOPNOTSUPP) return n;
    how = First::none;
  }
  errno = EOPNOTSUPP;
  return -1;
}

// With the stop signals unblocked, to cut short a blocking write; after one, a single byte,
// which never waits where poll(2) saw room.
ssize_t write_some(int fd, const unsigned char* buf, size_t size) {
  return with_stops_unblocked([&] { return write(fd, buf, sig_flag != 0 ? 1 : size); });
}

bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

}  // namespace

bool write_all(int fd, const void* data, size_t size) {
  const auto* buf = static_cast<const unsigned char*>(data);
  const timespec now{};
  while (size > 0) {
    // Room is waited for only when the first write would block.
    ssize_t n = write_now(fd, buf, size);
    if (n == -1 && (errno == EOPNOTSUPP || would_block(errno))) {
      pollfd out = {fd, POLLOUT, 0};
      const int ready = ppoll(&out, 1, sig_flag != 0 ? &now : nullptr, &wait_mask);
      if (ready == 0) break;
      if (ready == -1) continue;  // a stop signal: look once more
      n = write_some(fd, buf, size);
    }
    if (n > 0) {
      if (terminal[static_cast<size_t>(fd)]) last_shown = buf[n - 1];
      buf += n;
      size -= static_cast<size_t>(n);
    } else if (n == 0 || !would_block(errno)) {
      return false;
    }
  }
  return true;
}

ssize_t write_ready(int fd, const void* data, size_t size) {
  const auto* buf = static_cast<const unsigned char*>(data);
  ssize_t n = write_now(fd, buf, size);
  if (n == -1 && errno == EOPNOTSUPP) {
    // A pipe or a terminal with room takes PIPE_BUF bytes without waiting.
    pollfd out = {fd, POLLOUT, 0};
    if (poll(&out, 1, 0) != 1) return 0;
    n = write_some(fd, buf, std::min<size_t>(size, PIPE_BUF));
  }
  if (n == -1) return would_block(errno) ? 0 : -1;
  if (n > 0 && terminal[static_cast<size_t>(fd)]) last_shown = buf[n - 1];
  return n;
}

bool write_out(const unsigned char* buf, size_t size) {
  return write_all(STDOUT_FILENO, buf, size);
}

bool line_begun() {
  return last_shown != '\n';
}

void put_newline() {
  pollfd out = {STDOUT_FILENO, POLLOUT, 0};
  if (poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0) {
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, "\n", 1);
  }
}
