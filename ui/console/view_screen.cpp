// The screen views, for a person at a terminal. On a terminal that can move its cursor:
// the title, the data set in use, the ten log lines and the notes under them, redrawn in place and
// cut to the window's size, the questions as prompts below them, the terminal put back on a
// suspension and the panel drawn afresh when the program goes on or the window changes its size. On
// a terminal that cannot (TERM=dumb): the same words printed line after line, the live line
// rewritten with a carriage return alone. Every escape sequence the program writes is in
// this file.
#include <algorithm>
#include <vector>

#include "platform/host.h"
#include "ui/console/notes.h"
#include "ui/console/prompt.h"
#include "ui/console/run.h"
#include "ui/console/terminal.h"
#include "ui/console/transcript.h"
#include "ui/console/view.h"

namespace {

constexpr const char* HIDE_CURSOR = "\x1b[?25l";
constexpr const char* SHOW_CURSOR = "\x1b[?25h";
constexpr const char* CLEAR_LINE = "\r\x1b[2K";
constexpr const char* CLEAR_BELOW = "\x1b[J";
constexpr const char* CLEAR_SCREEN = "\x1b[H\x1b[2J";
// The narrowest text a line is wrapped to, however narrow the window.
constexpr std::size_t MIN_TEXT_WIDTH = 10;

// What is drawn under the log, written by any thread, drawn by the main thread.
std::mutex mutex;
std::string title;
std::string dataSet;              // the data set in use, on the line under the title
std::vector<std::string> notices; // lasting notices
std::string note;                 // the note on the current cause, "" none
std::vector<std::string> told;    // lines the run tells for good

// Main thread only: the lines of the block drawn last (0: draw a fresh block below what is
// on the screen), and what they said; whether the cursor is hidden; the question asked and
// not yet answered, to be shown again when the panel is drawn afresh.
int drawnLines = 0;
std::vector<std::string> shown;
bool cursorHidden = false;
bool questionOpen = false;
BoxRequest question;

// The width a text of `columns` may take without reaching the terminal's last column.
std::size_t TextWidth(int columns, std::size_t indent) {
    const std::size_t width = columns > 1 ? static_cast<std::size_t>(columns - 1) : 79u;
    return std::max(width > indent ? width - indent : 0, MIN_TEXT_WIDTH);
}

std::string Fit(const std::string& text, std::size_t width) {
    return text.size() > width ? text.substr(0, width) : text;
}

// A text wrapped at blanks into lines of at most `width` characters; its own line breaks
// are kept, and a word longer than a line is cut.
std::vector<std::string> Wrap(const std::string& text, std::size_t width) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        const std::string paragraph = text.substr(start, end - start);
        std::string line;
        for (std::size_t at = 0; at < paragraph.size();) {
            if (paragraph[at] == ' ') {
                ++at;
                continue;
            }
            std::size_t stop = paragraph.find(' ', at);
            stop = stop == std::string::npos ? paragraph.size() : stop;
            std::string word = paragraph.substr(at, stop - at);
            at = stop;
            while (word.size() > width) {
                if (!line.empty()) {
                    lines.push_back(line);
                    line.clear();
                }
                lines.push_back(word.substr(0, width));
                word.erase(0, width);
            }
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                lines.push_back(line);
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
        }
        lines.push_back(line);
        if (end == std::string::npos) {
            return lines;
        }
        start = end + 1;
    }
}

std::string CursorUp(int lines) {
    return "\x1b[" + std::to_string(lines) + "A";
}

std::vector<std::string> NotesToDraw() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> notes = notices;
    if (!note.empty()) {
        notes.push_back(note);
    }
    notes.insert(notes.end(), told.begin(), told.end());
    return notes;
}

