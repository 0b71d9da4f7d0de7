#include "output.h"

#include "wait.h"

#include <cerrno>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace {

// One write(2) with the stop signals unblocked, so that one cuts short a blocking stream
// that took part of the bytes and waits for room. After a stop signal a single byte: one
// byte where poll(2) saw room never waits.
ssize_t write_some(const unsigned char* buf, size_t size) {
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, &wait_mask, &blocked);
  const ssize_t n = write(STDOUT_FILENO, buf, sig_flag != 0 ? 1 : size);
  const int err = errno;
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
  errno = err;
  return n;
}

}  // namespace

bool write_out(const unsigned char* buf, size_t size) {
  const timespec now{};
  while (size > 0) {
    pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    const int ready = ppoll(&out, 1, sig_flag != 0 ? &now : nullptr, &wait_mask);
    if (ready == 0) break;
    if (ready == -1) continue;  // a stop signal: look once more
    const ssize_t n = write_some(buf, size);
    if (n > 0) {
      buf += n;
      size -= static_cast<size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return false;
    }
  }
  return true;
}

void put_newline() {
  pollfd out = {STDOUT_FILENO, POLLOUT, 0};
  if (poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0) {
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, "\n", 1);
  }
}
