// SPDX-License-Identifier: MIT
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {
namespace {

// Works on a copy, so the caller's order is kept. An even count averages the two middle values:
// {4,1,3,2} sorts to 1 2 3 4 and gives (2+3)/2 = 2.5. Callers check for emptiness first.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank: the smallest sample that at least that share of samples do not exceed.
double percentile(std::vector<double> v, double share) {
  std::sort(v.begin(), v.end());
  // With 100 samples and share 0.99, rank is 99 and v[98] is returned; with 5 samples and share
  // 0.5, ceil(2.5) = 3 gives v[2], the middle one.
  const double rank = std::ceil(share * static_cast<double>(v.size()));
  // The floor of 1 keeps a share of 0 from indexing v[-1].
  return v[static_cast<size_t>(std::max(rank, 1.0)) - 1];
}

// One figure of a subject, or why there is none.
struct Value {
  std::optional<double> value;
  std::string why;  // set when value is not
};

// w selects the way: 0 is port->stdout and 1 is stdin->port. If any round's flow had a problem,
// its reason replaces the whole figure, rather than a median of the rounds that did succeed.
Value flow_rate(const Figures& f, int w) {
  if (f.flows[w].empty()) return {std::nullopt, "not measured"};
  std::vector<double> rates;
  for (const Flow& flow : f.flows[w]) {
    if (!flow.problem.empty()) return {std::nullopt, flow.problem};
    rates.push_back(flow.bytes_per_second());
  }
  return {median_of(rates), ""};
}

// Same rule as flow_rate: one failed round leaves no figure. The share is a fraction of one core,
// scaled to percent.
Value flow_cpu(const Figures& f, int w) {
  std::vector<double> shares;
  for (const Flow& flow : f.flows[w]) {
    if (!flow.problem.empty()) return {std::nullopt, flow.problem};
    shares.push_back(flow.cpu_share() * 100);
  }
  if (shares.empty()) return {std::nullopt, "not measured"};
  return {median_of(shares), ""};
}

Value latency(const Figures& f, int w, double share) {
  // A problem is checked before the samples, so a failure in a later round hides the samples that
  // earlier rounds took.
  if (!f.latency_problem[w].empty()) return {std::nullopt, f.latency_problem[w]};
  if (f.latency_ms[w].empty()) return {std::nullopt, "not measured"};
  return {percentile(f.latency_ms[w], share), ""};
}

Value calls(const Figures& f, int w, bool without_shim) {
  // calls[w] stays empty when no count was taken for that way, for example on the remote path.
  if (!f.calls[w]) return {std::nullopt, "not measured"};
  if (!f.calls[w]->problem.empty()) return {std::nullopt, f.calls[w]->problem};
  return {without_shim ? f.calls[w]->per_kib_without_shim : f.calls[w]->per_kib, ""};
}

// The wake-ups as counted in the window; the CPU per minute, to be held against other runs.
Value idle_value(const Figures& f, bool cpu) {
  if (!f.idle) return {std::nullopt, "not measured"};
  if (!f.idle->problem.empty()) return {std::nullopt, f.idle->problem};
  if (!cpu) return {static_cast<double>(f.idle->wakeups), ""};
  // The CPU is normalised to one minute: 5 ms over a 10 s window gives 5 / 10 * 60 = 30 ms/min.
  return {f.idle->cpu_ms / f.idle->seconds * 60, ""};
}

// The median process: where libc's pages fall with respect to the kernel's fault-around
// windows changes with each start, and with it VmHWM by some 100 kB.
Value peak(const Figures& f) {
  if (f.peak_kb.empty()) return {std::nullopt, "not measured"};
  return {median_of(f.peak_kb), ""};
}

// Time on a CPU per MB (10^6 bytes) moved, ms: the CPU share over the throughput.
Value cpu_per_mb(const Figures& f, int w) {
  const Value rate = flow_rate(f, w);
  const Value cpu = flow_cpu(f, w);
  if (!rate.value) return rate;
  if (!cpu.value) return cpu;
  // The share in percent over 100 is a fraction of a core; times 1e3 it is ms of CPU per second,
  // divided by MB per second. For example, 5 % at 11,520 B/s gives 0.05 * 1000 / 0.01152 ≈ 4340 ms
  // per MB. A missing rate is returned before a missing CPU figure, so its reason is the one
  // shown.
  return {*cpu.value / 100 * 1e3 / (*rate.value * 1e-6), ""};
}

// Only the number is scaled; why is kept as it was. This turns bytes/s into MB/s for the table.
Value scaled(Value v, double factor) {
  if (v.value) *v.value *= factor;
  return v;
}

std::optional<double> ratio(const Value& v, const Value& to) {
  // No ratio when either side is missing or the divisor is not positive: for example, 0 wake-ups
  // against 0 gives "-" rather than a division by zero.
  if (!v.value || !to.value || *to.value <= 0) return std::nullopt;
  return *v.value / *to.value;
}

// A table whose rows are the subjects that ran; a figure that is missing shows as "-" and
// its reason is listed under the table.
class Table {
 public:
  // value is called on each subject's figures, and again on socat's and the relay's, to form the
  // two ratio columns beside it.
  struct Column {
    std::string name;
    std::function<Value(const Figures&)> value;
    int digits = -1;  // the table's when -1
  };
  Table(std::string title, std::vector<Column> columns, int digits)
      : title_(std::move(title)), columns_(std::move(columns)), digits_(digits) {}

  // socat and relay index figures; when one is absent, its ratio column shows "-" on every row.
  void print(const std::vector<Subject>& all, const std::vector<Figures>& figures,
             std::optional<size_t> socat, std::optional<size_t> relay) const {
    std::printf("%s\n%-10s", title_.c_str(), "program");
    for (const Column& c : columns_) {
      std::printf(" %14s %7s %7s", c.name.c_str(), "/socat", "/relay");
    }
    std::printf("\n");
    std::vector<std::string> reasons;
    for (size_t i = 0; i < all.size(); ++i) {
      // A subject with no port->stdout flow, no idle figure and no port->stdout call count is left
      // off the table entirely.
      if (figures[i].flows[0].empty() && !figures[i].idle && !figures[i].calls[0]) continue;
      std::printf("%-10s", all[i].name.c_str());
      for (const Column& c : columns_) {
        const Value v = c.value(figures[i]);
        const std::optional<double> r =
            socat ? ratio(v, c.value(figures[*socat])) : std::optional<double>();
        const std::optional<double> rr =
            relay ? ratio(v, c.value(figures[*relay])) : std::optional<double>();
        const int digits = c.digits == -1 ? digits_ : c.digits;
        // Ratios below 0.1 get four decimals, so that 0.0123 does not shrink to 0.012.
        std::printf(" %14s %7s %7s", v.value ? fixed(*v.value, digits).c_str() : "-",
                    r ? fixed(*r, *r < 0.1 ? 4 : 3).c_str() : "-",
                    rr ? fixed(*rr, *rr < 0.1 ? 4 : 3).c_str() : "-");
        // "not measured" is not listed; only real failures get a line, one for each subject and
        // column.
        if (!v.value && v.why != "not measured") {
          reasons.push_back(all[i].name + ", " + c.name + ": " + v.why);
        }
      }
      std::printf("\n");
    }
    for (const std::string& r : reasons) std::printf("  %s\n", r.c_str());
    std::printf("\n");
  }

 private:
  std::string title_;
  std::vector<Column> columns_;
  int digits_;
};

// met is judged by the caller; unjudged is printed in its place when there is no figure. digits of
// -1 picks 3 or 4 decimals as in the ratio columns, and the wake-up targets pass 0.
void print_target(const std::string& what, const std::optional<double>& figure,
                  const std::string& against, bool met, const char* unjudged = "not measured",
                  int digits = -1) {
  if (figure && digits == -1) digits = *figure < 0.1 ? 4 : 3;
  std::printf("  %-40s %10s  %-32s %s\n", what.c_str(),
              figure ? fixed(*figure, digits).c_str() : "-", against.c_str(),
              !figure ? unjudged
              : met   ? "met"
                      : "MISSED");
}

// The CPU per MB of rs232term over the relay's: the run's and each round's.
void print_cost_target(const std::vector<Figures>& figures, std::optional<size_t> relay, int w,
                       double most) {
  // figures[0] is held to be rs232term throughout the targets.
  const Figures& me = figures[0];
  const std::optional<double> r =
      relay ? ratio(cpu_per_mb(me, w), cpu_per_mb(figures[*relay], w)) : std::nullopt;
  // The run's ratio is taken from the medians of the rounds; the rounds are printed one by one
  // below it.
  print_target(std::string("CPU per MB ") + kWayNames[w] + " <= " + fixed(most, 2) + "x relay's", r,
               "ratio to the relay", r && *r <= most);
  if (!r) return;
  const std::vector<Flow>& mine = me.flows[w];
  const std::vector<Flow>& theirs = figures[*relay].flows[w];
  std::string rounds;
  // Rounds are paired by index, up to the shorter list. Each ratio is CPU seconds per counted
  // byte, rs232term's over the relay's.
  for (size_t k = 0; k < mine.size() && k < theirs.size(); ++k) {
    const double m = mine[k].cpu_seconds / static_cast<double>(mine[k].counted);
    const double t = theirs[k].cpu_seconds / static_cast<double>(theirs[k].counted);
    rounds += " " + fixed(m / t, 3);
  }
  std::printf("  %-40s %s\n", "  each round's", rounds.c_str());
}

void print_targets(const Options& o, const std::vector<Subject>& all,
                   const std::vector<Figures>& figures, std::optional<size_t> socat,
                   std::optional<size_t> relay, std::optional<size_t> baseline) {
  const Figures& me = figures[0];
  std::printf("Targets of rs232term, as figures of this run\n");
  // Only port->stdout is held to the relay, with 5 % allowed above it.
  print_cost_target(figures, relay, 0, 1.05);
  for (int w = 0; w < 2; ++w) {
    const std::optional<double> r =
        socat ? ratio(flow_rate(me, w), flow_rate(figures[*socat], w)) : std::nullopt;
    print_target(std::string("throughput ") + kWayNames[w] + " >= socat's", r, "ratio to socat",
                 r && *r >= 1);
    // Each round's, since the programs of a round took their slices side by side.
    if (!socat || !r) continue;
    const std::vector<Flow>& mine = me.flows[w];
    const std::vector<Flow>& theirs = figures[*socat].flows[w];
    std::string rounds;
    for (size_t k = 0; k < mine.size() && k < theirs.size(); ++k) {
      // The per-round ratio compares slices that were taken side by side, so load that hit the
      // whole round falls on both programs.
      rounds += " " + fixed(mine[k].bytes_per_second() / theirs[k].bytes_per_second(), 3);
    }
    std::printf("  %-40s %s\n", "  each round's", rounds.c_str());
  }
  for (int w = 0; w < 2; ++w) {
    const std::optional<double> r =
        socat ? ratio(latency(me, w, 0.5), latency(figures[*socat], w, 0.5)) : std::nullopt;
    print_target(std::string("median latency ") + kWayNames[w] + " <= socat's", r, "ratio to socat",
                 r && *r <= 1);
  }
  const Value wakeups = idle_value(me, false);
  // The target is exactly zero wake-ups, shown with no decimals.
  print_target("no idle wake-up in " + fixed(o.idle_s, 1) + " s", wakeups.value,
               "wake-ups in the window", wakeups.value && *wakeups.value == 0, "not measured", 0);
  // Only the subject named exactly "baseline" is used here; "baseline2" and later ones appear in
  // the tables but are not judged.
  if (baseline) {
    const std::optional<double> r =
        ratio(idle_value(me, true), idle_value(figures[*baseline], true));
    print_target("idle CPU <= the baseline's", r, "ratio to the baseline", r && *r <= 1);
  } else {
    // With no baseline the line still prints, with no figure and the reason in place of a verdict.
    print_target("idle CPU <= today's", std::nullopt, "ms/min", false,
                 "not judged: no --baseline given");
  }
  std::optional<double> lowest;
  std::string lowest_name;
  for (size_t i = 0; i < all.size(); ++i) {
    const Value v = peak(figures[i]);
    // Only subjects marked peer, and not the limit, compete for the lowest peak RSS, and only
    // those that have a figure.
    if (!all[i].peer || all[i].limit || !v.value) continue;
    if (!lowest || *v.value < *lowest) {
      lowest = v.value;
      lowest_name = all[i].name;
    }
  }
  const std::optional<double> r =
      lowest ? ratio(peak(me), Value{lowest, ""}) : std::optional<double>();
  // The ratio must be strictly below 1, so a peak equal to the lowest peer's is MISSED.
  print_target("peak RSS below every peer's", r, "ratio to the lowest, " + lowest_name,
               r && *r < 1);
}

// The remote path's targets, rs232term over rfc2217:// held to socat's raw TCP client.
void print_remote_targets(const Options& o, const std::vector<Subject>& all,
                          const std::vector<Figures>& figures, std::optional<size_t> socat) {
  const Figures& me = figures[0];
  std::printf("Targets of rs232term over rfc2217://, as figures of this run\n");
  // open_ms belongs to the subject rather than its figures; the target is an absolute 10 ms, not a
  // ratio.
  const std::vector<double>& opens = all[0].open_ms;
  const std::optional<double> open =
      opens.empty() ? std::nullopt : std::optional<double>(median_of(opens));
  print_target("open to the first byte moved <= 10 ms", open, "median ms", open && *open <= 10);
  for (int w = 0; w < 2; ++w) {
    const std::optional<double> r =
        socat ? ratio(flow_rate(me, w), flow_rate(figures[*socat], w)) : std::nullopt;
    print_target(std::string("throughput ") + kWayNames[w] + " >= 0.95x socat's", r,
                 "ratio to socat", r && *r >= 0.95);
  }
  for (int w = 0; w < 2; ++w) {
    // Both the median and p99 are held to socat's, with a 5 % allowance.
    for (const double share : {0.5, 0.99}) {
      const std::optional<double> r =
          socat ? ratio(latency(me, w, share), latency(figures[*socat], w, share)) : std::nullopt;
      print_target(std::string(share == 0.5 ? "median" : "p99") + " latency " + kWayNames[w] +
                       " <= 1.05x socat's",
                   r, "ratio to socat", r && *r <= 1.05);
    }
  }
  for (int w = 0; w < 2; ++w) {
    const std::optional<double> r =
        socat ? ratio(cpu_per_mb(me, w), cpu_per_mb(figures[*socat], w)) : std::nullopt;
    print_target(std::string("CPU per MB ") + kWayNames[w] + " <= socat's", r, "ratio to socat",
                 r && *r <= 1);
  }
  const Value wakeups = idle_value(me, false);
  print_target("no idle wake-up in " + fixed(o.idle_s, 1) + " s (no -r)", wakeups.value,
               "wake-ups in the window", wakeups.value && *wakeups.value == 0, "not measured", 0);
}

}  // namespace

void print_report(const Options& o, const std::vector<Subject>& all,
                  const std::vector<Figures>& figures) {
  std::optional<size_t> socat;
  std::optional<size_t> relay;
  std::optional<size_t> baseline;
  for (size_t i = 0; i < all.size(); ++i) {
    // socat and relay count only if they moved bytes port->stdout; otherwise every ratio to them
    // is "-" and their targets go unjudged.
    if (all[i].name == "socat" && !figures[i].flows[0].empty()) socat = i;
    if (all[i].limit && !figures[i].flows[0].empty()) relay = i;
    // The baseline is taken whether or not it ran; ratio then gives no figure when its idle value
    // is missing.
    if (all[i].name == "baseline") baseline = i;
  }
  if (o.remote) {
    std::printf(
        "The remote path: each program a client of a ser2net of its own on 127.0.0.1\n"
        "(chardelay off, 4096-byte buffers, the bench's shim preloaded into it), serving a\n"
        "pty of its own in a private /dev at 115200: telnet(rfc2217) for rs232term rfc2217\n"
        "and pyserial, raw TCP for rs232term tcp and socat. %d round(s), measured in turns.\n",
        o.rounds);
  } else {
    std::printf(
        "Each program on a pty of its own in a private /dev, raw at 115200; %s with %s\n"
        "modem-line shim preloaded; miniterm with its standard input on a pty (it needs a\n"
        "terminal), the others on pipes. %d round(s), all programs at once, measured in turns.\n",
        o.shim_all ? "every program" : "rs232term only",
        o.harness_shim ? "the test harness's" : "the bench's", o.rounds);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    // Peers are named without paths; the rs232term binaries measured are shown with theirs.
    if (!all[i].peer) std::printf("%s: %s\n", all[i].name.c_str(), all[i].path.c_str());
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all[i].missing.empty()) {
      std::printf("LEFT OUT: %s: %s\n", all[i].name.c_str(), all[i].missing.c_str());
    }
  }
  if (!socat) std::printf("No ratios to socat: it did not run.\n");
  std::printf("\n");

  Table({"Throughput, MB/s (10^6 bytes), median of " + std::to_string(o.rounds) + " round(s) of " +
             fixed(o.transfer_s, 1) + " s in slices of " + fixed(o.slice_s, 2) +
             " s taken in turns, every byte checked",
         {{"port->stdout", [](const Figures& f) { return scaled(flow_rate(f, 0), 1e-6); }},
          {"stdin->port", [](const Figures& f) { return scaled(flow_rate(f, 1), 1e-6); }}},
         3})
      .print(all, figures, socat, relay);
  Table({"CPU while moving bytes, % of one core (median)",
         {{"port->stdout", [](const Figures& f) { return flow_cpu(f, 0); }},
          {"stdin->port", [](const Figures& f) { return flow_cpu(f, 1); }}},
         1})
      .print(all, figures, socat, relay);
  Table({"CPU per MB moved, ms (the CPU time over the bytes, median round figures)",
         {{"port->stdout", [](const Figures& f) { return cpu_per_mb(f, 0); }},
          {"stdin->port", [](const Figures& f) { return cpu_per_mb(f, 1); }}},
         2})
      .print(all, figures, socat, relay);
  // The total per way is samples times rounds, since each round adds o.samples to the same list.
  Table({"One-way latency of one byte, ms, " + std::to_string(o.samples * o.rounds) +
             " samples each way, each after a random gap of 0-" + fixed(o.max_gap_s * 1000, 0) +
             " ms",
         {{"out median", [](const Figures& f) { return latency(f, 0, 0.5); }},
          {"out p99", [](const Figures& f) { return latency(f, 0, 0.99); }},
          {"in median", [](const Figures& f) { return latency(f, 1, 0.5); }},
          {"in p99", [](const Figures& f) { return latency(f, 1, 0.99); }}},
         3})
      .print(all, figures, socat, relay);
  Table({"Idle, all at once, nothing sent either way, for " + fixed(o.idle_s, 1) +
             " s: wake-ups in that window, CPU per minute; peak RSS: VmHWM, median over all of"
             " a program's runs",
         {{"wake-ups", [](const Figures& f) { return idle_value(f, false); }, 0},
          {"CPU ms/min", [](const Figures& f) { return idle_value(f, true); }},
          {"peak RSS kB", [](const Figures& f) { return peak(f); }, 0}},
         2})
      .print(all, figures, socat, relay);
  if (o.remote) {
    Table({"Open: from the start to the first byte typed reaching the device, ms",
           {{"median",
             [&](const Figures& f) {
               // The index is recovered from the address: print always passes an element of
               // figures, so the difference from figures.data() is the subject's index in all. A
               // Figures that is a copy would give a wrong index.
               const auto i = static_cast<size_t>(&f - figures.data());
               return Value{
                   all[i].open_ms.empty() ? std::nullopt : std::optional(median_of(all[i].open_ms)),
                   "not started"};
             }},
            {"max",
             [&](const Figures& f) {
               const auto i = static_cast<size_t>(&f - figures.data());
               const std::vector<double>& v = all[i].open_ms;
               return Value{
                   v.empty() ? std::nullopt : std::optional(*std::max_element(v.begin(), v.end())),
                   "not started"};
             }}},
           1})
        .print(all, figures, socat, relay);
  } else if (o.harness_shim) {
    // The bench's shim makes no call while bytes move, so there is nothing to tell apart.
    Table({"System calls per KiB moved (strace -c -f, attached for " + fixed(o.calls_s, 1) +
               " s of full flow); 'no shim': without the shim's own calls",
           {{"port->stdout", [](const Figures& f) { return calls(f, 0, false); }},
            {"no shim", [](const Figures& f) { return calls(f, 0, true); }},
            {"stdin->port", [](const Figures& f) { return calls(f, 1, false); }},
            {"no shim", [](const Figures& f) { return calls(f, 1, true); }}},
           3})
        .print(all, figures, socat, relay);
  } else {
    Table({"System calls per KiB moved (strace -c -f, attached for " + fixed(o.calls_s, 1) +
               " s of full flow)",
           {{"port->stdout", [](const Figures& f) { return calls(f, 0, false); }},
            {"stdin->port", [](const Figures& f) { return calls(f, 1, false); }}},
           3})
        .print(all, figures, socat, relay);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    // Notes are printed after every table and before the targets, one line for each note, named by
    // subject.
    for (const std::string& n : figures[i].notes) {
      std::printf("note: %s %s\n", all[i].name.c_str(), n.c_str());
    }
  }
  // The remote path has its own targets, against socat's TCP client; the relay and baseline
  // targets apply only locally.
  if (o.remote) {
    print_remote_targets(o, all, figures, socat);
  } else {
    print_targets(o, all, figures, socat, relay, baseline);
  }
}

}  // namespace bench
