// Updates under load: healthy updates of the terminal program through its tty driver
// against the virtual device on a pty, one after another, while two busy loops hold both
// cores. Each update is held against the same update on the virtual clock, and its
// record's failed attempts are counted.
#pragma once

#include <string>

#include "bench/report.h"

namespace bench {

// `bin`: the build folder; `out`: the folder for the records, transcripts and the echo
// timing trace of the runs. `deviceRealtime`: the virtual device at a real-time priority
// where the system permits one (else, and when false, at normal priority like the rest).
void MeasureUnderLoad(Report* report, const std::string& bin, const std::string& out, int updates,
                      bool deviceRealtime);

} // namespace bench
