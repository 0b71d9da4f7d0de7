// rs232bench: whole-process figures of rs232term on virtual ports, measured from outside the
// way a user would see them, because the program's pacing (one chunk each way per sleeping
// pass) only shows in a running process. Run by hand; it judges nothing.
#include "vport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// rs232term's pacing, from src/main.cpp: the figures are judged against it.
constexpr double kChunkBytes = 4096;
constexpr double kPassSeconds = 0.020;
constexpr double kCeilingBytesPerSecond = kChunkBytes / kPassSeconds;
constexpr double kCeilingPassesPerSecond = 1 / kPassSeconds;

const char* const kProgramPort = "ttyUSB0";
const char* const kPeerPort = "ttyUSB1";
// No flow control: a pty has no CTS for it to wait on.
const std::vector<std::string> kProgramArgs = {"-p", kProgramPort, "-b", "115200",
                                               "-m", "8N1",        "-f", "none"};

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

[[noreturn]] void fail_errno(const std::string& what) {
  fail(what + ": " + std::strerror(errno));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ != -1) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Close-on-exec, so that a child started later never holds an end that would keep the
// other child's stream from reaching end of file.
Pipe make_pipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) fail_errno("pipe2");
  return {Fd(p[0]), Fd(p[1])};
}

void set_nonblocking(int fd) {
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) fail_errno("fcntl");
}

// ---- One look at a process through /proc.

struct Sample {
  Clock::time_point at;
  long long voluntary_switches = 0;  // status: one per sleep of a pass
  long long run_periods = 0;         // schedstat: times put on a CPU, once per wake-up
  long long cpu_ticks = 0;           // stat: utime + stime
  long long run_ns = 0;              // schedstat: time on a CPU, to the nanosecond
  long long peak_kb = 0;             // status: VmHWM
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

long long keyed(const std::string& text, const std::string& key) {
  const std::string lines = "\n" + text;
  const size_t at = lines.find("\n" + key + ":");
  if (at == std::string::npos) fail("no " + key + " in /proc");
  return std::strtoll(lines.c_str() + at + key.size() + 2, nullptr, 10);
}

Sample sample(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  Sample s;
  s.at = Clock::now();
  const std::string status = slurp(dir + "status");
  s.voluntary_switches = keyed(status, "voluntary_ctxt_switches");
  s.peak_kb = keyed(status, "VmHWM");
  // The preloaded shim makes system calls of its own on the port, so the program's own
  // calls cannot be told apart by count; sleeps and wake-ups are the program's alone.
  std::istringstream sched(slurp(dir + "schedstat"));
  long long waited_ns = 0;
  if (!(sched >> s.run_ns >> waited_ns >> s.run_periods)) fail("unreadable schedstat");

  // The command name may hold spaces and parentheses; the fields start after the last ')'.
  const std::string stat = slurp(dir + "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoll(field);
    if (number == 15) stime = std::stoll(field);
  }
  s.cpu_ticks = utime + stime;
  return s;
}

// ---- The subjects.

// A peer program from the system, started in this process's private /dev with the given
// standard input and output, and stopped by its pid.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, int in, int out) {
    pid_ = fork();
    if (pid_ == -1) fail_errno("fork");
    if (pid_ == 0) {
      const int moved_in = fcntl(in, F_DUPFD_CLOEXEC, 10);
      const int moved_out = fcntl(out, F_DUPFD_CLOEXEC, 10);
      dup2(moved_in, 0);
      dup2(moved_out, 1);
      signal(SIGPIPE, SIG_DFL);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Peer() { stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t pid() const { return pid_; }

  // Its exit status, or 128 + signal; a peer still running is ended with SIGTERM first.
  int stop() {
    if (status_ == -1 && pid_ > 0) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) != pid_) {
        ::kill(pid_, SIGTERM);
        waitpid(pid_, &st, 0);
      }
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// rs232term through the harness, with standard input and output on pipes of our own, so that
// the bytes are counted as they come instead of being kept.
struct Program {
  vport::Port port{kProgramPort};
  Fd in;   // its standard input: written here
  Fd out;  // its standard output: read here
  std::optional<vport::Program> run;

  Program() {
    Pipe in_pipe = make_pipe();
    Pipe out_pipe = make_pipe();
    run.emplace(vport::Program::Setup{
        kProgramArgs, {in_pipe.read.get(), out_pipe.write.get(), vport::Program::kPipe}});
    in = std::move(in_pipe.write);
    out = std::move(out_pipe.read);
    set_nonblocking(in.get());
    set_nonblocking(out.get());
    wait_ready();
  }

  // The open raises DTR last: from then on the line is raw and every byte counts.
  void wait_ready() {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while ((port.state().modem & TIOCM_DTR) == 0) {
      pollfd f{out.get(), POLLIN, 0};
      poll(&f, 1, 10);
      if ((f.revents & POLLHUP) != 0 || Clock::now() > end) {
        const int status = run->wait(2000);
        fail("rs232term did not open " + port.path() + " (status " + std::to_string(status) +
             "): " + run->err);
      }
    }
  }

  // Stops it as a user would, reading its output to the end meanwhile so that its last
  // write cannot block; fails unless it ended cleanly.
  void stop() {
    run->interrupt();
    const auto end = Clock::now() + std::chrono::seconds(5);
    char buf[4096];
    while (Clock::now() < end) {
      pollfd f{out.get(), POLLIN, 0};
      poll(&f, 1, 10);
      const ssize_t n = read(out.get(), buf, sizeof buf);
      if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR)) break;
    }
    const int status = run->wait(5000);
    if (status != 0) {
      fail("rs232term ended with status " + std::to_string(status) + ": " + run->err);
    }
  }
};

