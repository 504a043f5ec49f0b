// The transcript view: one timed line per log change, note, question, answer and outcome.
// A transcript is written as things happen and never redrawn.
#include <cstdio>

#include "platform/host.h"
#include "ui/console/notes.h"
#include "ui/console/record.h"
#include "ui/console/run.h"
#include "ui/console/transcript.h"
#include "ui/console/view.h"

namespace {

// Maps an answer code to the word the transcript prints; any code other than the three named ones
// prints "None".
const char* AnswerName(int answer) {
    switch (answer) {
    case ANSWER_YES:
        return "Yes";
    case ANSWER_NO:
        return "No";
    case ANSWER_OK:
        return "OK";
    default:
        return "None";
    }
}

// Log observer registered by Begin with a null context, which it ignores; each log change becomes
// one timed line.
void ObserveLog(void*, LogOp op, const char* text) {
    ViewWrite(TranscriptLogLine(ProgramMs(), op, text));
}

void Begin(const RunInfo&) {
    // Registering at the start of a run means every later append, live update or clear is written
    // as it happens.
    LogAddObserver(ObserveLog, nullptr);
}

// A note and a notice are the same line; both go to stderr too, for whoever watches there.
void Note(const std::string& text) {
    // Empty text writes nothing, neither to the view nor to stderr.
    if (text.empty()) {
        return;
    }
    ViewWrite(TranscriptNoteLine(ProgramMs(), text));
    TellOnStderr(text);
}

// Writes the same note line as Note, but without the stderr echo and without skipping empty text.
void Told(const std::string& line) {
    ViewWrite(TranscriptNoteLine(ProgramMs(), line));
}

void Question(const BoxRequest& box, bool) {
    // The box text is escaped so a multi-line box stays on one transcript line; "a\nb" is written
    // as a\nb with a literal backslash.
    ViewWrite(std::to_string(ProgramMs()) + " box " + box.caption + ": " +
              EscapeText(box.text.c_str()) + "\n");
}

void Answered(int answer, bool) {
    ViewWrite(std::to_string(ProgramMs()) + " answer " + AnswerName(answer) + "\n");
}

void TellOutcome(Outcome outcome, int code, const DeviceRecord* record) {
    // The bridge flag is set only when a record exists and its pass field is non-empty; a null
    // record never adds " bridge".
    ViewWrite(TranscriptResultLine(ProgramMs(), code, outcome,
                                   record != nullptr && !record->pass.empty()));
}

// Note serves both noteChanged and notice, so both produce identical lines.
const ConsoleView transcriptView{.begin = Begin,
                                 .noteChanged = Note,
                                 .notice = Note,
                                 .told = Told,
                                 .question = Question,
                                 .answered = Answered,
                                 .outcome = TellOutcome};

} // namespace

const ConsoleView* TranscriptView() {
    return &transcriptView;
}

// The text must be non-null and NUL-terminated; byte 0x1B becomes \x1B, which with its terminator
// exactly fills the five-byte hex buffer.
std::string EscapeText(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        // The cast to unsigned makes bytes above 0x7F compare as 128 to 255, so they are copied
        // unchanged rather than escaped.
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string TranscriptLogLine(uint64_t ms, LogOp op, const char* text) {
    // Any op other than Append or Live is named "clear".
    const char* name = op == LogOp::Append ? "append" : op == LogOp::Live ? "live" : "clear";
    std::string line = std::to_string(ms) + " " + name;
    // Clear lines carry no text, so text is not read for Clear; Append of "hi" at 1500 ms gives
    // "1500 append hi\n".
    if (op != LogOp::Clear) {
        line += " " + EscapeText(text);
    }
    return line + "\n";
}

std::string TranscriptNoteLine(uint64_t ms, const std::string& text) {
    return std::to_string(ms) + " note " + EscapeText(text.c_str()) + "\n";
}

std::string TranscriptResultLine(uint64_t ms, int code, Outcome outcome, bool bridge) {
    // At 2000 ms with code 0 and bridge set, this yields "2000 result 0 ", then the outcome's
    // name, then " bridge\n".
    return std::to_string(ms) + " result " + std::to_string(code) + " " + OutcomeName(outcome) +
           (bridge ? " bridge" : "") + "\n";
}
