// SPDX-License-Identifier: MIT
// The runs: every measurement taken of every subject, each from a fresh process, and what
// is kept of them for the report.
#ifndef RS232BENCH_RUNS_H
#define RS232BENCH_RUNS_H

#include "measure.h"
#include "subjects.h"

#include <optional>
#include <string>
#include <vector>

namespace bench {

// What is kept of each subject.
struct Figures {
  std::vector<Flow> flows[2];
  std::vector<double> latency_ms[2];
  std::string latency_problem[2];
  std::optional<Calls> calls[2];
  std::optional<Idle> idle;
  std::vector<double> peak_kb;  // one per process
  std::vector<std::string> notes;
};

struct Options {
  int rounds = 3;
  double transfer_s = 3;
  double warmup_s = 0.5;         // before a subject's first slice of a round
  double slice_s = 0.25;         // of throughput, in turns; as near as divides transfer_s
  double slice_warmup_s = 0.05;  // before each later slice
  int samples = 100;
  double max_gap_s = 0.040;
  double idle_s = 60;
  double calls_s = 1;
  std::string rs232term;  // "" for the build's
  std::vector<std::string> baselines;
  bool shim_all = false;
  bool harness_shim = false;
  bool remote = false;  // the remote path's rows in place of the local ones
};

// Rounds of each measurement. In each, all subjects run at once, each on a line of its own,
// and take the measurement in turns: slices of slice_s for the throughput, one byte each for
// the latency, the order shifted by one each turn and each round. A subject waits idle while
// the others take their turns, so that a slow spell of this shared machine, which lasts
// seconds, falls on all of them alike instead of on one window.
void run_rounds(const Options& o, std::vector<Subject>& all, std::vector<Figures>& figures);

void run_calls(const Options& o, std::vector<Subject>& all, std::vector<Figures>& figures);

// All subjects at once, each on its own line with nothing offered (see measure_idle).
void run_idle(const Options& o, std::vector<Subject>& all, std::vector<Figures>& figures);

}  // namespace bench

#endif