// The peer's port: raw, as rs232term's open would leave it, so both move the same bytes.
struct PeerPort {
  vport::Port port{kPeerPort, false};
  Fd slave;

  PeerPort() {
    termios t = port.settings();
    cfmakeraw(&t);
    port.set_settings(t);
    slave = Fd(open(port.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() == -1) fail_errno("open " + port.path());
  }
};

// ---- Moving bytes.

// Printable bytes only, which no line setting acts on, in a period that does not divide the
// chunk, so that a lost or repeated chunk shows.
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

struct Flow {
  double bytes_per_second = 0;
  double passes_per_second = 0;
  double cpu_share = 0;
};

// Keeps src full and sink drained; after the warm-up, counts what reaches sink in the window.
Flow measure_flow(int src, int sink, pid_t pid, double warmup_s, double window_s) {
  static const Pattern pattern;
  std::vector<char> buf(Pattern::kBlock);
  unsigned long long sent = 0;
  unsigned long long got = 0;
  unsigned long long got_at_first = 0;
  std::optional<Sample> first;
  const auto start = Clock::now();
  for (;;) {
    const double t = seconds_between(start, Clock::now());
    if (!first && t >= warmup_s) {
      first = sample(pid);
      got_at_first = got;
    }
    if (t >= warmup_s + window_s) break;

    pollfd fds[2] = {{src, POLLOUT, 0}, {sink, POLLIN, 0}};
    poll(fds, 2, 10);
    if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = write(src, pattern.at(sent), Pattern::kBlock);
      if (n > 0) sent += static_cast<unsigned long long>(n);
      if (n == -1 && errno != EAGAIN && errno != EINTR) fail_errno("feeding the subject");
    }
    for (;;) {
      const ssize_t n = read(sink, buf.data(), buf.size());
      if (n > 0) {
        if (std::memcmp(buf.data(), pattern.at(got), static_cast<size_t>(n)) != 0) {
          fail("bytes arrived changed, lost or repeated after byte " + std::to_string(got));
        }
        got += static_cast<unsigned long long>(n);
        continue;
      }
      if (n == 0) fail("the subject's output ended early");
      if (errno != EAGAIN && errno != EINTR) fail_errno("reading the subject's output");
      break;
    }
  }
  const Sample last = sample(pid);
  const double elapsed = seconds_between(first->at, last.at);
  Flow flow;
  flow.bytes_per_second = static_cast<double>(got - got_at_first) / elapsed;
  flow.passes_per_second =
      static_cast<double>(last.voluntary_switches - first->voluntary_switches) / elapsed;
  flow.cpu_share = static_cast<double>(last.run_ns - first->run_ns) / 1e9 / elapsed;
  return flow;
}

// Waits while nothing is offered; any byte that still comes out is a failure.
void sit_idle(const std::vector<int>& quiet, double seconds) {
  std::vector<pollfd> fds;
  for (int fd : quiet) fds.push_back({fd, POLLIN, 0});
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return;
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) > 0) {
      fail("output while idle");
    }
  }
}

struct Idle {
  double seconds = 0;
  double passes_by_switches = 0;
  double passes_by_wakeups = 0;
  double cpu_ms = 0;
  double run_ms = 0;
  long long peak_kb = 0;
};

Idle idle_figures(const Sample& a, const Sample& b) {
  Idle idle;
  idle.seconds = seconds_between(a.at, b.at);
  idle.passes_by_switches =
      static_cast<double>(b.voluntary_switches - a.voluntary_switches) / idle.seconds;
  idle.passes_by_wakeups = static_cast<double>(b.run_periods - a.run_periods) / idle.seconds;
  idle.cpu_ms = static_cast<double>(b.cpu_ticks - a.cpu_ticks) * 1000.0 /
                static_cast<double>(sysconf(_SC_CLK_TCK));
  idle.run_ms = static_cast<double>(b.run_ns - a.run_ns) / 1e6;
  idle.peak_kb = b.peak_kb;
  return idle;
}

