// SPDX-License-Identifier: MIT
// What the host side of the real-driver tiers checks alike, in the guest's markers: the
// settings record that an open must leave on a device, the opens and terminal runs that
// the tiers ask of the guest cases, the lines a step leaves, and the lock.
#ifndef GUEST_RECORD_CHECK_H
#define GUEST_RECORD_CHECK_H

#include "marker_hex.h"
#include "qemu_guest.h"
#include "test_common.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <termios.h>

namespace qemu {

inline long speed_code(long bps) {
  for (const TestRate& r : kTestRates) {
    if (r.bps == bps) return static_cast<long>(r.speed);
  }
  return -1;
}

// The settings that an open with these arguments must leave on the device: raw, reads
// that never wait, and the rate also in c_cflag, where the kernel keeps it.
inline void expect_record(const Marker& m, const std::string& prefix, long bps,
                          const std::string& mode, bool hardware) {
  constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  const char parity = static_cast<char>(std::toupper(mode[1]));
  tcflag_t cflag = kSizes[mode[0] - '5'] | CLOCAL | CREAD;
  if (parity != 'N') cflag |= PARENB;
  if (parity == 'O') cflag |= PARODD;
  if (mode[2] == '2') cflag |= CSTOPB;
  if (hardware) cflag |= CRTSCTS;
  cflag |= static_cast<tcflag_t>(speed_code(bps));
  EXPECT_EQ(m.number(prefix + "cflag"), static_cast<long>(cflag)) << prefix << "cflag";
  EXPECT_EQ(m.number(prefix + "iflag"), static_cast<long>(parity == 'N' ? IGNPAR : INPCK))
      << prefix << "iflag";
  EXPECT_EQ(m.number(prefix + "oflag"), 0) << prefix << "oflag";
  EXPECT_EQ(m.number(prefix + "lflag"), 0) << prefix << "lflag";
  EXPECT_EQ(m.number(prefix + "line"), 0) << prefix << "line";
  EXPECT_EQ(m[prefix + "cc"], hex(std::string(NCCS, '\0'))) << prefix << "cc";
  EXPECT_EQ(m.number(prefix + "ispeed"), speed_code(bps)) << prefix << "ispeed";
  EXPECT_EQ(m.number(prefix + "ospeed"), speed_code(bps)) << prefix << "ospeed";
}

inline const char* const kSettingsFields[] = {"iflag", "oflag", "cflag",  "lflag",
                                              "line",  "cc",    "ispeed", "ospeed"};

// Every field of the "after." settings as the "before." ones: the port put back.
inline void expect_settings_back(const Marker& m) {
  for (const char* f : kSettingsFields) {
    EXPECT_EQ(m[std::string("after.") + f], m[std::string("before.") + f]) << f;
  }
}

// Opens through the layer, covering every data size, parity and stop bit count and
// both kinds of flow control: the settings case of guest_cases.h.
struct OpenCase {
  long bps;
  const char* mode;
  int flow;
};
inline constexpr OpenCase kOpenCases[] = {
    {115200, "8N1", 0}, {9600, "7E2", 1}, {57600, "6o2", 0}, {300, "5O1", 1}, {38400, "8e1", 1},
};

// The guest's commands for them, program being its path there.
inline std::vector<std::string> open_commands(const std::string& program) {
  std::vector<std::string> commands;
  for (const OpenCase& c : kOpenCases) {
    commands.push_back(program + " settings " + std::to_string(c.bps) + " " + c.mode + " " +
                       std::to_string(c.flow));
  }
  return commands;
}

// The call as a user writes it, on the layer's index of the port.
inline std::string open_call(int index, const OpenCase& c) {
  return "RS232_OpenComport(" + std::to_string(index) + ", " + std::to_string(c.bps) + ", \"" +
         c.mode + "\", " + std::to_string(c.flow) + ")";
}

// The open succeeded, left its record and raised DTR and RTS.
inline void expect_open_report(const Marker& m, const OpenCase& c) {
  constexpr long kDtrRts = TIOCM_DTR | TIOCM_RTS;
  ASSERT_EQ(m["mode"], c.mode);
  EXPECT_EQ(m["ret"], "0");
  expect_record(m, "", c.bps, c.mode, c.flow != 0);
  EXPECT_EQ(m.number("lines") & kDtrRts, kDtrRts);
}

// rs232term between the host and the guest's standard streams: the term case of guest_cases.h.
struct TermCase {
  const char* name;
  long bps;
  const char* mode;
  const char* flow;
};
inline constexpr TermCase kTermCases[] = {
    {"fast-8N1-none", 115200, "8N1", "none"},
    {"slow-7E2-hardware", 9600, "7E2", "hardware"},
};

inline std::vector<std::string> term_commands(const std::string& program) {
  std::vector<std::string> commands;
  for (const TermCase& c : kTermCases) {
    commands.push_back(program + " term " + c.name + " " + std::to_string(c.bps) + " " + c.mode +
                       " " + c.flow);
  }
  return commands;
}

// The command line as a user writes it, on the port called name.
inline std::string term_call(const std::string& name, const TermCase& c) {
  return "rs232term -p " + name + " -b " + std::to_string(c.bps) + " -m " + c.mode + " -f " +
         c.flow;
}

// Modem control bits that the kernel has and glibc's headers leave out.
constexpr long kOut1 = 0x2000;
constexpr long kOut2 = 0x4000;
constexpr long kLoop = 0x8000;

// The output lines that a step of the line case (guest_cases.h) leaves: "+dtr", "-rts" and
// the like, "loop" and "noloop".
inline long line_after(long lines, const std::string& step) {
  const long bit = step == "loop" || step == "noloop" ? kLoop
                   : step.substr(1) == "dtr"          ? TIOCM_DTR
                   : step.substr(1) == "rts"          ? TIOCM_RTS
                   : step.substr(1) == "out1"         ? kOut1
                                                      : kOut2;
  return step[0] == '-' || step == "noloop" ? lines & ~bit : lines | bit;
}

// Whether DTR and RTS are up in a port's lines as the serial core keeps them ("RTS|DTR"),
// read by the guest kit's core_line().
inline void expect_dtr_rts_up(const std::string& lines, bool up) {
  ASSERT_NE(lines, "unreadable");
  ASSERT_NE(lines, "absent");
  for (const char* line : {"DTR", "RTS"}) {
    EXPECT_EQ(lines.find(line) != std::string::npos, up) << line << " in " << lines;
  }
}

// The port as the case found it: every setting back, DTR and RTS down as the serial core
// keeps them, the lock free.
inline void expect_port_given_back(const Marker& m) {
  expect_settings_back(m);
  expect_dtr_rts_up(m["lines_after"], false);
  EXPECT_EQ(m["free_after"], "1");
}

// The host sends 0..255 into the guest; the guest sends 255..0 back.
inline const std::string kToGuest = all_bytes(false);
inline const std::string kFromGuest = all_bytes(true);

// A terminal case of guest_cases.h: rs232term with these settings carried every byte both
// ways (received: what came to the host), ended by SIGINT with status 0 and its newline,
// and put the earlier settings (which differ from the run's) back, the lock free. Which
// lines the close leaves is the tier's to judge.
inline void expect_terminal_run(const Marker& m, const std::string& received, long bps,
                                const std::string& mode, bool hardware) {
  constexpr long kDtrRts = TIOCM_DTR | TIOCM_RTS;
  EXPECT_EQ(m["opened"], "1");
  EXPECT_EQ(m["got"], "1");
  EXPECT_EQ(m["fed"], "1");
  EXPECT_EQ(m["sent"], "1");
  EXPECT_EQ(m["out"], hex(kToGuest + "\n"));
  EXPECT_EQ(hex(received), hex(kFromGuest));
  EXPECT_EQ(m["status"], "exit:0");
  EXPECT_EQ(m["err"], "-");
  // While it ran: its settings, its lines up, its lock.
  expect_record(m, "during.", bps, mode, hardware);
  EXPECT_EQ(m.number("lines_during") & kDtrRts, kDtrRts);
  EXPECT_EQ(m["held_during"], "1");
  EXPECT_NE(m["before.ospeed"], m["during.ospeed"]);
  expect_settings_back(m);
  EXPECT_EQ(m.number("lines_before") & kDtrRts, 0);
  EXPECT_EQ(m["free_after"], "1");
}

inline void expect_terminal_run(const Marker& m, const std::string& received, const TermCase& c) {
  ASSERT_EQ(m["case"], c.name);
  expect_terminal_run(m, received, c.bps, c.mode, std::string(c.flow) == "hardware");
}

// The lock case of guest_cases.h on the device at path.
inline void expect_lock_report(const Marker& m, const std::string& path) {
  const std::string locked =
      "Another process has locked the comport.: Resource temporarily unavailable\n";
  EXPECT_EQ(m["first"], "0");
  EXPECT_EQ(m["held"], "1");
  // The same index again, in the same process: refused as busy before any system call.
  EXPECT_EQ(m["again"], "1");
  EXPECT_EQ(m["again_err"],
            hex("Another process has locked the comport.: Device or resource busy\n"));
  EXPECT_EQ(m["still_held"], "1");
  // rs232term, in another process.
  EXPECT_EQ(m["other_status"], "exit:1");
  EXPECT_EQ(m["other_out"], "-");
  EXPECT_EQ(m["other_err"], hex(locked + "Can not open serial port " + path + "\n"));
  // The first opener still has its port: its RTS driver took effect.
  EXPECT_EQ(m.number("lines_first") & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR);
  EXPECT_EQ(m["free_after"], "1");
  EXPECT_EQ(m["reopen"], "0");
}

}  // namespace qemu

#endif
