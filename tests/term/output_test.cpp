// SPDX-License-Identifier: MIT
// The program's writes in-process: what reaches a pipe on standard output that is full,
// closed or not read, and how a stop signal cuts short a write that waits for room.
#include "plumbing/output.h"
#include "plumbing/signals.h"
#include "plumbing/wait.h"
#include "stream_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The stop signals caught as the program catches them; each case starts with none seen.
class Output : public ::testing::Test {
 protected:
  void SetUp() override {
    catch_stop_signals();
    sig_flag = 0;
    stop_signal = 0;
  }
};

std::string bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

bool put(const std::string& s) {
  return write_out(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Fills the pipe so that not one more byte fits; returns what went in.
size_t fill(int wr) {
  const int flags = fcntl(wr, F_GETFL);
  fcntl(wr, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, 'f');
  size_t n = 0;
  for (ssize_t got; (got = write(wr, chunk.data(), chunk.size())) > 0;) n += size_t(got);
  for (ssize_t got; (got = write(wr, chunk.data(), 1)) > 0;) n += size_t(got);
  fcntl(wr, F_SETFL, flags);
  return n;
}

// Everything the pipe holds once the writer is done, read until it is empty.
std::string drain(StreamCapture& out) {
  return out.taken();
}

// A write that should have ended but waits still is let go after 10 s by draining the
// pipe until it returns, to fail the test rather than hang it; kick() runs first.
class Rescue {
 public:
  Rescue(StreamCapture& out, std::function<void()> kick)
      : thread_([this, &out, kick = std::move(kick)] {
          kick();
          for (int i = 0; i < 1000 && !returned_; ++i) std::this_thread::sleep_for(10ms);
          for (; !returned_; std::this_thread::sleep_for(10ms)) drain(out);
        }) {}
  ~Rescue() { done(); }
  Rescue(const Rescue&) = delete;
  Rescue& operator=(const Rescue&) = delete;
  // The write has returned.
  void done() {
    returned_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

TEST_F(Output, EveryByteGoesOutWhateverTheSharedNonBlockingFlagSays) {
  for (const bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "O_NONBLOCK" : "blocking");
    StreamCapture out(STDOUT_FILENO);
    if (nonblocking) fcntl(out.writer(), F_SETFL, O_NONBLOCK);
    EXPECT_TRUE(put("a line\n"));
    EXPECT_EQ(drain(out), "a line\n");

    // More than the pipe holds: the write waits for the reader, however slow.
    const std::string much = bytes(1 << 20);
    std::string got;
    std::thread reader([&] {
      for (char buf[65536]; got.size() < much.size();) {
        pollfd p{out.reader(), POLLIN, 0};
        poll(&p, 1, 1000);
        const ssize_t n = read(out.reader(), buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
      }
    });
    EXPECT_TRUE(put(much));
    reader.join();
    EXPECT_EQ(got, much);
  }
}

TEST_F(Output, AWriteToAPipeNobodyReadsFails) {
  StreamCapture out(STDOUT_FILENO);
  out.close_reader();
  EXPECT_FALSE(put("lost\n"));  // EPIPE; SIGPIPE is ignored
  EXPECT_EQ(sig_flag, 0);
}

// A stop signal while the write waits for room ends the wait; what has not gone by then
// is given up, and the write counts as done.
TEST_F(Output, AStopSignalCutsShortAWriteThatWaitsForRoom) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    sig_flag = 0;
    stop_signal = 0;
    StreamCapture out(STDOUT_FILENO);
    const size_t held = fill(out.writer());
    const pthread_t writer = pthread_self();
    Rescue rescue(out, [&] {
      std::this_thread::sleep_for(50ms);
      pthread_kill(writer, sig);
    });
    const bool ok = put(bytes(100000));
    rescue.done();
    EXPECT_TRUE(ok);
    EXPECT_EQ(sig_flag, 1);
    EXPECT_EQ(stop_signal, sig);
    EXPECT_EQ(drain(out).size(), held) << "bytes went out after the stop";
  }
}

// Once a stop signal has come, a write takes what there is room for at once and waits for
// nothing more.
TEST_F(Output, AfterAStopSignalOnlyWhatFitsAtOnceGoesOut) {
  sig_flag = 1;
  {
    StreamCapture out(STDOUT_FILENO);
    EXPECT_TRUE(put("fits\n"));
    EXPECT_EQ(drain(out), "fits\n");
  }
  {
    StreamCapture out(STDOUT_FILENO);
    const size_t held = fill(out.writer());
    Rescue rescue(out, [] {});
    EXPECT_TRUE(put(bytes(10000)));
    rescue.done();
    EXPECT_EQ(drain(out).size(), held);
  }
}

}  // namespace
