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

void ShowProgress(int percent) {
    char line[LOG_LINE_BYTES];
    std::snprintf(line, sizeof line, "%s%3d%%)", PROGRESS_LINE_PREFIX, percent);
    LogSetLive(line);
}

// One exchange for a sending record whose payload is in txBuffer: the device's reply tag
// says whether it took it.
bool SendRecord(const ImageRecord& record) {
    switch (record.recordType) {
    case RT_SEND:
        return Transact(REPLY_TIMEOUT_MS) == EXCHANGE_OK && ReplyTagIs("R8");
    case RT_SEND_SLOW:
        return Transact(SLOW_REPLY_TIMEOUT_MS) == EXCHANGE_OK && ReplyTagIs("R8");
    case RT_SEND_ALT:
        return Transact(REPLY_TIMEOUT_MS) == EXCHANGE_OK && ReplyTagIs("R5");
    default:
        return false;
    }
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
    ShowProgress(0);
    // Counted before anything is sent, so the percentage is measured against the whole
    // stream.
    const int recordCount = CountRecords(image);

    int recordIndex = 0;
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
                    accepted = SendRecord(record);
                    if (!accepted) {
                        SleepMs(RETRY_PAUSE_MS);
                    }
                }
            }
            if (!accepted) {
                LogAppend("Error_flash_prog_1 !!!");
                return RESULT_RECORD_FAILED;
            }
            // Shows every percentage whose share of the stream has now been reached.
            while (recordIndex >= (percent * recordCount) / PERCENT_DONE) {
                ShowProgress(percent);
                ++percent;
            }
        }
        at = next;
        ++recordIndex;
        if (recordIndex >= MAX_RECORDS) {
            break;
        }
    }
    ShowProgress(PERCENT_DONE);
    return RESULT_OK;
}

int SendFinalPacket(const DeviceIdentity& programmed) {
    // A length that no record could have left (below 1, or beyond the buffer) is no final
    // packet: nothing is copied from outside finalPacket.
    if (finalLength <= 0 || static_cast<uint32_t>(finalLength) > FINAL_PACKET_BYTES) {
        return RESULT_OK;
    }
    const uint32_t length = static_cast<uint32_t>(finalLength);
    const bool echoExpected = !echoSkip; // the cycle's echo mode; the check may change it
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
        status = Transact(REPLY_TIMEOUT_MS);
        if (status == EXCHANGE_OK && ReplyTagIs("R6")) {
            return RESULT_OK;
        }
        SleepMs(RETRY_PAUSE_MS);
    }
    // The last attempt decides: no echo means the device was not heard at all, which the
    // worker treats like a device that was not found. A valid reply with another tag is a
    // refusal, not a success: the device did not take the final packet.
    return status == EXCHANGE_NO_ECHO ? RESULT_NO_DEVICE : RESULT_FINAL_NOT_ACKNOWLEDGED;
}
