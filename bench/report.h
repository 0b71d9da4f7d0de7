// SPDX-License-Identifier: MIT
// The report: the figures of a run as tables, each beside socat's, then rs232term's targets.
#ifndef RS232BENCH_REPORT_H
#define RS232BENCH_REPORT_H

#include "runs.h"
#include "subjects.h"

#include <vector>

namespace bench {

void print_report(const Options& o, const std::vector<Subject>& all,
                  const std::vector<Figures>& figures);

}  // namespace bench

#endif