// ---- The runs.

struct Options {
  double idle_s = 60;
  double transfer_s = 5;
  double warmup_s = 0.5;
  bool peer = true;
};

void note(const char* what) {
  std::fprintf(stderr, "rs232bench: %s\n", what);
}

// A failed figure of rs232term carries what the program said on its way out.
template <typename F>
Flow with_program(F measure) {
  Program p;
  Flow flow;
  try {
    flow = measure(p);
  } catch (const std::exception& e) {
    p.run->kill_now();
    p.run->wait(2000);
    fail(std::string(e.what()) + (p.run->err.empty() ? "" : "; rs232term said: " + p.run->err));
  }
  p.stop();
  return flow;
}

Flow program_port_to_stdout(const Options& o) {
  return with_program([&](Program& p) {
    return measure_flow(p.port.master(), p.out.get(), p.run->pid(), o.warmup_s, o.transfer_s);
  });
}

Flow program_stdin_to_port(const Options& o) {
  return with_program([&](Program& p) {
    return measure_flow(p.in.get(), p.port.master(), p.run->pid(), o.warmup_s, o.transfer_s);
  });
}

Flow peer_port_to_stdout(const Options& o) {
  PeerPort line;
  Pipe out = make_pipe();
  Peer cat({"cat"}, line.slave.get(), out.write.get());
  out.write.reset();
  set_nonblocking(out.read.get());
  return measure_flow(line.port.master(), out.read.get(), cat.pid(), o.warmup_s, o.transfer_s);
}

Flow peer_stdin_to_port(const Options& o) {
  PeerPort line;
  Pipe in = make_pipe();
  Peer cat({"cat"}, in.read.get(), line.slave.get());
  in.read.reset();
  set_nonblocking(in.write.get());
  return measure_flow(in.write.get(), line.port.master(), cat.pid(), o.warmup_s, o.transfer_s);
}

// Both subjects over the same window: each only sleeps, so neither disturbs the other.
std::pair<Idle, std::optional<Idle>> idle_run(const Options& o) {
  Program p;
  std::optional<PeerPort> line;
  std::optional<Pipe> peer_out;
  std::optional<Peer> cat;
  std::vector<int> quiet = {p.out.get(), p.port.master()};
  if (o.peer) {
    line.emplace();
    peer_out = make_pipe();
    cat.emplace(std::vector<std::string>{"cat"}, line->slave.get(), peer_out->write.get());
    peer_out->write.reset();
    quiet.push_back(peer_out->read.get());
  }
  sit_idle(quiet, o.warmup_s);
  const Sample p0 = sample(p.run->pid());
  const std::optional<Sample> c0 = cat ? std::optional(sample(cat->pid())) : std::nullopt;
  sit_idle(quiet, o.idle_s);
  const Sample p1 = sample(p.run->pid());
  const std::optional<Sample> c1 = cat ? std::optional(sample(cat->pid())) : std::nullopt;
  p.stop();
  std::optional<Idle> peer;
  if (cat) peer = idle_figures(*c0, *c1);
  return {idle_figures(p0, p1), peer};
}

// ---- The table.

struct Row {
  const char* direction;
  const char* program;
  bool paced;  // rs232term, whose passes and ceiling apply
  Flow flow;
};

void print_flows(const Options& o, const std::vector<Row>& rows) {
  std::printf("Throughput: %.1f s per row after %.1f s of warm-up, every byte checked\n",
              o.transfer_s, o.warmup_s);
  std::printf("%-15s %-10s %14s %10s %8s %10s %9s %8s\n", "direction", "program", "bytes/s",
              "ceiling", "ratio", "bytes/pass", "passes/s", "CPU");
  for (const Row& r : rows) {
    const Flow& f = r.flow;
    const double ratio = f.bytes_per_second / kCeilingBytesPerSecond;
    if (r.paced) {
      std::printf("%-15s %-10s %14.0f %10.0f %8.3f %10.0f %9.2f %7.2f%%\n", r.direction, r.program,
                  f.bytes_per_second, kCeilingBytesPerSecond, ratio,
                  f.bytes_per_second / f.passes_per_second, f.passes_per_second, f.cpu_share * 100);
    } else {
      std::printf("%-15s %-10s %14.0f %10s %8.1f %10s %9s %7.2f%%\n", r.direction, r.program,
                  f.bytes_per_second, "-", ratio, "-", "-", f.cpu_share * 100);
    }
  }
}

