// SPDX-License-Identifier: MIT
#include "subjects.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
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
    // rs232term takes the device name without its directory; "/dev/ttyUSB0" becomes "ttyUSB0".
    return std::vector<std::string>{"rs232term", "-p",     device.substr(std::strlen("/dev/")),
                                    "-b",        "115200", "-m",
                                    "8N1",       "-f",     "none"};
  });
  s.shim = true;
  s.peer = false;
  // stop counts a SIGINT subject as clean only if it exits with status 0.
  s.stop_signal = SIGINT;
  return s;
}

// Each subject on a port of its own, so that all of them can sit idle at once.
std::string port_name(size_t index) {
  // The index is the subject's place in the list, so subject 2 gets "ttyUSB2".
  return "ttyUSB" + std::to_string(index);
}

void drain(int fd) {
  char buf[4096];
  // This loop ends when read returns 0 or -1. On a non-blocking descriptor that happens once
  // nothing is buffered; a blocking one would wait instead.
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

std::vector<Subject> subjects(const std::string& program, const std::vector<std::string>& baselines,
                              bool shim_all, bool harness_shim) {
  std::vector<Subject> all;
  // An empty program means the build's own rs232term. Extra baselines are named "baseline",
  // "baseline2", "baseline3", and so on.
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
  // shim_all only adds the shim and never removes it. A program that cannot be found gets its
  // reason in missing, which makes every run skip it.
  for (Subject& s : all) {
    s.shim = s.shim || shim_all;
    s.harness_shim = harness_shim;
    s.path = find_program(s.program);
    if (s.path.empty()) s.missing = s.program + " not found";
  }
  return all;
}

std::vector<Subject> remote_subjects(const std::string& program) {
  const std::string term = program.empty() ? RS232TERM_PATH : program;
  std::vector<Subject> all;
  for (const char* scheme : {"rfc2217", "tcp"}) {
    const std::string how = scheme;
    all.push_back(subject("rs232term " + how, term, [how](const std::string& address) {
      std::vector<std::string> args = {"rs232term", "-d", how + "://" + address};
      // Only the rfc2217 variant passes line settings, since a raw tcp connection has no way to
      // send them.
      if (how == "rfc2217") args.insert(args.end(), {"-b", "115200", "-m", "8N1", "-f", "none"});
      return args;
    }));
    all.back().peer = false;
    all.back().stop_signal = SIGINT;
    all.back().accepter = how == "rfc2217" ? "telnet(rfc2217)" : "";
  }
  // pyserial's client as a bridge: its reader thread to standard output, standard input to
  // its write.
  static const char* const kPyserial =
      "import os, sys, threading, serial\n"
      "s = serial.serial_for_url('rfc2217://' + sys.argv[1], baudrate=115200, timeout=None)\n"
      "def up():\n"
      "    while True:\n"
      "        os.write(1, s.read(max(1, s.in_waiting)))\n"
      "threading.Thread(target=up, daemon=True).start()\n"
      "while True:\n"
      "    d = os.read(0, 4096)\n"
      "    if not d: break\n"
      "    s.write(d)\n";
  all.push_back(subject("pyserial", "/usr/bin/python3", [](const std::string& address) {
    return std::vector<std::string>{"python3", "-c", kPyserial, address};
  }));
  all.back().accepter = "telnet(rfc2217)";
  all.push_back(subject("socat", "socat", [](const std::string& address) {
    return std::vector<std::string>{"socat", "STDIO", "TCP:" + address + ",nodelay"};
  }));
  for (Subject& s : all) {
    s.served = true;
    s.shim = true;  // the port's lines, for the ser2net that serves it
    s.path = find_program(s.program);
    if (s.path.empty()) s.missing = s.program + " not found";
  }
  // Without ser2net every remote subject is marked missing with the same reason, replacing any
  // "not found" reason set above.
  if (!find_program("/usr/sbin/ser2net").empty()) return all;
  for (Subject& s : all) s.missing = "/usr/sbin/ser2net not found (Debian package ser2net)";
  return all;
}

// A ser2net of this subject's own: its own configuration, the virtual port only, 127.0.0.1
// only, on a port the kernel picked a moment ago; waits until it listens.
void Session::start_server() {
  // mkdtemp replaces the trailing XXXXXX in place, so dir then holds the created directory's path.
  char dir[] = "/tmp/rs232bench-ser2net.XXXXXX";
  if (mkdtemp(dir) == nullptr) fail_errno("mkdtemp");
  server_dir_ = dir;
  server_port_ = vport::free_tcp_port();
  if (server_port_ == -1) fail_errno("a free port on 127.0.0.1");
  const std::string accepter =
      (subject_.accepter.empty() ? "" : subject_.accepter + ",") + "tcp,127.0.0.1";
  const std::string yaml =
      "connection: &bench\n  accepter: " + accepter + "," + std::to_string(server_port_) +
      "\n  options: {kickolduser: false, max-connections: 1, chardelay: false, "
      "dev-to-net-bufsize: 4096, net-to-dev-bufsize: 4096}\n"
      "  connector: serialdev," +
      port_.path() + ",115200n81,local\n";
  const std::string config = server_dir_ + "/ser2net.yaml";
  FILE* f = std::fopen(config.c_str(), "w");
  if (f == nullptr) fail_errno("the ser2net configuration");
  std::fputs(yaml.c_str(), f);
  std::fclose(f);
  const std::string pidfile = server_dir_ + "/ser2net.pid";
  server_ = fork();
  if (server_ == -1) fail_errno("fork");
  // In the child, ser2net's standard streams go to /dev/null and the bench shim is preloaded so it
  // sees the virtual port's modem lines. Status 127 means exec failed.
  if (server_ == 0) {
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    setenv("LD_PRELOAD", BENCH_SHIM_PATH, 1);
    execl("/usr/sbin/ser2net", "ser2net", "-n", "-u", "-c", config.c_str(), "-P", pidfile.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", server_port_);
  const auto end = after(Clock::now(), 5);
  while (slurp("/proc/net/tcp").find(std::string(want) + " 00000000:0000 0A") ==
         std::string::npos) {
    if (Clock::now() > end)
      fail("ser2net does not listen on 127.0.0.1:" + std::to_string(server_port_));
    wait_readable(-1, 0.005);
  }
}

Session::Session(Subject& subject, size_t index)
    : subject_(subject), port_(port_name(index), subject.shim) {
  // The server must be up first, because a served subject's arguments name server_port_.
  if (subject.served) start_server();
  auto [in_read, in_write] = make_pipe();
  auto [out_read, out_write] = make_pipe();
  // Standard error goes to a memory file rather than a pipe, so the child never blocks on it and
  // said() can reread it from the start at any time.
  err_ = Fd(memfd_create("stderr", MFD_CLOEXEC));
  if (err_.get() == -1) fail_errno("memfd_create");
  std::string console_path;
  if (subject.console) {
    // For a console subject, the write end of standard input is a pseudo-terminal master. The
    // child opens the matching slave as its standard input.
    in_write = Fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (in_write.get() == -1 || grantpt(in_write.get()) != 0 || unlockpt(in_write.get()) != 0) {
      fail_errno("posix_openpt");
    }
    char name[64];
    if (ptsname_r(in_write.get(), name, sizeof name) != 0) fail_errno("ptsname");
    console_path = name;
  }
  std::vector<std::string> args =
      subject.args(subject.served ? "127.0.0.1:" + std::to_string(server_port_) : port_.path());
  std::vector<char*> argv;
  // argv points into the strings in args, which stay alive through the exec below.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == -1) fail_errno("fork");
  if (pid_ == 0) {
    setsid();
    // The console, opened by a session leader without O_NOCTTY, becomes its terminal.
    const int in = subject.console ? open(console_path.c_str(), O_RDWR) : in_read.get();
    // Each descriptor is first copied to 10 or above, so a later dup2 onto 0..2 cannot overwrite a
    // source that already sits at 0, 1 or 2. The dup2 copies lose close-on-exec; every other copy
    // closes at exec.
    const int moved[3] = {fcntl(in, F_DUPFD_CLOEXEC, 10),
                          fcntl(out_write.get(), F_DUPFD_CLOEXEC, 10),
                          fcntl(err_.get(), F_DUPFD_CLOEXEC, 10)};
    for (int fd = 0; fd < 3; ++fd) dup2(moved[fd], fd);
    // A served subject talks to ser2net over TCP, and ser2net already has the shim, so the subject
    // itself gets none.
    if (subject.shim && !subject.served) {
      setenv("LD_PRELOAD", subject.harness_shim ? VPORT_SHIM_PATH : BENCH_SHIM_PATH, 1);
      // A sanitized program accepts the shim ahead of its runtime, as in the tests.
      const char* asan = std::getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS",
             (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    }
    // Ignored signals stay ignored across exec, so both are reset to default in case the bench
    // ignores them.
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    execv(subject.path.c_str(), argv.data());
    _exit(127);
  }
  const auto started = Clock::now();
  in_ = std::move(in_write);
  out_ = std::move(out_read);
  set_nonblocking(in_.get());
  set_nonblocking(out_.get());
  try {
    // The open's cost as a user meets it: a byte typed at the start, until the board has it.
    if (subject.served) {
      // This measures the open for a served subject: one probe byte is timed from fork until it is
      // readable at the port, and then the port is emptied so the byte does not count later.
      if (write(in_.get(), &kProbe, 1) != 1) fail_errno("the first byte");
      if (!wait_readable(line(), 10)) fail("the first byte did not come in 10 s: " + said());
      subject.open_ms.push_back(seconds_between(started, Clock::now()) * 1000);
      drain(line());
    }
    wait_ready();
  } catch (...) {
    end_now();
    throw;
  }
}

std::string Session::said() const {
  std::string text(4096, '\0');
  // pread at offset 0 ignores the file position the child advanced, and reads at most the first
  // 4096 bytes.
  const ssize_t n = pread(err_.get(), text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

long long Session::stop(std::string& note) {
  // Peak memory is sampled before the signal, while the process still exists.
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
    // Standard output is drained while waiting, so a child blocked writing into a full pipe can
    // reach its exit. After 5 s it is killed, and the note then reads "ended with signal 9".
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
    // EAGAIN means the pipe is full and is not an error here. A probe goes out about every 0.25 s
    // until one arrives or time runs out.
    if (write(source(way), &kProbe, 1) != 1 && errno != EAGAIN) fail_errno("ping");
    if (wait_readable(sink(way), 0.25)) {
      // A probe that was held up may still come: let it, then start clean.
      while (wait_readable(sink(way), 0.1)) drain(sink(way));
      return true;
    }
    // A child that ended is reaped here, and ended_ keeps end_now from killing or waiting on it
    // again.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      ended_ = true;
      return false;
    }
  }
  return false;
}

void Session::end_now() {
  // Both halves can run repeatedly without harm, because ended_ and server_ = -1 mark what is
  // already done.
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    ended_ = true;
  }
  if (server_ > 0) {
    ::kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
    server_ = -1;
    std::remove((server_dir_ + "/ser2net.yaml").c_str());
    std::remove((server_dir_ + "/ser2net.pid").c_str());
    rmdir(server_dir_.c_str());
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
                     (subject_.peer || subject_.served || (port_.state().modem & TIOCM_DTR) != 0);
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
  // holds_output is kept on the Subject, so once a subject has held a byte back, later sessions
  // skip this check and start without waiting 5 s.
  if (!subject_.holds_output && !ping(Way::kPortToStdout, 5)) {
    if (ended_) fail("it ended at start-up: " + said());
    subject_.holds_output = true;
    progress(subject_.name + " kept a byte from its standard output for 5 s");
  }
}

}  // namespace bench
