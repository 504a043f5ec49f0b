// The identify-only run: the public steps of the engine in the order a cycle takes them,
// stopping at the image choice.
#include "ui/console/identify_run.h"

#include <cstdio>

#include "engine/cycle.h"
#include "link/adapter.h"
#include "link/presence.h"
#include "platform/host.h"
#include "ui/console/catalogue_info.h"

// Starts as RESULT_STOPPED, so a loop that the host ends before any device answers reports the
// stop. Each pass acquires the adapter, sends the break, and searches. A pass that finds a device
// leaves the loop whether or not its identity came.
IdentifyReport IdentifyDevice(void (*noDevice)()) {
    IdentifyReport report;
    report.result = RESULT_STOPPED;
    while (HostKeepRunning()) {
        AcquireAdapter();
        if (adapterHandle == nullptr) {
            // AcquireAdapter returns with no handle only when the wait was given up, so nothing
            // can be searched.
            break; // the host stopped the wait for an adapter
        }
        PulseBreak();
        if (SearchDevice(SEARCH_RUNS) != RESULT_OK) {
            if (noDevice != nullptr) {
                noDevice();
            }
            // No device is no result: report.result stays as it was and the loop asks
            // HostKeepRunning again before the next try.
            continue;
        }
        report.result = GetDeviceInfo();
        // The identity is copied even when GetDeviceInfo failed, so the report holds whatever part
        // of it was read.
        report.identity = deviceIdentity;
        if (report.result == RESULT_OK) {
            ShowDeviceId();
            // FindImage gives a slot index (0 or more), FIND_UP_TO_DATE, or another negative
            // value, which here means the catalogue has nothing for this device.
            const int found = FindImage();
            if (found >= 0) {
                report.slot = found;
            } else if (found == FIND_UP_TO_DATE) {
                report.result = RESULT_UP_TO_DATE;
                // SlotAtLevel looks up the entry for the level the device already runs. It can be
                // -1, which IdentifyLines checks before naming an entry.
                report.slot = SlotAtLevel(CurrentCatalogue(), deviceIdentity.codeH,
                                          deviceIdentity.codeB, deviceIdentity.codeS);
            } else {
                report.result = RESULT_NO_IMAGE;
            }
        }
        break;
    }
    // Reached on every way out of the loop, including a stop before any adapter was found.
    CloseAdapter();
    return report;
}

std::vector<std::string> IdentifyLines(const IdentifyReport& report, const Catalogue& catalogue) {
    std::vector<std::string> lines;
    // With no identity read, or a stop, there is nothing to tell, so the list is empty.
    if (report.result == RESULT_NO_IDENTITY || report.result == RESULT_STOPPED) {
        return lines;
    }
    // snprintf cuts any line at 399 characters; long entry titles are shortened, never overrun.
    char line[400];
    // Decimal numbers are padded to five digits and codes to four hex digits; for example, number1
    // 7 and codeH 0x1A give "(00007:" and "H:001A".
    std::snprintf(line, sizeof line, "identity (%05u:%05u) H:%04X B:%04X S:%04X",
                  static_cast<unsigned>(report.identity.number1),
                  static_cast<unsigned>(report.identity.number2),
                  static_cast<unsigned>(report.identity.codeH),
                  static_cast<unsigned>(report.identity.codeB),
                  static_cast<unsigned>(report.identity.codeS));
    lines.emplace_back(line);
    // The slot check keeps the catalogue index in range even if a RESULT_OK report came without a
    // slot.
    if (report.result == RESULT_OK && report.slot >= 0) {
        // The packets of the chosen image are walked to count records and bytes and to estimate
        // the time on the line.
        const ImageStats stats = WalkSentPackets(catalogue.slots[report.slot].image);
        std::snprintf(line, sizeof line,
                      "would program %s: %d records, %llu bytes, %.1f s on the line",
                      EntryTitle(catalogue, report.slot).c_str(), stats.records,
                      static_cast<unsigned long long>(stats.bytes), stats.LineSeconds());
    } else if (report.result == RESULT_UP_TO_DATE) {
        // With slot -1 both extra parts are empty, and the line ends at "up to date".
        std::snprintf(line, sizeof line, "nothing to program: the device is up to date%s%s",
                      report.slot >= 0 ? " with " : "",
                      report.slot >= 0 ? EntryTitle(catalogue, report.slot).c_str() : "");
    } else {
        // RESULT_NO_IMAGE and any other result not handled above land here, worded from the
        // device's own codes.
        std::snprintf(line, sizeof line,
                      "nothing to program: the catalogue has no image for H:%04X B:%04X at "
                      "level %04X or above",
                      static_cast<unsigned>(report.identity.codeH),
                      static_cast<unsigned>(report.identity.codeB),
                      static_cast<unsigned>(report.identity.codeS));
    }
    lines.emplace_back(line);
    return lines;
}
