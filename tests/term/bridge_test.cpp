// SPDX-License-Identifier: MIT
// rs232term end to end on a virtual port: bytes both ways, a line that takes its time,
// the orderly stop on each stop signal and after -t's quiet spell, an idle bridge that
// never wakes, every failure exit, and the standard streams left as they were found.
#include "term_fixture.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vport::Program;
using Clock = std::chrono::steady_clock;

class Bridge : public TermPortTest {
 protected:
  Bridge() : TermPortTest(B4800) {}
};

TEST_F(Bridge, AllByteValuesCrossBothWaysAndSigintStopsInOrder) {
  Program p({{}, {Program::kPipe, Program::kPipe, Program::kPipe}, &*port_});
  wait_open(p);
  // No options: 115200 8N1 with hardware flow control.
  const termios set = port_->state().last_set;
  EXPECT_EQ(set.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8 | CRTSCTS));
  EXPECT_EQ(cfgetospeed(&set), B115200);
  EXPECT_TRUE(port_->locked());

  const std::string all = all_bytes();
  p.feed(all);
  port_->send(all);
  ASSERT_TRUE(p.pump_until([&] { return p.rx.size() >= 256 && p.out.size() >= 256; }));
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.rx, all);
  EXPECT_EQ(p.out, all + "\n");
  EXPECT_EQ(p.err, "");
  expect_restored();
}

TEST_F(Bridge, InputReachesThePortInChunksAndTheBridgeOutlivesItsEnd) {
  const std::string data = noise(3 * 4096 + 100, 7);
  Pipe piped;
  const int file = file_with(data);
  for (const int input : {file, piped.rd}) {
    SCOPED_TRACE(input == file ? "file" : "pipe");
    port_->update([](vport_state& s) { s = vport_state{}; });
    Program p({{"-f", "none"}, {input, Program::kPipe, Program::kPipe}, &*port_});
    if (input == piped.rd) {
      wait_open(p);
      for (size_t at = 0; at < data.size(); at += 5000) {
        const std::string part = data.substr(at, 5000);
        ASSERT_EQ(write(piped.wr, part.data(), part.size()), ssize_t(part.size()));
        p.pump_for(30);
      }
      close(piped.wr);
      piped.wr = -1;
    }
    ASSERT_TRUE(p.pump_until([&] { return p.rx.size() >= data.size(); }));
    EXPECT_EQ(p.rx, data);
    const vport_state st = port_->state();
    EXPECT_LE(st.write_max, 4096u);
    EXPECT_GE(st.write_calls, 4u);
    // A file gives full chunks; what the pty does not take at once is offered again.
    if (input == file) {
      EXPECT_EQ(st.write_max, 4096u);
    }

    ASSERT_NO_FATAL_FAILURE(expect_out_then_stop(p, *port_, "still here"));
  }
  close(file);
}

TEST_F(Bridge, SigintBeforeTheLoopRunsExactlyOnePass) {
  const std::string data = noise(10000, 7);
  const int file = file_with(data);
  port_->update([](vport_state& s) { s.tcsetattr_delay_ms = vport::scaled_ms(1000); });
  Program p({{}, {file, Program::kPipe, Program::kPipe}, &*port_});
  // The raw settings in effect, the open waiting in the shim.
  ASSERT_TRUE(p.pump_until([&] {
    const termios t = port_->settings();
    return port_->state().tcsetattr_calls > 0 && cfgetospeed(&t) == B115200;
  }));
  port_->send("early");
  ASSERT_TRUE(port_->input_queued(5));  // there for the one pass to read
  p.interrupt();                        // while the open is still under way
  port_->update([](vport_state& s) { s.tcsetattr_delay_ms = 0; });
  EXPECT_EQ(p.wait(), 0);
  // One read, one send; the stop then gave up what the far end had not read yet.
  const vport_state st = port_->state();
  EXPECT_EQ(st.write_calls, 1u);
  EXPECT_EQ(st.write_done, 4096u);
  EXPECT_EQ(st.last_flush, TCOFLUSH);
  EXPECT_EQ(data.compare(0, p.rx.size(), p.rx), 0);
  EXPECT_EQ(p.out, "early\n");
  expect_restored();
  close(file);
}

struct Failure {
  const char* name;
  size_t input;  // bytes offered on standard input
  int fail_read;
  const char* err;
};

