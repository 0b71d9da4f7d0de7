// SPDX-License-Identifier: MIT
// errno after each argument that a function of the layer refuses, against the header's
// promise: EBADF for an index outside 0 to 37 or not open (a device row closed included),
// EINVAL for any other refused argument; and no refused call reaches a device.
#include "layer_fixture.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// Row 16 is opened at the start of the test, so a row given kOpen gets past the index check and
// only its other argument is refused.
constexpr int kOpen = kUSB0;  // open through the test
// Its device is made in the test but never opened, so a refused call that still reached it would
// show in its counters.
constexpr int kNotOpen = 17;  // ttyUSB1, a device that nobody opened
// This serves two purposes: run returns it for functions that return nothing, and as an expected
// result it tells the loop at 193 not to compare.
constexpr int kNoResult = -99;
// At 181 the test also adds the device row closed in the test, so each row marked this way is
// tried on five indices.
constexpr int kAnyNotOpen = -100;  // kNotOpen, -1, 38 and 1000 in turn

// One refused call: how to make it, which index to give it, and what it must return and leave in
// errno.
struct Refusal {
  const char* call;
  std::function<int(int index)> run;  // kNoResult for the functions without one
  int index;                          // what the call is given, or kAnyNotOpen

  // The return the refusal must give, or kNoResult to skip the comparison; RS232_OpenComport gives
  // 1, the Is functions 0, the others -1.
  int result;
  // This is EBADF for the index rows and EINVAL for the rows that refuse another argument.
  int err;
};

// Eight bytes, so sizeof buf matches the 8 that the NULL-buffer rows pass as size.
unsigned char buf[8];

// Under C++ the header declares every function noexcept.
static_assert(
    noexcept(RS232_GetPortnr("")) && noexcept(RS232_OpenComport(0, 0, "", 0)) && noexcept(RS232_CloseComport(0)) && noexcept(RS232_PollComport(0, buf, 0)) && noexcept(RS232_enableDTR(0)) && noexcept(
        RS232_ReadTimeout(
            0, buf, 0,
            0)) && noexcept(RS232_WriteTimeout(0, buf, 0,
                                               0)) && noexcept(RS232_Drain(0,
                                                                           0)) && noexcept(RS232_SendBreak(0,
                                                                                                           0)) && noexcept(RS232_GetModemLines(0)));
// Three bytes, matching the size of 3 given with it to RS232_SendBuf and RS232_WriteTimeout.
const unsigned char* text() {
  return reinterpret_cast<const unsigned char*>("abc");
}
// This adapts a function that takes an index and returns nothing to the int-returning shape of
// run.
int none(void (*f)(int), int index) {
  f(index);
  return kNoResult;
}

