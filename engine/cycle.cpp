// The update cycle and the worker. A cycle finds and identifies the device, runs a bridge
// pass for the device behind it when bridge mode is granted, then the main pass; the
// worker runs cycles back to back and tells the user how each one ended.
#include "engine/cycle.h"

#include <cstdio>
#include <cstring>

#include "catalogue/catalogue.h"
#include "engine/identify.h"
#include "engine/program.h"
#include "engine/report.h"
#include "link/adapter.h"
#include "link/frame.h"
#include "link/presence.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "ui/status_log.h"

namespace {

// Appends as much of `piece` as fits into the NUL-terminated text of capacity `size`;
// the text always stays terminated inside its area.
void AppendText(char* text, std::size_t size, const char* piece) {
    const void* end = std::memchr(text, '\0', size);
    if (end == nullptr) {
        return;
    }
    const std::size_t used = static_cast<std::size_t>(static_cast<const char*>(end) - text);
    const std::size_t room = size - 1 - used;
    std::size_t n = std::strlen(piece);
    if (n > room) {
        n = room;
    }
    std::memcpy(text + used, piece, n);
    text[used + n] = '\0';
}

// Shown when the main pass has no image for the device: the device's identity and the
// devices the catalogue supports.
void ShowUnsupportedDevice() {
    static char report[REPORT_BYTES];
    report[0] = '\0';
    AppendText(report, sizeof report, "Firmware for your device is not included.");
    AppendText(report, sizeof report, "\r\n");
    AppendText(report, sizeof report, "Your device:");
    AppendText(report, sizeof report, " ");
    char id[DEVICE_ID_CHARS + 1];
    FormatDeviceId(id);
    AppendText(report, sizeof report, id);
    AppendText(report, sizeof report, "\r\n\r\n");
    AppendText(report, sizeof report, "Supported devices:");
    AppendText(report, sizeof report, "\r\n");
    AppendSupportedList(report, sizeof report);
    HostMessageBox(report, "Unsupported device", BOX_ICONERROR | BOX_OK);
}

// Identifies the device and, when that worked, shows its identity line.
int IdentifyAndShow() {
    const int result = GetDeviceInfo();
    if (result == RESULT_OK) {
        ShowDeviceId();
    }
    return result;
}

// The tail both passes share, for the device just identified: program it, identify it
// again and send the final packet, but only to the device that was programmed. A device
// swapped or changed in between, or during the final packet's retries, gets no final
// packet and ends the cycle with an error.
// The main pass reports a device without an image in a box; the bridge pass only logs it.
int ProgramAndFinalise(bool mainPass) {
    const DeviceIdentity programmed = deviceIdentity;
    finalLength = 0;
    int result = flash_prog();
    if (result == RESULT_NO_IMAGE && mainPass) {
        ShowUnsupportedDevice();
    }
    if (result != RESULT_OK) {
        return result;
    }
    result = IdentifyAndShow();
    if (result != RESULT_OK) {
        return result;
    }
    if (!SameDevice(programmed, deviceIdentity)) {
        LogAppend(DEVICE_CHANGED_LINE);
        return RESULT_DEVICE_CHANGED;
    }
    return SendFinalPacket(programmed);
}

// Finds the device with up to `runs` searches, identifies it and shows its identity line:
// how each pass begins.
int SearchAndIdentify(int runs) {
    ReportStep(STEP_SEARCH);
    const int result = SearchDevice(runs);
    if (result != RESULT_OK) {
        return result;
    }
    return IdentifyAndShow();
}

// The bridge pass: the device behind the one that granted bridge mode is searched,
// identified, programmed and finalised while bridge mode is on.
int BridgePass() {
    ReportStep(STEP_PASS, PASS_BRIDGE);
    LogAppend("Bridge mode activated");
    const int result = SearchAndIdentify(BRIDGE_SEARCH_RUNS);
    if (result != RESULT_OK) {
        return result;
    }
    return ProgramAndFinalise(false);
}

// The wait until the device has been unplugged, told to the host as a step of its own.
void WaitForUnplug() {
    ReportStep(STEP_UNPLUG_WAIT);
    WaitForDisconnect();
    ReportStep(STEP_UNPLUGGED);
}

// What the worker does after a cycle that ended in an error: the error line, a pause, and
// the wait until the device has been unplugged.
void ReportError(int result) {
    LogAppend(UPDATE_ERROR_LINE);
    HostCycleEnded(result);
    SleepMs(ERROR_PAUSE_MS);
    WaitForUnplug();
    CloseAdapter();
}

} // namespace

int RequestBridgeMode() {
    const uint8_t* request = CurrentCatalogue().bridgeRequest;
    txLength = request[1];
    std::memcpy(txBuffer, request + 2, txLength);
    // Any reply the exchange accepts is acceptance; its contents are not looked at.
    for (int attempt = 0; attempt < BRIDGE_ATTEMPTS; ++attempt) {
        const uint32_t lostBefore = adapterLost;
        const int status = Transact(REPLY_TIMEOUT_MS);
        ReportAttempt(ATTEMPT_BRIDGE, -1, attempt, status, status == EXCHANGE_OK, lostBefore);
        if (status == EXCHANGE_OK) {
            return RESULT_OK;
        }
    }
    return RESULT_BRIDGE_REFUSED;
}

