// Frame exchange: every request to the device goes through Transact, which empties the
// receive queue, sends the request, consumes its echo, then collects one data reply,
// checks it and unscrambles it. Also the frame check and the input drain.
#pragma once

#include <cstdint>

#include "engine/results.h"

constexpr uint32_t TX_BUFFER_BYTES = 8192;
constexpr uint32_t RX_BUFFER_BYTES = 4096;
constexpr uint32_t DRAIN_CHUNK_BYTES = 4096;      // reads of Transact's own drain
constexpr uint32_t SMALL_DRAIN_CHUNK_BYTES = 260; // reads of DrainInput
constexpr uint32_t ECHO_TIMEOUT_MS = 100;
constexpr uint32_t EXCHANGE_PAUSE_MS = 20; // after every exchange, whatever its outcome
constexpr uint32_t POLL_SLEEP_MS = 1;      // while no byte is queued
constexpr uint32_t REPLY_TIMEOUT_MS = 1500;
constexpr uint32_t SLOW_REPLY_TIMEOUT_MS = 4000;
constexpr uint16_t FRAME_CRC_SEED = 0x7777;
constexpr uint8_t SCRAMBLE_ADD = 0x6A; // received byte b becomes ((b + 0x6A) mod 256) XOR key

// What a device sends starts with one of two bytes: a data reply with REPLY_START, the
// two-byte alive reply of presence detection with ALIVE_REPLY_FIRST.
constexpr uint8_t REPLY_START = 0xAD;
constexpr uint8_t ALIVE_REPLY_FIRST = 0xAC;
constexpr uint8_t ALIVE_REPLY_SECOND = 0x3A;

// A request carries its key at byte 1. A data reply, as it lies in rxBuffer: REPLY_START,
// the request's key, the payload length L, L payload bytes (unscrambled once accepted;
// the first two are the reply's tag, "R1", "R8", ...), then two check bytes.
constexpr uint32_t REQUEST_KEY_OFFSET = 1;
constexpr uint32_t REPLY_KEY_OFFSET = 1;
constexpr uint32_t REPLY_LENGTH_OFFSET = 2;
constexpr uint32_t REPLY_PAYLOAD_OFFSET = 3;
constexpr uint32_t REPLY_TAG_OFFSET = REPLY_PAYLOAD_OFFSET;
constexpr uint8_t REPLY_TAG_BYTES = 2;
constexpr uint32_t REPLY_FRAMING_BYTES = 5; // start, key, length and the two check bytes

// Link buffers, one each per process, worker thread only.
extern uint8_t txBuffer[TX_BUFFER_BYTES];
extern uint32_t txLength;
extern uint8_t rxBuffer[RX_BUFFER_BYTES];
extern uint32_t rxCount;
extern bool echoSkip; // set: Transact expects no echo. Only GetDeviceInfo changes it.

// Sends txBuffer[0 .. txLength), consumes the echo unless echoSkip is set, and waits up to
// timeoutMs for a data reply that carries txBuffer[1] as its key and passes CheckFrame.
// Always ends with a 20 ms pause. Returns an ExchangeStatus.
int Transact(uint32_t timeoutMs);

// CRC-16 of the frame check: the reflected CCITT polynomial from seed 0x7777, no final
// XOR. Over a whole intact frame, check bytes included, it gives 0.
uint16_t FrameCrc(uint32_t count, const uint8_t* bytes);

// Examines rxBuffer[0 .. rxCount): FRAME_OK for a well-formed data reply, else
// FRAME_TOO_SHORT, FRAME_BAD_START, FRAME_BAD_LENGTH or FRAME_BAD_CHECKSUM.
int CheckFrame();

// Discards everything the adapter has queued, in reads of at most 260 bytes.
void DrainInput();

// Back to the state at program start: empty buffers, echoSkip clear. For harnesses.
void FrameReset();
