// SPDX-License-Identifier: MIT
// Opening and closing ports on virtual serial ports: refused arguments, the settings a
// port runs with, lines, lock, restoration, and the undo of every failed step.
#include "layer_fixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

class OpenTest : public LayerPortTest {
 protected:
  // The port found with the earlier settings, which every close must put back.
  void set_up() override {
    LayerPortTest::set_up();
    port_->set_settings(earlier_settings(*port_));
    found_.emplace(*port_);
    before_ = port_->settings();
    fds_ = vport::open_descriptors();
  }

  // What a port that is not open must look like: given back, and no other descriptor left.
  void expect_released() {
    expect_given_back(*port_, *found_);
    EXPECT_EQ(vport::open_descriptors(), fds_);
  }

  // A fresh port with the earlier settings, for each case of a table.
  void renew_port() {
    port_.reset();
    set_up();
  }

  std::optional<PortBefore> found_;
  termios before_{};
  std::vector<int> fds_;
};

struct Refusal {
  int index;
  int rate;
  const char* mode;
  const char* printed;
};

TEST_F(OpenTest, RefusedArgumentsPrintTheFirstReasonAndTouchNoDevice) {
  const Refusal cases[] = {
      {-1, 9600, "8N1", "illegal comport number\n"},
      {38, 20000, "8N1", "illegal comport number\n"},
      {kUSB0, 0, "8N1", "invalid baudrate\n"},
      {kUSB0, 49, "8N1", "invalid baudrate\n"},
      {kUSB0, 100, "8N1", "invalid baudrate\n"},
      {kUSB0, 4096, "xx", "invalid baudrate\n"},
      {kUSB0, 20000, "8N1", "invalid baudrate\n"},
      {kUSB0, -9600, "8N1", "invalid baudrate\n"},
      {kUSB0, 4000001, "8N1", "invalid baudrate\n"},
      {kUSB0, 9600, "", "invalid mode \"\"\n"},
      {kUSB0, 9600, nullptr, "invalid mode \"\"\n"},
      {kUSB0, 9600, "8N", "invalid mode \"8N\"\n"},
      {kUSB0, 9600, "8N1 ", "invalid mode \"8N1 \"\n"},
      {kUSB0, 9600, "9N1", "invalid number of data-bits '9'\n"},
      {kUSB0, 9600, "4N1", "invalid number of data-bits '4'\n"},
      {kUSB0, 9600, "8M1", "invalid parity 'M'\n"},
      {kUSB0, 9600, "8s1", "invalid parity 's'\n"},
      {kUSB0, 9600, "8X9", "invalid parity 'X'\n"},
      {kUSB0, 9600, "8N0", "invalid number of stop bits '0'\n"},
      {kUSB0, 9600, "8e3", "invalid number of stop bits '3'\n"},
  };
  for (const Refusal& c : cases) {
    int result = -1;
    const auto printed =
        vport::capture([&] { result = RS232_OpenComport(c.index, c.rate, c.mode, 0); });
    EXPECT_EQ(result, 1) << c.printed;
    EXPECT_EQ(printed.out, c.printed);
    EXPECT_EQ(printed.err, "");
  }
  EXPECT_EQ(port_->state().tcsetattr_calls, 0u);
  expect_released();
}

struct ModeCase {
  const char* mode;
  bool taken;
};

// RS232_CheckMode() tells exactly the modes that the open takes, and prints nothing.
TEST_F(OpenTest, CheckModeTakesTheModesTheOpenTakes) {
  const ModeCase cases[] = {
      {"8N1", true},   {"8n1", true},   {"7E1", true},    {"7e2", true},  {"5O2", true},
      {"6o1", true},   {"5N2", true},   {nullptr, false}, {"", false},    {"8N", false},
      {"8N1 ", false}, {"8N12", false}, {"4N1", false},   {"9N1", false}, {"0N1", false},
      {"8M1", false},  {"8s1", false},  {"8X1", false},   {"8N0", false}, {"8N3", false},
      {"n81", false},  {"8 1", false},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.mode != nullptr ? c.mode : "NULL");
    int checked = 0;
    int err = 0;
    const auto printed = vport::capture([&] {
      errno = 0;
      checked = RS232_CheckMode(c.mode);
      err = errno;
    });
    EXPECT_EQ(checked, c.taken ? 0 : -1);
    if (!c.taken) {
      EXPECT_EQ(err, EINVAL);
    }
    EXPECT_EQ(printed.out + printed.err, "");
    const int opened = RS232_OpenComport(kUSB0, 9600, c.mode, 0);
    EXPECT_EQ(opened == 0, c.taken);
    if (opened == 0) RS232_CloseComport(kUSB0);
  }
  expect_released();
}