TEST_F(Bridge, EachFailureSpeaksClosesThePortAndRestoresStandardInput) {
  const Failure cases[] = {
      {"port write fails", 100, 0, "An error occurred while writing to the serial port\n"},
      {"port read fails", 0, EIO, "An error occurred while reading from the serial port\n"},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    port_->update([](vport_state& s) { s = vport_state{}; });
    Pipe in;
    fcntl(in.wr, F_SETFL, O_NONBLOCK);
    const int flags = fcntl(in.rd, F_GETFL);
    Program p({{"-f", "none"}, {in.rd, Program::kPipe, Program::kPipe}});
    wait_open(p);
    port_->update([&](vport_state& s) {
      s.fail_read = c.fail_read;
      s.fail_write = c.input > 0 ? EIO : 0;
    });
    // The port is read when it has something: a byte arrives, and its read fails.
    if (c.fail_read != 0) port_->send("!");
    std::string pending(c.input, 'x');
    ASSERT_TRUE(p.pump_until([&] {
      const ssize_t n = pending.empty() ? 0 : write(in.wr, pending.data(), pending.size());
      if (n > 0) pending.erase(0, size_t(n));
      return !p.err.empty();
    }));
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, c.err);
    EXPECT_EQ(fcntl(in.rd, F_GETFL), flags);
    EXPECT_EQ(port_->state().tcflush_calls, 0u);  // a failure closes without discarding
    port_->update([](vport_state& s) { s.fail_read = s.fail_write = 0; });
    expect_restored();
  }
}

TEST_F(Bridge, StandardInputNotOpenIsRefusedAfterTheOpen) {
  Program p({{}, {Program::kClosed, Program::kPipe, Program::kPipe}, &*port_});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.err, "fcntl() returned an error: Bad file descriptor\n");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(port_->state().write_calls, 0u);
  expect_restored();
}

TEST_F(Bridge, StandardInputGetsItsFlagsBackAfterTheStop) {
  Pipe in;
  const int flags = fcntl(in.rd, F_GETFL);
  Program p({{}, {in.rd, Program::kPipe, Program::kPipe}, &*port_});
  wait_open(p);
  p.pump_for(100);
  EXPECT_NE(fcntl(in.rd, F_GETFL) & O_NONBLOCK, 0);  // non-blocking while it runs
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(fcntl(in.rd, F_GETFL), flags);
}

TEST_F(Bridge, ReceivedBytesSurviveASlowNonBlockingStandardOutput) {
  const std::string data = noise(1 << 20, 7);
  Pipe out;
  fcntl(out.wr, F_SETPIPE_SZ, 4096);
  fcntl(out.wr, F_SETFL, O_NONBLOCK);
  Program p({{}, {Program::kPipe, out.wr, Program::kPipe}});
  wait_open(p);
  close(out.wr);
  out.wr = -1;
  std::thread far([&] { port_->send(data); });

  // A reader that stalls now and then, longer than a pass, with a one-page pipe.
  std::string got;
  char buf[1024];
  while (got.size() < data.size()) {
    pollfd ready{out.rd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 3000), 1) << "stalled after " << got.size() << " bytes";
    const ssize_t n = read(out.rd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    if (got.size() / (128 << 10) != (got.size() + size_t(n)) / (128 << 10)) usleep(100000);
    got.append(buf, size_t(n));
  }
  far.join();
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(got == data) << "received bytes lost or reordered";
  EXPECT_EQ(p.err, "");
}

TEST_F(Bridge, AFailingStandardOutputEndsTheRun) {
  for (const bool reader_gone : {false, true}) {
    SCOPED_TRACE(reader_gone ? "the pipeline's reader has gone" : "/dev/full");
    port_->update([](vport_state& s) { s = vport_state{}; });
    Pipe in;
    Pipe out;
    const int flags = fcntl(in.rd, F_GETFL);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_NE(full, -1);
    Program p({{}, {in.rd, reader_gone ? out.wr : full, Program::kPipe}});
    wait_open(p);
    close(out.rd);  // as `rs232term | head -c 0` leaves it
    out.rd = -1;
    port_->send("to nowhere");
    EXPECT_EQ(p.wait(), 1);  // not killed by SIGPIPE
    EXPECT_EQ(p.err, "An error occurred while writing to standard output\n");
    EXPECT_EQ(fcntl(in.rd, F_GETFL), flags);
    expect_restored();
    close(full);
  }
}

