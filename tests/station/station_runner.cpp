// A test driver of the station: reads the station's options from its command line and runs
// it with the child program the test names (--child), so that the supervisor can be run
// against a child whose timing the test controls.
//   station_runner --child PATH [--simulate[=S]] [--virtual-time] [--stop-after MS]
//                  [--slots FILE|N] [--port P]... [--count N] [--lot L] [--operator O]
//                  [--journal] [--json] [--record FILE]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/console/station/station.h"

int main(int argc, char** argv) {
    station::StationOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "station_runner: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--child") {
            o.childProgram = value();
        } else if (arg == "--simulate") {
            o.simulate = true;
        } else if (arg.rfind("--simulate=", 0) == 0) {
            o.simulate = true;
            o.scenario = arg.substr(11);
        } else if (arg == "--virtual-time") {
            o.virtualTime = true;
        } else if (arg == "--stop-after") {
            o.stopAfterMs = std::stoll(value());
        } else if (arg == "--slots") {
            const std::string v = value();
            if (v.find_first_not_of("0123456789") == std::string::npos) {
                o.simulatedSlots = std::stoi(v);
            } else {
                o.slotsFile = v;
            }
        } else if (arg == "--port") {
            o.ports.push_back(value());
        } else if (arg == "--count") {
            o.count = std::stoll(value());
        } else if (arg == "--lot") {
            o.lot = value();
        } else if (arg == "--operator") {
            o.operatorName = value();
        } else if (arg == "--journal") {
            o.journal = true;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--record") {
            o.recordPath = value();
        } else if (arg == "--summary") {
            std::vector<std::string> files(argv + i + 1, argv + argc);
            return station::RunSummary(files, o.json);
        } else {
            std::fprintf(stderr, "station_runner: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    return station::RunStation(o);
}
