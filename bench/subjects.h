// SPDX-License-Identifier: MIT
// The subjects: rs232term, its baselines and the peers it is held against, each started on
// a virtual line of its own and ended as a user would end it.
#ifndef RS232BENCH_SUBJECTS_H
#define RS232BENCH_SUBJECTS_H

#include "system.h"
#include "vport.h"

#include <csignal>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace bench {

using Args = std::function<std::vector<std::string>(const std::string& device)>;

struct Subject {
  std::string name;
  std::string program;  // a path, or a name looked up in PATH
  Args args;
  bool shim = false;          // a modem-line shim preloaded, the port given lines: rs232term
  bool harness_shim = false;  // that shim is the test harness's, not the bench's own
  bool console = false;       // standard input must be a terminal: a pty of the bench's
  bool peer = true;           // one of the programs rs232term is held against
  bool limit = false;         // the relay: the least a bridge can do, no peer for memory
  int stop_signal = SIGTERM;
  bool holds_output = false;  // seen keeping a byte from standard output: not pinged that way
  std::string path;           // found at start-up
  std::string missing;        // why it is left out, "" while it runs
  // The remote rows: the port served by a ser2net of the subject's own on 127.0.0.1
  // (chardelay off, 4096-byte buffers, the bench's shim preloaded into it), args given
  // "127.0.0.1:PORT"; the accepter "telnet(rfc2217)", or "" for raw TCP.
  bool served = false;
  std::string accepter;
  std::vector<double> open_ms;  // each start's time from its start to the first byte moved
};

// rs232term first (the build's when program is ""), then the baselines, the relay, then the
// peers;
// each found in PATH or left out. The peers get the shim too with shim_all; harness_shim
// preloads the test harness's shim in place of the bench's own (modem_lines.c).
std::vector<Subject> subjects(const std::string& program, const std::vector<std::string>& baselines,
                              bool shim_all, bool harness_shim);

// The remote path: rs232term over rfc2217:// and tcp://, pyserial's rfc2217:// client and
// socat's TCP client, each through a ser2net of its own configured alike.
std::vector<Subject> remote_subjects(const std::string& program);

// The byte that shows a subject's loop is running: outside the measured patterns.
constexpr char kProbe = '!';

enum class Way { kPortToStdout, kStdinToPort };
inline constexpr const char* kWayNames[] = {"port -> stdout", "stdin -> port"};

// One running subject: its port in the private /dev (the bench holds the far end), pipes
// on its standard input and output, or a pty on its standard input where it needs a
// terminal, and standard error kept for the report. It runs in a session of its own, so
// that a signal it sends its process group reaches nobody else. Constructed once it is
// ready; a subject that cannot start throws.
class Session {
 public:
  Session(Subject& subject, size_t index);
  ~Session() { end_now(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  pid_t pid() const { return pid_; }
  int line() const { return port_.master(); }
  int source(Way way) const { return way == Way::kPortToStdout ? line() : in_.get(); }
  int sink(Way way) const { return way == Way::kPortToStdout ? out_.get() : line(); }
  int out() const { return out_.get(); }
  // The harness's shim makes system calls of its own on each port call.
  bool harness_shimmed() const { return subject_.shim && subject_.harness_shim; }

  // What it wrote to standard error so far.
  std::string said() const;

  // Ends it as a user would, reading its output meanwhile so that a last write cannot
  // block it; its peak memory is taken first. A status other than the clean one is noted.
  long long stop(std::string& note);

  // One byte through the line, sent again every 250 ms until it comes out: true once it
  // did. A subject may drop what arrives while it is still setting its port up.
  bool ping(Way way, double seconds);

 private:
  void end_now();
  void wait_ready();

  Subject& subject_;
  vport::Port port_;
  Fd in_;   // its standard input: written here
  Fd out_;  // its standard output: read here
  Fd err_;  // its standard error, a memory file
  pid_t pid_ = -1;
  bool ended_ = false;
  pid_t server_ = -1;  // the ser2net of a served subject
  std::string server_dir_;
  int server_port_ = 0;

  void start_server();
};

}  // namespace bench

#endif