TEST_F(Bridge, AMebibyteThroughASlowlyReadFarEndArrivesExactly) {
  const std::string data = noise(1 << 20, 7);
  const int file = file_with(data);
  Program p({{"-f", "none"}, {file, Program::kPipe, Program::kPipe}});
  wait_open(p);
  // The far end reads 256 KiB/s, far below what the program offers.
  std::string got;
  const auto start = Clock::now();
  ASSERT_TRUE(p.pump_until(
      [&] {
        char buf[4096];
        const size_t allowed = static_cast<size_t>(elapsed_ms(start)) * 256;
        while (got.size() < allowed) {
          const ssize_t n = read(port_->master(), buf, std::min(sizeof buf, allowed - got.size()));
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        return got.size() >= data.size() || !p.err.empty();
      },
      30000));
  EXPECT_EQ(p.err, "");
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes, not the input";
  // The port really pushed back: chunks were offered again.
  EXPECT_GT(port_->state().write_bytes, data.size());
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  expect_restored();
  close(file);
}

TEST_F(Bridge, AHeldLineLosesNothingAndEndsNothing) {
  const std::string data = noise(64 << 10, 7);
  Program p({{"-f", "none"}, {Program::kPipe, Program::kPipe, Program::kPipe}, &*port_});
  wait_open(p);
  const int line = open(port_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_NE(line, -1);
  ASSERT_EQ(tcflow(line, TCOOFF), 0);  // the device stops taking bytes, as on XOFF or CTS low
  p.feed(data);
  p.pump_for(1000);
  EXPECT_EQ(p.rx, "");
  int st = 0;
  EXPECT_EQ(waitpid(p.pid(), &st, WNOHANG), 0) << "the run ended while the line was held";
  EXPECT_EQ(p.err, "");
  ASSERT_EQ(tcflow(line, TCOON), 0);
  ASSERT_TRUE(p.pump_until([&] { return p.rx.size() >= data.size(); }));
  EXPECT_TRUE(p.rx == data) << "got " << p.rx.size() << " bytes, not the input";
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.err, "");
  close(line);
  expect_restored();
}

TEST_F(Bridge, SigintWhileBytesArePendingStopsInOrder) {
  Program p({{"-f", "none"}, {Program::kPipe, Program::kPipe, Program::kPipe}});
  wait_open(p);
  const int line = open(port_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_NE(line, -1);
  ASSERT_EQ(tcflow(line, TCOOFF), 0);
  p.feed(noise(64 << 10, 7));
  p.pump_for(300);
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out, "\n");
  EXPECT_EQ(p.err, "");
  // What the driver still held for the line was given up, so that the close cannot wait
  // for a line that does not move.
  EXPECT_EQ(port_->state().tcflush_calls, 1u);
  EXPECT_EQ(port_->state().last_flush, TCOFLUSH);
  close(line);
  expect_restored();
}

TEST_F(Bridge, SigtermAndSighupStopInOrderThenEndTheProcessByThemselves) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGHUP");
    port_->update([](vport_state& s) { s = vport_state{}; });
    Pipe in;
    const int flags = fcntl(in.rd, F_GETFL);
    Program p({{}, {in.rd, Program::kPipe, Program::kPipe}, &*port_});
    wait_open(p);
    port_->send("bye");
    ASSERT_TRUE(p.pump_until([&] { return p.out == "bye"; }));
    ::kill(p.pid(), sig);
    EXPECT_EQ(p.wait(), 128 + sig);
    EXPECT_EQ(p.out, "bye\n");
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(fcntl(in.rd, F_GETFL), flags);
    expect_restored();
  }
}

TEST_F(Bridge, SigintEndsAWaitOnAStandardOutputNobodyReadsWithin100ms) {
  // A terminal whose screen nobody reads takes part of a write and then holds it.
  for (const char* kind : {"blocking pipe", "non-blocking pipe", "terminal"}) {
    SCOPED_TRACE(kind);
    const bool terminal = std::string(kind) == "terminal";
    port_->update([](vport_state& s) { s = vport_state{}; });
    Pipe out;
    fcntl(out.wr, F_SETPIPE_SZ, 4096);
    if (std::string(kind) == "non-blocking pipe") fcntl(out.wr, F_SETFL, O_NONBLOCK);
    vport::Terminal screen;
    const int stdout_fd = terminal ? screen.slave() : out.wr;
    Program p({{}, {Program::kPipe, stdout_fd, Program::kPipe}});
    wait_open(p);
    // Sent until standard output is full and the program waits on it: for a pipe, one
    // chunk fills it and the next waits; a terminal holds more.
    const std::string chunk(4096, 'z');
    pollfd room{stdout_fd, POLLOUT, 0};
    ASSERT_TRUE(p.pump_until([&] {
      [[maybe_unused]] const ssize_t n = write(port_->master(), chunk.data(), chunk.size());
      usleep(10000);
      return poll(&room, 1, 0) == 0;
    })) << "standard output is not full";
    p.pump_for(300);
    // The wait ends with the port given back; the exit, which a sanitizer's checks may
    // lengthen, follows without waiting on the stream either.
    const auto start = Clock::now();
    p.interrupt();
    while (is_open() && elapsed_ms(start) < 1000) usleep(1000);
    EXPECT_LT(elapsed_ms(start), 100);
    EXPECT_EQ(p.wait(), 0);
    expect_restored();
  }
}

