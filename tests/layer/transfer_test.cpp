// SPDX-License-Identifier: MIT
// Moving bytes and flushing queues through an open virtual port, and the failures of
// each transfer operation.
#include "layer_fixture.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <iterator>
#include <numeric>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class Transfer : public LayerPortTest {
 protected:
  Transfer() : LayerPortTest(115200) {}

  // Offers chunks until the port takes nothing more; returns the results seen.
  std::vector<int> fill_output() {
    const std::string chunk(4096, 'f');
    std::vector<int> results;
    do {
      results.push_back(RS232_SendBuf(kUSB0, bytes(chunk), 4096));
    } while (results.back() > 0 && results.size() < 1000);
    return results;
  }
};

TEST_F(Transfer, AllByteValuesPassUnchangedBothWays) {
  const std::string all = all_bytes();
  EXPECT_EQ(RS232_SendBuf(kUSB0, bytes(all), 256), 256);
  EXPECT_EQ(port_->receive(256), all);

  port_->send(all);
  ASSERT_TRUE(port_->input_queued(256));
  unsigned char buf[512];
  const int n = RS232_PollComport(kUSB0, buf, sizeof buf);
  ASSERT_EQ(n, 256);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 256), all);
}

TEST_F(Transfer, PollTakesWhatHasArrivedAndNoMoreThanAsked) {
  unsigned char buf[16];
  EXPECT_EQ(RS232_PollComport(kUSB0, buf, sizeof buf), 0);  // nothing there: no wait

  std::fill(std::begin(buf), std::end(buf), 0xAA);
  port_->send("0123456789");
  ASSERT_TRUE(port_->input_queued(10));
  ASSERT_EQ(RS232_PollComport(kUSB0, buf, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "0123");
  EXPECT_TRUE(std::all_of(buf + 4, std::end(buf), [](unsigned char c) { return c == 0xAA; }));
  EXPECT_EQ(RS232_PollComport(kUSB0, buf, 0), 0);
  ASSERT_EQ(RS232_PollComport(kUSB0, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "456789");
  EXPECT_EQ(buf[6], 0xAA);  // no terminating NUL
}

TEST_F(Transfer, AFullOutputQueueGivesShortCountsNotFailures) {
  const unsigned before = port_->state().write_done;
  const std::vector<int> results = fill_output();
  ASSERT_EQ(results.back(), 0);  // would block: nothing taken, and no failure
  EXPECT_TRUE(std::none_of(results.begin(), results.end(), [](int n) { return n < 0; }));
  // The counts returned are the bytes the driver took, no more and no fewer.
  const unsigned filled = port_->state().write_done - before;
  EXPECT_EQ(filled, unsigned(std::accumulate(results.begin(), results.end(), 0)));

  // The pty may drain some of its queue meanwhile, so the byte may go or be refused; either
  // way the result is 0, and the far end gets exactly what the writes took.
  EXPECT_EQ(RS232_SendByte(kUSB0, 'x'), 0);
  const unsigned took_x = port_->state().write_done - before - filled;
  ASSERT_LE(took_x, 1u);
  const std::string want = std::string(filled, 'f') + std::string(took_x, 'x');
  EXPECT_TRUE(port_->receive(want.size(), 5000) == want) << "bytes lost, added or changed";
  EXPECT_EQ(port_->receive(1, 100), "");
}

TEST_F(Transfer, SendByteSendsNulAndCputsNever) {
  EXPECT_EQ(RS232_SendByte(kUSB0, 0), 0);
  EXPECT_EQ(RS232_SendByte(kUSB0, 0xFF), 0);
  EXPECT_EQ(port_->receive(2), std::string("\0\xFF", 2));

  const vport_state before = port_->state();
  RS232_cputs(kUSB0, "ab\x01\xFF");
  RS232_cputs(kUSB0, "");
  EXPECT_EQ(port_->receive(4), "ab\x01\xFF");
  const vport_state after = port_->state();
  EXPECT_EQ(after.write_calls - before.write_calls, 4u);  // one-byte writes only
  EXPECT_EQ(after.write_bytes - before.write_bytes, 4u);

  // Every write failing: still one attempt per character, nothing printed.
  port_->update([](vport_state& s) { s.fail_write = EIO; });
  const auto printed = vport::capture([] { RS232_cputs(kUSB0, "lost"); });
  EXPECT_EQ(printed.out + printed.err, "");
  EXPECT_EQ(port_->state().write_calls - after.write_calls, 4u);
  errno = 0;
  EXPECT_EQ(RS232_SendByte(kUSB0, 'x'), 1);
  EXPECT_EQ(errno, EIO);
  port_->update([](vport_state& s) { s.fail_write = 0; });
  EXPECT_EQ(port_->receive(1, 100), "");
}

TEST_F(Transfer, FailuresKeepTheErrnoOfTheCall) {
  port_->update([](vport_state& s) {
    s.fail_read = EIO;
    s.fail_write = EIO;
  });
  unsigned char buf[8];
  errno = 0;
  EXPECT_EQ(RS232_PollComport(kUSB0, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_EQ(RS232_SendBuf(kUSB0, bytes("abc"), 3), -1);
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_EQ(RS232_SendByte(kUSB0, 'a'), 1);
  EXPECT_EQ(errno, EIO);
  port_->update([](vport_state& s) { s = vport_state{}; });
}

TEST_F(Transfer, IndicesNotOpenFailWithEbadfAndReachNoDevice) {
  RS232_CloseComport(kUSB0);
  const vport_state before = port_->state();
  for (const int index : {kUSB0, -1, 38, 0, 1000}) {
    SCOPED_TRACE(index);
    unsigned char buf[8] = {};
    const auto printed = vport::capture([&] {
      errno = 0;
      EXPECT_EQ(RS232_PollComport(index, buf, sizeof buf), -1);
      EXPECT_EQ(errno, EBADF);
      errno = 0;
      EXPECT_EQ(RS232_SendBuf(index, bytes("abc"), 3), -1);
      EXPECT_EQ(errno, EBADF);
      errno = 0;
      EXPECT_EQ(RS232_SendByte(index, 'a'), 1);
      EXPECT_EQ(errno, EBADF);
      RS232_cputs(index, "abc");
      RS232_flushRX(index);
      RS232_flushTX(index);
      RS232_flushRXTX(index);
      RS232_CloseComport(index);
    });
    EXPECT_EQ(printed.out + printed.err, "");
  }
  const vport_state after = port_->state();
  EXPECT_EQ(after.write_calls, before.write_calls);
  EXPECT_EQ(after.tiocmget_calls, before.tiocmget_calls);
  EXPECT_EQ(port_->receive(1, 50), "");
  port_.reset();  // nothing left to close
}

struct BadTransfer {
  const char* name;
  int (*call)(unsigned char* buf);
};

TEST_F(Transfer, ArgumentsThatCannotBeRightReachNoSystemCall) {
  const BadTransfer cases[] = {
      {"poll, negative size", [](unsigned char* b) { return RS232_PollComport(kUSB0, b, -1); }},
      {"poll, no buffer", [](unsigned char*) { return RS232_PollComport(kUSB0, nullptr, 8); }},
      {"send, negative size", [](unsigned char* b) { return RS232_SendBuf(kUSB0, b, -4096); }},
      {"send, no buffer", [](unsigned char*) { return RS232_SendBuf(kUSB0, nullptr, 3); }},
  };
  port_->send("waiting");
  ASSERT_TRUE(port_->input_queued(7));
  const vport_state before = port_->state();
  for (const BadTransfer& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char buf[8] = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'd'};
    errno = 0;
    EXPECT_EQ(c.call(buf), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "untouchd");
  }
  for (const int index : {kUSB0, 3}) {  // open or not, a NULL text is refused first
    errno = 0;
    RS232_cputs(index, nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(port_->state().write_calls, before.write_calls);
  EXPECT_EQ(port_->receive(1, 50), "");
  // Nothing was read: the bytes are still waiting; no size, no buffer is no failure.
  EXPECT_EQ(RS232_PollComport(kUSB0, nullptr, 0), 0);
  EXPECT_EQ(RS232_SendBuf(kUSB0, nullptr, 0), 0);
  unsigned char buf[16];
  ASSERT_EQ(RS232_PollComport(kUSB0, buf, sizeof buf), 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), "waiting");
}

TEST_F(Transfer, AHungUpDeviceFailsWithEioInsteadOfReadingNothingForEver) {
  unsigned char buf[16];
  EXPECT_EQ(RS232_PollComport(kUSB0, buf, sizeof buf), 0);  // quiet line: nothing waiting
  port_->hang_up();
  errno = 0;
  EXPECT_EQ(RS232_PollComport(kUSB0, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(Transfer, ThePortDescriptorIsOnlyHandedOutWhileOpen) {
  const int fd = RS232_GetPortFd(kUSB0);
  ASSERT_GE(fd, 0);
  struct stat device {};
  struct stat handed {};
  ASSERT_EQ(stat(port_->path().c_str(), &device), 0);
  ASSERT_EQ(fstat(fd, &handed), 0);
  EXPECT_EQ(handed.st_rdev, device.st_rdev);
  RS232_CloseComport(kUSB0);
  for (const int index : {kUSB0, -1, 38, 0}) {
    errno = 0;
    EXPECT_EQ(RS232_GetPortFd(index), -1) << index;
    EXPECT_EQ(errno, EBADF);
  }
  port_.reset();
}

struct Flush {
  const char* name;
  void (*flush)(int);
  int queue;
  bool discards_received;
};

TEST_F(Transfer, EachFlushDiscardsTheQueueItNames) {
  // A pty hands written bytes to its far end at once, so what a flush of the output asks
  // for shows only in the call; received bytes are really discarded.
  const Flush cases[] = {{"RX", RS232_flushRX, TCIFLUSH, true},
                         {"TX", RS232_flushTX, TCOFLUSH, false},
                         {"RXTX", RS232_flushRXTX, TCIOFLUSH, true}};
  for (const Flush& c : cases) {
    SCOPED_TRACE(c.name);
    port_->send("in");
    ASSERT_TRUE(port_->input_queued(2));
    const unsigned calls = port_->state().tcflush_calls;
    const auto printed = vport::capture([&] { c.flush(kUSB0); });
    EXPECT_EQ(printed.out + printed.err, "");
    EXPECT_EQ(port_->state().tcflush_calls - calls, 1u);
    EXPECT_EQ(port_->state().last_flush, c.queue);
    unsigned char buf[8];
    EXPECT_EQ(RS232_PollComport(kUSB0, buf, sizeof buf), c.discards_received ? 0 : 2);
  }
}

}  // namespace
