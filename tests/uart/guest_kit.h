// What the guest programs of the real-driver tiers share: console markers, a watcher on
// the device, rs232term as a child on pipes, bounded waits, and the cases that run alike
// on every driver. Each program is one static binary, so all of it is inline here.
//
// Every case holds a watcher: a second descriptor of the device, open across the case,
// that never takes the flock, so it can read the settings and lines at any moment.
// Every wait is bounded, so a fault shows up as a wrong value, never as a hung guest.
#ifndef UART_GUEST_KIT_H
#define UART_GUEST_KIT_H

#include "marker_hex.h"
#include "rs232.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace guest {

using uart::hex;

// What exchange() saw of a run of rs232term.
struct Exchange {
  bool got = false;   // the host's bytes on standard output
  bool fed = false;   // the guest's bytes into standard input
  bool sent = false;  // and out of the port
  std::string status;
  std::string out;
  std::string err;
};

// One console line. Values never hold spaces: byte strings go out as hex, "-" when empty.
class Marker {
 public:
  explicit Marker(const char* name) : line_(std::string("@@UART ") + name) {}
  ~Marker() {
    std::printf("%s\n", line_.c_str());
    std::fflush(stdout);
    // Out of the console before the guest goes on, so that qemu's trace events of what
    // follows come after this line.
    tcdrain(STDOUT_FILENO);
  }
  Marker(const Marker&) = delete;
  Marker& operator=(const Marker&) = delete;

  Marker& put(const std::string& key, const std::string& value) {
    line_ += " " + key + "=" + value;
    return *this;
  }
  Marker& put(const std::string& key, long value) { return put(key, std::to_string(value)); }
  Marker& bytes(const std::string& key, const std::string& value) { return put(key, hex(value)); }
  Marker& settings(const std::string& prefix, const termios& t) {
    put(prefix + "iflag", static_cast<long>(t.c_iflag));
    put(prefix + "oflag", static_cast<long>(t.c_oflag));
    put(prefix + "cflag", static_cast<long>(t.c_cflag));
    put(prefix + "lflag", static_cast<long>(t.c_lflag));
    put(prefix + "line", static_cast<long>(t.c_line));
    bytes(prefix + "cc", std::string(reinterpret_cast<const char*>(t.c_cc), sizeof t.c_cc));
    put(prefix + "ispeed", static_cast<long>(cfgetispeed(&t)));
    return put(prefix + "ospeed", static_cast<long>(cfgetospeed(&t)));
  }
  Marker& run(const Exchange& e) {
    put("got", e.got).put("fed", e.fed).put("sent", e.sent).put("status", e.status);
    return bytes("out", e.out).bytes("err", e.err);
  }

 private:
  std::string line_;
};

using Clock = std::chrono::steady_clock;

inline bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline int lines(int fd) {
  int status = 0;
  return ioctl(fd, TIOCMGET, &status) == 0 ? status : -1;
}

inline void change_lines(int fd, int raise, int lower) {
  int status = lines(fd);
  if (status == -1) return;
  status = (status | raise) & ~lower;
  ioctl(fd, TIOCMSET, &status);
}

inline int queued(int fd, unsigned long request) {
  int n = 0;
  return ioctl(fd, request, &n) == 0 ? n : -1;
}

inline termios settings_of(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return t;
}

// Earlier settings that no case asks for, which a close must put back: another rate, and
// VTIME 3 as a mark where asked. What the driver took of them is returned.
inline termios set_earlier(int fd, speed_t speed, bool mark_vtime) {
  termios t = settings_of(fd);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  if (mark_vtime) t.c_cc[VTIME] = 3;
  tcsetattr(fd, TCSANOW, &t);
  return settings_of(fd);
}

// Out of the driver's buffer and out of the UART, on a driver of the serial core.
inline bool transmitted(int fd) {
  int lsr = 0;
  return queued(fd, TIOCOUTQ) == 0 && ioctl(fd, TIOCSERGETLSR, &lsr) == 0 &&
         (lsr & TIOCSER_TEMT) != 0;
}