std::string cell(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

void print_idle_row(const char* what, const char* format, double program,
                    const std::optional<double>& peer, bool against_ceiling) {
  std::printf("%-42s %10s %8s %7s %10s\n", what, cell(format, program).c_str(),
              against_ceiling ? cell("%.1f", kCeilingPassesPerSecond).c_str() : "",
              against_ceiling ? cell("%.3f", program / kCeilingPassesPerSecond).c_str() : "",
              peer ? cell(format, *peer).c_str() : "-");
}

void print_idle(const Idle& idle, const std::optional<Idle>& peer) {
  const auto of_peer = [&](double (*figure)(const Idle&)) -> std::optional<double> {
    if (!peer) return std::nullopt;
    return figure(*peer);
  };
  std::printf("Idle: %.1f s with nothing to move\n", idle.seconds);
  std::printf("%-42s %10s %8s %7s %10s\n", "measure", "rs232term", "ceiling", "ratio", "cat");
  const auto switches = [](const Idle& i) { return i.passes_by_switches; };
  const auto wakeups = [](const Idle& i) { return i.passes_by_wakeups; };
  const auto cpu = [](const Idle& i) { return i.cpu_ms; };
  const auto run = [](const Idle& i) { return i.run_ms; };
  const auto share = [](const Idle& i) { return i.run_ms / 10 / i.seconds; };
  const auto peak = [](const Idle& i) { return static_cast<double>(i.peak_kb); };
  print_idle_row("passes/s (voluntary context switches/s)", "%.2f", switches(idle),
                 of_peer(switches), true);
  print_idle_row("passes/s (schedstat run periods/s)", "%.2f", wakeups(idle), of_peer(wakeups),
                 true);
  print_idle_row("CPU time, utime+stime (ms)", "%.0f", cpu(idle), of_peer(cpu), false);
  print_idle_row("CPU time, schedstat run time (ms)", "%.1f", run(idle), of_peer(run), false);
  print_idle_row("CPU share of one core (%, schedstat)", "%.3f", share(idle), of_peer(share),
                 false);
  print_idle_row("peak memory, VmHWM (kB)", "%.0f", peak(idle), of_peer(peak), false);
}

void usage(const char* argv0) {
  std::fprintf(stderr,
               "Usage: %s [--idle SECONDS] [--transfer SECONDS] [--no-peer]\n"
               "  --idle      length of the idle measurement (default 60)\n"
               "  --transfer  length of each throughput measurement (default 5)\n"
               "  --no-peer   leave out cat, the unpaced baseline\n",
               argv0);
}

bool parse_seconds(const char* text, double& seconds) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value > 0) || value > 86400) return false;
  seconds = value;
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--idle" && has_value && parse_seconds(argv[i + 1], o.idle_s)) {
      ++i;
    } else if (arg == "--transfer" && has_value && parse_seconds(argv[i + 1], o.transfer_s)) {
      ++i;
    } else if (arg == "--no-peer") {
      o.peer = false;
    } else {
      usage(argv[0]);
      return 2;
    }
  }

  // Every device used must be a pty of the private /dev: without it nothing runs.
  if (const std::string why = vport::enter(); !why.empty()) {
    std::fprintf(stderr, "rs232bench: no virtual serial ports: %s\n", why.c_str());
    return 1;
  }
  // A subject that dies must show as a failed figure, not end this process.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    std::vector<Row> rows;
    note("port -> stdout, rs232term");
    rows.push_back({"port -> stdout", "rs232term", true, program_port_to_stdout(o)});
    if (o.peer) {
      note("port -> stdout, cat");
      rows.push_back({"port -> stdout", "cat", false, peer_port_to_stdout(o)});
    }
    note("stdin -> port, rs232term");
    rows.push_back({"stdin -> port", "rs232term", true, program_stdin_to_port(o)});
    if (o.peer) {
      note("stdin -> port, cat");
      rows.push_back({"stdin -> port", "cat", false, peer_stdin_to_port(o)});
    }
    note("idle");
    const std::pair<Idle, std::optional<Idle>> idle = idle_run(o);

    std::printf(
        "rs232term on a virtual port (a pty in a private /dev, the modem-line shim preloaded)\n"
        "design ceiling: %.0f bytes per %.0f ms pass each way = %.0f B/s; %.0f passes/s\n\n",
        kChunkBytes, kPassSeconds * 1000, kCeilingBytesPerSecond, kCeilingPassesPerSecond);
    print_flows(o, rows);
    std::printf("\n");
    print_idle(idle.first, idle.second);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rs232bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
