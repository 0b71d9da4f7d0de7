// SPDX-License-Identifier: MIT
// What the static guest programs of the qemu tiers share: console markers, a watcher on the
// device, rs232term as a child on pipes or with -i on a pty, and bounded waits. Every program is
// one static binary, so all of it is inline. Every wait is bounded, so that a fault shows as a
// wrong value rather than a hung guest.
#ifndef GUEST_KIT_H
#define GUEST_KIT_H

#include "marker_hex.h"
#include "test_common.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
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

using qemu::hex;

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
class ConsoleLine {
 public:
  explicit ConsoleLine(const char* name) : line_(std::string("@@UART ") + name) {}
  ~ConsoleLine() {
    std::printf("%s\n", line_.c_str());
    std::fflush(stdout);
    // Out of the console before the guest goes on, so that qemu's trace events of what
    // follows come after this line.
    tcdrain(STDOUT_FILENO);
  }
  ConsoleLine(const ConsoleLine&) = delete;
  ConsoleLine& operator=(const ConsoleLine&) = delete;

  ConsoleLine& put(const std::string& key, const std::string& value) {
    line_ += " " + key + "=" + value;
    return *this;
  }
  ConsoleLine& put(const std::string& key, long value) { return put(key, std::to_string(value)); }
  ConsoleLine& bytes(const std::string& key, const std::string& value) {
    return put(key, hex(value));
  }
  ConsoleLine& settings(const std::string& prefix, const termios& t) {
    put(prefix + "iflag", static_cast<long>(t.c_iflag));
    put(prefix + "oflag", static_cast<long>(t.c_oflag));
    put(prefix + "cflag", static_cast<long>(t.c_cflag));
    put(prefix + "lflag", static_cast<long>(t.c_lflag));
    put(prefix + "line", static_cast<long>(t.c_line));
    bytes(prefix + "cc", std::string(reinterpret_cast<const char*>(t.c_cc), sizeof t.c_cc));
    put(prefix + "ispeed", static_cast<long>(cfgetispeed(&t)));
    return put(prefix + "ospeed", static_cast<long>(cfgetospeed(&t)));
  }
  ConsoleLine& run(const Exchange& e) {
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
    ConsoleLine("error").put("what", "watcher").put("errno", errno);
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
class PipedTerm {
 public:
  explicit PipedTerm(const char* const* args) {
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
  ~PipedTerm() {
    if (status_.empty() && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {in_, out_, err_}) {
      if (fd != -1) close(fd);
    }
  }
  PipedTerm(const PipedTerm&) = delete;
  PipedTerm& operator=(const PipedTerm&) = delete;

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
inline bool opened(PipedTerm& p, int watcher, const termios& found) {
  return wait_until(
      [&] {
        p.pump();
        return lock_held(watcher) && settings_of(watcher).c_cflag != found.c_cflag;
      },
      5000);
}

// A device under test: the layer's index, its path, the name rs232term takes, and when
// whatever was written to it has left it.
struct Device {
  int index;
  const char* device;
  const char* name;
  std::function<bool(int)> drained;
};

// rs232term on the port at 115200 8N1 without flow control, as args of PipedTerm.
inline std::vector<const char*> plain_term(const Device& port) {
  return {"rs232term", "-p", port.name, "-b", "115200", "-m", "8N1", "-f", "none", nullptr};
}

// rs232term -i on a terminal of the guest's own, a pty (devpts mounted for it): the
// child's end is the controlling terminal of a new session and its standard streams, the
// test types on the other and reads the screen there.
class PtyTerm {
 public:
  explicit PtyTerm(const Device& port) {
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
  ~PtyTerm() {
    if (status_.empty() && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ != -1) close(master_);
  }
  PtyTerm(const PtyTerm&) = delete;
  PtyTerm& operator=(const PtyTerm&) = delete;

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
inline termios preset_38400(const Device& port) {
  const int w = open_watcher(port.device);
  const termios t = set_earlier(w, B38400, true);
  close(w);
  return t;
}

// A command of a guest program, as the guest's /init names it: the words after its name
// that it takes (kAnyWords: a list of any length), and what runs it on them.
inline constexpr int kAnyWords = -1;
struct Command {
  std::string_view name;
  int words;
  int (*run)(int count, char** words);
};

// Whether no two commands of a table share a name.
template <size_t N>
constexpr bool names_differ(const std::array<Command, N>& commands) {
  for (size_t i = 0; i < N; ++i) {
    for (size_t j = i + 1; j < N; ++j) {
      if (commands[i].name == commands[j].name) return false;
    }
  }
  return true;
}

// The whole of a guest program's main: enter_guest(word, program), then the command of
// the table that argv names, given its words; an "error" marker of usage and status 2 for
// a name it lacks or a wrong number of words.
template <size_t N>
int run_guest(int argc, char* argv[], const char* word, const char* program,
              const std::array<Command, N>& commands) {
  if (!enter_guest(word, program)) return 2;
  const std::string cmd = argc > 1 ? argv[1] : "";
  for (const Command& c : commands) {
    if (argc > 1 && cmd == c.name && (c.words == kAnyWords || c.words == argc - 2)) {
      return c.run(argc - 2, argv + 2);
    }
  }
  ConsoleLine("error").put("what", "usage").put("cmd", cmd.empty() ? "-" : cmd);
  return 2;
}

}  // namespace guest

#endif
