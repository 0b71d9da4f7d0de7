// SPDX-License-Identifier: MIT
// rs232term and the signals from outside on a virtual port: each one whose default ends
// the process gives the orderly stop and then ends it (SIGINT with status 0), without a
// core dump; a file size limit is a failed write; and neither a standard error nobody
// reads nor the close's wait for the line holds a stop.
#include "term_fixture.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vport::Program;
using Clock = TestClock;

// A pipe of one page that nobody reads, full.
void fill(const Pipe& p) {
  fcntl(p.wr, F_SETPIPE_SZ, 4096);
  const int flags = fcntl(p.wr, F_GETFL);
  fcntl(p.wr, F_SETFL, flags | O_NONBLOCK);
  const std::string page(4096, '#');
  while (write(p.wr, page.data(), page.size()) > 0) {
  }
  fcntl(p.wr, F_SETFL, flags);
}

class Signals : public TermPortTest {
 protected:
  Signals() : TermPortTest(B4800) {}
};

TEST_F(Signals, EachSignalFromOutsideStopsInOrderThenEndsTheProcessWithoutACore) {
  for (const int sig :
       {SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR, SIGIO,
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
        SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    port_->update([](vport_state& s) { s = vport_state{}; });
    Pipe in;
    const int flags = fcntl(in.rd, F_GETFL);
    Program p({{}, {in.rd, Program::kPipe, Program::kPipe}, &*port_});
    ASSERT_TRUE(p.pump_until([&] { return is_open(); }));
    port_->send("bye");
    ASSERT_TRUE(p.pump_until([&] { return p.out == "bye"; }));
    ::kill(p.pid(), sig);
    EXPECT_EQ(p.wait(), 128 + sig);
    EXPECT_FALSE(p.dumped_core());
    EXPECT_EQ(p.out, "bye\n");
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(fcntl(in.rd, F_GETFL), flags);
    expect_restored();
  }
}

// As nohup leaves SIGHUP and a shell SIGQUIT and SIGINT for a job in the background: the
// ignored ones stay ignored, but SIGINT, the program's own stop, is always taken.
TEST_F(Signals, StopSignalsIgnoredAtTheStartStayIgnoredButSigint) {
  const SignalsIgnored background({SIGQUIT, SIGTERM, SIGUSR1, SIGINT});
  Program p({{}, {Program::kPipe, Program::kPipe, Program::kPipe}, &*port_});
  ASSERT_TRUE(p.pump_until([&] { return is_open(); }));
  expect_run_goes_on_after(p, *port_, {SIGQUIT, SIGTERM, SIGUSR1});
  expect_restored();
}

// ulimit -f: the write past the limit fails with EFBIG instead of killing the process.
TEST_F(Signals, AFileSizeLimitIsAFailedWriteToStandardOutput) {
  Pipe in;
  const int flags = fcntl(in.rd, F_GETFL);
  const int out = file_with("");
  rlimit was{};
  getrlimit(RLIMIT_FSIZE, &was);
  const rlimit small{1000, was.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  Program p({{}, {in.rd, out, Program::kPipe}, &*port_});
  setrlimit(RLIMIT_FSIZE, &was);
  ASSERT_TRUE(p.pump_until([&] { return is_open(); }));
  port_->send(std::string(3000, 'x'));
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.err, "An error occurred while writing to standard output\n");
  EXPECT_EQ(lseek(out, 0, SEEK_END), 1000);
  EXPECT_EQ(fcntl(in.rd, F_GETFL), flags);
  expect_restored();
  close(out);
}

// With -r and a standard error nobody reads, the messages of the device's going wait for
// room, and SIGINT ends that wait with the rest of the stop: standard input's flags back.
TEST_F(Signals, SigintEndsAWaitOnAStandardErrorNobodyReadsWithin100ms) {
  for (const bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking pipe" : "blocking pipe");
    if (port_->master() == -1) port_->plug();
    Pipe in;
    Pipe err;
    fill(err);
    if (nonblocking) fcntl(err.wr, F_SETFL, O_NONBLOCK);
    const int flags = fcntl(in.rd, F_GETFL);
    Program p({{"-r"}, {in.rd, Program::kPipe, err.wr}});
    ASSERT_TRUE(p.pump_until([&] { return is_open(); }));
    port_->unplug();
    p.pump_for(300);
    const auto start = Clock::now();
    p.interrupt();
    while (fcntl(in.rd, F_GETFL) != flags && elapsed_ms(start) < 1000) usleep(1000);
    EXPECT_LT(elapsed_ms(start), 100);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.out, "\n");
  }
}

// -t's quiet spell over, the close lets the driver's queue go out (here 200 bytes a second,
// seconds of it); a stop signal ends that wait at once, discards the rest, and the run
// ends as the signal says.
TEST_F(Signals, AStopSignalDuringTheClosesWaitForTheLineEndsItAtOnce) {
  struct Case {
    int sig;
    int status;
  };
  for (const Case c : {Case{SIGTERM, 128 + SIGTERM}, Case{SIGINT, 0}}) {
    SCOPED_TRACE(strsignal(c.sig));
    port_->update([](vport_state& s) {
      s = vport_state{};
      s.outq_emulated = 1;
      s.outq_bps = 200;
    });
    const int file = file_with(std::string(1000, 'q'));
    Program p({{"-b", "9600", "-f", "none", "-t", "100"},
               {file, Program::kPipe, Program::kPipe},
               &*port_});
    ASSERT_TRUE(p.pump_until([&] { return port_->state().tiocoutq_calls > 0; }));
    p.pump_for(300);
    ASSERT_TRUE(is_open()) << "the close did not wait for the line";
    const auto start = Clock::now();
    ::kill(p.pid(), c.sig);
    while (is_open() && elapsed_ms(start) < 5000) usleep(1000);
    EXPECT_LT(elapsed_ms(start), 100);
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.out, "\n");
    EXPECT_EQ(p.err, "");
    const vport_state st = port_->state();
    EXPECT_EQ(st.last_flush, TCOFLUSH);
    EXPECT_GT(st.outq_discarded, 0u);
    expect_restored();
    close(file);
  }
}

}  // namespace
