// The measurements, each of running subjects from outside: bytes moved and the CPU it took,
// the latency of one byte, the system calls it makes, and what it costs when idle.
#ifndef RS232BENCH_MEASURE_H
#define RS232BENCH_MEASURE_H

#include "subjects.h"

#include <random>
#include <string>
#include <vector>

namespace bench {

struct Flow {
  std::string problem;  // "" when every byte came, in order
  double bytes_per_second = 0;
  double cpu_share = 0;
  unsigned long long bytes = 0;  // all that arrived, warm-up included
};

// Keeps the source full and the sink drained; after the warm-up, counts what reaches the
// sink in the window. Every byte is checked against what was sent.
Flow measure_flow(Session& s, Way way, double warmup_s, double window_s);

// One byte at a time, each after a random gap, so that no pacing of the subject's is
// met at the same phase every time: the time from the write to the byte's arrival.
std::string measure_latency(Session& s, Way way, int samples, double max_gap_s, std::mt19937& rng,
                            std::vector<double>& ms);

// System calls of the subject while it moves bytes: strace counts them, attached for the
// window only, so that start-up is left out.
struct Calls {
  std::string problem;
  double per_kib = 0;
  double per_kib_without_shim = 0;
};

Calls measure_calls(Session& s, Way way, double window_s);

// Each subject's cost while nothing is offered either way, over one window for all.
struct Idle {
  std::string problem;  // "" when the subject stayed quiet and could be looked at
  double seconds = 0;   // the window, from this subject's first look to its last
  long long wakeups = 0;
  double cpu_ms = 0;
};

// Watches the subjects (nullptr for one that did not start) at once, on their own lines with
// nothing sent, for window_s after settle_s: they only sleep, so none disturbs another.
// A wake-up is a voluntary context switch (/proc/PID/task/*/status), a sleep that ended:
// a subject blocked for the whole window counts 0, one with a 20 ms timer 3,000 in 60 s.
// Preemptions are left out, since they are no wake-up. Any output in the window spoils
// the subject's figure.
std::vector<Idle> measure_idle(const std::vector<Session*>& sessions, double settle_s,
                               double window_s);

}  // namespace bench

#endif
