// SPDX-License-Identifier: MIT
#include "signals.h"

#include "wait.h"

#include <array>
#include <csignal>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Not the program's own faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS).
// MIPS has no SIGSTKFLT; every Linux platform has the others.
constexpr std::array kStopSignals = {
    SIGINT,    SIGTERM, SIGHUP,    SIGQUIT, SIGALRM, SIGUSR1,
    SIGUSR2,   SIGPROF, SIGVTALRM, SIGXCPU, SIGPWR,  SIGIO,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
static_assert(kStopSignals[0] == SIGINT, "SIGINT is caught even where it was ignored");

}  // namespace

void signal_catch_func(int sig) {
  if (stop_signal == 0) stop_signal = sig;
  sig_flag = 1;
}

void catch_stop_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int sig : kStopSignals) sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &stops, &wait_mask);
  // No SA_RESTART: a stop signal cuts short a write to standard output that waits.
  struct sigaction sa {};
  sa.sa_handler = signal_catch_func;
  sigemptyset(&sa.sa_mask);
  sigset_t caught;
  sigemptyset(&caught);
  for (const int sig : kStopSignals) {
    struct sigaction found {};
    if (sig != SIGINT && sigaction(sig, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(sig, &sa, nullptr);
    sigdelset(&wait_mask, sig);
    sigaddset(&caught, sig);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // Above 2, which may get a stand-in later.
  const int fd = signalfd(-1, &caught, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd != -1) {
    stop_fd = fd > STDERR_FILENO ? fd : fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (fd <= STDERR_FILENO) close(fd);
  }
}

void end_by_signal(int sig) {
  // SIGQUIT's and SIGXCPU's default also dumps core: not for a stop asked from outside.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, sig);
  std::signal(sig, SIG_DFL);
  sigprocmask(SIG_UNBLOCK, &own, nullptr);
  std::raise(sig);
}
