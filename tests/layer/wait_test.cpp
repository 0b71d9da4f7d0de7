// SPDX-License-Identifier: MIT
// The calls that wait, on an open virtual port: reads until a count, any byte or a quiet
// gap; writes of a whole buffer; queue counts and the drain; and what ends each wait early
// (a signal, a hang-up) with the count moved so far.
#include "layer_fixture.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

constexpr int kLong = 5000;  // a bound that no case here should reach

void pause_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(vport::scaled_ms(ms)));
}

// Things the far end does while the port's call waits, in their own thread.
class Meanwhile {
 public:
  explicit Meanwhile(std::function<void()> f) : thread_(std::move(f)) {}
  ~Meanwhile() { thread_.join(); }
  Meanwhile(const Meanwhile&) = delete;
  Meanwhile& operator=(const Meanwhile&) = delete;

 private:
  std::thread thread_;
};

void on_signal(int) {}

// While it lives, SIGUSR1 (caught, with or without SA_RESTART) reaches this thread every
// 20 ms, so that one surely comes while a call waits.
class Signals {
 public:
  explicit Signals(int flags) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old_);
    thread_ = std::thread([this, target = pthread_self()] {
      while (!done_) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Signals() {
    done_ = true;
    thread_.join();
    sigaction(SIGUSR1, &old_, nullptr);
  }
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

 private:
  struct sigaction old_ {};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class Wait : public LayerPortTest {
 protected:
  Wait() : LayerPortTest(115200) {}

  // The port's output until the far end's queue is full: what it takes without a reader.
  int fill_output() {
    const std::string big = noise(1 << 20, 1);
    return RS232_WriteTimeout(kUSB0, bytes(big), static_cast<int>(big.size()), 0);
  }

  std::string got(int n) const { return std::string(buf_, buf_ + (n > 0 ? n : 0)); }

  // The port reopened at rate, with count bytes held in the driver's emulated output queue
  // (the far end has taken them from the pty itself).
  void hold_output(int rate, unsigned count) {
    RS232_CloseComport(kUSB0);
    ASSERT_EQ(RS232_OpenComport(kUSB0, rate, "8N1", 0), 0);
    port_->update([](vport_state& s) {
      s.outq_emulated = 1;
      s.outq_bps = 0;
      s.outq = 0;
      s.outq_discarded = 0;
    });
    const std::string data = noise(count, 1);
    ASSERT_EQ(RS232_SendBuf(kUSB0, bytes(data), static_cast<int>(count)), static_cast<int>(count));
    ASSERT_EQ(port_->receive(count).size(), count);
  }
  // The held queue drains from now at bps bytes a second (0: never).
  void drain_at(unsigned bps) const {
    port_->update([&](vport_state& s) {
      s.outq_bps = bps;
      s.outq_drain_from_ns = vport_now_ns();
    });
  }
  void stop_emulating() const {
    port_->update([](vport_state& s) {
      s.fail_tiocoutq = 0;
      s.outq_emulated = 0;
    });
  }

  unsigned char buf_[4096] = {};
};

struct ReadCase {
  const char* name;
  std::function<int(unsigned char*, int, int timeout_ms)> read;
};
const ReadCase kReads[] = {
    {"ReadTimeout",
     [](unsigned char* b, int n, int t) { return RS232_ReadTimeout(kUSB0, b, n, t); }},
    {"ReadAny", [](unsigned char* b, int n, int t) { return RS232_ReadAny(kUSB0, b, n, t); }},
    {"ReadUntilQuiet",
     [](unsigned char* b, int n, int t) { return RS232_ReadUntilQuiet(kUSB0, b, n, t, 200); }},
};

TEST_F(Wait, ReadTimeoutCollectsTheCountAcrossSeveralWritesOfTheFarEnd) {
  {
    const Meanwhile far([&] {
      for (const char* piece : {"AT", "\r\nO", "K", "\r\n"}) {
        pause_ms(30);
        port_->send(piece);
      }
    });
    EXPECT_EQ(got(RS232_ReadTimeout(kUSB0, buf_, 8, kLong)), "AT\r\nOK\r\n");
  }
  // Fewer than asked for: the count of what came, once the time is up.
  port_->send("OK\r");
  EXPECT_EQ(got(RS232_ReadTimeout(kUSB0, buf_, 8, 200)), "OK\r");
  EXPECT_EQ(RS232_ReadTimeout(kUSB0, buf_, 8, 0), 0);
  EXPECT_EQ(RS232_ReadTimeout(kUSB0, buf_, 0, kLong), 0);
}

TEST_F(Wait, ReadAnyReturnsWithTheFirstBytesAndLeavesTheRest) {
  {
    const Meanwhile far([&] {
      pause_ms(50);
      port_->send("first");
    });
    EXPECT_EQ(got(RS232_ReadAny(kUSB0, buf_, sizeof buf_, kLong)), "first");
  }
  port_->send("abcdef");
  ASSERT_TRUE(port_->input_queued(6));
  EXPECT_EQ(got(RS232_ReadAny(kUSB0, buf_, 4, kLong)), "abcd");
  EXPECT_EQ(got(RS232_ReadAny(kUSB0, buf_, 4, 0)), "ef");
  EXPECT_EQ(RS232_ReadAny(kUSB0, buf_, 4, 50), 0);
}

TEST_F(Wait, ReadUntilQuietEndsAtTheFirstGapAfterTheAnswerBegan) {
  {
    const Meanwhile far([&] {
      pause_ms(100);  // before the first byte, the gap does not count
      for (const char* piece : {"+CSQ: ", "17,", "99\r\n", "\r\nOK\r\n"}) {
        port_->send(piece);
        pause_ms(10);
      }
      pause_ms(800);
      port_->send("RING");
    });
    EXPECT_EQ(got(RS232_ReadUntilQuiet(kUSB0, buf_, sizeof buf_, kLong, 300)),
              "+CSQ: 17,99\r\n\r\nOK\r\n");
    EXPECT_EQ(got(RS232_ReadAny(kUSB0, buf_, sizeof buf_, kLong)), "RING");
  }
  // size bytes end it at once, and a line that never falls quiet ends at the timeout.
  port_->send("0123456789");
  EXPECT_EQ(got(RS232_ReadUntilQuiet(kUSB0, buf_, 4, kLong, 1000)), "0123");
  std::atomic<bool> talking{true};
  {
    const Meanwhile far([&] {
      while (talking) {
        port_->send("x");
        pause_ms(10);
      }
    });
    const int n = RS232_ReadUntilQuiet(kUSB0, buf_, sizeof buf_, 300, 200);
    talking = false;
    EXPECT_GT(n, 6);
    EXPECT_EQ(got(n).substr(0, 6), "456789");
  }
  errno = 0;
  EXPECT_EQ(RS232_ReadUntilQuiet(kUSB0, buf_, 4, kLong, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Wait, ASignalEndsEachReadWithWhatCameSoFar) {
  for (const int flags : {0, SA_RESTART}) {
    const Signals signals(flags);
    for (const ReadCase& c : kReads) {
      SCOPED_TRACE(std::string(c.name) + (flags != 0 ? " SA_RESTART" : ""));
      errno = 0;
      EXPECT_EQ(c.read(buf_, sizeof buf_, -1), -1);
      EXPECT_EQ(errno, EINTR);
      if (std::strcmp(c.name, "ReadAny") == 0) continue;  // it never waits once a byte came
      port_->send("partial");
      ASSERT_TRUE(port_->input_queued(7));
      EXPECT_EQ(got(c.read(buf_, sizeof buf_, -1)), "partial");
    }
  }
}

TEST_F(Wait, AHangUpDuringAWaitIsEioAtOnce) {
  for (const ReadCase& c : kReads) {
    SCOPED_TRACE(c.name);
    {
      const Meanwhile far([&] {
        pause_ms(100);
        port_->hang_up();
      });
      errno = 0;
      EXPECT_EQ(c.read(buf_, sizeof buf_, -1), -1);
      EXPECT_EQ(errno, EIO);
    }
    RS232_CloseComport(kUSB0);
    port_.reset();
    port_.emplace("ttyUSB0");
    ASSERT_EQ(RS232_OpenComport(kUSB0, 115200, "8N1", 0), 0);
  }
  // What came before the hang-up is returned first, then the hang-up.
  {
    const Meanwhile far([&] {
      port_->send("last");
      pause_ms(100);
      port_->hang_up();
    });
    EXPECT_EQ(got(RS232_ReadTimeout(kUSB0, buf_, sizeof buf_, -1)), "last");
  }
  errno = 0;
  EXPECT_EQ(RS232_ReadTimeout(kUSB0, buf_, sizeof buf_, kLong), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(Wait, WriteTimeoutSendsTheWholeBufferAsRoomComes) {
  const std::string data = noise(1 << 20, 1);
  std::string received;
  {
    const Meanwhile far([&] { received = port_->receive(data.size(), vport::scaled_ms(20000)); });
    EXPECT_EQ(RS232_WriteTimeout(kUSB0, bytes(data), static_cast<int>(data.size()), -1),
              static_cast<int>(data.size()));
  }
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST_F(Wait, WriteTimeoutReturnsTheCountSentWhenTheTimeRunsOut) {
  const std::string data = noise(1 << 20, 1);
  const int sent = RS232_WriteTimeout(kUSB0, bytes(data), static_cast<int>(data.size()), 200);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(data.size()));
  // Exactly those bytes, and no more, reach the far end.
  const std::string received = port_->receive(data.size(), 500);
  EXPECT_EQ(static_cast<int>(received.size()), sent);
  EXPECT_TRUE(received == data.substr(0, received.size()));
  EXPECT_EQ(RS232_WriteTimeout(kUSB0, bytes(data), 0, kLong), 0);
}

TEST_F(Wait, ASignalOrAHangUpEndsAWriteWithTheCountSent) {
  const std::string data = noise(1 << 20, 1);
  for (const int flags : {0, SA_RESTART}) {
    SCOPED_TRACE(flags != 0 ? "SA_RESTART" : "no SA_RESTART");
    const Signals signals(flags);
    const int size = static_cast<int>(data.size());
    // The calls send what room the pty makes while the far end does not read; each that a
    // signal ends after it sent something returns that count, and one that sent nothing
    // fails with EINTR (write(2) itself may, when a signal is pending as it begins).
    int total = 0;
    int partial = 0;
    int result = 0;
    for (int call = 0; call < 100 && !(result == -1 && total > 0); ++call) {
      result = RS232_WriteTimeout(kUSB0, bytes(data) + total, size - total, -1);
      if (result == -1) {
        EXPECT_EQ(errno, EINTR);
      } else {
        EXPECT_GT(result, 0);
        EXPECT_LT(result, size - total);
        total += result;
        ++partial;
      }
    }
    EXPECT_EQ(result, -1);
    EXPECT_GT(partial, 0);
    const std::string received = port_->receive(data.size(), 500);
    EXPECT_EQ(static_cast<int>(received.size()), total);
    EXPECT_TRUE(received == data.substr(0, received.size()));
  }
  ASSERT_GT(fill_output(), 0);
  {
    const Meanwhile far([&] {
      pause_ms(100);
      port_->hang_up();
    });
    // The pty may still make some room before the hang-up: that count comes first.
    const int size = static_cast<int>(data.size());
    int result = RS232_WriteTimeout(kUSB0, bytes(data), size, kLong);
    if (result > 0) {
      EXPECT_LT(result, size);
      result = RS232_WriteTimeout(kUSB0, bytes(data), size, kLong);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, EIO);
  }
}

TEST_F(Wait, QueueCountsAreWhatWaitsEachWay) {
  EXPECT_EQ(RS232_InputWaiting(kUSB0), 0);
  port_->send("12345");
  ASSERT_TRUE(port_->input_queued(5));
  EXPECT_EQ(RS232_InputWaiting(kUSB0), 5);
  EXPECT_EQ(RS232_ReadTimeout(kUSB0, buf_, 2, 0), 2);
  EXPECT_EQ(RS232_InputWaiting(kUSB0), 3);

  // A held line: the driver keeps what it was given.
  port_->update([](vport_state& s) {
    s.outq_emulated = 1;
    s.outq_bps = 0;
  });
  EXPECT_EQ(RS232_OutputWaiting(kUSB0), 0);
  EXPECT_EQ(RS232_SendBuf(kUSB0, bytes(noise(100, 1)), 100), 100);
  EXPECT_EQ(RS232_OutputWaiting(kUSB0), 100);
  port_->update([](vport_state& s) { s.fail_tiocoutq = EIO; });
  errno = 0;
  EXPECT_EQ(RS232_OutputWaiting(kUSB0), -1);
  EXPECT_EQ(errno, EIO);
  port_->update([](vport_state& s) {
    s.fail_tiocoutq = 0;
    s.outq_emulated = 0;
  });
}

TEST_F(Wait, DrainWaitsForTheQueueAndKeepsWhatAHeldLineStillHolds) {
  EXPECT_EQ(RS232_Drain(kUSB0, 0), 0);  // nothing queued
  port_->update([](vport_state& s) {
    s.outq_emulated = 1;
    s.outq_bps = 0;
  });
  ASSERT_EQ(RS232_SendBuf(kUSB0, bytes(noise(300, 1)), 300), 300);
  errno = 0;
  EXPECT_EQ(RS232_Drain(kUSB0, 200), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(RS232_OutputWaiting(kUSB0), 300);
  EXPECT_EQ(port_->state().outq_discarded, 0u);
  {
    const Signals signals(SA_RESTART);
    errno = 0;
    EXPECT_EQ(RS232_Drain(kUSB0, -1), -1);
    EXPECT_EQ(errno, EINTR);
  }
  // The line lets go: 300 bytes at 3000 bytes a second go out.
  port_->update([](vport_state& s) {
    s.outq_bps = 3000;
    s.outq_drain_from_ns = vport_now_ns();
  });
  EXPECT_EQ(RS232_Drain(kUSB0, kLong), 0);
  EXPECT_EQ(RS232_OutputWaiting(kUSB0), 0);
  EXPECT_EQ(port_->state().outq_discarded, 0u);

  ASSERT_EQ(RS232_SendBuf(kUSB0, bytes(noise(10, 1)), 10), 10);
  port_->update([](vport_state& s) { s.fail_tiocoutq = EIO; });
  errno = 0;
  EXPECT_EQ(RS232_Drain(kUSB0, kLong), -1);
  EXPECT_EQ(errno, EIO);
  port_->update([](vport_state& s) {
    s.fail_tiocoutq = 0;
    s.outq_emulated = 0;
  });
}

// The caller's bound is the drain's only one: a line held for 400 ms, far beyond the close's
// stall window at 115200 (144 ms), is waited for until it lets go.
TEST_F(Wait, DrainWaitsThroughAHeldLineLongerThanTheClosesStallWindow) {
  port_->update([](vport_state& s) {
    s.outq_emulated = 1;
    s.outq = 300;
    s.outq_bps = 3000;
    s.outq_drain_from_ns = s.outq_at_ns = vport_now_ns() + 400 * 1000000LL;
  });
  const auto start = TestClock::now();
  EXPECT_EQ(RS232_Drain(kUSB0, kLong), 0);
  const long ms = elapsed_ms(start);
  EXPECT_GE(ms, 400 + 95);  // held, then 100 ms of line time
  EXPECT_LE(ms, 500 + 200);
  EXPECT_EQ(RS232_OutputWaiting(kUSB0), 0);
  EXPECT_EQ(port_->state().outq_discarded, 0u);
  stop_emulating();
}

// One SIGUSR1, caught with flags, sent to this thread delay_ms after the start.
class SignalAt {
 public:
  SignalAt(int delay_ms, int flags) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old_);
    thread_ = std::thread([delay_ms, target = pthread_self()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      pthread_kill(target, SIGUSR1);
    });
  }
  ~SignalAt() {
    thread_.join();
    sigaction(SIGUSR1, &old_, nullptr);
  }
  SignalAt(const SignalAt&) = delete;
  SignalAt& operator=(const SignalAt&) = delete;

 private:
  struct sigaction old_ {};
  std::thread thread_;
};

struct CloseWait {
  const char* name;
  unsigned drain_bps;  // how fast the 60 held bytes go: 0 never
  int fail_tiocoutq;
  int result, err;
  long min_ms, max_ms;
};

// At 1200 8N1 a character takes 8.3 ms: the close waits for 60 queued bytes no longer than
// their line time and 100 ms, 600 ms, well within its stall window (4.4 s).
TEST_F(Wait, DrainForCloseWaitsAsTheCloseDoesAndDiscardsNothing) {
  const long slack = 200;  // a loaded machine may wake the wait late, never early
  const CloseWait cases[] = {
      {"drains in 100 ms", 600, 0, 0, 0, 95, 100 + slack},
      {"held line: the bound", 0, 0, -1, ETIMEDOUT, 595, 600 + slack},
      {"a queue the driver cannot report", 0, ENOTTY, 0, 0, 0, 50},
  };
  for (const CloseWait& c : cases) {
    SCOPED_TRACE(c.name);
    hold_output(1200, 60);
    port_->update([&](vport_state& s) { s.fail_tiocoutq = c.fail_tiocoutq; });
    drain_at(c.drain_bps);
    const auto start = TestClock::now();
    int result = 0;
    int err = 0;
    const auto printed = vport::capture([&] {
      errno = 0;
      result = RS232_DrainForClose(kUSB0);
      err = errno;
    });
    const long ms = elapsed_ms(start);
    if (c.result == -1) {
      EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LE(ms, c.max_ms);
    EXPECT_EQ(printed.out + printed.err, "");
    EXPECT_EQ(port_->state().outq_discarded, 0u);
    stop_emulating();
  }
  // Nothing queued: no wait at all.
  const auto start = TestClock::now();
  EXPECT_EQ(RS232_DrainForClose(kUSB0), 0);
  EXPECT_LE(elapsed_ms(start), 50);
  // A device that has hung up is not waited for.
  hold_output(1200, 60);
  port_->hang_up();
  const auto hung = TestClock::now();
  EXPECT_EQ(RS232_DrainForClose(kUSB0), 0);
  EXPECT_LE(elapsed_ms(hung), 50);
  vport::capture([] { RS232_CloseComport(kUSB0); });  // its lines cannot be lowered
  port_.reset();
  port_.emplace("ttyUSB0");
  ASSERT_EQ(RS232_OpenComport(kUSB0, 115200, "8N1", 0), 0);
}

// A caller's close: the wait, the rest discarded where it did not end with the output
// gone, then the close, which finds nothing to wait for.
TEST_F(Wait, AfterDrainForCloseAndAFlushTheCloseDoesNotWaitAgain) {
  hold_output(1200, 60);
  errno = 0;
  EXPECT_EQ(RS232_DrainForClose(kUSB0), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(RS232_OutputWaiting(kUSB0), 60);
  RS232_flushTX(kUSB0);
  const auto start = TestClock::now();
  RS232_CloseComport(kUSB0);
  EXPECT_LE(elapsed_ms(start), 50);
  EXPECT_EQ(port_->state().outq_discarded, 60u);
  EXPECT_FALSE(port_->locked());
  stop_emulating();
  ASSERT_EQ(RS232_OpenComport(kUSB0, 115200, "8N1", 0), 0);
}

TEST_F(Wait, ASignalEndsDrainForCloseAtOnceAndABlockedOneDoesNot) {
  for (const int flags : {0, SA_RESTART}) {
    SCOPED_TRACE(flags != 0 ? "SA_RESTART" : "no SA_RESTART");
    hold_output(1200, 60);
    const auto start = TestClock::now();
    int result = 0;
    int err = 0;
    {
      const SignalAt signal(100, flags);
      errno = 0;
      result = RS232_DrainForClose(kUSB0);
      err = errno;
    }
    const long ms = elapsed_ms(start);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, EINTR);
    EXPECT_GE(ms, 95);
    EXPECT_LE(ms, 100 + 100);  // its bound is 600 ms
    EXPECT_EQ(RS232_OutputWaiting(kUSB0), 60);
    EXPECT_EQ(port_->state().outq_discarded, 0u);
    stop_emulating();
  }
  // A signal the caller keeps blocked stays pending: the wait goes on to its bound.
  hold_output(1200, 60);
  sigset_t usr1;
  sigset_t was;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &was);
  const auto start = TestClock::now();
  int result = 0;
  int err = 0;
  {
    const SignalAt signal(100, 0);
    errno = 0;
    result = RS232_DrainForClose(kUSB0);
    err = errno;
  }
  const long ms = elapsed_ms(start);
  const timespec wait{1, 0};
  EXPECT_EQ(sigtimedwait(&usr1, nullptr, &wait), SIGUSR1);
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, ETIMEDOUT);
  EXPECT_GE(ms, 595);
  stop_emulating();
}

// The far end of a device that gives bytes slowly (a byte a millisecond) or takes them
// slowly (up to 64 bytes a millisecond), from start_ms on, for its thread's life. After
// kPatience it gives or takes all at once, so that a call that lost its signal still ends,
// late.
constexpr int kPatience = 2000;
enum class Far { kIdle, kGives, kTakes };

class SlowFarEnd {
 public:
  SlowFarEnd(const vport::Port& port, Far far, int start_ms)
      : thread_([this, &port, far, start_ms] {
          const auto start = TestClock::now();
          std::this_thread::sleep_for(std::chrono::milliseconds(start_ms));
          while (!done_ && far != Far::kIdle) {
            const bool patient = elapsed_ms(start) < kPatience;
            if (far == Far::kGives) port.send(patient ? std::string(1, 'x') : noise(4096, 2));
            if (far == Far::kTakes) port.receive(patient ? 64 : 1 << 20, 1);
            if (patient) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~SlowFarEnd() {
    done_ = true;
    thread_.join();
  }
  SlowFarEnd(const SlowFarEnd&) = delete;
  SlowFarEnd& operator=(const SlowFarEnd&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct RaceCase {
  const char* name;
  Far far;
  bool far_starts_with_signal;  // the first byte and the signal come at the same moment
  std::function<int(unsigned char*)> call;
  bool moves_bytes;  // else -1 with EINTR is its only result
};

// Each waiting call with a handled signal that comes as the port is made ready over and over:
// the count when bytes moved, else -1 with EINTR, every time, soon after the signal.
TEST_F(Wait, ASignalThatComesWithReadinessEndsEveryWaitingCall) {
  static const std::string big = noise(1 << 20, 1);
  const RaceCase cases[] = {
      {"ReadTimeout", Far::kGives, false,
       [](unsigned char* b) { return RS232_ReadTimeout(kUSB0, b, 4096, -1); }, true},
      {"ReadAny, the first byte with the signal", Far::kGives, true,
       [](unsigned char* b) { return RS232_ReadAny(kUSB0, b, 4096, -1); }, true},
      {"ReadUntilQuiet", Far::kGives, false,
       [](unsigned char* b) { return RS232_ReadUntilQuiet(kUSB0, b, 4096, -1, 200); }, true},
      {"WriteTimeout", Far::kTakes, false,
       [](unsigned char*) {
         return RS232_WriteTimeout(kUSB0, bytes(big), static_cast<int>(big.size()), -1);
       },
       true},
      {"Drain", Far::kIdle, false, [](unsigned char*) { return RS232_Drain(kUSB0, -1); }, false},
      {"DrainForClose", Far::kIdle, false,
       [](unsigned char*) { return RS232_DrainForClose(kUSB0); }, false},
  };
  constexpr int kRounds = 20;
  // A call that lost its signal runs on to kPatience; half of that leaves room for a loaded
  // machine's scheduling.
  constexpr long slack = kPatience / 2;
  for (const RaceCase& c : cases) {
    for (const int flags : {0, SA_RESTART}) {
      SCOPED_TRACE(std::string(c.name) + (flags != 0 ? ", SA_RESTART" : ""));
      int moved = 0;
      for (int round = 0; round < kRounds; ++round) {
        const int signal_ms = 1 + round * 7 % 37;
        SCOPED_TRACE("signal at " + std::to_string(signal_ms) + " ms");
        if (c.far == Far::kTakes) fill_output();
        if (c.far == Far::kIdle) {
          // 1000 bytes queued at 115200 drain slowly, 2000 a second: the close's bound is
          // 186 ms, and the queue moves in every sleep.
          port_->update([](vport_state& s) {
            s.outq_emulated = 1;
            s.outq = 1000;
            s.outq_bps = 2000;
            s.outq_drain_from_ns = s.outq_at_ns = vport_now_ns();
          });
        }
        int result = 0;
        int err = 0;
        const auto start = TestClock::now();
        {
          const SlowFarEnd far(*port_, c.far, c.far_starts_with_signal ? signal_ms : 0);
          const SignalAt signal(signal_ms, flags);
          errno = 0;
          result = c.call(buf_);
          err = errno;
        }
        const long ms = elapsed_ms(start);
        if (result == -1) {
          EXPECT_EQ(err, EINTR);
        } else {
          EXPECT_TRUE(c.moves_bytes) << result;
          EXPECT_GT(result, 0);
          ++moved;
        }
        EXPECT_LE(ms, signal_ms + slack);
        // What is left on the line goes, for the next round.
        RS232_flushRXTX(kUSB0);
        port_->receive(big.size(), 5);
        stop_emulating();
      }
      if (c.moves_bytes) {
        EXPECT_GT(moved, 0);
      }
    }
  }
}

// A BREAK is no wait that a signal ends: it lasts its time and succeeds, wherever the
// signal falls in it.
TEST_F(Wait, ABreakLastsItsTimeWhereverTheSignalFalls) {
  for (const int flags : {0, SA_RESTART}) {
    for (const int signal_ms : {1, 10, 25, 45}) {
      SCOPED_TRACE(std::to_string(signal_ms) + (flags != 0 ? " ms, SA_RESTART" : " ms"));
      const auto start = TestClock::now();
      {
        const SignalAt signal(signal_ms, flags);
        EXPECT_EQ(RS232_SendBreak(kUSB0, 50), 0);
      }
      EXPECT_GE(elapsed_ms(start), 50);
      EXPECT_GE(port_->state().break_ns, 50 * 1000000LL);
    }
  }
}

// The close itself waits its whole bound through signals, as it always did.
TEST_F(Wait, TheCloseStillWaitsThroughSignals) {
  for (const int flags : {0, SA_RESTART}) {
    SCOPED_TRACE(flags != 0 ? "SA_RESTART" : "no SA_RESTART");
    hold_output(1200, 60);
    const auto start = TestClock::now();
    {
      const Signals signals(flags);
      RS232_CloseComport(kUSB0);
    }
    EXPECT_GE(elapsed_ms(start), 595);
    EXPECT_EQ(port_->state().outq_discarded, 60u);
    EXPECT_FALSE(port_->locked());
    stop_emulating();
    ASSERT_EQ(RS232_OpenComport(kUSB0, 115200, "8N1", 0), 0);
  }
}

TEST_F(Wait, ABreakLastsItsWholeTimeThroughSignals) {
  const Signals signals(0);
  EXPECT_EQ(RS232_SendBreak(kUSB0, 200), 0);
  const vport_state st = port_->state();
  EXPECT_EQ(st.break_ends, 1u);
  EXPECT_GE(st.break_ns, 200 * 1000000LL);
}

}  // namespace