TEST_F(OpenTest, EveryTableRateIsTheDeviceSpeed) {
  for (const auto& [rate, speed] : kTestRates) {
    ASSERT_EQ(RS232_OpenComport(kUSB0, rate, "8N1", 0), 0) << rate;
    const termios t = port_->settings();
    EXPECT_EQ(cfgetispeed(&t), speed) << rate;
    EXPECT_EQ(cfgetospeed(&t), speed) << rate;
    RS232_CloseComport(kUSB0);
  }
  expect_released();
}

struct Record {
  const char* mode;
  int flow;
  int rate;
  speed_t speed;
  tcflag_t cflag;  // without the speed bits
  tcflag_t iflag;
};

TEST_F(OpenTest, TheDeviceRunsRawWithTheRecordBuiltFromTheArguments) {
  const Record cases[] = {
      {"8N1", 0, 115200, B115200, CS8 | CLOCAL | CREAD, IGNPAR},
      {"8n1", 0, 9600, B9600, CS8 | CLOCAL | CREAD, IGNPAR},
      {"7E1", 1, 50, B50, CS7 | PARENB | CLOCAL | CREAD | CRTSCTS, INPCK},
      {"7e1", 1, 4000000, B4000000, CS7 | PARENB | CLOCAL | CREAD | CRTSCTS, INPCK},
      {"5O2", 0, 2400, B2400, CS5 | CSTOPB | PARENB | PARODD | CLOCAL | CREAD, INPCK},
      {"5o2", 0, 921600, B921600, CS5 | CSTOPB | PARENB | PARODD | CLOCAL | CREAD, INPCK},
      {"6N2", 2, 19200, B19200, CS6 | CSTOPB | CLOCAL | CREAD | CRTSCTS, IGNPAR},
      {"8O1", -1, 300, B300, CS8 | PARENB | PARODD | CLOCAL | CREAD | CRTSCTS, INPCK},
  };
  for (const Record& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " flow " + std::to_string(c.flow));
    termios want{};
    want.c_cflag = c.cflag;
    want.c_iflag = c.iflag;
    cfsetispeed(&want, c.speed);
    cfsetospeed(&want, c.speed);

    ASSERT_EQ(RS232_OpenComport(kUSB0, c.rate, c.mode, c.flow), 0);
    // The pty forces its own character size and parity, so those are checked on the record
    // handed to the driver; everything else on the device itself.
    expect_same_settings(port_->state().last_set, want);
    const termios got = port_->settings();
    constexpr tcflag_t kPtyOwned = CSIZE | PARENB | PARODD;
    EXPECT_EQ(got.c_cflag & ~kPtyOwned, want.c_cflag & ~kPtyOwned);
    EXPECT_EQ(got.c_iflag, c.iflag);
    EXPECT_EQ(got.c_oflag, 0u);
    EXPECT_EQ(got.c_lflag, 0u);
    EXPECT_EQ(got.c_line, 0);
    EXPECT_EQ(std::count(std::begin(got.c_cc), std::end(got.c_cc), 0), NCCS);
    EXPECT_EQ(cfgetispeed(&got), c.speed);
    EXPECT_EQ(cfgetospeed(&got), c.speed);
    RS232_CloseComport(kUSB0);
  }
  expect_released();
}

