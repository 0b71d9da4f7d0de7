// SPDX-License-Identifier: MIT
// rs232bench: whole-process figures of rs232term beside other serial programs, each on a
// virtual line of the same kind in the same run and measured from outside, the way a user
// would see them. Run by hand; it judges nothing but prints how rs232term compares.
#include "report.h"
#include "runs.h"
#include "subjects.h"
#include "system.h"
#include "vport.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

// Printed to standard error whenever main cannot take an argument; main then returns 2.
void usage(const char* argv0) {
  std::fprintf(stderr,
               "Usage: %s [--rounds N] [--transfer S] [--samples N] [--idle S] [--calls S]\n"
               "          [--rs232term PATH] [--baseline PATH] [--shim-all] [--harness-shim]\n"
               "          [--remote]\n"
               "  --rounds    rounds of throughput and latency (default 3)\n"
               "  --transfer  seconds of throughput per program and round, in slices (default 3)\n"
               "  --samples   latency samples each way per round (default 100)\n"
               "  --idle      seconds of the idle window (default 60)\n"
               "  --calls     seconds of each system call count (default 1)\n"
               "  --rs232term the rs232term binary measured as \"rs232term\" (default: the\n"
               "              build's)\n"
               "  --baseline  another rs232term binary, measured as \"baseline\"; given again,\n"
               "              as \"baseline2\" and so on\n"
               "  --shim-all  preload the modem-line shim into the peers too, each port with\n"
               "              emulated lines\n"
               "  --harness-shim  preload the test harness's shim in place of the bench's: it\n"
               "              makes up to ten system calls of its own on every port call\n"
               "  --remote    the remote path: rs232term -d rfc2217:// and tcp://, pyserial's\n"
               "              rfc2217:// client and socat's TCP client, each through a ser2net of\n"
               "              its own (needs ser2net)\n",
               argv0);
}

// Takes the whole text or nothing: strtod must consume every character, so "3x" or "" fail. The
// test !(value >= low) also turns away NaN, since NaN compares false. On failure number is left as
// it was.
bool parse_number(const char* text, double low, double high, double& number) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= low) || value > high) return false;
  number = value;
  return true;
}

}  // namespace

// Exits with 2 on a bad argument, 1 when the ports, rs232term itself or a measurement fail, and 0
// after the report is printed.
int main(int argc, char* argv[]) {
  bench::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Flags that take no value are matched first, so they never use up the argument after them.
    if (arg == "--shim-all") {
      o.shim_all = true;
      continue;
    }
    if (arg == "--harness-shim") {
      o.harness_shim = true;
      continue;
    }
    if (arg == "--remote") {
      o.remote = true;
      continue;
    }
    // Every other option takes a value, so one given last, with nothing after it, is a usage
    // error.
    if (i + 1 >= argc) {
      usage(argv[0]);
      return 2;
    }
    const char* value = argv[++i];
    // Counts are read as doubles and must be whole: "--rounds 2.5" parses, but floor gives 2,
    // which is not 2.5, so it is turned away.
    double rounds = o.rounds;
    double samples = o.samples;
    bool ok = true;
    if (arg == "--rounds") {
      ok = parse_number(value, 1, 100, rounds) && rounds == std::floor(rounds);
      o.rounds = static_cast<int>(rounds);
    } else if (arg == "--samples") {
      ok = parse_number(value, 1, 100000, samples) && samples == std::floor(samples);
      o.samples = static_cast<int>(samples);
    } else if (arg == "--transfer") {
      ok = parse_number(value, 0.1, 3600, o.transfer_s);
    } else if (arg == "--idle") {
      ok = parse_number(value, 0.1, 86400, o.idle_s);
    } else if (arg == "--calls") {
      ok = parse_number(value, 0.1, 3600, o.calls_s);
    } else if (arg == "--rs232term") {
      o.rs232term = value;
    } else if (arg == "--baseline") {
      // Kept in the order given; the subjects are built from this list.
      o.baselines.push_back(value);
    } else {
      // An unknown option has already taken the next argument as its value by this point, but the
      // result is the same usage error.
      ok = false;
    }
    if (!ok) {
      usage(argv[0]);
      return 2;
    }
  }

  // Every device used must be a pty of the private /dev: without it nothing runs.
  if (const std::string why = vport::enter(); !why.empty()) {
    std::fprintf(stderr, "rs232bench: no virtual serial ports: %s\n", why.c_str());
    return 1;
  }
  // A subject that dies must show as a failed figure, not end this process.
  std::signal(SIGPIPE, SIG_IGN);

  // The remote set is built from the rs232term path alone; --baseline, --shim-all and
  // --harness-shim have no effect with --remote.
  std::vector<bench::Subject> all =
      o.remote ? bench::remote_subjects(o.rs232term)
               : bench::subjects(o.rs232term, o.baselines, o.shim_all, o.harness_shim);
  for (const bench::Subject& s : all) {
    if (!s.missing.empty()) bench::progress("LEFT OUT: " + s.name + ": " + s.missing);
  }
  // figures[0] is what the report judges as rs232term, so without that subject there is nothing to
  // compare.
  if (!all[0].missing.empty()) return 1;
  // One Figures per subject, at the same index as in all; the report pairs them by that index.
  std::vector<bench::Figures> figures(all.size());
  // Any stage that throws abandons the whole run, and no partial report is printed.
  try {
    bench::run_rounds(o, all, figures);
    bench::run_idle(o, all, figures);
    // System call counts are taken on the local path only.
    if (!o.remote) bench::run_calls(o, all, figures);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rs232bench: %s\n", e.what());
    return 1;
  }
  bench::print_report(o, all, figures);
  return 0;
}
