// SPDX-License-Identifier: MIT
#include "measure.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {
namespace {

// Printable bytes only, which no line setting or escape key acts on, in a period that
// divides no buffer size, so that a lost or repeated chunk shows.
class Pattern {
 public:
  static constexpr size_t kBlock = 65536;

  Pattern() {
    for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<char>('A' + i % kPeriod);
  }
  const char* at(unsigned long long offset) const {
    return bytes_.data() + static_cast<size_t>(offset % kPeriod);
  }

 private:
  static constexpr size_t kPeriod = 61;
  std::vector<char> bytes_ = std::vector<char>(kBlock + kPeriod);
};

// The harness's shim's own calls on the port's record; rs232term makes none of these
// while it runs.
bool shim_call(const std::string& name) {
  return name == "openat" || name == "open" || name == "close" || name == "pread64" ||
         name == "pwrite64" || name == "newfstatat" || name == "fstat";
}

}  // namespace

void flow_slice(Session& s, Way way, Flow& flow, double warmup_s, double slice_s) {
  static const Pattern pattern;
  const int src = s.source(way);
  const int sink = s.sink(way);
  std::vector<char> buf(Pattern::kBlock);
  // Reads what has come, up to a bound so that a subject that never runs dry still lets
  // the clock be looked at; false once the flow has a problem.
  const auto take = [&](bool counting) {
    for (int reads = 0; reads < 64; ++reads) {
      const ssize_t n = read(sink, buf.data(), buf.size());
      if (n > 0) {
        // Probes of the start that a subject held back come first; they are not counted.
        size_t skip = 0;
        while (flow.bytes == 0 && skip < static_cast<size_t>(n) && buf[skip] == kProbe) ++skip;
        const size_t count = static_cast<size_t>(n) - skip;
        if (flow.bytes + count > flow.sent ||
            std::memcmp(buf.data() + skip, pattern.at(flow.bytes), count) != 0) {
          flow.problem = "bytes lost, changed or repeated after byte " + std::to_string(flow.bytes);
          return false;
        }
        flow.bytes += count;
        if (counting) flow.counted += count;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        flow.problem = "its output ended after byte " + std::to_string(flow.bytes);
        return false;
      }
      break;
    }
    return true;
  };

  std::optional<Sample> first;
  const auto start = Clock::now();
  for (;;) {
    const double t = seconds_between(start, Clock::now());
    if (!first && t >= warmup_s) first = sample(s.pid());
    if (t >= warmup_s + slice_s) break;

    pollfd fds[2] = {{src, POLLOUT, 0}, {sink, POLLIN, 0}};
    poll(fds, 2, 10);
    if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = write(src, pattern.at(flow.sent), Pattern::kBlock);
      if (n > 0) flow.sent += static_cast<unsigned long long>(n);
      if (n == -1 && errno != EAGAIN && errno != EINTR) {
        flow.problem = std::string("it stopped taking input: ") + std::strerror(errno);
        return;
      }
    }
    if (!take(first.has_value())) return;
  }
  const Sample last = sample(s.pid());
  flow.seconds += seconds_between(first->at, last.at);
  flow.cpu_seconds += static_cast<double>(last.run_ns - first->run_ns) / 1e9;
  // What is under way: all of it, or as much as comes before a pause of 50 ms, since a
  // subject may keep bytes in a buffer of its own until more come (tio).
  while (flow.bytes < flow.sent && wait_readable(sink, 0.05)) {
    if (!take(false)) return;
  }
}

std::string latency_sample(Session& s, Way way, double max_gap_s, std::mt19937& rng,
                           std::vector<double>& ms) {
  std::uniform_real_distribution<double> gap(0, max_gap_s);
  const int src = s.source(way);
  const int sink = s.sink(way);
  if (wait_readable(sink, gap(rng))) return "output with nothing sent";
  const char byte = static_cast<char>('A' + ms.size() % 61);
  const auto t0 = Clock::now();
  if (write(src, &byte, 1) != 1)
    return std::string("it stopped taking input: ") + std::strerror(errno);
  if (!wait_readable(sink, 2)) return "a byte did not arrive within 2 s";
  const auto t1 = Clock::now();
  char got[16];
  const ssize_t n = read(sink, got, sizeof got);
  if (n != 1 || got[0] != byte) return "a byte arrived changed or more than once";
  ms.push_back(seconds_between(t0, t1) * 1000);
  return "";
}