TEST_F(OpenTest, AnOpenPortHasItsLinesUpAndHoldsTheLock) {
  port_->update([](vport_state& s) { s.modem = TIOCM_CTS | TIOCM_DSR; });
  ASSERT_EQ(RS232_OpenComport(kUSB0, 9600, "8N1", 0), 0);
  EXPECT_EQ(port_->state().modem, TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR);
  EXPECT_TRUE(port_->locked());

  // Another process is refused by the lock and changes nothing.
  const vport::Result other = vport::run({"-p", "ttyUSB0", "-b", "9600", "-m", "8N1"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err,
            "Another process has locked the comport.: Resource temporarily unavailable\n"
            "Can not open serial port /dev/ttyUSB0\n");

  // A second open of the index in this process is refused before it reaches any device,
  // and the first stays usable through the index.
  const vport_state first = port_->state();
  const std::vector<int> fds = vport::open_descriptors();
  int again = -1;
  int err = 0;
  const auto printed = vport::capture([&] {
    again = RS232_OpenComport(kUSB0, 115200, "7E1", 1);
    err = errno;
  });
  EXPECT_EQ(again, 1);
  EXPECT_EQ(err, EBUSY);
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, "Another process has locked the comport.: Device or resource busy\n");
  EXPECT_STREQ(port_->state().calls, first.calls);
  EXPECT_EQ(port_->state().tcsetattr_calls, first.tcsetattr_calls);
  EXPECT_EQ(vport::open_descriptors(), fds);
  const termios t = port_->settings();
  EXPECT_EQ(cfgetospeed(&t), B9600);
  EXPECT_EQ(RS232_SendBuf(kUSB0, reinterpret_cast<const unsigned char*>("ok"), 2), 2);
  EXPECT_EQ(port_->receive(2), "ok");

  port_->update([](vport_state& s) { s.modem |= TIOCM_RNG; });
  const auto closing = vport::capture([] { RS232_CloseComport(kUSB0); });
  EXPECT_EQ(closing.out + closing.err, "");
  EXPECT_EQ(port_->state().modem, TIOCM_CTS | TIOCM_DSR | TIOCM_RNG);
  expect_released();

  // Closed, the index opens again at once.
  ASSERT_EQ(RS232_OpenComport(kUSB0, 9600, "8N1", 0), 0);
  RS232_CloseComport(kUSB0);
  expect_released();
}

TEST_F(OpenTest, AnOpenIndexIsRefusedAlsoWhenItsPathNowNamesAnotherDevice) {
  ASSERT_EQ(RS232_OpenComport(kUSB0, 9600, "8N1", 0), 0);
  // The adapter is replugged: a new device stands at the path, not yet taken.
  port_->unplug();
  port_->plug();
  const vport_state fresh = port_->state();
  int again = -1;
  int err = 0;
  const auto printed = vport::capture([&] {
    again = RS232_OpenComport(kUSB0, 9600, "8N1", 0);
    err = errno;
  });
  EXPECT_EQ(again, 1);
  EXPECT_EQ(err, EBUSY);
  EXPECT_EQ(printed.err, "Another process has locked the comport.: Device or resource busy\n");
  EXPECT_STREQ(port_->state().calls, fresh.calls);
  EXPECT_EQ(port_->state().modem, fresh.modem);
  EXPECT_FALSE(port_->locked());
  // The first descriptor is still the index's, and the close gives it back; its device has
  // hung up, so its lines cannot be read.
  const auto closing = vport::capture([] { RS232_CloseComport(kUSB0); });
  EXPECT_EQ(closing.err, "unable to get portstatus: Input/output error\n");
  EXPECT_EQ(vport::open_descriptors(), fds_);
  ASSERT_EQ(RS232_OpenComport(kUSB0, 9600, "8N1", 0), 0);
  EXPECT_TRUE(port_->locked());
  RS232_CloseComport(kUSB0);
  EXPECT_FALSE(port_->locked());
}

int with_write_only_stderr(int (*f)()) {
  std::fflush(stderr);
  const int saved = dup(2);
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(sink, 2);
  close(sink);
  const int result = f();
  const int err = errno;
  dup2(saved, 2);
  close(saved);
  errno = err;
  return result;
}

struct FailedStep {
  const char* name;
  std::function<void(vport::Port&)> arrange;
  const char* printed;
  int err;
};