void AppendSupportedList(char* text, std::size_t size) {
    const CatalogueSlot* slots = CurrentCatalogue().slots;
    char line[REPORT_LINE_BYTES];
    line[0] = '\0';
    bool first = true;
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        if (slots[slot].name == nullptr || slots[slot].image == nullptr ||
            slots[slot].image[IMAGE_STATUS_OFFSET] != IMAGE_VALID) {
            continue;
        }
        if (!first) {
            if (std::strlen(line) > SUPPORTED_LINE_WRAP) {
                AppendText(line, sizeof line, ",\r\n");
                AppendText(text, size, line);
                line[0] = '\0';
            } else {
                AppendText(line, sizeof line, ", ");
            }
        }
        first = false;
        const FirmwareImage image = slots[slot].image;
        char entry[REPORT_LINE_BYTES];
        std::snprintf(entry, sizeof entry, "%s (H:%02X%02X)", slots[slot].name,
                      static_cast<unsigned>(image[IMAGE_CODE_H_OFFSET + 1]),
                      static_cast<unsigned>(image[IMAGE_CODE_H_OFFSET]));
        AppendText(line, sizeof line, entry);
    }
    AppendText(text, size, line);
}

int UpdateCycle() {
    AcquireAdapter();
    if (adapterHandle == nullptr) {
        return RESULT_STOPPED; // the host stopped the wait for an adapter
    }
    PulseBreak();
    int result = SearchAndIdentify(SEARCH_RUNS);
    if (result != RESULT_OK) {
        return result;
    }

    const int bridge = RequestBridgeMode();
    if (bridge == RESULT_OK) {
        result = BridgePass();
        if (result != RESULT_OK) {
            return result;
        }
    }

    ReportStep(STEP_PASS, PASS_MAIN);
    PulseBreak();
    SleepMs(AFTER_BREAK_MS);
    result = GetDeviceInfo();
    if (result != RESULT_OK) {
        return result;
    }
    if (bridge == RESULT_OK) {
        ShowDeviceId();
    }
    return ProgramAndFinalise(true);
}

int IdentifyCycle(int* slot) {
    *slot = -1;
    AcquireAdapter();
    if (adapterHandle == nullptr) {
        return RESULT_STOPPED; // the host stopped the wait for an adapter
    }
    PulseBreak();
    const int result = SearchAndIdentify(SEARCH_RUNS);
    if (result != RESULT_OK) {
        return result;
    }
    const int found = FindImage();
    if (found == FIND_UP_TO_DATE) {
        return RESULT_UP_TO_DATE;
    }
    if (found < 0) {
        return RESULT_NO_IMAGE;
    }
    *slot = found;
    return RESULT_OK;
}

int IdentifyThread(int* slot) {
    int result = RESULT_STOPPED;
    while (HostKeepRunning()) {
        result = IdentifyCycle(slot);
        if (result == RESULT_STOPPED) {
            break;
        }
        HostCycleEnded(result);
        if (result != RESULT_NO_DEVICE) {
            break;
        }
        result = RESULT_STOPPED;
    }
    CloseAdapter();
    return result;
}

void EngineReset() {
    AdapterReset();
    FrameReset();
    PresenceReset();
    IdentifyReset();
    ProgramReset();
}

unsigned UpdateThread(void* unused) {
    (void)unused;
    while (HostKeepRunning()) {
        const int result = UpdateCycle();
        switch (result) {
        case RESULT_OK: {
            LogAppend("");
            LogAppend(UPDATE_DONE_LINE);
            LogAppend(DISCONNECT_LINE);
            HostCycleEnded(result);
            WaitForUnplug();
            CloseAdapter();
            const int answer = HostMessageBox(ANOTHER_DEVICE_QUESTION, UPDATE_DONE_LINE,
                                              BOX_YESNO | BOX_ICONQUESTION | BOX_DEFBUTTON2);
            if (answer != ANSWER_YES) {
                HostRequestExit();
                return 0;
            }
            break;
        }
        case RESULT_NO_DEVICE:
            // No device found, or the final packet's echo never came back: the next
            // cycle starts at once and silently, and reopens the adapter.
            HostCycleEnded(result);
            break;
        case RESULT_STOPPED:
            return 0;
        case RESULT_FINAL_NOT_ACKNOWLEDGED:
        case RESULT_NO_IDENTITY:
        case RESULT_NO_IMAGE:
        case RESULT_UP_TO_DATE:
        case RESULT_RECORD_FAILED:
        case RESULT_DEVICE_CHANGED:
        default:
            ReportError(result);
            break;
        }
    }
    return 0;
}
