// Image programming: sends the chosen image record by record with retries and a live
// percentage, keeps its final packet, and sends that packet afterwards.
#pragma once

#include <cstdint>

#include "engine/identify.h"
#include "engine/results.h"

constexpr uint32_t FINAL_PACKET_BYTES = 4120;
constexpr int RECORD_ATTEMPTS = 5;
// The live progress line is this text, then the percentage right-aligned in three
// characters, a percent sign and a closing parenthesis: "Programming, please wait ( 37%)".
constexpr char PROGRESS_LINE_PREFIX[] = "Programming, please wait (";
constexpr uint32_t RETRY_PAUSE_MS = 200;

extern uint8_t finalPacket[FINAL_PACKET_BYTES];
extern int finalLength; // 0: no final packet

// Back to the state at program start: no final packet. For harnesses.
void ProgramReset();

// Chooses the image with FindImage and sends its records. Returns 0, 121, 122 or 201.
int flash_prog();

// Sends the kept final packet up to five times to the device `programmed`, which the caller
// has just identified. Before each retry the device is identified again (CheckDeviceIdentity):
// another device ends it with "Error: Device changed during update" and
// RESULT_DEVICE_CHANGED; no identity ends the attempts. Returns 0 when there is no final
// packet or the device accepted it ("R6"); otherwise RESULT_NO_DEVICE when the last attempt
// made saw no echo, else RESULT_FINAL_NOT_ACKNOWLEDGED. `programmed` is taken by value:
// the checks rewrite deviceIdentity, which a caller may pass.
int SendFinalPacket(DeviceIdentity programmed);