TEST_F(OpenTest, EachFailedStepReportsAndUndoesWhatItDid) {
  int held = -1;
  const FailedStep cases[] = {
      {"missing device", [](vport::Port& p) { unlink(p.path().c_str()); },
       "unable to open comport : No such file or directory\n", ENOENT},
      {"lock held",
       [&](vport::Port& p) {
         held = open(p.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
         flock(held, LOCK_EX | LOCK_NB);
       },
       "Another process has locked the comport.: Resource temporarily unavailable\n", EWOULDBLOCK},
      {"settings unreadable",
       [](vport::Port& p) { p.update([](vport_state& s) { s.fail_tcgetattr = EIO; }); },
       "unable to read portsettings : Input/output error\n", EIO},
      {"settings refused",
       [](vport::Port& p) { p.update([](vport_state& s) { s.fail_tcsetattr = EINVAL; }); },
       "unable to adjust portsettings : Invalid argument\n", EINVAL},
      // The driver takes the rest and keeps its rate, and tcsetattr() says success.
      {"rate kept by the driver",
       [](vport::Port& p) { p.update([](vport_state& s) { s.keep_speed = 1; }); },
       "unable to adjust portsettings : Invalid argument\n", EINVAL},
      {"modem word unwritable",
       [](vport::Port& p) { p.update([](vport_state& s) { s.fail_tiocmset = EIO; }); },
       "unable to set portstatus: Input/output error\n", EIO},
  };
  for (const FailedStep& c : cases) {
    SCOPED_TRACE(c.name);
    renew_port();
    c.arrange(*port_);
    fds_ = vport::open_descriptors();

    int result = -1;
    const auto printed =
        vport::capture([&] { result = RS232_OpenComport(kUSB0, 57600, "7E1", 1); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, c.printed);
    EXPECT_EQ(vport::open_descriptors(), fds_);
    // The step's errno survives the report, also on a write-only standard error (where
    // glibc's perror() itself fails a call and sets errno).
    errno = 0;
    EXPECT_EQ(with_write_only_stderr([] { return RS232_OpenComport(kUSB0, 57600, "7E1", 1); }), 1);
    EXPECT_EQ(errno, c.err);
    const vport_state st = port_->state();
    EXPECT_EQ(st.modem & (TIOCM_DTR | TIOCM_RTS), 0);
    if (st.tcsetattr_calls > 1)
      expect_same_settings(st.last_set, before_);  // the saved row put back
    if (held != -1) {
      close(held);
      held = -1;
      fds_ = vport::open_descriptors();
    }
    if (access(port_->path().c_str(), F_OK) == 0) {
      port_->update([](vport_state& s) {
        const int modem = s.modem;
        s = vport_state{};
        s.modem = modem;
      });
      expect_released();
    }
  }
}

TEST_F(OpenTest, ModemFailuresAtOpenPutTheSettingsBack) {
  // A real pty has no modem lines at all: the open is refused and leaves it as it was.
  port_.reset();
  vport::Port bare("ttyUSB0", false);
  const termios earlier = earlier_settings(bare);
  bare.set_settings(earlier);
  const termios was = bare.settings();
  int result = -1;
  const auto printed = vport::capture([&] { result = RS232_OpenComport(kUSB0, 9600, "8N1", 0); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(printed.err, "unable to get portstatus: Inappropriate ioctl for device\n");
  expect_same_settings(bare.settings(), was);
  EXPECT_FALSE(bare.locked());
  EXPECT_EQ(vport::open_descriptors(), fds_);
}

struct CloseFailure {
  const char* name;
  int vport_state::*fail;
  const char* printed;
  unsigned sets;  // TIOCMSET calls the close makes
};

TEST_F(OpenTest, CloseReportsModemFailuresAndStillReleasesThePort) {
  const CloseFailure cases[] = {
      {"word unreadable", &vport_state::fail_tiocmget,
       "unable to get portstatus: Input/output error\n", 0},
      {"word unwritable", &vport_state::fail_tiocmset,
       "unable to set portstatus: Input/output error\n", 1},
  };
  for (const CloseFailure& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RS232_OpenComport(kUSB0, 9600, "8N1", 0), 0);
    const unsigned sets = port_->state().tiocmset_calls;
    port_->update([&](vport_state& s) { s.*c.fail = EIO; });
    const auto printed = vport::capture([] { RS232_CloseComport(kUSB0); });
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, c.printed);
    const vport_state st = port_->state();
    EXPECT_EQ(st.tiocmset_calls - sets, c.sets);
    EXPECT_EQ(st.modem, TIOCM_DTR | TIOCM_RTS);  // nothing could lower them
    expect_same_settings(port_->settings(), before_);
    EXPECT_FALSE(port_->locked());
    EXPECT_EQ(vport::open_descriptors(), fds_);
    port_->update([](vport_state& s) { s = vport_state{}; });
  }
}

TEST_F(OpenTest, ProgramsStartedLaterDoNotInheritThePort) {
  ASSERT_EQ(RS232_OpenComport(kUSB0, 9600, "8N1", 0), 0);
  char device[64] = {};
  ASSERT_GT(readlink(port_->path().c_str(), device, sizeof device - 1), 0);
  const auto inherited = [&] {
    FILE* child = popen("ls -l /proc/self/fd", "r");
    std::string listing;
    for (int c; child != nullptr && (c = std::fgetc(child)) != EOF;) listing += char(c);
    EXPECT_EQ(child != nullptr ? pclose(child) : -1, 0);
    return listing.find(std::string("-> ") + device + "\n") != std::string::npos;
  };
  EXPECT_FALSE(inherited());
  // The listing does show the device when a descriptor of it is inheritable.
  const int dup = fcntl(RS232_GetPortFd(kUSB0), F_DUPFD, 0);
  ASSERT_NE(dup, -1);
  EXPECT_TRUE(inherited());
  close(dup);
  RS232_CloseComport(kUSB0);
}

// The driver's output queue, emulated by the shim: what the close finds queued, how it
// drains, and what the close then did and how long it took.
struct Queue {
  unsigned queued;      // bytes the driver holds when the close starts
  unsigned bps;         // how fast it drains, bytes a second; 0: never
  int from_ms = 0;      // it drains from this long after the close's start ...
  int until_ms = 0;     // ... until this long after it (0: on to the end)
  bool written = true;  // queued by RS232_SendBuf, or an over-count the driver reports
};

struct Closed {
  long ms;
  vport_state st;
  std::string printed;
};

// Queues q on the open port kUSB0 and closes it.
Closed close_with_queue(const vport::Port& port, const Queue& q) {
  port.update([&](vport_state& s) {
    s.outq_emulated = 1;
    s.outq_bps = 0;
    std::memset(s.calls, 0, sizeof s.calls);
  });
  if (q.written) {
    const std::string bytes(q.queued, 'q');
    EXPECT_EQ(RS232_SendBuf(kUSB0, reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size())),
              static_cast<int>(q.queued));
    EXPECT_EQ(port.receive(q.queued).size(), q.queued);  // the pty's own buffer stays empty
  }
  const auto start = std::chrono::steady_clock::now();
  const long long now = vport_now_ns();
  port.update([&](vport_state& s) {
    if (!q.written) {
      s.outq = q.queued;
      s.outq_at_ns = now;
    }
    s.outq_bps = q.bps;
    s.outq_drain_from_ns = now + q.from_ms * 1000000LL;
    s.outq_drain_until_ns = q.until_ms == 0 ? 0 : now + q.until_ms * 1000000LL;
    std::memset(s.calls, 0, sizeof s.calls);
  });
  const auto printed = vport::capture([] { RS232_CloseComport(kUSB0); });
  return {elapsed_ms(start), port.state(), printed.out + printed.err};
}

// The steps of the close in the shim's log: q the queue asked for, f the rest discarded,
// g s the lines read and lowered, a the settings put back, u the lock released, c close().
constexpr const char* kDrained = "qgsauc";
constexpr const char* kDiscarded = "qfgsauc";

struct Drain {
  const char* name;
  Queue q;
  long min_ms, max_ms;  // the close's duration
  long discarded_min, discarded_max;
};

// At 9600 8N1 a character takes 1.04 ms: 960 bytes have a line time of 1000 ms, so the
// close waits 1100 ms at most, and gives up after 633 ms (512 characters and 100 ms) in
// which the queue did not shrink.
TEST_F(OpenTest, CloseWaitsWhileTheQueueDrainsAndDiscardsWhatIsLeftAtItsBound) {
  const long slack = 200;  // a loaded machine may wake the close late, never early
  const Drain cases[] = {
      {"drains in 400 ms", {960, 2400}, 390, 400 + slack, 0, 0},
      {"held 400 ms, then drains in 200 ms", {960, 4800, 400}, 590, 600 + slack, 0, 0},
      {"never drains: given up after the stall window", {960, 0}, 628, 633 + slack, 960, 960},
      {"stalls after 200 ms: given up a stall window later",
       {960, 2400, 0, 200},
       823,
       833 + slack,
       470,
       490},
      {"drains slower than the line: given up at the line time",
       {960, 600},
       1095,
       1100 + slack,
       290,
       310},
  };
  for (const Drain& c : cases) {
    SCOPED_TRACE(c.name);
    renew_port();
    ASSERT_EQ(RS232_OpenComport(kUSB0, 9600, "8N1", 0), 0);
    const Closed closed = close_with_queue(*port_, c.q);
    EXPECT_EQ(closed.printed, "");
    EXPECT_GE(closed.ms, c.min_ms);
    EXPECT_LE(closed.ms, c.max_ms);
    EXPECT_STREQ(closed.st.calls, c.discarded_max > 0 ? kDiscarded : kDrained);
    EXPECT_GE(closed.st.outq_discarded, c.discarded_min);
    EXPECT_LE(closed.st.outq_discarded, c.discarded_max);
    expect_released();
  }
}

struct Frame {
  const char* mode;
  long bound_ms;  // 100 characters at 1200: the line time and 100 ms
};

TEST_F(OpenTest, CloseWaitsNoLongerThanTheLineTimeOfTheQueueInThePortsFrame) {
  // Start, data, parity and stop bits of the frame the port was opened with (a pty keeps
  // 8 data bits and no parity itself; the layer reckons with what it asked for).
  const Frame cases[] = {{"5N1", 683}, {"8N1", 933}, {"7O1", 933}, {"8E2", 1100}};
  for (const Frame& c : cases) {
    SCOPED_TRACE(c.mode);
    renew_port();
    ASSERT_EQ(RS232_OpenComport(kUSB0, 1200, c.mode, 0), 0);
    const Closed closed = close_with_queue(*port_, {100, 0});
    EXPECT_GE(closed.ms, c.bound_ms - 5);
    EXPECT_LE(closed.ms, c.bound_ms + 200);
    EXPECT_STREQ(closed.st.calls, kDiscarded);
    EXPECT_EQ(closed.st.outq_discarded, 100u);
    expect_released();
  }
}

// cdc_acm reports whole URB buffers: 163,840 bytes, 14.2 s of line time at 115200. A
// queue that keeps draining, but too slowly, is given up after 5 s, well within the
// kernel's own closing_wait of 30 s.
TEST_F(OpenTest, CloseWaitOfAnOvercountedQueueStopsAtTheCap) {
  ASSERT_EQ(RS232_OpenComport(kUSB0, 115200, "8N1", 0), 0);
  Queue q{163840, 20000};
  q.written = false;
  const Closed closed = close_with_queue(*port_, q);
  EXPECT_EQ(closed.printed, "");
  EXPECT_GE(closed.ms, 4995);
  EXPECT_LE(closed.ms, 5200);
  EXPECT_STREQ(closed.st.calls, kDiscarded);
  EXPECT_NEAR(closed.st.outq_discarded, 163840 - 5 * 20000, 2000);
  expect_released();
}

struct AtOnce {
  const char* name;
  unsigned queued;
  int fail_tiocoutq;
  bool hang_up;
};

TEST_F(OpenTest, CloseDoesNotWaitForAQueueItCannotSeeOrThatIsEmpty) {
  const AtOnce cases[] = {
      {"empty queue", 0, 0, false},
      {"queue that cannot be read", 960, ENOTTY, false},
      {"device hung up (TIOCOUTQ fails with EIO)", 960, 0, true},
  };
  for (const AtOnce& c : cases) {
    SCOPED_TRACE(c.name);
    renew_port();
    ASSERT_EQ(RS232_OpenComport(kUSB0, 9600, "8N1", 0), 0);
    port_->update([&](vport_state& s) { s.fail_tiocoutq = c.fail_tiocoutq; });
    Queue q{c.queued, 0};
    q.written = false;
    if (c.hang_up) {
      const int fd = RS232_GetPortFd(kUSB0);
      port_->hang_up();
      fds_ = vport::open_descriptors();  // without the far end, which has gone
      fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
    }
    const Closed closed = close_with_queue(*port_, q);
    EXPECT_EQ(closed.printed, "");
    EXPECT_LE(closed.ms, 100);
    EXPECT_STREQ(closed.st.calls, kDrained);  // asked once, nothing discarded
    EXPECT_EQ(closed.st.outq_discarded, 0u);
    EXPECT_EQ(vport::open_descriptors(), fds_);
    if (!c.hang_up) expect_released();
  }
}

}  // namespace
