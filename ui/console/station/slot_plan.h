// What the command line's slots come to before anything runs: each slot's label and port,
// and whether the port is a physical USB port (served by whichever tty is in it), a path
// the child waits for itself (a by-id link, a pty), or a simulated bench.
#pragma once

#include <string>
#include <vector>

#include "ui/console/station/slot_spec.h"
#include "ui/console/station/station.h"
#include "ui/console/station/usb_ports.h"

namespace station {

enum class SlotKind { Physical, Path, Simulated };

struct SlotPlan {
    std::vector<SlotSpec> specs; // a physical slot's port is its physical port path
    std::vector<SlotKind> kinds;
    bool findAdapters = false; // no port named: every FT232R found is a slot
};

// False with the reason (naming the slot or the --port) when a slot cannot be served: a
// slots file that cannot be read or is wrong, an unknown scenario, a port that is a file.
bool PlanSlots(const StationOptions& options, const UsbRoots& roots, SlotPlan* plan,
               std::string* why);

} // namespace station