// The RS232_OpenComport rows other than the index ones use kNotOpen, a valid row that is not open,
// so only the rate or mode can be the cause; the RS232_CheckMode rows ignore the index.
const Refusal kRefusals[] = {
    {"RS232_OpenComport, index", [](int i) { return RS232_OpenComport(i, 9600, "8N1", 0); }, -1, 1,
     EBADF},
    {"RS232_OpenComport, index", [](int i) { return RS232_OpenComport(i, 9600, "8N1", 0); }, 38, 1,
     EBADF},
    {"RS232_OpenComport, rate 0", [](int i) { return RS232_OpenComport(i, 0, "8N1", 0); }, kNotOpen,
     1, EINVAL},
    {"RS232_OpenComport, rate 4000001",
     [](int i) { return RS232_OpenComport(i, 4000001, "8N1", 0); }, kNotOpen, 1, EINVAL},
    {"RS232_OpenComport, rate -9600", [](int i) { return RS232_OpenComport(i, -9600, "8N1", 0); },
     kNotOpen, 1, EINVAL},
    {"RS232_OpenComport, NULL mode", [](int i) { return RS232_OpenComport(i, 9600, nullptr, 0); },
     kNotOpen, 1, EINVAL},
    {"RS232_OpenComport, mode \"8N\"", [](int i) { return RS232_OpenComport(i, 9600, "8N", 0); },
     kNotOpen, 1, EINVAL},
    {"RS232_OpenComport, data bits", [](int i) { return RS232_OpenComport(i, 9600, "9N1", 0); },
     kNotOpen, 1, EINVAL},
    {"RS232_OpenComport, parity", [](int i) { return RS232_OpenComport(i, 9600, "8M1", 0); },
     kNotOpen, 1, EINVAL},
    {"RS232_OpenComport, stop bits", [](int i) { return RS232_OpenComport(i, 9600, "8N3", 0); },
     kNotOpen, 1, EINVAL},
    {"RS232_CloseComport", [](int i) { return none(RS232_CloseComport, i); }, kAnyNotOpen,
     kNoResult, EBADF},
    {"RS232_GetPortFd", [](int i) { return RS232_GetPortFd(i); }, kAnyNotOpen, -1, EBADF},
    {"RS232_PollComport", [](int i) { return RS232_PollComport(i, buf, sizeof buf); }, kAnyNotOpen,
     -1, EBADF},
    {"RS232_PollComport, size -1", [](int i) { return RS232_PollComport(i, buf, -1); }, kOpen, -1,
     EINVAL},
    {"RS232_PollComport, NULL buf", [](int i) { return RS232_PollComport(i, nullptr, 8); }, kOpen,
     -1, EINVAL},
    {"RS232_SendByte", [](int i) { return RS232_SendByte(i, 'x'); }, kAnyNotOpen, 1, EBADF},
    {"RS232_SendBuf", [](int i) { return RS232_SendBuf(i, text(), 3); }, kAnyNotOpen, -1, EBADF},
    {"RS232_SendBuf, size -1", [](int i) { return RS232_SendBuf(i, text(), -1); }, kOpen, -1,
     EINVAL},
    {"RS232_SendBuf, NULL buf", [](int i) { return RS232_SendBuf(i, nullptr, 3); }, kOpen, -1,
     EINVAL},
    {"RS232_cputs",
     [](int i) {
       // This is written out rather than through none, because RS232_cputs takes a text argument
       // as well as the index.
       RS232_cputs(i, "abc");
       return kNoResult;
     },
     kAnyNotOpen, kNoResult, EBADF},
    {"RS232_cputs, NULL text",
     [](int i) {
       RS232_cputs(i, nullptr);
       return kNoResult;
     },
     kOpen, kNoResult, EINVAL},
    {"RS232_flushRX", [](int i) { return none(RS232_flushRX, i); }, kAnyNotOpen, kNoResult, EBADF},
    {"RS232_flushTX", [](int i) { return none(RS232_flushTX, i); }, kAnyNotOpen, kNoResult, EBADF},
    {"RS232_flushRXTX", [](int i) { return none(RS232_flushRXTX, i); }, kAnyNotOpen, kNoResult,
     EBADF},
    {"RS232_IsDCDEnabled", [](int i) { return RS232_IsDCDEnabled(i); }, kAnyNotOpen, 0, EBADF},
    {"RS232_IsRINGEnabled", [](int i) { return RS232_IsRINGEnabled(i); }, kAnyNotOpen, 0, EBADF},
    {"RS232_IsCTSEnabled", [](int i) { return RS232_IsCTSEnabled(i); }, kAnyNotOpen, 0, EBADF},
    {"RS232_IsDSREnabled", [](int i) { return RS232_IsDSREnabled(i); }, kAnyNotOpen, 0, EBADF},
    {"RS232_enableDTR", [](int i) { return none(RS232_enableDTR, i); }, kAnyNotOpen, kNoResult,
     EBADF},
    {"RS232_disableDTR", [](int i) { return none(RS232_disableDTR, i); }, kAnyNotOpen, kNoResult,
     EBADF},
    {"RS232_enableRTS", [](int i) { return none(RS232_enableRTS, i); }, kAnyNotOpen, kNoResult,
     EBADF},
    {"RS232_disableRTS", [](int i) { return none(RS232_disableRTS, i); }, kAnyNotOpen, kNoResult,
     EBADF},
    {"RS232_SendBreak", [](int i) { return RS232_SendBreak(i, 0); }, kAnyNotOpen, -1, EBADF},
    {"RS232_SendBreak, -1 ms", [](int i) { return RS232_SendBreak(i, -1); }, kOpen, -1, EINVAL},
    {"RS232_SetDTR", [](int i) { return RS232_SetDTR(i, 1); }, kAnyNotOpen, -1, EBADF},
    {"RS232_SetRTS", [](int i) { return RS232_SetRTS(i, 0); }, kAnyNotOpen, -1, EBADF},
    {"RS232_SetLines", [](int i) { return RS232_SetLines(i, RS232_DTR | RS232_RTS, 0); },
     kAnyNotOpen, -1, EBADF},
    {"RS232_SetLines, mask CTS", [](int i) { return RS232_SetLines(i, RS232_CTS, 0); }, kOpen, -1,
     EINVAL},
    {"RS232_GetModemLines", [](int i) { return RS232_GetModemLines(i); }, kAnyNotOpen, -1, EBADF},
    {"RS232_ReadTimeout", [](int i) { return RS232_ReadTimeout(i, buf, sizeof buf, 1000); },
     kAnyNotOpen, -1, EBADF},
    {"RS232_ReadTimeout, size -1", [](int i) { return RS232_ReadTimeout(i, buf, -1, 1000); }, kOpen,
     -1, EINVAL},
    {"RS232_ReadTimeout, NULL buf", [](int i) { return RS232_ReadTimeout(i, nullptr, 8, 1000); },
     kOpen, -1, EINVAL},
    {"RS232_ReadAny", [](int i) { return RS232_ReadAny(i, buf, sizeof buf, 1000); }, kAnyNotOpen,
     -1, EBADF},
    {"RS232_ReadAny, size -1", [](int i) { return RS232_ReadAny(i, buf, -1, 1000); }, kOpen, -1,
     EINVAL},
    {"RS232_ReadUntilQuiet",
     [](int i) { return RS232_ReadUntilQuiet(i, buf, sizeof buf, 1000, 10); }, kAnyNotOpen, -1,
     EBADF},
    {"RS232_ReadUntilQuiet, NULL buf",
     [](int i) { return RS232_ReadUntilQuiet(i, nullptr, 8, 1000, 10); }, kOpen, -1, EINVAL},
    {"RS232_ReadUntilQuiet, gap -1",
     [](int i) { return RS232_ReadUntilQuiet(i, buf, sizeof buf, 1000, -1); }, kOpen, -1, EINVAL},
    {"RS232_WriteTimeout", [](int i) { return RS232_WriteTimeout(i, text(), 3, 1000); },
     kAnyNotOpen, -1, EBADF},
    {"RS232_WriteTimeout, size -1", [](int i) { return RS232_WriteTimeout(i, text(), -1, 1000); },
     kOpen, -1, EINVAL},
    {"RS232_WriteTimeout, NULL buf", [](int i) { return RS232_WriteTimeout(i, nullptr, 3, 1000); },
     kOpen, -1, EINVAL},
    {"RS232_InputWaiting", [](int i) { return RS232_InputWaiting(i); }, kAnyNotOpen, -1, EBADF},
    {"RS232_OutputWaiting", [](int i) { return RS232_OutputWaiting(i); }, kAnyNotOpen, -1, EBADF},
    {"RS232_Drain", [](int i) { return RS232_Drain(i, 1000); }, kAnyNotOpen, -1, EBADF},
    {"RS232_DrainForClose", [](int i) { return RS232_DrainForClose(i); }, kAnyNotOpen, -1, EBADF},
    {"RS232_CheckMode, NULL mode", [](int) { return RS232_CheckMode(nullptr); }, kOpen, -1, EINVAL},
    {"RS232_CheckMode, mode 8N", [](int) { return RS232_CheckMode("8N"); }, kOpen, -1, EINVAL},
};

