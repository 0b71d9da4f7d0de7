#include "runs.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <poll.h>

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
  std::vector<pollfd> quiet;
  std::vector<size_t> owner;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all[i].missing.empty()) continue;
    sessions[i] = start(all[i], i);
    if (!sessions[i]) continue;
    for (Way way : {Way::kPortToStdout, Way::kStdinToPort}) {
      quiet.push_back({sessions[i]->sink(way), POLLIN, 0});
      owner.push_back(i);
    }
  }
  const auto settle_end = after(Clock::now(), o.warmup_s);
  while (Clock::now() < settle_end) wait_readable(-1, 0.05);
  std::vector<std::optional<Sample>> first(all.size());
  std::vector<std::string> problem(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    try {
      if (sessions[i]) first[i] = sample(sessions[i]->pid());
    } catch (const std::exception& e) {
      problem[i] = std::string("failed: ") + e.what();
    }
  }
  const auto end = after(Clock::now(), o.idle_s);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    if (poll(quiet.data(), quiet.size(), static_cast<int>(left.count())) <= 0) continue;
    for (size_t q = 0; q < quiet.size(); ++q) {
      if (quiet[q].revents == 0) continue;
      problem[owner[q]] = "output, or its end, while idle";
      quiet[q].fd = -1;  // poll skips it from now on
    }
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (!sessions[i]) continue;
    Idle idle;
    idle.problem = problem[i];
    try {
      if (!first[i]) {
        figures[i].idle = idle;
        continue;
      }
      const Sample last = sample(sessions[i]->pid());
      const double seconds = seconds_between(first[i]->at, last.at);
      idle.wakeups_per_s = static_cast<double>(last.sleeps - first[i]->sleeps) / seconds;
      idle.cpu_ms_per_minute =
          static_cast<double>(last.run_ns - first[i]->run_ns) / 1e6 / seconds * 60;
      finish(*sessions[i], figures[i]);
    } catch (const std::exception& e) {
      idle.problem = std::string("failed: ") + e.what();
    }
    figures[i].idle = idle;
  }
}

}  // namespace bench
