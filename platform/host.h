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
};

// Shows a message box through the installed host; returns its answer. Without a host it
// shows nothing and returns ANSWER_NONE.
int HostMessageBox(const char* text, const char* caption, unsigned style);

// Asks the installed host to end the program; without a host it does nothing.
void HostRequestExit();

// Tells the installed host how a cycle ended; without a host it does nothing.
void HostCycleEnded(int result);

// Whether the installed host wants the worker to go on; true without a host.
bool HostKeepRunning();

// Installs a host; nullptr removes it. Install before the worker thread starts.
void InstallHost(const HostBackend* backend);