// The block for a window of `columns` and `rows`: the title, the data set, a blank line,
// the ten log lines and each note after a blank line, wrapped at the window's width. A
// window too low for all of it (rows 0: unknown) gets the title, the data set, the latest
// log lines and the notes,
// without blank lines, in one line less than it has, so that the block is redrawn in place
// and never pushed into the scroll-back.
std::vector<std::string> Block(int columns, int rows) {
    StatusLog log{};
    LogSnapshot(&log);
    std::string heading;
    std::string dataLine;
    {
        std::lock_guard<std::mutex> lock(mutex);
        heading = title;
        dataLine = dataSet;
    }
    std::vector<std::string> logLines;
    for (const auto& line : log.lines) {
        logLines.push_back("  " + Fit(EscapeText(line), TextWidth(columns, 2)));
    }
    std::vector<std::vector<std::string>> notes;
    std::size_t noteLines = 0;
    for (const std::string& n : NotesToDraw()) {
        notes.emplace_back();
        for (const std::string& piece : Wrap(n, TextWidth(columns, 2))) {
            notes.back().push_back("  " + piece);
        }
        noteLines += notes.back().size();
    }
    const std::string top = Fit(heading, TextWidth(columns, 0));
    const std::string second = Fit(dataLine, TextWidth(columns, 0));
    std::vector<std::string> block{top, second, ""};
    block.insert(block.end(), logLines.begin(), logLines.end());
    for (const auto& n : notes) {
        block.emplace_back();
        block.insert(block.end(), n.begin(), n.end());
    }
    const std::size_t room = rows > 1 ? static_cast<std::size_t>(rows - 1) : 1;
    if (rows <= 0 || block.size() <= room) {
        return block;
    }
    // Too low: the latest log lines (empty slots at the end left out) and as many note
    // lines as leave the log at least half of what remains.
    while (!logLines.empty() && logLines.back() == "  ") {
        logLines.pop_back();
    }
    const std::size_t left = room > 2 ? room - 2 : 0;
    const std::size_t noteRoom = std::min(
        noteLines, std::max(left > logLines.size() ? left - logLines.size() : 0, left / 2));
    const std::size_t logRoom = std::min(logLines.size(), left - noteRoom);
    std::vector<std::string> compact{top};
    if (room > 1) {
        compact.push_back(second);
    }
    compact.insert(compact.end(), logLines.end() - static_cast<std::ptrdiff_t>(logRoom),
                   logLines.end());
    for (const auto& n : notes) {
        for (const std::string& line : n) {
            if (compact.size() < std::min<std::size_t>(room, 2) + logRoom + noteRoom) {
                compact.push_back(line);
            }
        }
    }
    return compact;
}

// Redraws the block where it was drawn last, or below what is on the screen after a
// question or a suspension. A block that says what the one on the screen says is not
// drawn again, unless `afresh`.
void Redraw(bool afresh) {
    const std::vector<std::string> lines = Block(terminal::Columns(), terminal::Rows());
    if (!afresh && lines == shown) {
        return;
    }
    std::string out = cursorHidden ? "" : HIDE_CURSOR;
    cursorHidden = true;
    if (drawnLines > 0) {
        out += CursorUp(drawnLines);
    }
    for (const std::string& line : lines) {
        out += CLEAR_LINE + line + "\n";
    }
    // A block shorter than the one before leaves no stale lines below it.
    out += CLEAR_BELOW;
    drawnLines = static_cast<int>(lines.size());
    shown = lines;
    ViewWrite(out);
}

void Draw() {
    Redraw(false);
}

// The question below the block, wrapped at the window's width, with its prompt.
void ShowQuestion(bool answersItself) {
    std::string out = std::string(SHOW_CURSOR) + "\n";
    cursorHidden = false;
    for (const std::string& line :
         Wrap(QuestionText(question), TextWidth(terminal::Columns(), 0))) {
        out += line + "\n";
    }
    out.pop_back();
    ViewWrite(out + QuestionPrompt(question, answersItself));
}

void Begin(const RunInfo& run) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        title = run.title;
        dataSet = "catalogue " + DataSetLine(run.dataSet);
    }
    terminal::Prepare();
    LogInstallRepaint(RequestPaint);
    Draw();
}

// Notes are drawn under the log; stderr hears them too when it is not this terminal.
void NoteChanged(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        note = text;
    }
    if (!text.empty() && !terminal::ErrorIsTerminal()) {
        TellOnStderr(text);
    }
    RequestPaint();
}

void Notice(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        notices.push_back(text);
    }
    if (!terminal::ErrorIsTerminal()) {
        TellOnStderr(text);
    }
    RequestPaint();
}

void Told(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    told.push_back(line);
}

void Question(const BoxRequest& box, bool answersItself) {
    Draw();
    question = box;
    questionOpen = !answersItself;
    ShowQuestion(answersItself);
}

void AskAgain() {
    ViewWrite(AskAgainPrompt());
}

// The prompt stays where it is; the next block is drawn below it, once there is something
// new to show.
void Answered(int, bool gotInput) {
    ViewWrite(gotInput ? "\n" : "\n(end of input)\n\n");
    questionOpen = false;
    drawnLines = 0;
    RequestPaint();
}

