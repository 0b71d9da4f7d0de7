// The measurements, each of one running subject from outside: bytes moved and the CPU it
// took, the latency of one byte, and the system calls it makes.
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

}  // namespace bench

#endif