TEST_F(Bridge, AHangUpWithNothingTypedEndsTheRun) {
  Pipe in;
  const int flags = fcntl(in.rd, F_GETFL);
  Program p({{}, {in.rd, Program::kPipe, Program::kPipe}});
  wait_open(p);
  p.pump_for(100);
  port_->hang_up();  // the adapter is unplugged
  EXPECT_EQ(p.wait(2000), 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "An error occurred while reading from the serial port\n");
  EXPECT_EQ(fcntl(in.rd, F_GETFL), flags);
  EXPECT_EQ(port_->state().modem & (TIOCM_DTR | TIOCM_RTS), 0);
}

// An idle bridge sleeps until something happens: not one wake-up in a window, whatever
// standard input is, at its end or not, and with -t none before its deadline either.
TEST_F(Bridge, AnIdleBridgeNeverWakes) {
  Pipe writer_gone;
  close(writer_gone.wr);
  writer_gone.wr = -1;
  Pipe nobody_writes;
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int file = file_with("abc");
  vport::Terminal terminal;
  struct Idle {
    const char* name;
    int input;
    std::vector<std::string> args;
  };
  const Idle cases[] = {
      {"/dev/null", null, {}},
      {"a file read to its end", file, {}},
      {"a pipe whose writer has gone", writer_gone.rd, {}},
      {"a pipe nobody writes to", nobody_writes.rd, {}},
      {"a terminal after Ctrl-D", terminal.slave(), {}},
      {"-t 3000, /dev/null", null, {"-t", "3000"}},
  };
  for (const Idle& c : cases) {
    SCOPED_TRACE(c.name);
    port_->update([](vport_state& s) { s = vport_state{}; });
    std::vector<std::string> args = {"-f", "none"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto started = Clock::now();
    Program p({args, {c.input, Program::kPipe, Program::kPipe}, &*port_});
    wait_open(p);
    if (c.input == terminal.slave()) terminal.type("\x04");
    p.pump_for(200);
    const Cost before = cost_of(p.pid());
    p.pump_for(2000);
    const Cost after = cost_of(p.pid());
    EXPECT_EQ(after.switches - before.switches, 0);
    EXPECT_EQ(after.ticks - before.ticks, 0);
    if (c.input == terminal.slave()) {
      // Still waited on: the terminal delivers again.
      terminal.type("more\n");
      ASSERT_TRUE(p.pump_until([&] { return p.rx.size() >= 5; }));
    }
    if (c.args.empty()) {
      p.interrupt();
      EXPECT_EQ(p.wait(), 0);
    } else {
      EXPECT_EQ(p.wait(), 0);
      EXPECT_GE(elapsed_ms(started), 3000);
    }
    EXPECT_EQ(p.out, "\n");
    EXPECT_EQ(p.rx, c.input == file ? "abc" : c.input == terminal.slave() ? "more\n" : "");
  }
  close(null);
  close(file);
}

// bash clears O_NONBLOCK on a shared terminal after a job stop. A bridge that then read its
// terminal at its end without a wait would block there, holding the device's bytes back.
TEST_F(Bridge, ATerminalAtItsEndThatBlocksHoldsNothingBack) {
  vport::Terminal terminal;
  const int flags = fcntl(terminal.slave(), F_GETFL);
  Program p({{"-f", "none"}, {terminal.slave(), Program::kPipe, Program::kPipe}, &*port_});
  wait_open(p);
  ASSERT_TRUE(p.pump_until([&] { return (fcntl(terminal.slave(), F_GETFL) & O_NONBLOCK) != 0; }));
  ASSERT_EQ(fcntl(terminal.slave(), F_SETFL, flags & ~O_NONBLOCK), 0);
  terminal.type("\x04");
  p.pump_for(100);
  port_->send("from the device");
  const auto sent = Clock::now();
  ASSERT_TRUE(p.pump_until([&] { return p.out.size() >= 15; }, 1000));
  EXPECT_LT(elapsed_ms(sent), vport::scaled_ms(100));
  EXPECT_EQ(p.out, "from the device");
  terminal.type("typed again\n");
  ASSERT_TRUE(p.pump_until([&] { return p.rx.size() >= 12; }));
  EXPECT_EQ(p.rx, "typed again\n");
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(fcntl(terminal.slave(), F_GETFL), flags);
  expect_restored();
}

// A SIGINT that comes as the bridge goes into its wait is taken by that wait: never lost,
// never left for a timer to find.
TEST_F(Bridge, ASigintAsTheWaitBeginsIsNeverLost) {
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::mt19937 gen(11);
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    port_->update([](vport_state& s) { s = vport_state{}; });
    Program p({{}, {null, Program::kPipe, Program::kPipe}, &*port_});
    const auto up = Clock::now();
    while (!is_open() && elapsed_ms(up) < 5000) usleep(100);
    usleep(
        static_cast<useconds_t>(gen() % 2000));  // the open's end, the first pass, the wait's start
    const auto start = Clock::now();
    p.interrupt();
    while (is_open() && elapsed_ms(start) < 1000) usleep(200);
    EXPECT_LT(elapsed_ms(start), 100);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.out, "\n");
  }
  close(null);
}

