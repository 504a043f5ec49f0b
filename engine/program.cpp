// Image programming: walks the chosen image's record stream twice, once to count the
// records for the percentage and once to send them, retrying each record up to five
// times; keeps the image's final packet and sends it when the caller asks, each retry only
// to the device identified right before it.
#include "engine/program.h"

#include <cstdio>
#include <cstring>

#include "catalogue/catalogue.h"
#include "engine/cycle.h"
#include "engine/identify.h"
#include "engine/report.h"
#include "link/adapter.h"
#include "link/frame.h"
#include "platform/clock.h"
#include "ui/status_log.h"

uint8_t finalPacket[FINAL_PACKET_BYTES];
int finalLength = 0;

namespace {

constexpr int PERCENT_DONE = 100;

// True when the reply that Transact accepted carries the two-character tag. A reply with
// fewer than two payload bytes carries no tag at all: its bytes 3 and 4 are check bytes.
bool ReplyTagIs(const char* tag) {
    return rxBuffer[REPLY_LENGTH_OFFSET] >= REPLY_TAG_BYTES &&
           rxBuffer[REPLY_TAG_OFFSET] == tag[0] && rxBuffer[REPLY_TAG_OFFSET + 1] == tag[1];
}

// Shows the percentage on the live line; `acknowledged` is the index of the record last
// acknowledged, for the host's report.
void ShowProgress(int percent, int acknowledged) {
    char line[LOG_LINE_BYTES];
    std::snprintf(line, sizeof line, "%s%3d%%)", PROGRESS_LINE_PREFIX, percent);
    LogSetLive(line);
    ReportStep(STEP_PROGRESS, percent, acknowledged);
}

// One exchange for a sending record whose payload is in txBuffer, the record at `index`
// of the stream: the device's reply tag says whether it took it.
bool SendRecord(const ImageRecord& record, int index, int attempt) {
    uint32_t timeoutMs = REPLY_TIMEOUT_MS;
    const char* tag = "R8";
    switch (record.recordType) {
    case RT_SEND:
        break;
    case RT_SEND_SLOW:
        timeoutMs = SLOW_REPLY_TIMEOUT_MS;
        break;
    case RT_SEND_ALT:
        tag = "R5";
        break;
    default:
        return false;
    }
    const uint32_t lostBefore = adapterLost;
    const int status = Transact(timeoutMs);
    const bool accepted = status == EXCHANGE_OK && ReplyTagIs(tag);
    ReportAttempt(ATTEMPT_RECORD, index, attempt, status, accepted, lostBefore);
    return accepted;
}

} // namespace

void ProgramReset() {
    finalLength = 0;
}

int flash_prog() {
    const int slot = FindImage();
    if (slot == FIND_UP_TO_DATE) {
        LogAppend("Device is up to date");
        return RESULT_UP_TO_DATE;
    }
    if (slot < 0) {
        LogAppend("Error: No update data found");
        return RESULT_NO_IMAGE;
    }
    const FirmwareImage image = CurrentCatalogue().slots[slot].image;

    LogAppend("");
    ReportStep(STEP_PROGRAMMING);
    ShowProgress(0, 0);
    // Counted before anything is sent, so the percentage is measured against the whole
    // stream.
    const int recordCount = CountRecords(image);

    int recordIndex = 0;
    int acknowledged = 0;
    int percent = 0;
    const uint8_t* at = FirstRecord(image);
    for (;;) {
        ImageRecord record{};
        const uint8_t* next = ReadRecord(at, &record);
        if (record.recordType == RT_END) {
            break;
        }
        if (record.recordType < RT_FILLER) {
            bool accepted = false;
            for (int attempt = 0; attempt < RECORD_ATTEMPTS && !accepted; ++attempt) {
                txLength = record.payloadLength;
                std::memcpy(txBuffer, record.payload, record.payloadLength);
                if (record.recordType == RT_STOP) {
                    return RESULT_OK;
                }
                if (record.recordType == RT_FINAL) {
                    finalLength = record.payloadLength;
                    std::memcpy(finalPacket, record.payload, record.payloadLength);
                    accepted = true;
                } else {
                    accepted = SendRecord(record, recordIndex, attempt);
                    if (!accepted) {
                        SleepMs(RETRY_PAUSE_MS);
                    }
                }
            }
            if (!accepted) {
                LogAppend("Error_flash_prog_1 !!!");
                return RESULT_RECORD_FAILED;
            }
            acknowledged = recordIndex;
            // Shows every percentage whose share of the stream has now been reached.
            while (recordIndex >= (percent * recordCount) / PERCENT_DONE) {
                ShowProgress(percent, acknowledged);
                ++percent;
            }
        }
        at = next;
        ++recordIndex;
        if (recordIndex >= MAX_RECORDS) {
            break;
        }
    }
    ShowProgress(PERCENT_DONE, acknowledged);
    return RESULT_OK;
}

int SendFinalPacket(DeviceIdentity programmed) {
    // A length that no record could have left (below 1, or beyond the buffer) is no final
    // packet: nothing is copied from outside finalPacket.
    if (finalLength <= 0 || static_cast<uint32_t>(finalLength) > FINAL_PACKET_BYTES) {
        return RESULT_OK;
    }
    const uint32_t length = static_cast<uint32_t>(finalLength);
    const bool echoExpected = !echoSkip; // the cycle's echo mode; the check may change it
    ReportStep(STEP_FINAL);
    int status = EXCHANGE_OK;
    for (int attempt = 0; attempt < RECORD_ATTEMPTS; ++attempt) {
        // The caller checked the device right before the first attempt. An attempt that
        // failed may have lost its device (pulled out, another plugged in), so each retry
        // goes out only after the same check: a device that answers as another ends the
        // cycle as a changed device, and one that does not answer at all gets nothing more.
        if (attempt > 0) {
            const IdentityCheck check = CheckDeviceIdentity(programmed);
            if (check == IDENTITY_OTHER) {
                LogAppend(DEVICE_CHANGED_LINE);
                return RESULT_DEVICE_CHANGED;
            }
            if (check != IDENTITY_SAME) {
                // What the check heard stands for what the attempts left would have heard:
                // on a line that echoes, not even an echo is a device not heard at all.
                status = echoExpected && check == IDENTITY_NO_ECHO ? EXCHANGE_NO_ECHO
                                                                   : EXCHANGE_NO_REPLY;
                break;
            }
        }
        txLength = length;
        std::memcpy(txBuffer, finalPacket, length);
        const uint32_t lostBefore = adapterLost;
        status = Transact(REPLY_TIMEOUT_MS);
        const bool accepted = status == EXCHANGE_OK && ReplyTagIs("R6");
        ReportAttempt(ATTEMPT_FINAL, -1, attempt, status, accepted, lostBefore);
        if (accepted) {
            return RESULT_OK;
        }
        SleepMs(RETRY_PAUSE_MS);
    }
    // The last attempt decides: no echo means the device was not heard at all, which the
    // worker treats like a device that was not found. A valid reply with another tag is a
    // refusal, not a success: the device did not take the final packet.
    return status == EXCHANGE_NO_ECHO ? RESULT_NO_DEVICE : RESULT_FINAL_NOT_ACKNOWLEDGED;
}
