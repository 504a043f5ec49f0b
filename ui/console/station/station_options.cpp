// The station's options from the terminal program's command line.
#include "ui/console/options.h"
#include "ui/console/station/station.h"

namespace station {

StationOptions FromConsoleOptions(const ConsoleOptions& o, const bundle::DataSetInfo& dataSet) {
    StationOptions s;
    s.dataSet = dataSet;
    s.ports = o.ports;
    s.slotsFile = o.slotsFile;
    if (o.simulatedSlots > 0) {
        s.simulatedSlots = o.simulatedSlots;
    }
    s.simulate = o.simulate;
    s.scenario = o.scenario;
    s.virtualTime = o.virtualTime;
    s.stopAfterMs = o.stopAfterMs;
    s.count = o.count;
    s.lot = o.lot;
    s.operatorName = o.operatorName;
    s.journal = o.journal;
    s.json = o.json;
    s.recordPath = o.recordPath;
    // Every slot's child updates from the same catalogue as the station was given.
    if (!o.cataloguePath.empty()) {
        s.childOptions.push_back("--catalogue=" + o.cataloguePath);
        for (const std::string& key : o.trustFiles) {
            s.childOptions.push_back("--trust=" + key);
        }
        if (o.allowOlder) {
            s.childOptions.emplace_back("--allow-older");
        }
    }
    return s;
}

} // namespace station