// nohup leaves SIGHUP ignored for the program it starts, so that the terminal's hang-up
// does not end it.
TEST_F(Bridge, ASighupLeftIgnoredStaysIgnored) {
  Pipe in;
  const SignalsIgnored nohup({SIGHUP});
  Program p({{}, {in.rd, Program::kPipe, Program::kPipe}, &*port_});
  wait_open(p);
  p.pump_for(100);
  expect_run_goes_on_after(p, *port_, {SIGHUP});
  expect_restored();
}

// printf 'AT\r' | rs232term -t 300: the answer, then the orderly stop 300 ms after its
// last byte, with no signal.
TEST_F(Bridge, TimeoutEndsAScriptedExchangeOnceTheAnswerIsIn) {
  Pipe in;
  ASSERT_EQ(write(in.wr, "AT\r", 3), 3);
  close(in.wr);
  in.wr = -1;
  Program p({{"-f", "none", "-t", "300"}, {in.rd, Program::kPipe, Program::kPipe}, &*port_});
  ASSERT_TRUE(p.pump_until([&] { return p.rx.size() >= 3; }));
  EXPECT_EQ(p.rx, "AT\r");
  port_->send("\r\nOK\r\n");
  const auto answered = Clock::now();
  // The stop begins with the port given back; the exit, which a sanitizer's checks may
  // lengthen, follows.
  ASSERT_TRUE(p.pump_until([&] { return !is_open(); }));
  const long ms = elapsed_ms(answered);
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, 300 + vport::scaled_ms(100));
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out, "\r\nOK\r\n\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(port_->state().tcflush_calls, 0u);  // a quiet end discards nothing
  expect_restored();
}

// Standard input is all sent before -t can end the run, however long the port holds it
// back: the far end stops reading for twice the quiet spell, again and again.
TEST_F(Bridge, TimeoutNeverCutsAFileThatTheFarEndReadsSlowly) {
  const std::string data = noise(1 << 20, 7);
  const int file = file_with(data);
  Program p({{"-f", "none", "-t", "200"}, {file, Program::kPipe, Program::kPipe}});
  wait_open(p);
  // 256 KiB/s, with a 400 ms stop after each 128 KiB.
  constexpr size_t kSpell = 128 << 10;
  std::string got;
  auto since = Clock::now();
  size_t got_since = 0;
  ASSERT_TRUE(p.pump_until(
      [&] {
        char buf[4096];
        const long ms = elapsed_ms(since);
        const size_t allowed = got_since + static_cast<size_t>(ms > 0 ? ms : 0) * 256;
        while (since <= Clock::now() && got.size() < allowed) {
          const ssize_t n = read(port_->master(), buf, std::min(sizeof buf, allowed - got.size()));
          if (n <= 0) break;
          const size_t before = got.size();
          got.append(buf, static_cast<size_t>(n));
          if (before / kSpell != got.size() / kSpell) {
            since = Clock::now() + std::chrono::milliseconds(400);
            got_since = got.size();
          }
        }
        return got.size() >= data.size() || !p.err.empty();
      },
      30000));
  EXPECT_EQ(p.err, "");
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes, not the input";
  EXPECT_GT(port_->state().write_bytes, data.size());  // the port pushed back
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out, "\n");
  EXPECT_EQ(port_->state().tcflush_calls, 0u);
  expect_restored();
  close(file);
}

