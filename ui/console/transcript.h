// The transcript's lines: when standard output is not a terminal, every change of the log,
// every question and answer, note and outcome is one line with the milliseconds of the
// program's clock before it, so that scripts read what happened in order.
#pragma once

#include <cstdint>
#include <string>

#include "ui/console/outcome.h"
#include "ui/status_log.h"

// A text with its control characters written out: CR as \r, LF as \n, other bytes below
// 0x20 and 0x7F as \xHH, so one text is one line. Other bytes stay as they are.
std::string EscapeText(const char* text);

// One transcript line (with its newline): "<ms> append|live|clear <text>".
std::string TranscriptLogLine(uint64_t ms, LogOp op, const char* text);
// "<ms> note <text>", and "<ms> result <code> <outcome>" for the final outcome of a device
// (or of a run that ends without one), with " bridge" after it for the device behind a
// bridge.
std::string TranscriptNoteLine(uint64_t ms, const std::string& text);
std::string TranscriptResultLine(uint64_t ms, int code, Outcome outcome, bool bridge = false);
