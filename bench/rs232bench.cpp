// rs232bench: whole-process figures of rs232term beside other serial programs, each on a
// virtual line of the same kind in the same run and measured from outside, the way a user
// would see them. Run by hand; it judges nothing but prints how rs232term compares.
#include "vport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifndef RS232TERM_PATH
#error "RS232TERM_PATH names the program measured"
#endif
#ifndef VPORT_SHIM_PATH
#error "VPORT_SHIM_PATH names the preloadable modem shim"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

Clock::time_point after(Clock::time_point t, double seconds) {
  return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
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

// Close-on-exec, so that a subject started later never holds an end that would keep another
// subject's stream from reaching its end.
std::pair<Fd, Fd> make_pipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) fail_errno("pipe2");
  return {Fd(p[0]), Fd(p[1])};
}

void set_nonblocking(int fd) {
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) fail_errno("fcntl");
}

// Waits for fd to be readable, to the microsecond: false when the time ran out.
bool wait_readable(int fd, double seconds) {
  pollfd p{fd, POLLIN, 0};
  const double whole = std::floor(seconds);
  const timespec t{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
  return ppoll(&p, 1, &t, nullptr) > 0;
}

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

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

void progress(const std::string& what) {
  std::fprintf(stderr, "rs232bench: %s\n", what.c_str());
}

// ---- One look at a process through /proc, summed over its threads: miniterm works in three.

struct Sample {
  Clock::time_point at;
  long long run_ns = 0;   // schedstat: time on a CPU
  long long sleeps = 0;   // status: voluntary context switches, each ended by a wake-up
  long long peak_kb = 0;  // status: VmHWM, the peak resident set of the process
};

Sample sample(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  Sample s;
  s.at = Clock::now();
  s.peak_kb = keyed(slurp(dir + "/status"), "VmHWM");
  DIR* tasks = opendir((dir + "/task").c_str());
  if (tasks == nullptr) fail_errno(dir + "/task");
  while (const dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/task/" + e->d_name;
    std::ifstream in(task + "/schedstat");
    long long run_ns = 0;
    if (in >> run_ns) s.run_ns += run_ns;
    // A preemption is no wake-up, so the scheduler's run periods would count too many.
    std::ifstream status(task + "/status");
    std::ostringstream text;
    text << status.rdbuf();
    if (status) s.sleeps += keyed(text.str(), "voluntary_ctxt_switches");
  }
  closedir(tasks);
  return s;
}

// ---- The subjects.

struct Subject {
  std::string name;
  std::string program;  // a path, or a name looked up in PATH
  std::function<std::vector<std::string>(const std::string& device)> args;
  bool shim = false;     // the modem-line shim preloaded, the port given lines: rs232term
  bool console = false;  // standard input must be a terminal: a pty of the bench's
  bool peer = true;      // one of the programs rs232term is held against
  int stop_signal = SIGTERM;
  bool holds_output = false;  // seen keeping a byte from standard output: not pinged that way
  std::string path;           // found at start-up
  std::string missing;        // why it is left out, "" while it runs
};

using Args = std::function<std::vector<std::string>(const std::string& device)>;

Subject subject(std::string name, std::string program, Args args) {
  Subject s;
  s.name = std::move(name);
  s.program = std::move(program);
  s.args = std::move(args);
  return s;
}

Subject rs232term(std::string name, std::string program) {
  Subject s = subject(std::move(name), std::move(program), [](const std::string& device) {
    return std::vector<std::string>{"rs232term", "-p",     device.substr(std::strlen("/dev/")),
                                    "-b",        "115200", "-m",
                                    "8N1",       "-f",     "none"};
  });
  s.shim = true;
  s.peer = false;
  s.stop_signal = SIGINT;
  return s;
}

std::vector<Subject> subjects(const std::vector<std::string>& baselines, bool shim_all) {
  std::vector<Subject> all;
  all.push_back(rs232term("rs232term", RS232TERM_PATH));
  for (size_t i = 0; i < baselines.size(); ++i) {
    all.push_back(
        rs232term(i == 0 ? "baseline" : "baseline" + std::to_string(i + 1), baselines[i]));
  }
  all.push_back(subject("socat", "socat", [](const std::string& device) {
    return std::vector<std::string>{"socat", "STDIO", "FILE:" + device + ",cfmakeraw,b115200"};
  }));
  // No escape key, so that every byte is data.
  all.push_back(subject("picocom", "picocom", [](const std::string& device) {
    return std::vector<std::string>{"picocom", "-q", "-l", "-n", "-b", "115200", "-f", "n", device};
  }));
  all.push_back(subject("tio", "tio", [](const std::string& device) {
    return std::vector<std::string>{"tio", "--mute", "-b", "115200", "-f", "none", device};
  }));
  all.push_back(subject("miniterm", "pyserial-miniterm", [](const std::string& device) {
    return std::vector<std::string>{"pyserial-miniterm", "--raw", "-q", device, "115200"};
  }));
  all.back().console = true;
  for (Subject& s : all) {
    s.shim = s.shim || shim_all;
    s.path = find_program(s.program);
    if (s.path.empty()) s.missing = s.program + " not found";
  }
  return all;
}

// Each subject on a port of its own, so that all of them can sit idle at once.
std::string port_name(size_t index) {
  return "ttyUSB" + std::to_string(index);
}

// The byte that shows a subject's loop is running: outside the measured patterns.
constexpr char kProbe = '!';

enum class Way { kPortToStdout, kStdinToPort };
const char* const kWayNames[] = {"port -> stdout", "stdin -> port"};

// One running subject: its port in the private /dev (the bench holds the far end), pipes
// on its standard input and output, or a pty on its standard input where it needs a
// terminal, and standard error kept for the report. It runs in a session of its own, so
// that a signal it sends its process group reaches nobody else.
class Session {
 public:
  Session(Subject& subject, size_t index)
      : subject_(subject), port_(port_name(index), subject.shim) {
    auto [in_read, in_write] = make_pipe();
    auto [out_read, out_write] = make_pipe();
    err_ = Fd(memfd_create("stderr", MFD_CLOEXEC));
    if (err_.get() == -1) fail_errno("memfd_create");
    std::string console_path;
    if (subject.console) {
      in_write = Fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (in_write.get() == -1 || grantpt(in_write.get()) != 0 || unlockpt(in_write.get()) != 0) {
        fail_errno("posix_openpt");
      }
      char name[64];
      if (ptsname_r(in_write.get(), name, sizeof name) != 0) fail_errno("ptsname");
      console_path = name;
    }
    std::vector<std::string> args = subject.args(port_.path());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == -1) fail_errno("fork");
    if (pid_ == 0) {
      setsid();
      // The console, opened by a session leader without O_NOCTTY, becomes its terminal.
      const int in = subject.console ? open(console_path.c_str(), O_RDWR) : in_read.get();
      const int moved[3] = {fcntl(in, F_DUPFD_CLOEXEC, 10),
                            fcntl(out_write.get(), F_DUPFD_CLOEXEC, 10),
                            fcntl(err_.get(), F_DUPFD_CLOEXEC, 10)};
      for (int fd = 0; fd < 3; ++fd) dup2(moved[fd], fd);
      if (subject.shim) {
        setenv("LD_PRELOAD", VPORT_SHIM_PATH, 1);
        // A sanitized program accepts the shim ahead of its runtime, as in the tests.
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS",
               (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
      }
      signal(SIGINT, SIG_DFL);
      signal(SIGPIPE, SIG_DFL);
      execv(subject.path.c_str(), argv.data());
      _exit(127);
    }
    in_ = std::move(in_write);
    out_ = std::move(out_read);
    set_nonblocking(in_.get());
    set_nonblocking(out_.get());
    try {
      wait_ready();
    } catch (...) {
      end_now();
      throw;
    }
  }
  ~Session() { end_now(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  pid_t pid() const { return pid_; }
  int line() const { return port_.master(); }
  int source(Way way) const { return way == Way::kPortToStdout ? line() : in_.get(); }
  int sink(Way way) const { return way == Way::kPortToStdout ? out_.get() : line(); }
  int out() const { return out_.get(); }
  bool shimmed() const { return subject_.shim; }

  std::string said() const {
    std::string text(4096, '\0');
    const ssize_t n = pread(err_.get(), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // Ends it as a user would, reading its output meanwhile so that a last write cannot
  // block it; its peak memory is taken first. A status other than the clean one is noted.
  long long stop(std::string& note) {
    const long long peak = sample(pid_).peak_kb;
    ::kill(pid_, subject_.stop_signal);
    const auto end = after(Clock::now(), 5);
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (Clock::now() > end) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      char buf[4096];
      wait_readable(out_.get(), 0.01);
      while (read(out_.get(), buf, sizeof buf) > 0) {
      }
    }
    ended_ = true;
    const bool clean = subject_.stop_signal == SIGINT
                           ? WIFEXITED(st) && WEXITSTATUS(st) == 0
                           : (WIFEXITED(st) || (WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM));
    if (!clean) {
      note = "ended with " + (WIFEXITED(st) ? "status " + std::to_string(WEXITSTATUS(st))
                                            : "signal " + std::to_string(WTERMSIG(st)));
    }
    return peak;
  }

  // One byte through the line, sent again every 250 ms until it comes out: true once it
  // did. A subject may drop what arrives while it is still setting its port up.
  bool ping(Way way, double seconds) {
    const auto end = after(Clock::now(), seconds);
    while (Clock::now() < end) {
      if (write(source(way), &kProbe, 1) != 1 && errno != EAGAIN) fail_errno("ping");
      if (wait_readable(sink(way), 0.25)) {
        // A probe that was held up may still come: let it, then start clean.
        while (wait_readable(sink(way), 0.1)) drain(sink(way));
        return true;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ended_ = true;
        return false;
      }
    }
    return false;
  }

 private:
  void end_now() {
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      ended_ = true;
    }
  }

  static void drain(int fd) {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  }

  // Ready once the port is raw at 115200, as every subject sets it (rs232term raises DTR
  // last), and a byte has gone through each way. A subject that keeps what it writes to a
  // pipe in a buffer of its own (tio) is ready without that byte reaching its standard
  // output; the byte may come out later, ahead of what is measured.
  void wait_ready() {
    const auto end = after(Clock::now(), 10);
    for (;;) {
      const termios t = port_.settings();
      const bool set = (t.c_lflag & ICANON) == 0 && cfgetospeed(&t) == B115200 &&
                       (subject_.peer || (port_.state().modem & TIOCM_DTR) != 0);
      if (set) break;
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        ended_ = true;
        fail("it ended at start-up (" +
             (WIFEXITED(st) ? "status " + std::to_string(WEXITSTATUS(st))
                            : "signal " + std::to_string(WTERMSIG(st))) +
             ")" + (said().empty() ? "" : ": " + said()));
      }
      if (Clock::now() > end) fail("it did not set its port up in 10 s: " + said());
      wait_readable(out_.get(), 0.01);
    }
    if (!ping(Way::kStdinToPort, 5)) {
      fail(std::string("no byte came through ") + kWayNames[1] +
           (said().empty() ? "" : ": " + said()));
    }
    if (!subject_.holds_output && !ping(Way::kPortToStdout, 5)) {
      if (ended_) fail("it ended at start-up: " + said());
      subject_.holds_output = true;
      progress(subject_.name + " kept a byte from its standard output for 5 s");
    }
  }

  Subject& subject_;
  vport::Port port_;
  Fd in_;   // its standard input: written here
  Fd out_;  // its standard output: read here
  Fd err_;  // its standard error, a memory file
  pid_t pid_ = -1;
  bool ended_ = false;
};

// ---- Moving bytes.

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

struct Flow {
  std::string problem;  // "" when every byte came, in order
  double bytes_per_second = 0;
  double cpu_share = 0;
  unsigned long long bytes = 0;  // all that arrived, warm-up included
};

// Keeps the source full and the sink drained; after the warm-up, counts what reaches the
// sink in the window. Every byte is checked against what was sent.
Flow measure_flow(Session& s, Way way, double warmup_s, double window_s) {
  static const Pattern pattern;
  const int src = s.source(way);
  const int sink = s.sink(way);
  std::vector<char> buf(Pattern::kBlock);
  unsigned long long sent = 0;
  unsigned long long got = 0;
  unsigned long long got_at_first = 0;
  std::optional<Sample> first;
  Flow flow;
  const auto start = Clock::now();
  for (;;) {
    const double t = seconds_between(start, Clock::now());
    if (!first && t >= warmup_s) {
      first = sample(s.pid());
      got_at_first = got;
    }
    if (t >= warmup_s + window_s) break;

    pollfd fds[2] = {{src, POLLOUT, 0}, {sink, POLLIN, 0}};
    poll(fds, 2, 10);
    if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = write(src, pattern.at(sent), Pattern::kBlock);
      if (n > 0) sent += static_cast<unsigned long long>(n);
      if (n == -1 && errno != EAGAIN && errno != EINTR) {
        flow.problem = std::string("it stopped taking input: ") + std::strerror(errno);
        return flow;
      }
    }
    for (;;) {
      const ssize_t n = read(sink, buf.data(), buf.size());
      if (n > 0) {
        // Probes of the start that a subject held back come first; they are not counted.
        size_t skip = 0;
        while (got == 0 && skip < static_cast<size_t>(n) && buf[skip] == kProbe) ++skip;
        const size_t count = static_cast<size_t>(n) - skip;
        if (got + count > sent || std::memcmp(buf.data() + skip, pattern.at(got), count) != 0) {
          flow.problem = "bytes lost, changed or repeated after byte " + std::to_string(got);
          return flow;
        }
        got += count;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        flow.problem = "its output ended after byte " + std::to_string(got);
        return flow;
      }
      break;
    }
  }
  const Sample last = sample(s.pid());
  const double elapsed = seconds_between(first->at, last.at);
  flow.bytes_per_second = static_cast<double>(got - got_at_first) / elapsed;
  flow.cpu_share = static_cast<double>(last.run_ns - first->run_ns) / 1e9 / elapsed;
  flow.bytes = got;
  return flow;
}

// One byte at a time, each after a random gap, so that no pacing of the subject's is
// met at the same phase every time: the time from the write to the byte's arrival.
std::string measure_latency(Session& s, Way way, int samples, double max_gap_s, std::mt19937& rng,
                            std::vector<double>& ms) {
  std::uniform_real_distribution<double> gap(0, max_gap_s);
  const int src = s.source(way);
  const int sink = s.sink(way);
  for (int i = 0; i < samples; ++i) {
    if (wait_readable(sink, gap(rng))) return "output with nothing sent";
    const char byte = static_cast<char>('A' + i % 61);
    const auto t0 = Clock::now();
    if (write(src, &byte, 1) != 1)
      return std::string("it stopped taking input: ") + std::strerror(errno);
    if (!wait_readable(sink, 2)) return "a byte did not arrive within 2 s";
    const auto t1 = Clock::now();
    char got[16];
    const ssize_t n = read(sink, got, sizeof got);
    if (n != 1 || got[0] != byte) return "a byte arrived changed or more than once";
    ms.push_back(seconds_between(t0, t1) * 1000);
  }
  return "";
}

// System calls of the subject while it moves bytes: strace counts them, attached for the
// window only, so that start-up is left out.
struct Calls {
  std::string problem;
  double per_kib = 0;
  double per_kib_without_shim = 0;
};

// The preloaded shim's own calls on the port's record; rs232term makes none of these
// while it runs.
bool shim_call(const std::string& name) {
  return name == "openat" || name == "open" || name == "close" || name == "pread64" ||
         name == "pwrite64" || name == "newfstatat" || name == "fstat";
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
    flow = measure_flow(s, way, 0, window_s);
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
    if (s.shimmed() && shim_call(fields.back())) shim += n;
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

// ---- What is kept of each subject.

struct Idle {
  std::string problem;
  double wakeups_per_s = 0;
  double cpu_ms_per_minute = 0;
};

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
  double warmup_s = 0.5;
  int samples = 100;
  double max_gap_s = 0.040;
  double idle_s = 60;
  double calls_s = 1;
  std::vector<std::string> baselines;
  bool shim_all = false;
};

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

// Rounds of each measurement taken by every subject in turn, the order shifted each
// round, so that a slow spell of the machine does not fall on one subject only.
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

// All subjects at once, each on its own line with nothing offered: they only sleep, so
// none disturbs another. Any output in that time spoils that subject's figure.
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

// ---- The report.

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank: the smallest sample that at least that share of samples do not exceed.
double percentile(std::vector<double> v, double share) {
  std::sort(v.begin(), v.end());
  const double rank = std::ceil(share * static_cast<double>(v.size()));
  return v[static_cast<size_t>(std::max(rank, 1.0)) - 1];
}

// One figure of a subject, or why there is none.
struct Value {
  std::optional<double> value;
  std::string why;  // set when value is not
};

Value flow_rate(const Figures& f, int w) {
  if (f.flows[w].empty()) return {std::nullopt, "not measured"};
  std::vector<double> rates;
  for (const Flow& flow : f.flows[w]) {
    if (!flow.problem.empty()) return {std::nullopt, flow.problem};
    rates.push_back(flow.bytes_per_second);
  }
  return {median_of(rates), ""};
}

Value flow_cpu(const Figures& f, int w) {
  std::vector<double> shares;
  for (const Flow& flow : f.flows[w]) {
    if (!flow.problem.empty()) return {std::nullopt, flow.problem};
    shares.push_back(flow.cpu_share * 100);
  }
  if (shares.empty()) return {std::nullopt, "not measured"};
  return {median_of(shares), ""};
}

Value latency(const Figures& f, int w, double share) {
  if (!f.latency_problem[w].empty()) return {std::nullopt, f.latency_problem[w]};
  if (f.latency_ms[w].empty()) return {std::nullopt, "not measured"};
  return {percentile(f.latency_ms[w], share), ""};
}

Value calls(const Figures& f, int w, bool without_shim) {
  if (!f.calls[w]) return {std::nullopt, "not measured"};
  if (!f.calls[w]->problem.empty()) return {std::nullopt, f.calls[w]->problem};
  return {without_shim ? f.calls[w]->per_kib_without_shim : f.calls[w]->per_kib, ""};
}

Value idle_value(const Figures& f, bool cpu) {
  if (!f.idle) return {std::nullopt, "not measured"};
  if (!f.idle->problem.empty()) return {std::nullopt, f.idle->problem};
  return {cpu ? f.idle->cpu_ms_per_minute : f.idle->wakeups_per_s, ""};
}

// The median process: where libc's pages fall with respect to the kernel's fault-around
// windows changes with each start, and with it VmHWM by some 100 kB.
Value peak(const Figures& f) {
  if (f.peak_kb.empty()) return {std::nullopt, "not measured"};
  return {median_of(f.peak_kb), ""};
}

Value scaled(Value v, double factor) {
  if (v.value) *v.value *= factor;
  return v;
}

std::optional<double> ratio(const Value& v, const Value& to) {
  if (!v.value || !to.value || *to.value <= 0) return std::nullopt;
  return *v.value / *to.value;
}

// A table whose rows are the subjects that ran; a figure that is missing shows as "-" and
// its reason is listed under the table.
class Table {
 public:
  using Column = std::pair<std::string, std::function<Value(const Figures&)>>;
  Table(std::string title, std::vector<Column> columns, int digits)
      : title_(std::move(title)), columns_(std::move(columns)), digits_(digits) {}

  void print(const std::vector<Subject>& all, const std::vector<Figures>& figures,
             std::optional<size_t> socat) const {
    std::printf("%s\n%-10s", title_.c_str(), "program");
    for (const Column& c : columns_) std::printf(" %14s %7s", c.first.c_str(), "/socat");
    std::printf("\n");
    std::vector<std::string> reasons;
    for (size_t i = 0; i < all.size(); ++i) {
      if (figures[i].flows[0].empty() && !figures[i].idle && !figures[i].calls[0]) continue;
      std::printf("%-10s", all[i].name.c_str());
      for (const Column& c : columns_) {
        const Value v = c.second(figures[i]);
        const std::optional<double> r =
            socat ? ratio(v, c.second(figures[*socat])) : std::optional<double>();
        std::printf(" %14s %7s", v.value ? fixed(*v.value, digits_).c_str() : "-",
                    r ? fixed(*r, *r < 0.1 ? 4 : 3).c_str() : "-");
        if (!v.value && v.why != "not measured") {
          reasons.push_back(all[i].name + ", " + c.first + ": " + v.why);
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

void print_target(const std::string& what, const std::optional<double>& figure,
                  const std::string& against, bool met, const char* unjudged = "not measured") {
  std::printf("  %-40s %10s  %-32s %s\n", what.c_str(),
              figure ? fixed(*figure, *figure < 0.1 ? 4 : 3).c_str() : "-", against.c_str(),
              !figure ? unjudged
              : met   ? "met"
                      : "MISSED");
}

void print_targets(const std::vector<Subject>& all, const std::vector<Figures>& figures,
                   std::optional<size_t> socat, std::optional<size_t> baseline) {
  const Figures& me = figures[0];
  std::printf("Targets of rs232term, as figures of this run\n");
  for (int w = 0; w < 2; ++w) {
    const std::optional<double> r =
        socat ? ratio(flow_rate(me, w), flow_rate(figures[*socat], w)) : std::nullopt;
    print_target(std::string("throughput ") + kWayNames[w] + " >= socat's", r, "ratio to socat",
                 r && *r >= 1);
  }
  for (int w = 0; w < 2; ++w) {
    const std::optional<double> r =
        socat ? ratio(latency(me, w, 0.5), latency(figures[*socat], w, 0.5)) : std::nullopt;
    print_target(std::string("median latency ") + kWayNames[w] + " <= socat's", r, "ratio to socat",
                 r && *r <= 1);
  }
  const Value wakeups = idle_value(me, false);
  print_target("idle wake-ups/s <= 50", wakeups.value, "wake-ups/s",
               wakeups.value && *wakeups.value <= 50);
  if (baseline) {
    const std::optional<double> r =
        ratio(idle_value(me, true), idle_value(figures[*baseline], true));
    print_target("idle CPU <= the baseline's", r, "ratio to the baseline", r && *r <= 1);
  } else {
    print_target("idle CPU <= today's", std::nullopt, "ms/min", false,
                 "not judged: no --baseline given");
  }
  std::optional<double> lowest;
  std::string lowest_name;
  for (size_t i = 0; i < all.size(); ++i) {
    const Value v = peak(figures[i]);
    if (!all[i].peer || !v.value) continue;
    if (!lowest || *v.value < *lowest) {
      lowest = v.value;
      lowest_name = all[i].name;
    }
  }
  const std::optional<double> r =
      lowest ? ratio(peak(me), Value{lowest, ""}) : std::optional<double>();
  print_target("peak RSS below every peer's", r, "ratio to the lowest, " + lowest_name,
               r && *r < 1);
}

void print_report(const Options& o, const std::vector<Subject>& all,
                  const std::vector<Figures>& figures) {
  std::optional<size_t> socat;
  std::optional<size_t> baseline;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == "socat" && !figures[i].flows[0].empty()) socat = i;
    if (all[i].name == "baseline") baseline = i;
  }
  std::printf(
      "Each program on a pty of its own in a private /dev, raw at 115200; %s with the\n"
      "modem-line shim preloaded; miniterm with its standard input on a pty (it needs a\n"
      "terminal), the others on pipes. %d round(s), programs interleaved.\n",
      o.shim_all ? "every program" : "rs232term only", o.rounds);
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all[i].peer) std::printf("%s: %s\n", all[i].name.c_str(), all[i].path.c_str());
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all[i].missing.empty()) {
      std::printf("LEFT OUT: %s: %s\n", all[i].name.c_str(), all[i].missing.c_str());
    }
  }
  if (!socat) std::printf("No ratios to socat: it did not run.\n");
  std::printf("\n");

  Table({"Throughput, MB/s (10^6 bytes), median of " + std::to_string(o.rounds) + " window(s) of " +
             fixed(o.transfer_s, 1) + " s, every byte checked",
         {{"port->stdout", [](const Figures& f) { return scaled(flow_rate(f, 0), 1e-6); }},
          {"stdin->port", [](const Figures& f) { return scaled(flow_rate(f, 1), 1e-6); }}},
         3})
      .print(all, figures, socat);
  Table({"CPU while moving bytes, % of one core (median)",
         {{"port->stdout", [](const Figures& f) { return flow_cpu(f, 0); }},
          {"stdin->port", [](const Figures& f) { return flow_cpu(f, 1); }}},
         1})
      .print(all, figures, socat);
  Table({"One-way latency of one byte, ms, " + std::to_string(o.samples * o.rounds) +
             " samples each way, each after a random gap of 0-" + fixed(o.max_gap_s * 1000, 0) +
             " ms",
         {{"out median", [](const Figures& f) { return latency(f, 0, 0.5); }},
          {"out p99", [](const Figures& f) { return latency(f, 0, 0.99); }},
          {"in median", [](const Figures& f) { return latency(f, 1, 0.5); }},
          {"in p99", [](const Figures& f) { return latency(f, 1, 0.99); }}},
         3})
      .print(all, figures, socat);
  Table({"Idle, all at once for " + fixed(o.idle_s, 1) +
             " s; peak RSS: VmHWM, median over all of a program's runs",
         {{"wake-ups/s", [](const Figures& f) { return idle_value(f, false); }},
          {"CPU ms/min", [](const Figures& f) { return idle_value(f, true); }},
          {"peak RSS kB", [](const Figures& f) { return peak(f); }}},
         2})
      .print(all, figures, socat);
  Table({"System calls per KiB moved (strace -c -f, attached for " + fixed(o.calls_s, 1) +
             " s of full flow); 'no shim': without the shim's own calls",
         {{"port->stdout", [](const Figures& f) { return calls(f, 0, false); }},
          {"no shim", [](const Figures& f) { return calls(f, 0, true); }},
          {"stdin->port", [](const Figures& f) { return calls(f, 1, false); }},
          {"no shim", [](const Figures& f) { return calls(f, 1, true); }}},
         3})
      .print(all, figures, socat);
  for (size_t i = 0; i < all.size(); ++i) {
    for (const std::string& n : figures[i].notes) {
      std::printf("note: %s %s\n", all[i].name.c_str(), n.c_str());
    }
  }
  print_targets(all, figures, socat, baseline);
}

void usage(const char* argv0) {
  std::fprintf(stderr,
               "Usage: %s [--rounds N] [--transfer S] [--samples N] [--idle S] [--calls S]\n"
               "          [--baseline RS232TERM] [--shim-all]\n"
               "  --rounds    rounds of throughput and latency (default 3)\n"
               "  --transfer  seconds of each throughput window (default 3)\n"
               "  --samples   latency samples each way per round (default 100)\n"
               "  --idle      seconds of the idle window (default 60)\n"
               "  --calls     seconds of each system call count (default 1)\n"
               "  --baseline  another rs232term binary, measured as \"baseline\"; given again,\n"
               "              as \"baseline2\" and so on\n"
               "  --shim-all  preload the modem-line shim into the peers too, each port with\n"
               "              emulated lines, so that all pay its cost on each port call\n",
               argv0);
}

bool parse_number(const char* text, double low, double high, double& number) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= low) || value > high) return false;
  number = value;
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--shim-all") {
      o.shim_all = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage(argv[0]);
      return 2;
    }
    const char* value = argv[++i];
    double rounds = o.rounds;
    double samples = o.samples;
    bool ok = true;
    if (arg == "--rounds") {
      ok = parse_number(value, 1, 100, rounds) && rounds == std::floor(rounds);
      o.rounds = static_cast<int>(rounds);
    } else if (arg == "--samples") {
      ok = parse_number(value, 1, 100000, samples) && samples == std::floor(samples);
      o.samples = static_cast<int>(samples);
    } else if (arg == "--transfer") {
      ok = parse_number(value, 0.1, 3600, o.transfer_s);
    } else if (arg == "--idle") {
      ok = parse_number(value, 0.1, 86400, o.idle_s);
    } else if (arg == "--calls") {
      ok = parse_number(value, 0.1, 3600, o.calls_s);
    } else if (arg == "--baseline") {
      o.baselines.push_back(value);
    } else {
      ok = false;
    }
    if (!ok) {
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

  std::vector<Subject> all = subjects(o.baselines, o.shim_all);
  for (const Subject& s : all) {
    if (!s.missing.empty()) progress("LEFT OUT: " + s.name + ": " + s.missing);
  }
  if (!all[0].missing.empty()) return 1;
  std::vector<Figures> figures(all.size());
  try {
    run_rounds(o, all, figures);
    run_idle(o, all, figures);
    run_calls(o, all, figures);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rs232bench: %s\n", e.what());
    return 1;
  }
  print_report(o, all, figures);
  return 0;
}