// (sleep 1; printf 'AT\r') | rs232term -t 300: a pipe that is open and silent is not quiet;
// the quiet spell counts from its end.
TEST_F(Bridge, TimeoutWaitsForASilentPipeToGiveItsBytesAndEnd) {
  Program p(
      {{"-f", "none", "-t", "300"}, {Program::kPipe, Program::kPipe, Program::kPipe}, &*port_});
  wait_open(p);
  p.pump_for(1000);
  int st = 0;
  ASSERT_EQ(waitpid(p.pid(), &st, WNOHANG), 0) << "a silent pipe counted as quiet";
  p.feed("AT\r");
  ASSERT_TRUE(p.pump_until([&] { return p.rx.size() >= 3; }));
  p.close_input();
  port_->send("\r\nOK\r\n");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.rx, "AT\r");
  EXPECT_EQ(p.out, "\r\nOK\r\n\n");
  EXPECT_EQ(p.err, "");
  expect_restored();
}

// cat file | rs232term -t 1: however late cat's first bytes come, and however its writes
// fall, every byte reaches the device before the run ends.
TEST_F(Bridge, TimeoutNeverCutsAFileThatCatPipesIn) {
  const std::string data = noise(30 << 20, 7);
  const int file = file_with(data);
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    port_->update([](vport_state& s) { s = vport_state{}; });
    Pipe piped;
    Program p({{"-f", "none", "-t", "1"}, {piped.rd, Program::kPipe, Program::kPipe}, &*port_});
    lseek(file, 0, SEEK_SET);
    Program cat({{}, {file, piped.wr, Program::kPipe}}, "/bin/cat");
    close(piped.wr);
    piped.wr = -1;
    EXPECT_EQ(p.wait(60000), 0);
    EXPECT_EQ(cat.wait(), 0);
    p.rx += port_->receive(data.size() - p.rx.size(), 500);
    EXPECT_EQ(p.rx.size(), data.size());
    EXPECT_TRUE(p.rx == data) << "not the file";
    EXPECT_EQ(p.err, "");
  }
  close(file);
}

TEST_F(Bridge, TheDeviceNeverStandsInForAClosedStandardStream) {
  // Standard output closed: the port's bytes go nowhere, least of all back to the port.
  {
    Program p({{}, {Program::kPipe, Program::kClosed, Program::kPipe}, &*port_});
    wait_open(p);
    port_->send("ping");
    p.pump_for(200);
    p.interrupt();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.rx, "");
    EXPECT_EQ(p.err, "");
  }
  // Standard error closed: the failure's message goes nowhere, not to the port.
  {
    port_->update([](vport_state& s) { s = vport_state{}; });
    Program p({{}, {Program::kPipe, Program::kPipe, Program::kClosed}, &*port_});
    wait_open(p);
    port_->update([](vport_state& s) { s.fail_read = EIO; });
    port_->send("!");
    EXPECT_EQ(p.wait(), 1);
    p.pump_for(50);
    EXPECT_EQ(p.rx, "");
    EXPECT_EQ(port_->state().write_calls, 0u);
  }
}

// Without /dev/null a closed standard stream can have no stand-in, and the port would take
// its number: the program refuses before it touches the device.
TEST_F(Bridge, WithoutDevNullAClosedStandardStreamIsRefusedBeforeTheOpen) {
  for (const int closed : {0, 1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    port_->update([](vport_state& s) { s = vport_state{}; });
    vport::WithoutDevNull no_null;
    std::array<int, 3> stdio = {Program::kPipe, Program::kPipe, Program::kPipe};
    stdio[static_cast<size_t>(closed)] = Program::kClosed;
    Program p({{}, stdio, &*port_});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, closed == 2 ? ""
                                 : "Can not open /dev/null in place of a closed standard stream: "
                                   "No such file or directory\n");
    const vport_state st = port_->state();
    EXPECT_EQ(st.tcsetattr_calls, 0u);
    EXPECT_EQ(st.tiocmset_calls, 0u);
    EXPECT_EQ(st.write_calls, 0u);
    EXPECT_EQ(p.rx, "");
    EXPECT_FALSE(port_->locked());
    const termios now = port_->settings();
    EXPECT_EQ(now.c_cflag, before_->settings.c_cflag);
    EXPECT_EQ(now.c_lflag, before_->settings.c_lflag);
  }
}

}  // namespace
