// SPDX-License-Identifier: MIT
// The modem lines of an open virtual port: queries of the four inputs, drivers of the
// two outputs, the whole word, BREAK, and devices whose lines cannot be read or written.
#include "layer_fixture.h"

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <optional>

#include <sys/ioctl.h>

namespace {

constexpr int kOutputs = TIOCM_DTR | TIOCM_RTS;
// Bits of the word that no query or driver of this layer is about: OUT1, OUT2 and the
// loopback bit among them, which a UART keeps beside DTR and RTS.
constexpr int kOthers = TIOCM_LE | TIOCM_ST | TIOCM_SR | 0x2000 | 0x4000 | 0x8000;

// The fixture's port is already open at 9600 when each test starts, as the first check of the
// driver test relies on.
class Modem : public LayerPortTest {
 protected:
  Modem() : LayerPortTest(9600) {}
  void set_word(int word) const {
    // This replaces the whole emulated word, including the inputs and the extra bits.
    port_->update([&](vport_state& s) { s.modem = word; });
  }
};

struct Query {
  const char* line;
  int (*query)(int);
  int bit;
};
const Query kQueries[] = {{"DCD", RS232_IsDCDEnabled, TIOCM_CAR},
                          {"RI", RS232_IsRINGEnabled, TIOCM_RNG},
                          {"CTS", RS232_IsCTSEnabled, TIOCM_CTS},
                          {"DSR", RS232_IsDSREnabled, TIOCM_DSR}};
// All four inputs together, used to build words in which every other line is up.
constexpr int kInputs = TIOCM_CAR | TIOCM_RNG | TIOCM_CTS | TIOCM_DSR;

TEST_F(Modem, EachQueryFollowsItsOwnLineAndAnswersZeroOrOne) {
  for (const Query& q : kQueries) {
    SCOPED_TRACE(q.line);
    // Only its own bit set gives 1, and all bits set gives 1. Every bit but its own gives 0, and
    // no bit gives 0. The answer is 1, not the bit's value.
    set_word(q.bit);
    EXPECT_EQ(q.query(kUSB0), 1);
    set_word(kInputs | kOutputs | kOthers);
    EXPECT_EQ(q.query(kUSB0), 1);
    set_word((kInputs | kOutputs | kOthers) & ~q.bit);  // every other bit up
    EXPECT_EQ(q.query(kUSB0), 0);
    set_word(0);
    EXPECT_EQ(q.query(kUSB0), 0);
  }
  // Each call asks the device afresh.
  set_word(TIOCM_CTS);
  EXPECT_EQ(RS232_IsCTSEnabled(kUSB0), 1);
  set_word(0);
  EXPECT_EQ(RS232_IsCTSEnabled(kUSB0), 0);
}

struct Driver {
  const char* name;
  void (*drive)(int);
  int bit;
  bool raise;
};
const Driver kDrivers[] = {{"enableDTR", RS232_enableDTR, TIOCM_DTR, true},
                           {"disableDTR", RS232_disableDTR, TIOCM_DTR, false},
                           {"enableRTS", RS232_enableRTS, TIOCM_RTS, true},
                           {"disableRTS", RS232_disableRTS, TIOCM_RTS, false}};

TEST_F(Modem, EachDriverMovesOnlyItsOwnLineAndAlwaysWrites) {
  // The open raised both outputs; lowering DTR leaves RTS up.
  EXPECT_EQ(port_->state().modem, kOutputs);
  RS232_disableDTR(kUSB0);
  EXPECT_EQ(port_->state().modem, TIOCM_RTS);

  for (const Driver& d : kDrivers) {
    SCOPED_TRACE(d.name);
    // The start words cover both outputs down, both up, and each one up alone.
    for (const int start : {0, kOutputs, TIOCM_DTR, TIOCM_RTS}) {
      // Inputs and the extra bits are set to show that a driver preserves them.
      set_word(start | kInputs | kOthers);
      const unsigned sets = port_->state().tiocmset_calls;
      const auto printed = vport::capture([&] { d.drive(kUSB0); });
      EXPECT_EQ(printed.out + printed.err, "");
      const vport_state st = port_->state();
      EXPECT_EQ(st.tiocmset_calls - sets, 1u);  // also when the line already had that level
      // For example, disableRTS from kOutputs leaves TIOCM_DTR with the inputs and extra bits
      // untouched.
      EXPECT_EQ(st.modem, (d.raise ? start | d.bit : start & ~d.bit) | kInputs | kOthers);
    }
  }
}

TEST_F(Modem, LinesThatCannotBeReadOrWrittenAreReportedAndThePortStaysOpen) {
  set_word(TIOCM_CTS | kOutputs);
  // When the word cannot be read, each driver prints the failure and writes nothing, so it never
  // writes a word it did not read.
  port_->update([](vport_state& s) { s.fail_tiocmget = ENOTTY; });
  for (const Driver& d : kDrivers) {
    const unsigned sets = port_->state().tiocmset_calls;
    const auto printed = vport::capture([&] { d.drive(kUSB0); });
    EXPECT_EQ(printed.err, "unable to get portstatus: Inappropriate ioctl for device\n") << d.name;
    EXPECT_EQ(port_->state().tiocmset_calls, sets) << d.name;  // no made-up word written
  }
  for (const Query& q : kQueries) {
    // The queries answer 0 without printing when the word cannot be read, unlike the drivers.
    const auto printed = vport::capture([&] { EXPECT_EQ(q.query(kUSB0), 0) << q.line; });
    EXPECT_EQ(printed.out + printed.err, "");
  }

  // Now reading succeeds but writing fails, and each driver reports the set failure instead.
  port_->update([](vport_state& s) {
    s.fail_tiocmget = 0;
    s.fail_tiocmset = EIO;
  });
  for (const Driver& d : kDrivers) {
    const auto printed = vport::capture([&] { d.drive(kUSB0); });
    EXPECT_EQ(printed.err, "unable to set portstatus: Input/output error\n") << d.name;
  }
  // The port is still usable after the failures: its input query reads the device, and data still
  // passes both ways.
  EXPECT_EQ(RS232_IsCTSEnabled(kUSB0), 1);
  EXPECT_EQ(RS232_SendBuf(kUSB0, reinterpret_cast<const unsigned char*>("up"), 2), 2);
  EXPECT_EQ(port_->receive(2), "up");
  // The injected failure is cleared before the test ends.
  port_->update([](vport_state& s) { s.fail_tiocmset = 0; });
}

TEST_F(Modem, IndicesNotOpenReachNoDevice) {
  RS232_CloseComport(kUSB0);
  set_word(kInputs | kOutputs);
  const vport_state before = port_->state();
  // kUSB0 is now closed, and -1 and 38 lie outside the table's 0 to 37. None of them may reach the
  // device or print anything.
  for (const int index : {kUSB0, -1, 38}) {
    const auto printed = vport::capture([&] {
      for (const Query& q : kQueries) EXPECT_EQ(q.query(index), 0);
      for (const Driver& d : kDrivers) d.drive(index);
    });
    EXPECT_EQ(printed.out + printed.err, "");
  }
  const vport_state after = port_->state();
  EXPECT_EQ(after.tiocmget_calls, before.tiocmget_calls);
  EXPECT_EQ(after.tiocmset_calls, before.tiocmset_calls);
  // errno here comes from the last driver call on index 38.
  EXPECT_EQ(errno, EBADF);
  port_.reset();
}

// Because the layer's masks equal the kernel's TIOCM bits, masks given to RS232_SetLines are the
// bits the device sees.
static_assert(RS232_DTR == TIOCM_DTR && RS232_RTS == TIOCM_RTS && RS232_CTS == TIOCM_CTS &&
              RS232_DCD == TIOCM_CAR && RS232_RI == TIOCM_RNG && RS232_DSR == TIOCM_DSR);

// A call of the line functions with results, what it returns, the word after it (from a
// start word), and the requests it made: TIOCMGET, TIOCMBIS, TIOCMBIC, TIOCMSET alone.
struct LineCase {
  const char* name;
  std::function<int()> call;
  int start;
  int result;
  int word;
  // These are request counts. The shim's tiocmset_calls also counts TIOCMBIS and TIOCMBIC, so
  // those are subtracted at the check below.
  unsigned gets, bises, bics, sets;
};

TEST_F(Modem, LineSettersChangeOnlyTheirLinesWithOneRequest) {
  constexpr int kRest = kInputs | kOthers;
  // A non-zero level such as 7 counts as raising the line. A mixed SetLines needs one read and one
  // TIOCMSET. An empty mask makes no request. A mask with CTS returns -1 with EINVAL and touches
  // nothing.
  const LineCase cases[] = {
      {"SetDTR 0", [] { return RS232_SetDTR(kUSB0, 0); }, kOutputs, 0, TIOCM_RTS, 0, 0, 1, 0},
      {"SetDTR 1", [] { return RS232_SetDTR(kUSB0, 1); }, 0, 0, TIOCM_DTR, 0, 1, 0, 0},
      {"SetDTR 7", [] { return RS232_SetDTR(kUSB0, 7); }, TIOCM_RTS, 0, kOutputs, 0, 1, 0, 0},
      {"SetRTS 0", [] { return RS232_SetRTS(kUSB0, 0); }, kOutputs, 0, TIOCM_DTR, 0, 0, 1, 0},
      {"SetRTS 1", [] { return RS232_SetRTS(kUSB0, 1); }, 0, 0, TIOCM_RTS, 0, 1, 0, 0},
      {"SetLines both up", [] { return RS232_SetLines(kUSB0, kOutputs, kOutputs); }, 0, 0, kOutputs,
       0, 1, 0, 0},
      {"SetLines both down", [] { return RS232_SetLines(kUSB0, kOutputs, 0); }, kOutputs, 0, 0, 0,
       0, 1, 0},
      {"SetLines DTR up, RTS down", [] { return RS232_SetLines(kUSB0, kOutputs, RS232_DTR); },
       TIOCM_RTS, 0, TIOCM_DTR, 1, 0, 0, 1},
      {"SetLines RTS only", [] { return RS232_SetLines(kUSB0, RS232_RTS, kOutputs); }, 0, 0,
       TIOCM_RTS, 0, 1, 0, 0},
      {"SetLines nothing", [] { return RS232_SetLines(kUSB0, 0, kOutputs); }, 0, 0, 0, 0, 0, 0, 0},
      {"SetLines CTS", [] { return RS232_SetLines(kUSB0, RS232_CTS, 0); }, kOutputs, -1, kOutputs,
       0, 0, 0, 0},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    set_word(c.start | kRest);
    const vport_state before = port_->state();
    errno = 0;
    int result = 0;
    const auto printed = vport::capture([&] { result = c.call(); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(errno, c.result == 0 ? 0 : EINVAL);
    EXPECT_EQ(printed.out + printed.err, "");
    const vport_state st = port_->state();
    EXPECT_EQ(st.modem, c.word | kRest);
    EXPECT_EQ(st.tiocmget_calls - before.tiocmget_calls, c.gets);
    EXPECT_EQ(st.tiocmbis_calls - before.tiocmbis_calls, c.bises);
    EXPECT_EQ(st.tiocmbic_calls - before.tiocmbic_calls, c.bics);
    // Worked through for SetDTR 0: the counter rises by 1 and bics is 1, so 1 − 0 − 1 = 0 plain
    // TIOCMSET calls.
    EXPECT_EQ(st.tiocmset_calls - before.tiocmset_calls - c.bises - c.bics, c.sets);
  }
}

TEST_F(Modem, TheWholeWordIsReadAsTheDeviceHasIt) {
  for (const int word : {0, kInputs | kOutputs | kOthers, TIOCM_DSR | TIOCM_DTR}) {
    set_word(word);
    // The word comes back unmasked, including the extra bits.
    EXPECT_EQ(RS232_GetModemLines(kUSB0), word);
  }
}

TEST_F(Modem, LineFunctionsWithResultsReportADeviceWithoutLines) {
  // What the kernel answers for a tty without modem lines (a pty, a Bluetooth link).
  set_word(TIOCM_CTS | kOutputs);
  // The setters that return results report the failure through -1 and errno, and print nothing.
  port_->update([](vport_state& s) { s.fail_tiocmset = ENOTTY; });
  const std::function<int()> setters[] = {
      [] { return RS232_SetDTR(kUSB0, 0); }, [] { return RS232_SetRTS(kUSB0, 1); },
      [] { return RS232_SetLines(kUSB0, kOutputs, 0); },
      [] { return RS232_SetLines(kUSB0, kOutputs, RS232_RTS); }};
  for (const auto& set : setters) {
    errno = 0;
    const auto printed = vport::capture([&] { EXPECT_EQ(set(), -1); });
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(printed.out + printed.err, "");
  }
  port_->update([](vport_state& s) {
    s.fail_tiocmset = 0;
    s.fail_tiocmget = EINVAL;
  });
  errno = 0;
  EXPECT_EQ(RS232_GetModemLines(kUSB0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  // A mixed SetLines has to read the word first, so it fails with the read's EINVAL and leaves the
  // word unchanged.
  EXPECT_EQ(RS232_SetLines(kUSB0, kOutputs, RS232_DTR), -1);  // the word cannot be read
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(port_->state().modem, TIOCM_CTS | kOutputs);
  port_->update([](vport_state& s) { s.fail_tiocmget = 0; });
}

TEST_F(Modem, BreakOfAGivenOrTheStandardLengthReachesTheDevice) {
  // A length of 0 makes one standard-length break request, with no start or end of a timed break.
  EXPECT_EQ(RS232_SendBreak(kUSB0, 0), 0);
  vport_state st = port_->state();
  EXPECT_EQ(st.break_sends, 1u);
  EXPECT_EQ(st.break_starts, 0u);

  // A timed break is a start and an end at least 60 ms apart, leaving the break off.
  EXPECT_EQ(RS232_SendBreak(kUSB0, 60), 0);
  st = port_->state();
  EXPECT_EQ(st.break_starts, 1u);
  EXPECT_EQ(st.break_ends, 1u);
  EXPECT_EQ(st.break_on, 0);
  EXPECT_GE(st.break_ns, 60 * 1000000LL);

  errno = 0;
  // A negative length is refused with EINVAL.
  EXPECT_EQ(RS232_SendBreak(kUSB0, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  port_->update([](vport_state& s) { s.fail_break = EIO; });
  // Both the standard break and the timed break report the device's EIO and print nothing.
  for (const int ms : {0, 10}) {
    errno = 0;
    const auto printed = vport::capture([&] { EXPECT_EQ(RS232_SendBreak(kUSB0, ms), -1); });
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(printed.out + printed.err, "");
  }
  port_->update([](vport_state& s) { s.fail_break = 0; });
  st = port_->state();
  // A total of 3 means the refused length and the failed breaks added no counted requests.
  EXPECT_EQ(st.break_sends + st.break_starts + st.break_ends, 3u);
}

}  // namespace
