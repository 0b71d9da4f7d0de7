// SPDX-License-Identifier: MIT
// Ports used from different threads at once, as the header allows: each thread opens and
// closes its own port in a loop, with settings of its own, and every open must run with
// exactly what its thread asked for; and one port read by one thread while another writes
// it; two threads opening devices by path at once. The ThreadSanitizer build (preset tsan) runs it
// too.
#include "rs232.h"
#include "test_util.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct Job {
  const char* device;
  int rate;
  const char* mode;
  int flow;
  speed_t speed;
  tcflag_t cflag;  // of the record handed to the driver, without the speed bits
  tcflag_t iflag;
};

// Two ports as unlike as the layer makes them: rate, frame, parity checking, flow control.
const Job kJobs[] = {
    {"ttyUSB0", 9600, "8N1", 0, B9600, CS8 | CLOCAL | CREAD, IGNPAR},
    {"ttyUSB1", 115200, "7E2", 1, B115200, CS7 | PARENB | CSTOPB | CLOCAL | CREAD | CRTSCTS, INPCK},
};
constexpr int kRounds = 2000;
constexpr int kRows = 102;  // the table's 38 and 64 for devices opened by path

// What one open left on the device, or "" when it is what the job asked for.
std::string wrong_settings(const vport::Port& port, const Job& job) {
  termios want{};
  want.c_cflag = job.cflag;
  want.c_iflag = job.iflag;
  cfsetispeed(&want, job.speed);
  cfsetospeed(&want, job.speed);
  const termios handed = port.state().last_set;
  const termios now = port.settings();
  // A pty keeps 8 data bits and no parity whatever it is given; the rest must be as asked.
  constexpr tcflag_t kPtyOwned = CSIZE | PARENB | PARODD;
  std::string wrong;
  if (handed.c_cflag != want.c_cflag || handed.c_iflag != want.c_iflag || handed.c_oflag != 0 ||
      handed.c_lflag != 0 || cfgetospeed(&handed) != job.speed ||
      cfgetispeed(&handed) != job.speed) {
    wrong += " record handed to tcsetattr: cflag " + std::to_string(handed.c_cflag) + " iflag " +
             std::to_string(handed.c_iflag);
  }
  if ((now.c_cflag & ~kPtyOwned) != (want.c_cflag & ~kPtyOwned) || now.c_iflag != job.iflag ||
      cfgetospeed(&now) != job.speed) {
    wrong +=
        " device: cflag " + std::to_string(now.c_cflag) + " iflag " + std::to_string(now.c_iflag);
  }
  return wrong;
}

using Ports = std::optional<vport::Port>[std::size(kJobs)];