// Ctrl-Z: the terminal as the shell wants it, the cursor shown, on a line of its own.
void Suspending() {
    ViewWrite(std::string(questionOpen ? "\n" : "") + SHOW_CURSOR);
    cursorHidden = false;
    terminal::Restore();
}

// Back from a suspension: the shell has written below the block, so it is drawn afresh
// there, once, with the open question.
void Continued() {
    terminal::Reapply();
    drawnLines = 0;
    Redraw(true);
    if (questionOpen) {
        ShowQuestion(false);
    }
}

// A new size: the terminal may have rewrapped or cut what is on the screen, so nothing of
// the old block can be found again; the screen is cleared and the block drawn at its top.
void Resized() {
    ViewWrite(CLEAR_SCREEN);
    drawnLines = 0;
    Redraw(true);
    if (questionOpen) {
        ShowQuestion(false);
    }
}

void End(int, const std::string&) {
    ViewWrite(SHOW_CURSOR);
    terminal::Restore();
}

const ConsoleView screenView{.begin = Begin,
                             .paint = Draw,
                             .resized = Resized,
                             .suspending = Suspending,
                             .continued = Continued,
                             .noteChanged = NoteChanged,
                             .notice = Notice,
                             .told = Told,
                             .question = Question,
                             .askAgain = AskAgain,
                             .answered = Answered,
                             .end = End};

// The plain screen: no escape sequence at all. Under the output lock: whether the last
// line written is the live line, still open for a carriage return, and its length.
bool liveOpen = false;
std::size_t liveLength = 0;

// Writes under the output lock, after ending an open live line.
void PlainWrite(const std::string& text) {
    std::lock_guard<std::mutex> lock(OutputLock());
    terminal::Write((liveOpen ? "\n" : "") + text);
    liveOpen = false;
}

void PlainLog(void*, LogOp op, const char* text) {
    const std::string line = "  " + Fit(EscapeText(text), TextWidth(terminal::Columns(), 2));
    if (op == LogOp::Live) {
        // The live line is rewritten where it stands: a carriage return, the text, and
        // blanks over what is left of a longer one before it.
        std::lock_guard<std::mutex> lock(OutputLock());
        const std::size_t pad = liveOpen && liveLength > line.size() ? liveLength - line.size() : 0;
        terminal::Write((liveOpen ? "\r" : "") + line + std::string(pad, ' '));
        liveOpen = true;
        liveLength = line.size();
        return;
    }
    PlainWrite(op == LogOp::Append ? line + "\n" : "\n");
}

void PlainLines(const std::string& text) {
    std::string out;
    for (const std::string& line : Wrap(text, TextWidth(terminal::Columns(), 2))) {
        out += "  " + line + "\n";
    }
    PlainWrite(out);
}

void PlainBegin(const RunInfo& run) {
    terminal::Prepare();
    const std::size_t width = TextWidth(terminal::Columns(), 0);
    PlainWrite(Fit(run.title, width) + "\n" + Fit("catalogue " + DataSetLine(run.dataSet), width) +
               "\n\n");
    LogAddObserver(PlainLog, nullptr);
}

void PlainNote(const std::string& text) {
    if (text.empty()) {
        return;
    }
    PlainLines(text);
    if (!terminal::ErrorIsTerminal()) {
        TellOnStderr(text);
    }
}

void PlainQuestion(const BoxRequest& box, bool answersItself) {
    std::string out = "\n";
    for (const std::string& line : Wrap(QuestionText(box), TextWidth(terminal::Columns(), 0))) {
        out += line + "\n";
    }
    out.pop_back();
    PlainWrite(out + QuestionPrompt(box, answersItself));
}

void PlainAnswered(int, bool gotInput) {
    PlainWrite(gotInput ? "\n" : "\n(end of input)\n\n");
}

void PlainSuspending() {
    PlainWrite("");
    terminal::Restore();
}

void PlainEnd(int, const std::string&) {
    PlainWrite("");
    terminal::Restore();
}

const ConsoleView plainView{.begin = PlainBegin,
                            .suspending = PlainSuspending,
                            .continued = terminal::Reapply,
                            .noteChanged = PlainNote,
                            .notice = PlainNote,
                            .told = PlainLines,
                            .question = PlainQuestion,
                            .askAgain = AskAgain,
                            .answered = PlainAnswered,
                            .end = PlainEnd};

} // namespace

const ConsoleView* ScreenView() {
    return terminal::CanDraw() ? &screenView : &plainView;
}
