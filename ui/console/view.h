// The view: how the run is shown. One table per form of output, filled with designated
// initialisers like the engine's seams: the screen panel drawn in place on a terminal
// (view_screen.cpp), the transcript of timed lines (view_transcript.cpp) and the JSON
// events (view_json.cpp). The run chooses one at start; the rest of the front end tells the
// installed view what happened and never asks which one it is. An entry left null does
// nothing.
//
// Threads: entries marked (worker) are called on the worker thread as the engine works,
// the others on the main thread. A view that writes takes the output lock (ViewWrite) so
// that one writer at a time has standard output.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "engine/identify.h"
#include "platform/host.h"
#include "ui/console/catalogue_info.h"
#include "ui/console/outcome.h"

struct DeviceRecord;

// A message box of the engine, as the worker asked it.
struct BoxRequest {
    std::string text;
    std::string caption;
    unsigned style = 0;
};

// What the run is, told to the view as it starts.
struct RunInfo {
    std::string title;    // the screen's title line
    const char* mode;     // "loop", "once", "identify" or "continuous"
    std::string port;     // --port as given; "" none
    std::string scenario; // --simulate's scenario; "" none
    DataSetInfo dataSet;
};

struct ConsoleView {
    // The run starts (main thread, before the worker): take the terminal, show the start.
    void (*begin)(const RunInfo& run) = nullptr;
    // Main thread, after RequestPaint: bring what is shown up to date.
    void (*paint)() = nullptr;
    // The terminal's size changed, the program is being suspended (Ctrl-Z), it continues
    // (main thread): for the views on a terminal, which put it back before a suspension and
    // take it again and redraw after one, and redraw for a new size.
    void (*resized)() = nullptr;
    void (*suspending)() = nullptr;
    void (*continued)() = nullptr;

    // Words for people: the note on the current cause ("" when it is over), a lasting
    // notice, and a line the run tells for good (what --identify found). (worker or main)
    void (*noteChanged)(const std::string& note) = nullptr;
    void (*notice)(const std::string& text) = nullptr;
    void (*told)(const std::string& line) = nullptr;

    // A message box as a question (before its answer is read; answersItself: a run that
    // asks nothing takes the default answer at once), a plea to answer again after a word
    // that is no answer, and the answer taken (gotInput false: input ended).
    void (*question)(const BoxRequest& box, bool answersItself) = nullptr;
    void (*askAgain)() = nullptr;
    void (*answered)(int answer, bool gotInput) = nullptr;

    // What happened beyond the log. (worker)
    void (*adapter)(bool found, const std::string& port, const std::string& serial) = nullptr;
    void (*searching)() = nullptr;
    void (*device)(int pass, const DeviceIdentity& identity) = nullptr;
    // The image chosen: a slot, or FIND_UP_TO_DATE or FIND_NONE.
    void (*image)(int pass, int choice) = nullptr;
    void (*progress)(int pass, int percent, int record) = nullptr;
    void (*attemptFailed)(const AttemptReport& report) = nullptr;
    void (*unplugged)() = nullptr;

    // A cycle's or a run's outcome, with the device's record; record null when it was no
    // device's outcome (a search without a device, a stop with none under way). (either)
    void (*outcome)(Outcome outcome, int code, const DeviceRecord* record) = nullptr;
    // The last thing: the program ends with this code (main thread).
    void (*end)(int code, const std::string& reason) = nullptr;
};

// The three views.
const ConsoleView* ScreenView();
const ConsoleView* TranscriptView();
const ConsoleView* JsonView();

// The installed view (InstallView before the worker starts), and a call of one of its
// entries that does nothing when the entry is null.
void InstallView(const ConsoleView* view);
const ConsoleView& View();
template <typename... Params, typename... Args>
void Show(void (*ConsoleView::*entry)(Params...), Args&&... args) {
    if (const auto fn = View().*entry; fn != nullptr) {
        fn(std::forward<Args>(args)...);
    }
}

// The one lock on standard output, and a whole text written under it.
std::mutex& OutputLock();
void ViewWrite(const std::string& text);
