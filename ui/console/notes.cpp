// The notes: what stands in the way, worded by port_diagnostics, told to the view and on
// stderr.
#include "ui/console/notes.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "ui/console/view.h"

namespace {

constexpr uint32_t MS_PER_S = 1000;

// What the note under the log is about, so that each is cleared by what ends its cause.
enum class NoteKind { None, OpenFailure, NoReply, UnplugWait };

std::mutex mutex;
std::string note; // the note on the current cause, "" none
NoteKind noteKind = NoteKind::None;
std::vector<std::string> notices;
std::string lastTold; // the last text written to stderr
// The silence of a port is told on stderr once per cause: its note counts the seconds up,
// and a new line for each count would fill a log with the same news.
bool noReplyTold = false;
// The adapter's side: what stood in the way at the last open, and since when the port
// has been open without a device answering.
WaitState waitState = WaitState::NoAdapter;
bool adapterWasOpen = false;
uint32_t openedTick = 0;

void SetNote(NoteKind kind, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (note == text) {
            noteKind = kind;
            return;
        }
        note = text;
        const NoteKind was = noteKind;
        noteKind = text.empty() ? NoteKind::None : kind;
        if (noteKind != was) {
            noReplyTold = false;
        }
    }
    Show(&ConsoleView::noteChanged, text);
}

void ClearNote(NoteKind kind) {
    bool clear = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        clear = noteKind == kind;
    }
    if (clear) {
        SetNote(NoteKind::None, "");
    }
}

} // namespace

void Notice(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& n : notices) {
            if (n == text) {
                return;
            }
        }
        notices.push_back(text);
    }
    Show(&ConsoleView::notice, text);
}

void TellOnStderr(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (noteKind == NoteKind::NoReply && text == note) {
            if (noReplyTold) {
                return;
            }
            noReplyTold = true;
        }
    }
    std::lock_guard<std::mutex> lock(OutputLock());
    if (text == lastTold) {
        return;
    }
    lastTold = text;
    std::fprintf(stderr, "kestrel: %s\n", text.c_str());
    std::fflush(stderr);
}

void NoteOpenFailed(const PortFailure& failure) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        waitState = WaitStateOf(failure.problem);
        adapterWasOpen = false;
    }
    SetNote(NoteKind::OpenFailure, FailureNote(failure));
}

// The silence of a port is counted from the open after the last device or failure.
void NoteOpened() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        waitState = WaitState::NoDevice;
        if (!adapterWasOpen) {
            adapterWasOpen = true;
            openedTick = TickCount();
        }
    }
    ClearNote(NoteKind::OpenFailure);
}

void NoteClosed() {
    ClearNote(NoteKind::UnplugWait);
}

void NoteDeviceFound() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        adapterWasOpen = false;
    }
    ClearNote(NoteKind::NoReply);
}

void NoteNoReply(const std::string& port) {
    uint32_t since = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        since = openedTick;
    }
    SetNote(NoteKind::NoReply, NoReplyNote(port, (TickCount() - since) / MS_PER_S));
}

void NoteUnplugWait() {
    SetNote(NoteKind::UnplugWait, UnplugWaitNote());
}

WaitState CurrentWaitState() {
    std::lock_guard<std::mutex> lock(mutex);
    return waitState;
}
