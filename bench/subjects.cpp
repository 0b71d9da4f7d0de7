// SPDX-License-Identifier: MIT
#include "subjects.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifndef VPORT_SHIM_PATH
#error "VPORT_SHIM_PATH names the test harness's preloadable modem shim"
#endif
#ifndef BENCH_SHIM_PATH
#error "BENCH_SHIM_PATH names the bench's own modem-line shim"
#endif
#ifndef BENCH_RELAY_PATH
#error "BENCH_RELAY_PATH names the bench's minimal relay"
#endif
#ifndef RS232TERM_PATH
#error "RS232TERM_PATH names the program measured"
#endif

namespace bench {
namespace {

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

// Each subject on a port of its own, so that all of them can sit idle at once.
std::string port_name(size_t index) {
  return "ttyUSB" + std::to_string(index);
}

void drain(int fd) {
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

std::vector<Subject> subjects(const std::string& program, const std::vector<std::string>& baselines,
                              bool shim_all, bool harness_shim) {
  std::vector<Subject> all;
  all.push_back(rs232term("rs232term", program.empty() ? RS232TERM_PATH : program));
  for (size_t i = 0; i < baselines.size(); ++i) {
    all.push_back(
        rs232term(i == 0 ? "baseline" : "baseline" + std::to_string(i + 1), baselines[i]));
  }
  all.push_back(subject("relay", BENCH_RELAY_PATH, [](const std::string& device) {
    return std::vector<std::string>{"rs232relay", device};
  }));
  all.back().limit = true;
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
    s.harness_shim = harness_shim;
    s.path = find_program(s.program);
    if (s.path.empty()) s.missing = s.program + " not found";
  }
  return all;
}

Session::Session(Subject& subject, size_t index)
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
      setenv("LD_PRELOAD", subject.harness_shim ? VPORT_SHIM_PATH : BENCH_SHIM_PATH, 1);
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

std::string Session::said() const {
  std::string text(4096, '\0');
  const ssize_t n = pread(err_.get(), text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

long long Session::stop(std::string& note) {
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

bool Session::ping(Way way, double seconds) {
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

void Session::end_now() {
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    ended_ = true;
  }
}

// Ready once the port is raw at 115200, as every subject sets it (rs232term raises DTR
// last), and a byte has gone through each way. A subject that keeps what it writes to a
// pipe in a buffer of its own (tio) is ready without that byte reaching its standard
// output; the byte may come out later, ahead of what is measured.
void Session::wait_ready() {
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

}  // namespace bench