// What the driver counted since it started, through any descriptor; rx and tx -1 when it
// would not say.
inline serial_icounter_struct counts(int fd) {
  serial_icounter_struct c{};
  if (ioctl(fd, TIOCGICOUNT, &c) != 0) c.rx = c.tx = -1;
  return c;
}

// A port's line in the serial core's table of its driver, read without opening the
// device, since every open raises DTR and RTS:
// "1: uart:16550A port:000002F8 irq:3 tx:N rx:N RTS|CTS|DTR|DSR|CD".
struct CoreLine {
  std::string lines = "unreadable";  // "RTS|DTR" and the like, "-" for none, or "absent"
  long tx = -1;                      // characters the driver has put into the UART
  // DTR as far as the table tells: up unless the line was read and lacks it.
  bool dtr() const {
    return lines == "unreadable" || lines == "absent" || lines.find("DTR") != std::string::npos;
  }
};
// table: the driver's file in /proc/tty/driver; line: the port's number in it.
inline CoreLine core_line(const char* table, int line) {
  CoreLine c;
  FILE* f = std::fopen(table, "r");
  if (f == nullptr) return c;
  c.lines = "absent";
  const std::string start = std::to_string(line) + ": ";
  char text[256];
  while (std::fgets(text, sizeof text, f) != nullptr) {
    if (std::strncmp(text, start.c_str(), start.size()) != 0) continue;
    const char* tx = std::strstr(text, " tx:");
    if (tx != nullptr) c.tx = std::strtol(tx + 4, nullptr, 10);
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    const std::string last = s.substr(s.rfind(' ') + 1);
    c.lines = last.find(':') == std::string::npos ? last : "-";
  }
  std::fclose(f);
  return c;
}

// The watcher, with DTR and RTS lowered (its own open raised them), so that whatever
// raises them afterwards is the code under test.
inline int open_watcher(const char* device) {
  const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) {
    Marker("error").put("what", "watcher").put("errno", errno);
    std::exit(1);
  }
  change_lines(fd, 0, TIOCM_DTR | TIOCM_RTS);
  return fd;
}

// Whether some descriptor holds a flock on the device, read from /proc/locks so that
// looking never competes for the lock.
inline bool lock_held(int watcher) {
  struct stat st {};
  fstat(watcher, &st);
  FILE* f = std::fopen("/proc/locks", "r");
  if (f == nullptr) return false;
  bool held = false;
  char line[256];
  while (!held && std::fgets(line, sizeof line, f) != nullptr) {
    char kind[16];
    unsigned maj = 0;
    unsigned min = 0;
    unsigned long ino = 0;
    held = std::sscanf(line, "%*d: %15s %*s %*s %*d %x:%x:%lu", kind, &maj, &min, &ino) == 4 &&
           std::strcmp(kind, "FLOCK") == 0 && maj == major(st.st_dev) && min == minor(st.st_dev) &&
           ino == st.st_ino;
  }
  std::fclose(f);
  return held;
}

// Whether a new opener gets the lock, as a user of the device would find out. The open
// raises DTR and RTS, as every open of the device does.
inline bool lock_free(const char* device) {
  const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return false;
  const bool got = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return got;
}

