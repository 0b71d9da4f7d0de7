// SPDX-License-Identifier: MIT
#include "reconnect.h"

#include "console.h"
#include "plumbing/messages.h"
#include "plumbing/wait.h"
#include "port.h"

#include <array>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace {

// back: open again; stop: a stop signal or -t's time; quit: a key asked for it; failed: the watch,
// a look or the keys failed.
enum class Wait { back, stop, quit, failed };

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The port's next timed look or -t's deadline, whichever comes first.
struct Limit {
  timespec left{};
  bool set = false;
  bool retry = false;
};

Limit next_limit(const Bridge& b) {
  const Settings& s = b.settings;
  const bool quiet = s.quiet_ms > 0 && quiet_may_run(b);
  const timespec to_quiet = quiet ? time_left(b.quiet_since, s.quiet_ms) : timespec{};
  timespec to_retry{};
  const bool retry = b.port.next_try(to_retry);
  // A tie goes to the quiet deadline, as earlier() is strict; with neither, the wait has no
  // timeout.
  if (retry && (!quiet || earlier(to_retry, to_quiet))) return {to_retry, true, true};
  if (quiet) return {to_quiet, true, false};
  return {};
}

// What ended one wait.
enum class Woke { events, signal, retry, quiet, quit, failed };

Woke wait_once(Bridge& b) {
  const Settings& s = b.settings;
  const Limit limit = next_limit(b);
  const bool keys = s.interactive && b.input_live;
  const Readiness port = b.port.return_readiness();
  std::array<pollfd, 3> fds = {
      {{port.fd, port.events, 0}, {stop_fd, POLLIN, 0}, {keys ? STDIN_FILENO : -1, POLLIN, 0}}};
  const int n = ppoll(fds.data(), fds.size(), limit.set ? &limit.left : nullptr, &wait_mask);
  // A timeout happens only with a limit set, and the limit says which one it was.
  if (n == 0) return limit.retry ? Woke::retry : Woke::quiet;
  if (n == -1) return Woke::signal;
  if (fds[1].revents != 0) take_stop_signal();
  // Keys are read only when standard input woke the wait; anything but go_on or quit is a failure.
  const Pass typed = fds[2].revents != 0 ? read_keys(b) : Pass::go_on;
  if (typed == Pass::quit) return Woke::quit;
  return typed == Pass::go_on ? Woke::events : Woke::failed;
}

Wait wait_for_port(Bridge& b) {
  if (!b.port.watch_for_return()) return Wait::failed;
  Wait result = Wait::stop;
  // A stop signal ends the loop with result still stop.
  for (Port::Look why = Port::Look::first; sig_flag == 0;) {
    const Port::Return look = b.port.look_for_return(why);
    if (look != Port::Return::waiting) {
      result = look == Port::Return::back ? Wait::back : Wait::failed;
      break;
    }
    Woke woke = wait_once(b);
    // Another signal than a stop (SIGCONT) is no reason to look.
    while (woke == Woke::signal && sig_flag == 0) woke = wait_once(b);
    // -t's time having passed ends the wait as a stop.
    if (woke == Woke::signal || woke == Woke::quiet) break;
    if (woke == Woke::quit || woke == Woke::failed) {
      result = woke == Woke::quit ? Wait::quit : Wait::failed;
      break;
    }
    // Only a retry's timeout is a timed look; keys or the port's descriptor make a woke look.
    why = woke == Woke::retry ? Port::Look::timer : Port::Look::woke;
  }
  // Reached on every path after watch_for_return() succeeded.
  b.port.stop_watching();
  return result;
}

// gone: the port was open, else it was not there at the start.
Pass await_device(Bridge& b, bool gone) {
  say("%s%s", gone ? b.port.gone_text() : b.port.absent_text(), line_end());
  const Wait wait = wait_for_port(b);
  // A failure already set, from a key's echo, is not said twice.
  if (wait == Wait::failed && b.failure != nullptr) return Pass::failed;  // a key's echo
  if (wait == Wait::quit) return Pass::quit;
  if (wait == Wait::failed) {
    // errno saved before the failure's arguments are built.
    const int err = errno;
    return fail(b, b.port.return_failure(), err);
  }
  // A stop signal during a successful open still stops the run, without the back line.
  if (wait == Wait::stop || sig_flag != 0) return Pass::stop;
  say("%s%s", gone ? b.port.back_text() : b.port.there_text(), line_end());
  return Pass::go_on;
}

}  // namespace

Pass come_back(Bridge& b) {
  // The close comes first, so the wait starts with the port not open.
  b.port.close();
  return await_device(b, true);
}

Pass come_first(Bridge& b) {
  return await_device(b, false);
}