// What the layer made of a device: every counter of the shim's record, and its log.
std::string reached(const vport_state& s) {
  // All counters and the log are joined into one string, so a single comparison before and after
  // catches a change in any of them; the three break counters count as one sum.
  return std::to_string(s.tiocmget_calls) + " " + std::to_string(s.tiocmset_calls) + " " +
         std::to_string(s.tcsetattr_calls) + " " + std::to_string(s.write_calls) + " " +
         std::to_string(s.tcflush_calls) + " " + std::to_string(s.tiocoutq_calls) + " " +
         std::to_string(s.break_sends + s.break_starts + s.break_ends) + " " +
         std::to_string(s.modem) + " [" + s.calls + "]";
}

TEST(Errno, EveryRefusedArgumentOfEveryFunctionSetsTheErrnoTheHeaderPromises) {
  // This skips the test where no virtual device can be made, as LayerTest's SetUp does for the
  // fixtures.
  VPORT_REQUIRE();
  // This makes the ttyUSB0 device that row kOpen opens.
  const vport::Port open("ttyUSB0");
  // This makes the device behind kNotOpen, so that a call wrongly reaching it is seen.
  const vport::Port not_open("ttyUSB1");
  // Opening row 16 now means the kOpen rows test an open port.
  ASSERT_EQ(RS232_OpenComport(kOpen, 9600, "8N1", 0), 0);
  // Device rows after their close (38 and the next) are refused as table rows not open.
  const vport::Port by_path[] = {vport::Port("ttyV0", false), vport::Port("ttyV1", false)};
  // A device opened by path gets a row after the table's 0 to 37; the two asserts below require 38
  // and then 39.
  const int first = RS232_OpenDevice(by_path[0].path().c_str(), 9600, "8N1", 0, 0);
  const int closed = RS232_OpenDevice(by_path[1].path().c_str(), 9600, "8N1", 0, 0);
  ASSERT_EQ(first, 38);
  ASSERT_EQ(closed, 39);
  // Once closed, 38 and 39 are rows that are not open; 38 also lies outside 0 to 37 as an index.
  RS232_CloseComport(first);
  RS232_CloseComport(closed);
  // This empties the call log that the open just wrote, so the snapshot below starts from an empty
  // log.
  open.update([](vport_state& s) { std::memset(s.calls, 0, sizeof s.calls); });
  // These snapshots are taken after all set-up calls, so any later change can only come from a
  // refused call.
  const std::string open_before = reached(open.state());
  const std::string not_open_before = reached(not_open.state());

  for (const Refusal& r : kRefusals) {
    // Example: a kAnyNotOpen row runs on 17 (valid, never opened), -1 and 1000 (out of range), 38,
    // and 39 (closed device rows).
    const std::vector<int> indices = r.index == kAnyNotOpen
                                         ? std::vector<int>{kNotOpen, -1, 38, 1000, closed}
                                         : std::vector<int>{r.index};
    for (const int index : indices) {
      // A failure names both the call and the index it was given.
      SCOPED_TRACE(std::string(r.call) + " on index " + std::to_string(index));
      int result = 0;
      int err = 0;
      // The standard output and error printed during the call are collected into printed.out and
      // printed.err.
      const auto printed = vport::capture([&] {
        // Clearing errno first means a refusal that sets nothing reads 0 and fails against r.err.
        errno = 0;
        result = r.run(index);
        // errno is read straight after the call, inside the capture, before any other call can
        // change it.
        err = errno;
      });
      // Functions that return nothing carry kNoResult, so only their errno is checked.
      if (r.result != kNoResult) {
        EXPECT_EQ(result, r.result);
      }
      // strerror shows in the failure message which error was actually set.
      EXPECT_EQ(err, r.err) << std::strerror(err);
      // No refusal prints anything on standard error.
      EXPECT_EQ(printed.err, "");
      // Only the open tells why, on standard output.
      EXPECT_EQ(printed.out.empty(), std::strncmp(r.call, "RS232_OpenComport", 17) != 0);
    }
  }
  // No refused call, on any index, touched the open device: its counters, modem lines and log are
  // unchanged.
  EXPECT_EQ(reached(open.state()), open_before);
  // The never-opened ttyUSB1 device was not reached either.
  EXPECT_EQ(reached(not_open.state()), not_open_before);
  // No refused write put bytes on the open device's line.
  EXPECT_EQ(open.receive(1, 50), "");
  // This closes row 16, which was opened at 167, so the next test finds it closed.
  RS232_CloseComport(kOpen);
}

}  // namespace
