// How the station shows what happens: one table of entries, one implementation per form
// (the screen on a terminal, one line per slot event otherwise, JSON events with --json).
// The supervisor tells the view what happened; it never asks which view is in use.
#pragma once

#include <cstdint>
#include <string>

#include "ui/console/station/station_model.h"

namespace station {

struct StationInfo {
    std::string hotplug;      // "udev", "sysfs scan", or "" when no adapter is looked for
    std::string lot;          // "" none
    std::string operatorName; // "" none
    int64_t count = -1;
    bool virtualTime = false;
    std::string recordPath; // "" none
    bool journal = false;
    std::string dataSetLine; // the data set in use, for people
    Json dataSet;            // and as the events' catalogue object
    const StationModel* model = nullptr;
    int64_t (*realMs)() = nullptr; // milliseconds since the station started
};

struct StationView {
    void (*start)(const StationInfo& info);
    void (*slotChanged)(const Slot& slot);
    void (*progress)(const Slot& slot);
    void (*childEvent)(const Slot& slot, const Json& event);
    void (*totals)(const Totals& totals);
    void (*note)(const std::string& text);
    // The station stops: finishing the devices under way, or (atOnce) ending now.
    void (*stopping)(bool atOnce);
    // Milliseconds until the view wants tick called (-1 never): the screen redraws what
    // changed a moment ago, and its times every second.
    int (*dueInMs)();
    void (*tick)();
    // The descriptor on which keys arrive (-1 none), and the stops asked for by the keys
    // read from it (q).
    int (*keyFd)();
    int (*readKeys)();
    void (*resize)();
    // The station ends with this code; summary: the totals table of its records.
    void (*end)(int code, const std::string& reason, const std::string& summary);
    // Puts the terminal back as it was; safe to call on any way out, more than once.
    void (*restore)();
};

// The screen needs a terminal on standard output that can place the cursor; false with
// the reason when there is none.
bool ScreenUsable(std::string* why);

const StationView& ScreenView();
const StationView& LinesView();
const StationView& JsonView();

} // namespace station
