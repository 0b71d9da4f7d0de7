// SPDX-License-Identifier: MIT
#include "system.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace bench {

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The fractional seconds are cast to the clock's own duration, truncating toward zero, so a bound
// such as 0.25 s becomes a whole number of clock ticks.
Clock::time_point after(Clock::time_point t, double seconds) {
  return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

[[noreturn]] void fail_errno(const std::string& what) {
  fail(what + ": " + std::strerror(errno));
}

void Fd::reset() {
  // Only a held descriptor is closed, and -1 is set after, so a second reset, or the destructor of
  // a moved-from Fd, closes nothing.
  if (fd_ != -1) close(fd_);
  fd_ = -1;
}

std::pair<Fd, Fd> make_pipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) fail_errno("pipe2");
  return {Fd(p[0]), Fd(p[1])};
}

void set_nonblocking(int fd) {
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) fail_errno("fcntl");
}

bool wait_readable(int fd, double seconds) {
  pollfd p{fd, POLLIN, 0};
  // ppoll takes whole seconds and nanoseconds apart: 1.25 gives {1, 250000000}. A timeout (0) and
  // an error such as EINTR (-1) both give false.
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
  // A leading newline lets a key on the first line match like any other, and the newline before
  // the key keeps it from matching the tail of a longer key. The value starts key.size() + 2 past
  // the match, after the newline and the colon; strtoll skips the blanks, so "VmHWM:\t  1234 kB"
  // gives 1234.
  const std::string lines = "\n" + text;
  const size_t at = lines.find("\n" + key + ":");
  if (at == std::string::npos) fail("no " + key + " in /proc");
  return std::strtoll(lines.c_str() + at + key.size() + 2, nullptr, 10);
}

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  // With PATH unset, /usr/bin and /bin are searched; the first executable match wins.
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

Sample sample(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  Sample s;
  s.at = Clock::now();
  s.peak_kb = keyed(slurp(dir + "/status"), "VmHWM");
  DIR* tasks = opendir((dir + "/task").c_str());
  if (tasks == nullptr) fail_errno(dir + "/task");
  while (const dirent* e = readdir(tasks)) {
    // Skips the . and .. entries; each other entry is one thread.
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/task/" + e->d_name;
    std::ifstream in(task + "/schedstat");
    long long run_ns = 0;
    // The first schedstat field is the thread's time on a CPU in nanoseconds; a thread gone since
    // the listing fails to read and adds nothing.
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

}  // namespace bench