Calls measure_calls(Session& s, Way way, double window_s) {
  Calls calls;
  static const std::string strace = find_program("strace");
  if (strace.empty()) {
    calls.problem = "strace not found";
    return calls;
  }
  char report[] = "/tmp/rs232bench-strace-XXXXXX";
  Fd report_fd(mkstemp(report));
  if (report_fd.get() == -1) fail_errno("mkstemp");
  const std::string pid = std::to_string(s.pid());
  const pid_t tracer = fork();
  if (tracer == -1) fail_errno("fork");
  if (tracer == 0) {
    setsid();
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execl(strace.c_str(), "strace", "-c", "-f", "-q", "-o", report, "-p", pid.c_str(), nullptr);
    _exit(127);
  }
  const auto end = after(Clock::now(), 5);
  while (keyed(slurp("/proc/" + pid + "/status"), "TracerPid") == 0 && Clock::now() < end) {
    wait_readable(s.out(), 0.01);
  }
  // strace writes its table as it detaches; it and its file go whatever the flow did.
  const auto detach = [&] {
    ::kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);
    const std::string text = slurp(report);
    unlink(report);
    return text;
  };
  Flow flow;
  try {
    flow_slice(s, way, flow, 0, window_s);
  } catch (...) {
    detach();
    throw;
  }
  const std::string text = detach();
  if (!flow.problem.empty()) {
    calls.problem = flow.problem;
    return calls;
  }
  // Rows: % time, seconds, usecs/call, calls, [errors], name; then a total row.
  long long all = 0;
  long long shim = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream row(line);
    std::vector<std::string> fields;
    for (std::string f; row >> f;) fields.push_back(f);
    if (fields.size() < 5 || fields.back() == "total" || fields[0][0] < '0' || fields[0][0] > '9') {
      continue;
    }
    const long long n = std::stoll(fields[3]);
    all += n;
    if (s.harness_shimmed() && shim_call(fields.back())) shim += n;
  }
  if (all == 0 || flow.bytes == 0) {
    calls.problem = "strace counted nothing";
    return calls;
  }
  const double kib = static_cast<double>(flow.bytes) / 1024;
  calls.per_kib = static_cast<double>(all) / kib;
  calls.per_kib_without_shim = static_cast<double>(all - shim) / kib;
  return calls;
}

std::vector<Idle> measure_idle(const std::vector<Session*>& sessions, double settle_s,
                               double window_s) {
  std::vector<Idle> idle(sessions.size());
  std::vector<pollfd> quiet;
  std::vector<size_t> owner;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i] == nullptr) continue;
    for (Way way : {Way::kPortToStdout, Way::kStdinToPort}) {
      quiet.push_back({sessions[i]->sink(way), POLLIN, 0});
      owner.push_back(i);
    }
  }
  const auto settle_end = after(Clock::now(), settle_s);
  while (Clock::now() < settle_end) wait_readable(-1, 0.05);
  std::vector<std::optional<Sample>> first(sessions.size());
  for (size_t i = 0; i < sessions.size(); ++i) {
    try {
      if (sessions[i] != nullptr) first[i] = sample(sessions[i]->pid());
    } catch (const std::exception& e) {
      idle[i].problem = std::string("failed: ") + e.what();
    }
  }
  const auto end = after(Clock::now(), window_s);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    if (poll(quiet.data(), quiet.size(), static_cast<int>(left.count())) <= 0) continue;
    for (size_t q = 0; q < quiet.size(); ++q) {
      if (quiet[q].revents == 0) continue;
      idle[owner[q]].problem = "output, or its end, while idle";
      quiet[q].fd = -1;  // poll skips it from now on
    }
  }
  // All looked at once more before any is stopped, so that the windows coincide.
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (!first[i]) continue;
    try {
      const Sample last = sample(sessions[i]->pid());
      idle[i].seconds = seconds_between(first[i]->at, last.at);
      idle[i].wakeups = last.sleeps - first[i]->sleeps;
      idle[i].cpu_ms = static_cast<double>(last.run_ns - first[i]->run_ns) / 1e6;
    } catch (const std::exception& e) {
      idle[i].problem = std::string("failed: ") + e.what();
    }
  }
  return idle;
}

}  // namespace bench
