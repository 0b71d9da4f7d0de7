// SPDX-License-Identifier: MIT
// The measurements, each of running subjects from outside: bytes moved and the CPU it took,
// the latency of one byte, the system calls it makes, and what it costs when idle.
#ifndef RS232BENCH_MEASURE_H
#define RS232BENCH_MEASURE_H

#include "subjects.h"

#include <random>
#include <string>
#include <vector>

namespace bench {

// Bytes moved through one subject, one way, in slices taken in turn with other subjects.
struct Flow {
  std::string problem;           // "" while every byte came, in order
  unsigned long long sent = 0;   // offered at the source
  unsigned long long bytes = 0;  // arrived at the sink and checked, warm-ups included
  unsigned long long counted = 0;
  double seconds = 0;      // counted time, over all slices
  double cpu_seconds = 0;  // the subject's time on a CPU in counted time

  double bytes_per_second() const { return static_cast<double>(counted) / seconds; }
  double cpu_share() const { return cpu_seconds / seconds; }
};

// One slice: keeps the source full and the sink drained, counts what reaches the sink in
// slice_s after warmup_s, then stops feeding and lets what is under way arrive, checked but
// not counted, so that the subject whose slice comes next has the machine to itself. Every
// byte is checked against what was sent: a subject that loses, changes or repeats one gets
// the problem, and its flow is not taken again.
void flow_slice(Session& s, Way way, Flow& flow, double warmup_s, double slice_s);

// One byte, after a random gap so that no pacing of the subject's is met at the same phase
// every time: the time from its write to its arrival is added to ms. "" when it came
// through unchanged, else what went wrong.
std::string latency_sample(Session& s, Way way, double max_gap_s, std::mt19937& rng,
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
