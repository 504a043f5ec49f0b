// The JSON view: one JSON object per line on standard output for every event of the run,
// and nothing else there (docs/events.md, docs/events.schema.json). Words for people go to
// standard error. Every line is written whole and at once, so a reader on a pipe has each
// event as it happens.
#include <unistd.h>

#include <cstring>

#include "catalogue/catalogue.h"
#include "engine/results.h"
#include "kestrel_build_info.h"
#include "ui/console/notes.h"
#include "ui/console/record.h"
#include "ui/console/run.h"
#include "ui/console/terminal.h"
#include "ui/console/view.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr int SCHEMA_VERSION = 1;

uint64_t seq = 0;   // under the output lock
bool ended = false; // the end event is out: nothing follows it (under the output lock)

Json OrNull(const std::string& text) {
    return text.empty() ? Json() : Json(text);
}

const char* PassName(int pass) {
    return pass == PASS_BRIDGE ? "bridge" : "main";
}

// Writes one event: the common fields first, then the event's own. The worker may still be
// telling things while the program ends; nothing is written after the end event.
void Emit(const char* name, const Json& fields = Json::object()) {
    Json event;
    event["version"] = SCHEMA_VERSION;
    event["event"] = name;
    std::lock_guard<std::mutex> lock(OutputLock());
    if (ended) {
        return;
    }
    ended = std::strcmp(name, "end") == 0;
    event["t"] = ProgramMs();
    event["seq"] = ++seq;
    for (const auto& [key, value] : fields.items()) {
        event[key] = value;
    }
    terminal::Write(event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

void Begin(const RunInfo& run) {
    Emit("start", Json{{"program", "kestrel"},
                       {"program_version", kestrel_build::VERSION},
                       {"catalogue", DataSetJson(run.dataSet)},
                       {"port", OrNull(run.port)},
                       {"scenario", OrNull(run.scenario)},
                       {"pid", static_cast<int64_t>(getpid())},
                       {"mode", run.mode}});
}

// Notes are events on stdout and words on stderr.
void Note(const std::string& text) {
    if (!text.empty()) {
        Emit("note", Json{{"text", text}});
        TellOnStderr(text);
    }
}

void Told(const std::string& line) {
    Emit("note", Json{{"text", line}});
}

void Question(const BoxRequest& box, bool) {
    const bool yesNo = (box.style & 0x0Fu) == BOX_YESNO;
    Emit("question",
         Json{{"caption", box.caption}, {"text", box.text}, {"kind", yesNo ? "yes-no" : "ok"}});
}

void Answered(int answer, bool) {
    const char* name = answer == ANSWER_YES  ? "yes"
                       : answer == ANSWER_NO ? "no"
                       : answer == ANSWER_OK ? "ok"
                                             : "none";
    Emit("answer", Json{{"answer", name}});
}

void Adapter(bool found, const std::string& port, const std::string& serial) {
    Emit("adapter", Json{{"state", found ? "found" : "lost"},
                         {"port", OrNull(port)},
                         {"serial", OrNull(serial)}});
}

void Searching() {
    Emit("searching");
}

void Device(int pass, const DeviceIdentity& id) {
    char line[DEVICE_ID_CHARS + 8];
    std::snprintf(line, sizeof line, "ID (%05u:%05u) H:%04X B:%04X S:%04X",
                  static_cast<unsigned>(id.number1), static_cast<unsigned>(id.number2),
                  static_cast<unsigned>(id.codeH), static_cast<unsigned>(id.codeB),
                  static_cast<unsigned>(id.codeS));
    Emit("device", Json{{"pass", PassName(pass)},
                        {"number1", id.number1},
                        {"number2", id.number2},
                        {"codeH", id.codeH},
                        {"codeB", id.codeB},
                        {"codeS", id.codeS},
                        {"identity", line}});
}

void Image(int pass, int choice) {
    const Catalogue& catalogue = CurrentCatalogue();
    if (choice < 0) {
        Emit("image", Json{{"pass", PassName(pass)},
                           {"entry", nullptr},
                           {"why_none", choice == FIND_UP_TO_DATE ? "up-to-date" : "unsupported"}});
        return;
    }
    const ImageStats stats = WalkSentPackets(catalogue.slots[choice].image);
    Emit("image", Json{{"pass", PassName(pass)},
                       {"entry", EntryName(catalogue, choice)},
                       {"entry_version", EntryVersion(catalogue, choice)},
                       {"records", stats.records},
                       {"bytes", stats.bytes},
                       {"line_seconds", stats.LineSeconds()},
                       {"why_none", nullptr}});
}

void Progress(int pass, int percent, int record) {
    Emit("progress", Json{{"pass", PassName(pass)}, {"percent", percent}, {"record", record}});
}

// Why an attempt failed, as far as the engine could tell.
Json Cause(const AttemptReport& r) {
    if (r.adapterLost) {
        return "adapter-gone";
    }
    if (r.writeFailed) {
        return "write-failed";
    }
    if (r.status == EXCHANGE_NO_ECHO) {
        return "no-echo";
    }
    if (r.status == EXCHANGE_NO_REPLY) {
        return "no-reply";
    }
    return nullptr; // a reply came, but not the one that accepts
}

void AttemptFailed(const AttemptReport& r) {
    static const char* const WHAT[] = {"", "identity", "bridge", "record", "final"};
    const bool known = r.what >= ATTEMPT_IDENTITY && r.what <= ATTEMPT_FINAL;
    Emit("attempt-failed", Json{{"what", WHAT[known ? r.what : 0]},
                                {"index", r.what == ATTEMPT_RECORD ? Json(r.index) : Json()},
                                {"attempt", r.attempt},
                                {"cause", Cause(r)}});
}

void Unplugged() {
    Emit("unplugged");
}

// A device's outcome is an event with its record; a cycle without a device is none.
void TellOutcome(Outcome outcome, int code, const DeviceRecord* record) {
    if (record != nullptr) {
        Emit("outcome",
             Json{{"name", OutcomeName(outcome)}, {"code", code}, {"record", RecordJson(*record)}});
    }
}

void End(int code, const std::string& reason) {
    Emit("end", Json{{"code", code}, {"reason", reason}});
}

const ConsoleView jsonView{.begin = Begin,
                           .noteChanged = Note,
                           .notice = Note,
                           .told = Told,
                           .question = Question,
                           .answered = Answered,
                           .adapter = Adapter,
                           .searching = Searching,
                           .device = Device,
                           .image = Image,
                           .progress = Progress,
                           .attemptFailed = AttemptFailed,
                           .unplugged = Unplugged,
                           .outcome = TellOutcome,
                           .end = End};

} // namespace

const ConsoleView* JsonView() {
    return &jsonView;
}