inline void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// rs232term as a child, its standard streams on pipes held here.
class Program {
 public:
  explicit Program(const char* const* args) {
    int to[2];
    int from[2];
    int errors[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // This side ignores SIGPIPE; the program starts with the default.
      signal(SIGPIPE, SIG_DFL);
      dup2(to[0], 0);
      dup2(from[1], 1);
      dup2(errors[1], 2);
      execv("/bin/rs232term", const_cast<char* const*>(args));
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    close(errors[1]);
    in_ = to[1];
    out_ = from[0];
    err_ = errors[0];
    set_nonblocking(out_);
    set_nonblocking(err_);
  }
  ~Program() {
    if (status_.empty() && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {in_, out_, err_}) {
      if (fd != -1) close(fd);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int input() const { return in_; }
  void close_input() {
    close(in_);
    in_ = -1;
  }

  // Takes what the program printed so far.
  void pump() {
    for (auto [fd, sink] : {std::pair{&out_, &out}, {&err_, &err}}) {
      char buf[4096];
      ssize_t n = 0;
      while (*fd != -1 && (n = read(*fd, buf, sizeof buf)) > 0)
        sink->append(buf, static_cast<size_t>(n));
      if (*fd != -1 && n == 0) {
        close(*fd);
        *fd = -1;
      }
    }
  }

  // "exit:N", "signal:N", or "killed" when it did not end in time.
  const std::string& wait(int timeout_ms) {
    wait_until(
        [&] {
          pump();
          return !alive() && out_ == -1 && err_ == -1;
        },
        timeout_ms);
    if (status_.empty()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status_ = "killed";
    }
    return status_;
  }

  // Whether it is still running; once it has ended, wait() gives how.
  bool alive() {
    int st = 0;
    if (status_.empty() && waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? "exit:" + std::to_string(WEXITSTATUS(st))
                              : "signal:" + std::to_string(WTERMSIG(st));
    }
    return status_.empty();
  }

  pid_t pid() const { return pid_; }
  std::string out;
  std::string err;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string status_;
};

// Runs f with standard error going to a pipe, and returns what it printed there.
inline std::string stderr_of(const std::function<void()>& f) {
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return "pipe failed";
  const int saved = dup(2);
  dup2(p[1], 2);
  f();
  dup2(saved, 2);
  close(saved);
  close(p[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(p[0]);
  return text;
}

inline std::string all_bytes(bool descending) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(descending ? 255 - i : i);
  return bytes;
}

// The start of a guest program: whether the kernel was booted with this word on its
// command line, as the tier's guest is. Anywhere else the devices may be real ports, and
// the guest programs drive them: they refuse to run there. In the guest, SIGPIPE is
// ignored, so that a program that ends early shows as its status instead of ending this
// one.
inline bool enter_guest(const char* word, const char* program) {
  char line[512] = {};
  FILE* f = std::fopen("/proc/cmdline", "r");
  const bool ok = f != nullptr && std::fgets(line, sizeof line, f) != nullptr &&
                  std::strstr(line, word) != nullptr;
  if (f != nullptr) std::fclose(f);
  if (!ok) {
    std::fprintf(stderr, "%s runs only inside its tier's qemu guest\n", program);
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  return true;
}

// Whether rs232term got through its open in time: the lock is held and the settings it
// found are replaced. DTR and RTS tell nothing here: every open of the device raises them,
// before the layer does.
inline bool opened(Program& p, int watcher, const termios& found) {
  return wait_until(
      [&] {
        p.pump();
        return lock_held(watcher) && settings_of(watcher).c_cflag != found.c_cflag;
      },
      5000);
}

// A device under test: the layer's index, its path, the name rs232term takes, and when
// whatever was written to it has left it.
struct Port {
  int index;
  const char* device;
  const char* name;
  std::function<bool(int)> drained;
};

// rs232term on the port at 115200 8N1 without flow control, as args of Program.
inline std::vector<const char*> plain_term(const Port& port) {
  return {"rs232term", "-p", port.name, "-b", "115200", "-m", "8N1", "-f", "none", nullptr};
}

// rs232term -i on a terminal of the guest's own, a pty (devpts mounted for it): the
// child's end is the controlling terminal of a new session and its standard streams, the
// test types on the other and reads the screen there.
class Console {
 public:
  explicit Console(const Port& port) {
    mkdir("/dev/pts", 0755);
    if (mount("devpts", "/dev/pts", "devpts", 0, "") != 0 && errno != EBUSY) return;
    char slave[64];
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ == -1 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, slave, sizeof slave) != 0) {
      return;
    }
    set_nonblocking(master_);
    pid_ = fork();
    if (pid_ == 0) {
      const int tty = setsid() != -1 ? open(slave, O_RDWR) : -1;
      for (int fd = 0; fd <= 2 && tty != -1; ++fd) dup2(tty, fd);
      const char* const args[] = {"rs232term", "-i", "-p",   port.name, "-b",
                                  "115200",    "-f", "none", nullptr};
      execv("/bin/rs232term", const_cast<char* const*>(args));
      _exit(127);
    }
  }
  ~Console() {
    if (status_.empty() && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ != -1) close(master_);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  bool started() const { return pid_ > 0; }
  void type(const char* keys) const {
    [[maybe_unused]] const ssize_t n = write(master_, keys, std::strlen(keys));
  }
  // Reads the screen until it shows text.
  bool shows(const char* text, int timeout_ms = 10000) {
    return wait_until(
        [&] {
          char buf[4096];
          for (ssize_t n; master_ != -1 && (n = read(master_, buf, sizeof buf)) > 0;) {
            screen.append(buf, static_cast<size_t>(n));
          }
          return screen.find(text) != std::string::npos;
        },
        timeout_ms);
  }
  // Ctrl-T q: "exit:N", "signal:N", or "killed" when it did not end in time.
  const std::string& quit() {
    type("\x14q");
    int st = 0;
    if (pid_ > 0 && wait_until([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 10000)) {
      status_ = WIFEXITED(st) ? "exit:" + std::to_string(WEXITSTATUS(st))
                              : "signal:" + std::to_string(WTERMSIG(st));
    } else {
      if (pid_ > 0) kill(pid_, SIGKILL);
      if (pid_ > 0) waitpid(pid_, nullptr, 0);
      status_ = "killed";
    }
    shows("", 0);
    return status_;
  }

  std::string screen;

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string status_;
};

// Earlier settings of 38400 with the VTIME mark, set through a descriptor that is then
// closed, so that the open under test is the only one and its close is the last.
inline termios preset_38400(const Port& port) {
  const int w = open_watcher(port.device);
  const termios t = set_earlier(w, B38400, true);
  close(w);
  return t;
}

// The record that the open leaves on the device, and the lines it raised.
inline int settings(const Port& port, const char* rate, const char* mode, const char* flow) {
  const int w = open_watcher(port.device);
  const int ret = RS232_OpenComport(port.index, std::atoi(rate), mode, std::atoi(flow));
  Marker("settings")
      .put("rate", rate)
      .put("mode", mode)
      .put("flow", flow)
      .put("ret", ret)
      .settings("", settings_of(w))
      .put("lines", lines(w));
  RS232_CloseComport(port.index);
  close(w);
  return 0;
}

// What a tier adds to line_steps().
struct LineTier {
  // A "line" marker of the watcher's lines before the layer's open ("watched") and after
  // its close ("closed").
  bool bracketed = false;
  // A step that the layer has no driver for: lines of the tier's UART, moved through the
  // watcher.
  std::function<void(int watcher, const std::string& step)> other;
  // Before the close, with the watcher.
  std::function<void(int watcher)> before_close;
};

// The line drivers and queries, step by step: a "line" marker after the open and after
// each step, with the lines and what the layer's queries read.
inline int line_steps(const Port& port, int count, char** steps, const LineTier& tier) {
  const int w = open_watcher(port.device);
  if (tier.bracketed) Marker("line").put("step", "watched").put("lines", lines(w));
  const int ret = RS232_OpenComport(port.index, 115200, "8N1", 0);
  auto report = [&](const char* step) {
    Marker("line")
        .put("step", step)
        .put("ret", ret)
        .put("lines", lines(w))
        .put("dsr", RS232_IsDSREnabled(port.index))
        .put("cts", RS232_IsCTSEnabled(port.index))
        .put("dcd", RS232_IsDCDEnabled(port.index))
        .put("ri", RS232_IsRINGEnabled(port.index));
  };
  report("open");
  for (int i = 0; i < count; ++i) {
    const std::string s = steps[i];
    if (s == "+dtr") RS232_enableDTR(port.index);
    if (s == "-dtr") RS232_disableDTR(port.index);
    if (s == "+rts") RS232_enableRTS(port.index);
    if (s == "-rts") RS232_disableRTS(port.index);
    if (tier.other) tier.other(w, s);
    report(steps[i]);
  }
  if (tier.before_close) tier.before_close(w);
  RS232_CloseComport(port.index);
  if (tier.bracketed) Marker("line").put("step", "closed").put("lines", lines(w));
  close(w);
  return 0;
}

// The rest of a run of rs232term on a port whose far end is the host: the host's 0..255
// read from the program's standard output, then 255..0 fed to its standard input and
// waited for until out of the pipe and out of the port (watched through w), then the
// SIGINT stop.
inline Exchange exchange(Program& p, const Port& port, int w) {
  Exchange e;
  e.got = wait_until(
      [&] {
        p.pump();
        return p.out.size() >= 256;
      },
      10000);
  const std::string up = all_bytes(true);
  e.fed = write(p.input(), up.data(), up.size()) == static_cast<ssize_t>(up.size());
  e.sent = wait_until(
      [&] {
        p.pump();
        return queued(p.input(), FIONREAD) == 0 && w != -1 && port.drained(w);
      },
      5000);
  kill(p.pid(), SIGINT);
  e.status = p.wait(5000);
  e.out = p.out;
  e.err = p.err;
  return e;
}

// rs232term between the host and this guest's standard streams: the host sends 0..255
// once "ready" is printed, and gets 255..0 back through the program's standard input.
inline int term(const Port& port, const char* name, const std::vector<const char*>& options) {
  const int w = open_watcher(port.device);
  // Earlier settings that no case asks for, which the close must put back.
  const termios before = set_earlier(w, B19200, true);
  const int lines_before = lines(w);

  std::vector<const char*> args = {"rs232term", "-p", port.name};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(nullptr);
  Program p(args.data());
  const bool open = opened(p, w, before);
  const termios during = settings_of(w);
  const int lines_during = lines(w);
  const bool held_during = lock_held(w);
  Marker("ready").put("case", name);

  const Exchange e = exchange(p, port, w);
  const termios after = settings_of(w);
  const int lines_after = lines(w);
  // Last, since every open of the device raises DTR and RTS again.
  const bool free_after = lock_free(port.device);

  Marker("term")
      .put("case", name)
      .put("opened", open)
      .run(e)
      .put("held_during", held_during)
      .put("free_after", free_after)
      .put("lines_before", lines_before)
      .put("lines_during", lines_during)
      .put("lines_after", lines_after)
      .settings("before.", before)
      .settings("during.", during)
      .settings("after.", after);
  close(w);
  return 0;
}

// The lock against a second opener in this process, and against rs232term in another.
inline int lock(const Port& port) {
  const int w = open_watcher(port.device);
  const int first = RS232_OpenComport(port.index, 115200, "8N1", 0);
  const bool held = lock_held(w);
  int again = -1;
  const std::string again_err =
      stderr_of([&] { again = RS232_OpenComport(port.index, 115200, "8N1", 0); });
  const bool still_held = lock_held(w);
  Program other(plain_term(port).data());
  other.close_input();
  const std::string other_status = other.wait(5000);
  // The first opener is still in charge of the port: its line driver still works.
  RS232_disableRTS(port.index);
  const int lines_first = lines(w);
  RS232_CloseComport(port.index);
  const bool free_after = lock_free(port.device);
  const int reopen = RS232_OpenComport(port.index, 115200, "8N1", 0);
  RS232_CloseComport(port.index);
  Marker("lock")
      .put("first", first)
      .put("held", held)
      .put("again", again)
      .bytes("again_err", again_err)
      .put("still_held", still_held)
      .put("other_status", other_status)
      .bytes("other_out", other.out)
      .bytes("other_err", other.err)
      .put("lines_first", lines_first)
      .put("free_after", free_after)
      .put("reopen", reopen);
  close(w);
  return 0;
}

}  // namespace guest

#endif
