// SPDX-License-Identifier: MIT
#include "runs.h"

#include <algorithm>
#include <cmath>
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

// Stops the session and keeps its peak memory in kilobytes, one entry per process. A note about an
// unclean end is added only if the same text is not already kept, so a subject that ends the same
// way every round is noted once.
void finish(Session& s, Figures& f) {
  std::string note;
  f.peak_kb.push_back(static_cast<double>(s.stop(note)));
  if (!note.empty() && std::find(f.notes.begin(), f.notes.end(), note) == f.notes.end()) {
    f.notes.push_back(note);
  }
}

// Every subject that can run, at once, each on a line of its own; nullptr for one that is
// left out.
std::vector<std::unique_ptr<Session>> start_all(std::vector<Subject>& all) {
  std::vector<std::unique_ptr<Session>> sessions(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // A subject with a reason in missing is skipped. start sets that reason itself, so a subject
    // that failed to start in an earlier task is not tried again in any later task or round.
    if (all[i].missing.empty()) sessions[i] = start(all[i], i);
  }
  return sessions;
}

// A subject whose measurement failed may have died: it is then ended by its Session.
void finish_all(std::vector<std::unique_ptr<Session>>& sessions, std::vector<Figures>& figures) {
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (!sessions[i]) continue;
    // An exception from stop is dropped so that the remaining sessions are still stopped and their
    // figures kept.
    try {
      finish(*sessions[i], figures[i]);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

void run_rounds(const Options& o, std::vector<Subject>& all, std::vector<Figures>& figures) {
  std::mt19937 rng(std::random_device{}());
  // The slice count is the rounded ratio, at least 1, and the slice length is then recomputed so
  // the slices add up to transfer_s exactly. For example, 3 s at 0.25 gives 12 slices of 0.25 s,
  // and 3 s at 0.4 gives lround(7.5) = 8 slices of 0.375 s.
  const int slices = std::max(1, static_cast<int>(std::lround(o.transfer_s / o.slice_s)));
  const double slice_s = o.transfer_s / slices;
  const size_t n = all.size();
  for (int round = 0; round < o.rounds; ++round) {
    // Four tasks per round: 0 and 1 measure throughput and 2 and 3 measure latency. Even tasks go
    // port to standard output and odd tasks go standard input to port.
    for (int task = 0; task < 4; ++task) {
      const Way way = task % 2 == 0 ? Way::kPortToStdout : Way::kStdinToPort;
      const int w = static_cast<int>(way);
      progress("round " + std::to_string(round + 1) + ", " +
               (task < 2 ? "throughput " : "latency ") + kWayNames[w] + ", all programs in turns");
      // Each task gets fresh processes, stopped again by finish_all at its end.
      std::vector<std::unique_ptr<Session>> sessions = start_all(all);
      // Turn k starts with the subject after the one that started turn k - 1.
      const auto nth = [&](int k, size_t j) { return (j + static_cast<size_t>(round + k)) % n; };
      if (task < 2) {
        std::vector<Flow> flows(n);
        for (int k = 0; k < slices; ++k) {
          for (size_t j = 0; j < n; ++j) {
            const size_t i = nth(k, j);
            // After a failure the subject sits out the rest of this task. Its Flow is still
            // recorded below, carrying the problem.
            if (!sessions[i] || !flows[i].problem.empty()) continue;
            try {
              // Only a subject's first slice gets the longer warm-up.
              flow_slice(*sessions[i], way, flows[i], k == 0 ? o.warmup_s : o.slice_warmup_s,
                         slice_s);
            } catch (const std::exception& e) {
              flows[i].problem = std::string("failed: ") + e.what();
            }
          }
        }
        for (size_t i = 0; i < n; ++i) {
          // This yields one Flow per way per round, kept only for subjects that started.
          if (sessions[i]) figures[i].flows[w].push_back(flows[i]);
        }
      } else {
        for (int k = 0; k < o.samples; ++k) {
          for (size_t j = 0; j < n; ++j) {
            const size_t i = nth(k, j);
            // latency_problem lives in figures and is never cleared, so once a way fails for a
            // subject, every later round skips that way's latency for it too.
            std::string& problem = figures[i].latency_problem[w];
            if (!sessions[i] || !problem.empty()) continue;
            try {
              // latency_sample's returned text becomes the problem; an empty string lets the next
              // turn go on.
              problem =
                  latency_sample(*sessions[i], way, o.max_gap_s, rng, figures[i].latency_ms[w]);
            } catch (const std::exception& e) {
              problem = std::string("failed: ") + e.what();
            }
          }
        }
      }
      finish_all(sessions, figures);
    }
  }
}

void run_calls(const Options& o, std::vector<Subject>& all, std::vector<Figures>& figures) {
  // Each subject is measured alone, one fresh process per way, one subject after another.
  for (Way way : {Way::kPortToStdout, Way::kStdinToPort}) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (!all[i].missing.empty()) continue;
      progress(all[i].name + ", system calls " + kWayNames[static_cast<int>(way)]);
      std::unique_ptr<Session> s = start(all[i], i);
      if (!s) continue;
      try {
        figures[i].calls[static_cast<int>(way)] = measure_calls(*s, way, o.calls_s);
        // If finish throws, the handler below replaces the calls already measured for this way
        // with the failure text.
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
  // running holds nullptr for subjects that were not started, so measure_idle's result lines up
  // index by index with all.
  std::vector<Session*> running(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all[i].missing.empty()) continue;
    sessions[i] = start(all[i], i);
    running[i] = sessions[i].get();
  }
  const std::vector<Idle> idle = measure_idle(running, o.warmup_s, o.idle_s);
  for (size_t i = 0; i < all.size(); ++i) {
    if (!sessions[i]) continue;
    // idle is stored before finish so that a failure to stop can be written into it, but only when
    // the idle measurement had no problem of its own.
    figures[i].idle = idle[i];
    try {
      finish(*sessions[i], figures[i]);
    } catch (const std::exception& e) {
      if (idle[i].problem.empty()) figures[i].idle->problem = std::string("failed: ") + e.what();
    }
  }
}

}  // namespace bench
