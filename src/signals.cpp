#include "signals.h"

#include "wait.h"

#include <array>
#include <csignal>

#include <signal.h>

namespace {
constexpr std::array kStopSignals = {SIGINT, SIGTERM, SIGHUP};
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
  for (const int sig : kStopSignals) {
    struct sigaction found {};
    // A SIGHUP left ignored by the parent (nohup) stays ignored.
    if (sig == SIGHUP && sigaction(sig, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(sig, &sa, nullptr);
    sigdelset(&wait_mask, sig);
  }
  // A reader that has gone is a failure of standard output, reported as such.
  std::signal(SIGPIPE, SIG_IGN);
}

void end_by_signal(int sig) {
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, sig);
  std::signal(sig, SIG_DFL);
  sigprocmask(SIG_UNBLOCK, &own, nullptr);
  std::raise(sig);
}
