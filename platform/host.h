// The host seam: what the update engine needs of whatever drives it. The Windows program
// maps it to message boxes owned by the main window and a posted exit command; the
// terminal program to prompts and its one-shot runs and records; the simulator, the bench,
// the fault campaign and the tests to scripted answers. Outcomes reach a driver here as
// results, never as log texts, and a driver stops the worker here, never by unwinding it.
#pragma once

// Box styles, with the values the Windows message box uses, so the Windows front end can
// pass them on unchanged.
enum : unsigned {
    BOX_OK = 0x0000u,
    BOX_YESNO = 0x0004u,
    BOX_ICONERROR = 0x0010u,
    BOX_ICONQUESTION = 0x0020u,
    BOX_DEFBUTTON2 = 0x0100u,
};

// Answers, again with the Windows values.
enum : int {
    ANSWER_NONE = 0,
    ANSWER_OK = 1,
    ANSWER_CANCEL = 2,
    ANSWER_YES = 6,
    ANSWER_NO = 7,
};

// How one exchange attempt of the engine ended: one identity request, bridge request, image
// record or final packet sent and answered or not. Values of engine/results.h.
struct AttemptReport {
    int what = 0;             // ATTEMPT_IDENTITY, ATTEMPT_BRIDGE, ATTEMPT_RECORD, ATTEMPT_FINAL
    int index = -1;           // ATTEMPT_RECORD: the record's index in the image stream; else -1
    int attempt = 0;          // 1 for the exchange's first attempt
    int status = 0;           // the attempt's ExchangeStatus
    bool accepted = false;    // the device took it (for the bridge: granted); false: failed
    bool writeFailed = false; // the adapter did not take the request's bytes
    bool adapterLost = false; // the adapter was known to be lost before the attempt began
};

// A step the engine has reached. Values of engine/results.h.
struct StepReport {
    int step = 0;  // STEP_*
    int value = 0; // STEP_PASS: the pass; STEP_IMAGE: the choice; STEP_PROGRESS: the percentage
    int index = 0; // STEP_PROGRESS: the stream index of the record last done
};

// One host. Fill it with designated initialisers; an entry left null does what the
// comment beside it says, so a host need only give what it uses.
struct HostBackend {
    // Shows a modal message and waits until the user closes it; returns the answer. May
    // block as long as the user takes. Null: nothing is shown, the answer is ANSWER_NONE.
    int (*messageBox)(const char* text, const char* caption, unsigned style) = nullptr;
    // Asks the program to end, as the menu's Exit does; returns at once. Null: nothing.
    void (*requestExit)() = nullptr;
    // Told, on the worker thread, the result of every update cycle as the worker takes it
    // up (a value of engine/results.h): after the outcome's lines are in the log and
    // before the worker waits for the device to be unplugged or asks anything. Must return
    // promptly. Null: nothing.
    void (*cycleEnded)(int result) = nullptr;
    // Asked, on the worker thread, wherever the worker would otherwise wait without end:
    // before each cycle, after each clear of the log while it waits for an adapter, and
    // before each check of its wait for the device to be unplugged. False makes the worker
    // leave that wait and return from UpdateThread. Must not block. Null: always true, as
    // in the shipped programs.
    bool (*keepRunning)() = nullptr;
    // Told, on the worker thread, how every exchange attempt ended, the moment it ended
    // (before the pause or ping that follows a failure): the engine's own account of its
    // retries, for front ends that count or show them. Must return promptly and must not
    // call into the engine. Null: nothing, as in kestrel.exe.
    void (*attemptEnded)(const AttemptReport& report) = nullptr;
    // Told, on the worker thread, each step the engine reaches: the search, an
    // identification, a pass, the image chosen, programming and its progress, the final
    // packet, the wait for the unplug and its end. The same rules as attemptEnded; the
    // deviceIdentity the engine has read may be looked at. Null: nothing.
    void (*stepReached)(const StepReport& step) = nullptr;
};

// Shows a message box through the installed host; returns its answer. Without a host it
// shows nothing and returns ANSWER_NONE.
int HostMessageBox(const char* text, const char* caption, unsigned style);

// Asks the installed host to end the program; without a host it does nothing.
void HostRequestExit();

// Tells the installed host how a cycle ended; without a host it does nothing.
void HostCycleEnded(int result);

// Tells the installed host how an attempt ended, or a step reached; without a host, or
// without the entry, nothing.
void HostAttemptEnded(const AttemptReport& report);
void HostStepReached(const StepReport& step);

// Whether the installed host wants the worker to go on; true without a host.
bool HostKeepRunning();

// Installs a host; nullptr removes it. Install before the worker thread starts.
void InstallHost(const HostBackend* backend);
