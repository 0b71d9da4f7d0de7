#include "runs.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace bench {
namespace {

// Starts a subject for one measurement; a subject that cannot start is left out from then
// on, with the reason.
std::unique_ptr<Session> start(Subject& subject, size_t index) {
  try {
    return std::make_unique<Session>(subject, index);
  } catch (const std::exception& e) {
    subject.missing = std::string("did not start: ") + e.what();
    progress(subject.name + " " + subject.missing);
    return nullptr;
  }
}

void finish(Session& s, Figures& f) {
  std::string note;
  f.peak_kb.push_back(static_cast<double>(s.stop(note)));
  if (!note.empty() && std::find(f.notes.begin(), f.notes.end(), note) == f.notes.end()) {
    f.notes.push_back(note);
  }
}

}  // namespace

void run_rounds(const Options& o, std::vector<Subject>& all, std::vector<Figures>& figures) {
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < o.rounds; ++round) {
    for (int task = 0; task < 4; ++task) {
      const Way way = task % 2 == 0 ? Way::kPortToStdout : Way::kStdinToPort;
      const int w = static_cast<int>(way);
      for (size_t k = 0; k < all.size(); ++k) {
        const size_t i = (k + static_cast<size_t>(round)) % all.size();
        if (!all[i].missing.empty()) continue;
        progress("round " + std::to_string(round + 1) + ", " + all[i].name + ", " +
                 (task < 2 ? "throughput " : "latency ") + kWayNames[w]);
        std::unique_ptr<Session> s = start(all[i], i);
        if (!s) continue;
        Figures& f = figures[i];
        try {
          if (task < 2) {
            f.flows[w].push_back(measure_flow(*s, way, o.warmup_s, o.transfer_s));
          } else if (f.latency_problem[w].empty()) {
            f.latency_problem[w] =
                measure_latency(*s, way, o.samples, o.max_gap_s, rng, f.latency_ms[w]);
          }
          finish(*s, f);
        } catch (const std::exception& e) {
          if (task < 2) {
            f.flows[w].push_back(Flow{std::string("failed: ") + e.what()});
          } else {
            f.latency_problem[w] = std::string("failed: ") + e.what();
          }
        }
      }
    }
  }
}

void run_calls(const Options& o, std::vector<Subject>& all, std::vector<Figures>& figures) {
  for (Way way : {Way::kPortToStdout, Way::kStdinToPort}) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (!all[i].missing.empty()) continue;
      progress(all[i].name + ", system calls " + kWayNames[static_cast<int>(way)]);
      std::unique_ptr<Session> s = start(all[i], i);
      if (!s) continue;
      try {
        figures[i].calls[static_cast<int>(way)] = measure_calls(*s, way, o.calls_s);
        finish(*s, figures[i]);
      } catch (const std::exception& e) {
        figures[i].calls[static_cast<int>(way)] = Calls{std::string("failed: ") + e.what()};
      }
    }
  }
}

void run_idle(const Options& o, std::vector<Subject>& all, std::vector<Figures>& figures) {
  progress("idle, all at once, " + fixed(o.idle_s, 1) + " s");
  std::vector<std::unique_ptr<Session>> sessions(all.size());
  std::vector<Session*> running(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all[i].missing.empty()) continue;
    sessions[i] = start(all[i], i);
    running[i] = sessions[i].get();
  }
  const std::vector<Idle> idle = measure_idle(running, o.warmup_s, o.idle_s);
  for (size_t i = 0; i < all.size(); ++i) {
    if (!sessions[i]) continue;
    figures[i].idle = idle[i];
    try {
      finish(*sessions[i], figures[i]);
    } catch (const std::exception& e) {
      if (idle[i].problem.empty()) figures[i].idle->problem = std::string("failed: ") + e.what();
    }
  }
}

}  // namespace bench
