// Ports used from different threads at once, as the header allows: each thread opens and
// closes its own port in a loop, with settings of its own, and every open must run with
// exactly what its thread asked for. The ThreadSanitizer build (preset tsan) runs it too.
#include "rs232.h"
#include "test_util.h"

#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <termios.h>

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

struct Tally {
  int opened = 0;
  int wrong = 0;
  std::string first;
};

TEST(Threads, TwoThreadsOpeningAndClosingTheirOwnPortsEachGetTheirOwnSettings) {
  VPORT_REQUIRE();
  std::optional<vport::Port> ports[std::size(kJobs)];
  for (size_t i = 0; i < std::size(kJobs); ++i) ports[i].emplace(kJobs[i].device);
  Tally tallies[std::size(kJobs)];
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(kJobs); ++i) {
    threads.emplace_back([&, i] {
      const Job& job = kJobs[i];
      const int index = RS232_GetPortnr(job.device);
      Tally& t = tallies[i];
      for (int round = 0; round < kRounds; ++round) {
        if (RS232_OpenComport(index, job.rate, job.mode, job.flow) != 0) continue;
        ++t.opened;
        const std::string wrong = wrong_settings(*ports[i], job);
        if (!wrong.empty() && t.wrong++ == 0) t.first = "round " + std::to_string(round) + wrong;
        RS232_CloseComport(index);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < std::size(kJobs); ++i) {
    SCOPED_TRACE(std::string(kJobs[i].device) + " " + kJobs[i].mode);
    EXPECT_EQ(tallies[i].opened, kRounds);
    EXPECT_EQ(tallies[i].wrong, 0) << "first: " << tallies[i].first;
    EXPECT_FALSE(ports[i]->locked());
  }
}

}  // namespace
