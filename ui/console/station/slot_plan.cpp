// The slots of a station's command line: read, then each port classified.
#include "ui/console/station/slot_plan.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "sim/scenario.h"

namespace station {
namespace {

// The slots as given: a slots file, N simulated slots, the ports in order, or none (then
// every adapter found is one).
bool ReadSpecs(const StationOptions& o, SlotPlan* plan, std::string* why) {
    if (!o.slotsFile.empty()) {
        std::ifstream in(o.slotsFile);
        if (!in) {
            *why = "cannot read the slots file " + o.slotsFile + ": " + std::strerror(errno);
            return false;
        }
        std::stringstream text;
        text << in.rdbuf();
        std::string problem;
        if (!ParseSlotsText(text.str(), &plan->specs, &problem)) {
            *why = "the slots file " + o.slotsFile + ": " + problem;
            return false;
        }
    } else if (o.simulate) {
        for (int i = 1; i <= o.simulatedSlots; ++i) {
            plan->specs.push_back({std::to_string(i), SimulatedPort(o.scenario), 0});
        }
    } else if (!o.ports.empty()) {
        for (std::size_t i = 0; i < o.ports.size(); ++i) {
            plan->specs.push_back({std::to_string(i + 1), o.ports[i], 0});
        }
    } else {
        plan->findAdapters = true;
    }
    return true;
}

// What a slot's port is. A link by id follows its adapter, whichever port it is in: the
// child waits for it. A device path or a link by path names the port the adapter is in now.
bool Classify(const StationOptions& o, const UsbRoots& roots, SlotSpec* slot, SlotKind* kind,
              std::string* why) {
    const std::string where =
        slot->line > 0 ? "slot " + slot->label + " (line " + std::to_string(slot->line) + ")"
                       : "--port " + slot->port;
    std::string scenario;
    if (SimulatedScenario(slot->port, &scenario)) {
        if (!o.simulate) {
            *why = where + ": a simulated port needs --simulate";
            return false;
        }
        if (sim::ScenarioDescription(scenario).empty()) {
            *why = where + ": no scenario '" + scenario + "'";
            return false;
        }
        *kind = SlotKind::Simulated;
        return true;
    }
    if (o.simulate) {
        *why = where + ": with --simulate each port is simulated:SCENARIO";
        return false;
    }
    UsbTty tty;
    if (IsPhysicalPortPath(slot->port)) {
        *kind = SlotKind::Physical;
    } else if (slot->port.rfind("/dev/serial/by-id/", 0) != 0 &&
               ResolveUsbTty(slot->port, roots, &tty)) {
        slot->port = tty.physicalPort;
        *kind = SlotKind::Physical;
    } else {
        struct stat st {};
        if (stat(slot->port.c_str(), &st) == 0 && !S_ISCHR(st.st_mode)) {
            *why = where + ": " + slot->port + " is no serial port";
            return false;
        }
        *kind = SlotKind::Path;
    }
    return true;
}

} // namespace

bool PlanSlots(const StationOptions& options, const UsbRoots& roots, SlotPlan* plan,
               std::string* why) {
    if (!ReadSpecs(options, plan, why)) {
        return false;
    }
    for (SlotSpec& slot : plan->specs) {
        SlotKind kind = SlotKind::Path;
        if (!Classify(options, roots, &slot, &kind, why)) {
            return false;
        }
        plan->kinds.push_back(kind);
    }
    return true;
}

} // namespace station