// Each job's own thread opens its port kRounds times through open (the row, or -1) and
// closes it: every open must succeed, with a row no other thread holds and exactly the
// settings its job asked for, and each port is free at the end.
void expect_own_rows_and_settings(const Ports& ports,
                                  const std::function<int(const Job&, const vport::Port&)>& open) {
  struct Tally {
    int opened = 0;
    int wrong = 0;
    int shared_rows = 0;
    std::string first;
  };
  Tally tallies[std::size(kJobs)];
  std::atomic<int> rows_in_use[kRows] = {};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(kJobs); ++i) {
    threads.emplace_back([&, i] {
      const Job& job = kJobs[i];
      Tally& t = tallies[i];
      for (int round = 0; round < kRounds; ++round) {
        const int index = open(job, *ports[i]);
        if (index < 0 || index >= kRows) continue;
        ++t.opened;
        if (rows_in_use[index].fetch_add(1) != 0) ++t.shared_rows;
        const std::string wrong = wrong_settings(*ports[i], job);
        if (!wrong.empty() && t.wrong++ == 0) t.first = "round " + std::to_string(round) + wrong;
        rows_in_use[index].fetch_sub(1);
        RS232_CloseComport(index);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < std::size(kJobs); ++i) {
    SCOPED_TRACE(std::string(kJobs[i].device) + " " + kJobs[i].mode);
    EXPECT_EQ(tallies[i].opened, kRounds);
    EXPECT_EQ(tallies[i].wrong, 0) << "first: " << tallies[i].first;
    EXPECT_EQ(tallies[i].shared_rows, 0);
    EXPECT_FALSE(ports[i]->locked());
  }
}

TEST(Threads, TwoThreadsOpeningAndClosingTheirOwnPortsEachGetTheirOwnSettings) {
  VPORT_REQUIRE();
  Ports ports;
  for (size_t i = 0; i < std::size(kJobs); ++i) ports[i].emplace(kJobs[i].device);
  expect_own_rows_and_settings(ports, [](const Job& job, const vport::Port&) {
    const int index = RS232_GetPortnr(job.device);
    return RS232_OpenComport(index, job.rate, job.mode, job.flow) == 0 ? index : -1;
  });
}

TEST(Threads, AReaderAndAWriterOnOnePortMoveAMebibyteEachWayAtOnce) {
  VPORT_REQUIRE();
  constexpr size_t kSize = 1 << 20;
  constexpr int kChunk = 4096;
  const vport::Port port("ttyUSB0");
  const int index = RS232_GetPortnr("ttyUSB0");
  ASSERT_EQ(RS232_OpenComport(index, 115200, "8N1", 0), 0);
  const std::string out = noise(kSize, 1);  // the port sends it
  const std::string in = noise(kSize, 7);   // the far end sends it
  const int bound_ms = vport::scaled_ms(20000);

  std::string read_in;
  std::atomic<int> read_failed{0}, write_failed{0};
  std::thread reader([&] {
    unsigned char buf[kChunk];
    while (read_in.size() < kSize) {
      const int n = RS232_ReadAny(index, buf, kChunk, bound_ms);
      if (n <= 0 || RS232_InputWaiting(index) < 0 || RS232_GetModemLines(index) < 0) {
        read_failed = n == 0 ? -1 : errno;
        return;
      }
      read_in.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
  });
  std::thread writer([&] {
    const auto* data = reinterpret_cast<const unsigned char*>(out.data());
    for (size_t at = 0; at < kSize; at += kChunk) {
      if (RS232_WriteTimeout(index, data + at, kChunk, bound_ms) != kChunk ||
          RS232_OutputWaiting(index) < 0 || RS232_SetRTS(index, 1) != 0) {
        write_failed = errno;
        return;
      }
    }
  });

  // The far end, both ways at once in this thread.
  std::string received;
  size_t sent = 0;
  std::string chunk(kChunk, '\0');
  while ((received.size() < kSize || sent < kSize) && read_failed == 0 && write_failed == 0) {
    pollfd p{port.master(), static_cast<short>(POLLIN | (sent < kSize ? POLLOUT : 0)), 0};
    if (poll(&p, 1, bound_ms) != 1) break;
    if ((p.revents & POLLIN) != 0) {
      const ssize_t n = read(port.master(), chunk.data(), chunk.size());
      if (n > 0) received.append(chunk.data(), static_cast<size_t>(n));
    }
    if ((p.revents & POLLOUT) != 0 && sent < kSize) {
      const ssize_t n =
          write(port.master(), in.data() + sent, std::min<size_t>(kChunk, kSize - sent));
      if (n > 0) sent += static_cast<size_t>(n);
    }
  }
  reader.join();
  writer.join();
  EXPECT_EQ(read_failed, 0);
  EXPECT_EQ(write_failed, 0);
  EXPECT_EQ(read_in.size(), kSize);
  EXPECT_TRUE(read_in == in);
  EXPECT_EQ(received.size(), kSize);
  EXPECT_TRUE(received == out);
  RS232_CloseComport(index);
}

// Two threads each open a device by path at once, again and again: each gets a row of its
// own and its own settings, and every row goes back at the close.
TEST(Threads, TwoThreadsEachOpeningADeviceByPathAtOnceGetRowsAndSettingsOfTheirOwn) {
  VPORT_REQUIRE();
  Ports ports;
  for (size_t i = 0; i < std::size(kJobs); ++i) ports[i].emplace(kJobs[i].device);
  expect_own_rows_and_settings(ports, [](const Job& job, const vport::Port& port) {
    return RS232_OpenDevice(port.path().c_str(), job.rate, job.mode, job.flow, 0);
  });
  // Both rows free again: two opens get the first two device rows.
  const int first = RS232_OpenDevice(ports[0]->path().c_str(), 9600, "8N1", 0, 0);
  const int second = RS232_OpenDevice(ports[1]->path().c_str(), 9600, "8N1", 0, 0);
  EXPECT_EQ(first, 38);
  EXPECT_EQ(second, 39);
  RS232_CloseComport(first);
  RS232_CloseComport(second);
}

}  // namespace
