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

TEST_F(Wait, ABreakLastsItsWholeTimeThroughSignals) {
  const Signals signals(0);
  EXPECT_EQ(RS232_SendBreak(kUSB0, 200), 0);
  const vport_state st = port_->state();
  EXPECT_EQ(st.break_ends, 1u);
  EXPECT_GE(st.break_ns, 200 * 1000000LL);
}

}  // namespace
