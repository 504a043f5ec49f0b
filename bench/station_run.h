// The station on the real clock: N slots of the virtual device on ptys (N = 1, 2, 4, 8,
// 16), each slot updating two devices; every update's time held against the same update
// with one slot alone, the CPU of the station and of its children, and their peak memory.
#pragma once

#include <string>
#include <vector>

#include "bench/report.h"

namespace bench {

// `bin`: the build folder; `out`: the folder for the runs' events and records;
// `dataSetOptions`: --catalogue, --trust and --allow-older as the programs take them, given
// to the station and to every virtual device (none: the compiled-in data set).
void MeasureStation(Report* report, const std::string& bin, const std::string& out,
                    const std::vector<std::string>& dataSetOptions = {});

} // namespace bench
