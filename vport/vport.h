// SPDX-License-Identifier: MIT
// Virtual serial ports: a private /dev in a mount namespace of this process, with
// pseudo-terminals standing at the port table's paths, and optional emulated modem lines
// (modem_shim.c). Nothing here can reach a real device: every path it creates is inside
// the private /dev, which is refused unless it is in place.
#ifndef VPORT_H
#define VPORT_H

#include "vport_state.h"

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <termios.h>

namespace vport {

// Puts this process in a private mount namespace whose /dev holds only null, zero,
// full, urandom, tty, a fresh devpts instance, ptmx and fd. Idempotent. Returns "" once the
// private /dev is in place, else why it could not be made.
std::string enter();

// A pty whose slave stands at /dev/<name>. The test holds the master (the far end of
// the line) and also a slave descriptor, so the pty outlives the program's close.
class Port {
 public:
  explicit Port(const std::string& name, bool modem_lines = true);
  ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  const std::string& path() const { return path_; }
  int master() const { return master_; }

  // The far end: bytes the port will receive, and what it sent so far (waits up to
  // timeout_ms for at least want bytes, returns whatever came).
  void send(std::string_view bytes) const;
  std::string receive(size_t want, int timeout_ms = 2000) const;
  // Waits up to timeout_ms until at least count bytes from the far end wait to be read at
  // the port; false when they did not arrive in time.
  bool input_queued(size_t count, int timeout_ms = 2000) const;
  // Ends the far end: the port then reads and writes EIO.
  void hang_up();
  // The adapter is unplugged: the far end hangs up and the node at the path goes.
  void unplug();
  // The adapter comes back: a new pty, its node at the same path. As udev does, a node is
  // first created, and changed after (change_node()). locked: the node comes with another
  // opener's exclusive flock on it, until unlock().
  void plug(bool locked = false);
  // The adapter comes back as udev makes its links: the node made at a temporary name,
  // then renamed into place.
  void plug_by_rename();
  void unlock() const;
  // An attribute change of the node itself, as udev's chown and chmod of a new node: the
  // owner set again (a link's mode cannot change, its owner can).
  void change_node() const;

  // The device's live settings, as the port's users see them.
  termios settings() const;
  void set_settings(const termios& t) const;

  // True while some descriptor of the device holds its exclusive flock.
  bool locked() const;

  // The emulated lines and call record (modem_lines only).
  vport_state state() const;
  void update(const std::function<void(vport_state&)>& change) const;

 private:
  void make_pty(bool locked, bool by_rename = false);

  std::string path_;
  bool modem_lines_;
  std::string record_;
  int master_ = -1;
  int slave_ = -1;
};

// While it lives, the private /dev has no null, as in a bare container or chroot.
class WithoutDevNull {
 public:
  WithoutDevNull();
  ~WithoutDevNull();
  WithoutDevNull(const WithoutDevNull&) = delete;
  WithoutDevNull& operator=(const WithoutDevNull&) = delete;
};

// A timeout in ms as this run can afford it: multiplied by VPORT_TIMEOUT_SCALE (default 1), so
// that a program under a slow wrapper such as valgrind gets the time it needs. Every timeout
// of the harness goes through it; a test's own waits should too.
int scaled_ms(int ms);

// Runs f with standard output and error going to files, and returns what it printed.
struct Printed {
  std::string out;
  std::string err;
};
Printed capture(const std::function<void()>& f);

// Descriptors currently open in this process.
std::vector<int> open_descriptors();

// rs232term (or another program of the build) as a child process in the private /dev,
// with the shim preloaded. When VPORT_WRAPPER is set (words split at spaces, e.g.
// "valgrind --error-exitcode=99"), the program runs under that command, still under its
// own name, with only its three standard descriptors; the shim reaches it through the
// wrapper's environment.
class Program {
 public:
  static constexpr int kPipe = -1;    // a pipe held by the test
  static constexpr int kClosed = -2;  // start with the descriptor closed

  struct Setup {
    std::vector<std::string> args;
    std::array<int, 3> stdio = {kPipe, kPipe, kPipe};  // or a descriptor to pass
    const Port* far = nullptr;                         // collect what the port sends
  };
  // program: the path of the program to start; nullptr for rs232term.
  explicit Program(const Setup& setup, const char* program = nullptr);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Queues bytes for the program's standard input pipe; sent while pumping.
  void feed(std::string_view bytes) { in_pending_ += bytes; }
  void close_input();
  void interrupt() const;
  void kill_now() const;

  // Moves data (stdin pipe, stdout, stderr, the far end) until done() or the timeout.
  bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000);
  void pump_for(int ms);
  // Pumps until the program exits; the exit status, 128 + signal, or -1 on timeout.
  int wait(int timeout_ms = 10000);

  pid_t pid() const { return pid_; }
  // After wait(): whether the program left a core dump.
  bool dumped_core() const { return core_dumped_; }
  int stdin_fd() const { return in_; }
  std::string out;  // its standard output so far
  std::string err;  // its standard error so far
  std::string rx;   // what the port sent to the far end so far

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool core_dumped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  int far_ = -1;
  std::string in_pending_;
};

// Starts the program with standard input closed off (an empty pipe) and waits.
struct Result {
  int status;
  std::string out;
  std::string err;
};
Result run(std::vector<std::string> args, int timeout_ms = 10000);

// A user's terminal: a pty that stands at no port path. The test types on the master, as
// on a keyboard, and reads the screen from it; it holds a slave descriptor too, which it
// may give to a program as a standard stream, and which keeps the terminal's settings
// readable after a command's exit. With argv, the slave is also the controlling terminal
// and the three standard streams of a command started on it (a shell running a line, say),
// in a session of its own, in the private /dev with the shim preloaded and the build's
// rs232term first on PATH.
//
// With as_job, a stand-in for an interactive shell leads the session and runs the command as
// its foreground job in a process group of its own, whose stops by SIGTSTP then take effect
// (the kernel discards them in an orphaned group); its status is the job's.
class Terminal {
 public:
  Terminal();
  explicit Terminal(const std::vector<std::string>& argv, bool as_job = false);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The keys go through the terminal's line discipline: Ctrl-C is "\x03".
  void type(std::string_view keys) const;
  // Reads the screen until done() or the timeout; false on timeout.
  bool read_until(const std::function<bool()>& done, int timeout_ms = 5000);
  // Reads the screen until the command exits; its status, 128 + signal, or -1 on timeout.
  int wait(int timeout_ms = 10000);
  termios settings() const;
  // Closes the master, as a terminal window or an ssh connection goes: the session hangs up.
  void hang_up();
  // The settings as the command found them.
  const termios& first_settings() const { return first_; }
  int slave() const { return slave_; }
  int master() const { return master_; }
  // The command's process (the job's leader with as_job), and the terminal's foreground
  // process group.
  pid_t pid() const;
  pid_t foreground() const;

  std::string screen;  // what was written to the terminal so far

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  termios first_{};
};

// A null-modem cable: a thread of its own copies the bytes between two pty masters both ways
// (a Port's far end and a Terminal running the device's side, say) until it goes. The test
// reads neither master meanwhile.
class Cable {
 public:
  Cable(int a, int b);
  ~Cable();
  Cable(const Cable&) = delete;
  Cable& operator=(const Cable&) = delete;

 private:
  int end_[2];
  int stop_[2] = {-1, -1};
  std::thread copier_;
};

// A TCP port of 127.0.0.1 that was free a moment ago (the kernel's choice for port 0), or -1
// with errno.
int free_tcp_port();

}  // namespace vport

#endif
