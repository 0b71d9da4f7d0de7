// SPDX-License-Identifier: MIT
// What the bench needs of the system: time, descriptors, waits, /proc and PATH. Every
// failure here is thrown, so that one subject's failure is reported as its figure.
#ifndef RS232BENCH_SYSTEM_H
#define RS232BENCH_SYSTEM_H

#include <chrono>
#include <string>
#include <utility>

#include <sys/types.h>

namespace bench {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b);
Clock::time_point after(Clock::time_point t, double seconds);

[[noreturn]] void fail(const std::string& what);
[[noreturn]] void fail_errno(const std::string& what);

// An owned descriptor, closed when it goes.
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
  void reset();

 private:
  int fd_ = -1;
};

// Close-on-exec, so that a subject started later never holds an end that would keep another
// subject's stream from reaching its end.
std::pair<Fd, Fd> make_pipe();

void set_nonblocking(int fd);

// Waits for fd to be readable, to the microsecond: false when the time ran out.
bool wait_readable(int fd, double seconds);

std::string slurp(const std::string& path);
// The number after "key:" on a line of a /proc file.
long long keyed(const std::string& text, const std::string& key);
// A path, checked, or a name looked up in PATH; "" when there is none.
std::string find_program(const std::string& name);

std::string fixed(double value, int digits);
void progress(const std::string& what);

// One look at a process through /proc, summed over its threads: miniterm works in three.
struct Sample {
  Clock::time_point at;
  long long run_ns = 0;   // schedstat: time on a CPU
  long long sleeps = 0;   // status: voluntary context switches, each ended by a wake-up
  long long peak_kb = 0;  // status: VmHWM, the peak resident set of the process
};

Sample sample(pid_t pid);

}  // namespace bench

#endif
