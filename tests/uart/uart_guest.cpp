// The guest half of the real-uart tier. The guest's /init runs it once per case, against
// /dev/ttyS1 on the kernel's 8250 driver; it reports what it saw as "@@UART name key=value"
// lines on the console and judges nothing: the host test holds the expectations.
//
// Every case holds a watcher: a second descriptor of the device, open across the case,
// that never takes the flock, so it can read the settings and lines at any moment.
// Every wait is bounded, so a fault shows up as a wrong value, never as a hung guest.
#include "marker_hex.h"
#include "pattern.h"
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

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using uart::hex;

constexpr int kPort = 1;  // the layer's index of /dev/ttyS1
constexpr const char* kDevice = "/dev/ttyS1";
constexpr const char* kProgram = "/bin/rs232term";
// Modem control bits that the kernel has and glibc's headers leave out.
constexpr int kOut1 = 0x2000;
constexpr int kOut2 = 0x4000;
constexpr int kLoop = 0x8000;

// One console line. Values never hold spaces: byte strings go out as hex, "-" when empty.
class Marker {
 public:
  explicit Marker(const char* name) : line_(std::string("@@UART ") + name) {}
  ~Marker() {
    std::printf("%s\n", line_.c_str());
    std::fflush(stdout);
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

 private:
  std::string line_;
};

using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int lines(int fd) {
  int status = 0;
  return ioctl(fd, TIOCMGET, &status) == 0 ? status : -1;
}

void change_lines(int fd, int raise, int lower) {
  int status = lines(fd);
  if (status == -1) return;
  status = (status | raise) & ~lower;
  ioctl(fd, TIOCMSET, &status);
}

int queued(int fd, unsigned long request) {
  int n = 0;
  return ioctl(fd, request, &n) == 0 ? n : -1;
}

// Out of the driver's buffer and out of the UART.
bool transmitted(int fd) {
  int lsr = 0;
  return queued(fd, TIOCOUTQ) == 0 && ioctl(fd, TIOCSERGETLSR, &lsr) == 0 &&
         (lsr & TIOCSER_TEMT) != 0;
}

termios settings_of(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return t;
}

// The watcher, with DTR and RTS lowered (its own open raised them), so that whatever
// raises them afterwards is the code under test.
int open_watcher() {
  const int fd = open(kDevice, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) {
    Marker("error").put("what", "watcher").put("errno", errno);
    std::exit(1);
  }
  change_lines(fd, 0, TIOCM_DTR | TIOCM_RTS);
  return fd;
}

// Whether some descriptor holds a flock on the device, read from /proc/locks so that
// looking never competes for the lock.
bool lock_held(int watcher) {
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
bool lock_free() {
  const int fd = open(kDevice, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return false;
  const bool got = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return got;
}

void set_nonblocking(int fd) {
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
      execv(kProgram, const_cast<char* const*>(args));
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
std::string stderr_of(const std::function<void()>& f) {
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

std::string all_bytes(bool descending) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(descending ? 255 - i : i);
  return bytes;
}

// rs232term between the host and this guest's standard streams: the host sends 0..255
// once "ready" is printed, and gets 255..0 back through the program's standard input.
int term(const char* name, const char* rate, const char* mode, const char* flow) {
  const int w = open_watcher();
  // Earlier settings that no case asks for, which the close must put back.
  termios before = settings_of(w);
  cfsetispeed(&before, B19200);
  cfsetospeed(&before, B19200);
  before.c_cc[VTIME] = 3;
  tcsetattr(w, TCSANOW, &before);
  before = settings_of(w);
  const int lines_before = lines(w);

  const char* const args[] = {"rs232term", "-p", "ttyS1", "-b", rate,
                              "-m",        mode, "-f",    flow, nullptr};
  Program p(args);
  // The open is through once the lock is held and the settings are replaced. DTR and RTS
  // tell nothing here: every open of the device raises them, before the layer does.
  const bool opened = wait_until(
      [&] {
        p.pump();
        return lock_held(w) && settings_of(w).c_cflag != before.c_cflag;
      },
      5000);
  const termios during = settings_of(w);
  const int lines_during = lines(w);
  const bool held_during = lock_held(w);
  Marker("ready").put("case", name);

  const bool got = wait_until(
      [&] {
        p.pump();
        return p.out.size() >= 256;
      },
      10000);
  const std::string up = all_bytes(true);
  const bool fed = write(p.input(), up.data(), up.size()) == static_cast<ssize_t>(up.size());
  // Sent: out of the pipe, then out of the port.
  const bool sent = wait_until(
      [&] {
        p.pump();
        return queued(p.input(), FIONREAD) == 0 && transmitted(w);
      },
      5000);
  kill(p.pid(), SIGINT);
  const std::string status = p.wait(5000);
  const termios after = settings_of(w);
  const int lines_after = lines(w);
  // Last, since every open of the device raises DTR and RTS again.
  const bool free_after = lock_free();

  Marker("term")
      .put("case", name)
      .put("opened", opened)
      .put("got", got)
      .put("fed", fed)
      .put("sent", sent)
      .put("status", status)
      .bytes("out", p.out)
      .bytes("err", p.err)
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

// rs232term fed a long input while the host, the far end, leaves the line unread for a
// while after "ready": the UART's transmitter stalls, the driver's buffer fills and the
// program's writes come back short. Everything must still arrive, in order, and the run
// must go on until the SIGINT.
int backpressure(const char* name, const char* size) {
  const int w = open_watcher();
  termios before = settings_of(w);
  cfsetispeed(&before, B19200);
  cfsetospeed(&before, B19200);
  tcsetattr(w, TCSANOW, &before);
  before = settings_of(w);
  const int lines_before = lines(w);

  const char* const args[] = {"rs232term", "-p",  "ttyS1", "-b",   "115200",
                              "-m",        "8N1", "-f",    "none", nullptr};
  Program p(args);
  const bool opened = wait_until(
      [&] {
        p.pump();
        return lock_held(w) && settings_of(w).c_cflag != before.c_cflag;
      },
      5000);
  Marker("ready").put("case", name);

  const std::string data = uart::pattern(std::strtoul(size, nullptr, 10));
  set_nonblocking(p.input());
  size_t fed = 0;
  bool alive = true;
  const auto start = Clock::now();
  // Fed as the program takes it, and all of it out of the pipe and out of the UART.
  const bool sent = wait_until(
      [&] {
        p.pump();
        if (fed < data.size()) {
          const ssize_t n = write(p.input(), data.data() + fed, data.size() - fed);
          if (n > 0) fed += static_cast<size_t>(n);
        }
        alive = alive && p.alive();
        return !alive || (fed == data.size() && queued(p.input(), FIONREAD) == 0 && transmitted(w));
      },
      90000);
  const long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  alive = alive && p.alive();
  kill(p.pid(), SIGINT);
  const std::string status = p.wait(5000);
  const termios after = settings_of(w);
  const int lines_after = lines(w);
  const bool free_after = lock_free();

  Marker("backpressure")
      .put("case", name)
      .put("opened", opened)
      .put("fed", static_cast<long>(fed))
      .put("sent", sent)
      .put("alive", alive)
      .put("ms", ms)
      .put("status", status)
      .bytes("out", p.out)
      .bytes("err", p.err)
      .put("free_after", free_after)
      .put("lines_before", lines_before)
      .put("lines_after", lines_after)
      .settings("before.", before)
      .settings("after.", after);
  close(w);
  return 0;
}

// The record that the open leaves on the device, and the lines it raised.
int settings(const char* rate, const char* mode, const char* flow) {
  const int w = open_watcher();
  const int ret = RS232_OpenComport(kPort, std::atoi(rate), mode, std::atoi(flow));
  Marker m("settings");
  m.put("rate", rate).put("mode", mode).put("flow", flow).put("ret", ret);
  m.settings("", settings_of(w)).put("lines", lines(w));
  RS232_CloseComport(kPort);
  close(w);
  return 0;
}

// The line drivers and queries, step by step, mostly in the UART's loopback mode, where
// DTR shows as DSR, RTS as CTS, OUT1 as RI and OUT2 as DCD.
int line_steps(int count, char** steps) {
  const int w = open_watcher();
  const int ret = RS232_OpenComport(kPort, 115200, "8N1", 0);
  auto report = [&](const char* step) {
    Marker("line")
        .put("step", step)
        .put("ret", ret)
        .put("lines", lines(w))
        .put("dsr", RS232_IsDSREnabled(kPort))
        .put("cts", RS232_IsCTSEnabled(kPort))
        .put("dcd", RS232_IsDCDEnabled(kPort))
        .put("ri", RS232_IsRINGEnabled(kPort));
  };
  report("open");
  for (int i = 0; i < count; ++i) {
    const std::string s = steps[i];
    if (s == "+dtr") RS232_enableDTR(kPort);
    if (s == "-dtr") RS232_disableDTR(kPort);
    if (s == "+rts") RS232_enableRTS(kPort);
    if (s == "-rts") RS232_disableRTS(kPort);
    // The lines that the layer has no driver for are moved through the watcher.
    if (s == "loop") change_lines(w, kLoop, 0);
    if (s == "noloop") change_lines(w, 0, kLoop);
    if (s == "+out1") change_lines(w, kOut1, 0);
    if (s == "-out1") change_lines(w, 0, kOut1);
    if (s == "+out2") change_lines(w, kOut2, 0);
    if (s == "-out2") change_lines(w, 0, kOut2);
    report(steps[i]);
  }
  change_lines(w, kOut2, kLoop | kOut1);
  RS232_CloseComport(kPort);
  close(w);
  return 0;
}

// The lock against a second opener in this process, and against rs232term in another.
int lock() {
  const int w = open_watcher();
  const int first = RS232_OpenComport(kPort, 115200, "8N1", 0);
  const bool held = lock_held(w);
  int again = -1;
  const std::string again_err =
      stderr_of([&] { again = RS232_OpenComport(kPort, 115200, "8N1", 0); });
  const bool still_held = lock_held(w);
  const char* const args[] = {"rs232term", "-p",  "ttyS1", "-b",   "115200",
                              "-m",        "8N1", "-f",    "none", nullptr};
  Program other(args);
  other.close_input();
  const std::string other_status = other.wait(5000);
  // The first opener is still in charge of the port: its line driver still works.
  RS232_disableRTS(kPort);
  const int lines_first = lines(w);
  RS232_CloseComport(kPort);
  const bool free_after = lock_free();
  const int reopen = RS232_OpenComport(kPort, 115200, "8N1", 0);
  RS232_CloseComport(kPort);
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

// A flush in loopback: bytes already received wait in the input queue, others wait in the
// output queue with output stopped; after the flush, output resumes and whatever can still
// be read is what the flush left.
int flush(const char* which, const std::string& rx, const std::string& tx) {
  const int w = open_watcher();
  const int ret = RS232_OpenComport(kPort, 115200, "8N1", 0);
  change_lines(w, kLoop, 0);
  RS232_SendBuf(kPort, reinterpret_cast<const unsigned char*>(rx.data()),
                static_cast<int>(rx.size()));
  wait_until([&] { return queued(w, FIONREAD) >= static_cast<int>(rx.size()); }, 2000);
  tcflow(w, TCOOFF);
  RS232_SendBuf(kPort, reinterpret_cast<const unsigned char*>(tx.data()),
                static_cast<int>(tx.size()));
  const int inq = queued(w, FIONREAD);
  const int outq = queued(w, TIOCOUTQ);
  const std::string queue = which;
  if (queue == "rx") RS232_flushRX(kPort);
  if (queue == "tx") RS232_flushTX(kPort);
  if (queue == "rxtx") RS232_flushRXTX(kPort);
  const int inq_after = queued(w, FIONREAD);
  const int outq_after = queued(w, TIOCOUTQ);
  tcflow(w, TCOON);
  // What is left goes out and, in loopback, comes straight back; once the UART is empty,
  // a quiet spell ends the reading.
  wait_until([&] { return transmitted(w); }, 2000);
  std::string got;
  auto last = Clock::now();
  wait_until(
      [&] {
        unsigned char buf[256];
        const int n = RS232_PollComport(kPort, buf, sizeof buf);
        if (n > 0) {
          got.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
          last = Clock::now();
        }
        return Clock::now() - last > std::chrono::milliseconds(300);
      },
      3000);
  change_lines(w, 0, kLoop);
  RS232_CloseComport(kPort);
  Marker("flush")
      .put("which", which)
      .put("ret", ret)
      .put("inq", inq)
      .put("outq", outq)
      .put("inq_after", inq_after)
      .put("outq_after", outq_after)
      .bytes("read", got);
  close(w);
  return 0;
}

// The output lines of ttyS1 as the serial core keeps them ("RTS|CTS|DTR|DSR|CD"), read
// without opening the device, since every open raises DTR and RTS.
std::string driver_lines() {
  FILE* f = std::fopen("/proc/tty/driver/serial", "r");
  if (f == nullptr) return "unreadable";
  std::string found = "absent";
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "1: ", 3) != 0) continue;
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const std::string last = text.substr(text.rfind(' ') + 1);
    found = last.find(':') == std::string::npos ? last : "-";
  }
  std::fclose(f);
  return found;
}

// An open at a rate that this UART's clock cannot reach, on a port that nobody else has
// open, as a user finds it: what the open says, and the port it leaves behind.
int rate(const char* bps) {
  // Earlier settings that differ from the open's, set through a descriptor that is then
  // closed, so that the open under test is the only one and its close is the last.
  int w = open_watcher();
  termios before = settings_of(w);
  cfsetispeed(&before, B38400);
  cfsetospeed(&before, B38400);
  before.c_cc[VTIME] = 3;
  tcsetattr(w, TCSANOW, &before);
  before = settings_of(w);
  close(w);
  const std::string lines_before = driver_lines();
  int ret = -1;
  const std::string err =
      stderr_of([&] { ret = RS232_OpenComport(kPort, std::atoi(bps), "8N1", 0); });
  if (ret == 0) RS232_CloseComport(kPort);
  const std::string lines_after = driver_lines();
  const bool free_after = lock_free();
  w = open_watcher();
  const termios after = settings_of(w);
  Marker("rate")
      .put("rate", bps)
      .put("ret", ret)
      .bytes("err", err)
      .put("lines_before", lines_before)
      .put("lines_after", lines_after)
      .put("free_after", free_after)
      .settings("before.", before)
      .settings("after.", after);
  close(w);
  return 0;
}

}  // namespace

// The guest's kernel is booted with this word on its command line. Anywhere else ttyS1
// may be a real port, and this program drives it: it refuses to run there.
bool in_guest() {
  char line[512] = {};
  FILE* f = std::fopen("/proc/cmdline", "r");
  const bool ok = f != nullptr && std::fgets(line, sizeof line, f) != nullptr &&
                  std::strstr(line, "rs232.uart_guest") != nullptr;
  if (f != nullptr) std::fclose(f);
  return ok;
}

int main(int argc, char* argv[]) {
  if (!in_guest()) {
    std::fprintf(stderr, "uart_guest runs only inside the real-uart tier's qemu guest\n");
    return 2;
  }
  // A program that ends early must show as its status, not end this one with it.
  signal(SIGPIPE, SIG_IGN);
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "term" && argc == 6) return term(argv[2], argv[3], argv[4], argv[5]);
  if (cmd == "settings" && argc == 5) return settings(argv[2], argv[3], argv[4]);
  if (cmd == "lines") return line_steps(argc - 2, argv + 2);
  if (cmd == "lock" && argc == 2) return lock();
  if (cmd == "flush" && argc == 5) return flush(argv[2], argv[3], argv[4]);
  if (cmd == "rate" && argc == 3) return rate(argv[2]);
  if (cmd == "backpressure" && argc == 4) return backpressure(argv[2], argv[3]);
  Marker("error").put("what", "usage").put("cmd", cmd.empty() ? "-" : cmd);
  return 2;
}
