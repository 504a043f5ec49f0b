// Questions: the handshake between the worker that asks and the main thread that answers.
#include "ui/console/prompt.h"

#include <condition_variable>
#include <mutex>

#include "platform/host.h"
#include "ui/console/run.h"
#include "ui/console/run_end.h"
#include "ui/console/terminal.h"

namespace {

std::mutex mutex;
std::condition_variable answered;
bool pending = false; // a question waits for the main thread to take it
bool done = false;    // its answer is there
BoxRequest box;
int answer = ANSWER_NONE;

// While a question waits for its line of input: not once the run is ending. A suspension
// or a new window size meanwhile is looked after here, as the main loop would.
bool KeepWaiting() {
    ServiceTerminal();
    return !terminal::Interrupted() && !terminal::FinishRequested() && !StopRequested() &&
           !Concluded();
}

// The view shows the question where standard output goes; when that is not the terminal
// the answer is typed at, the person there is asked too.
bool AskPersonApart() {
    return terminal::InputIsTerminal() && !terminal::OutputIsTerminal();
}

// The answer a run that asks nothing takes: a run that goes on without asking goes on.
int DefaultAnswer(bool yesNo) {
    if (!yesNo) {
        return ANSWER_OK;
    }
    return Settings().mode == RunMode::Continuous ? ANSWER_YES : ANSWER_NO;
}

} // namespace

int AskFromWorker(const char* text, const char* caption, unsigned style) {
    if (Concluded()) {
        return ANSWER_NO;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        box = BoxRequest{text, caption, style};
        done = false;
        pending = true;
    }
    WakeMain();
    std::unique_lock<std::mutex> lock(mutex);
    answered.wait(lock, [] { return done; });
    return answer;
}

bool TakeQuestion(BoxRequest* question) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!pending) {
        return false;
    }
    pending = false;
    *question = box;
    return true;
}

// A yes/no question takes y, yes, n or no and asks again on anything else; an OK box
// takes any line. End of input answers No. Keys typed before the question was shown are
// thrown away, so none answers a question it was not meant for.
void AnswerQuestion(const BoxRequest& question) {
    const bool yesNo = (question.style & 0x0Fu) == BOX_YESNO;
    const bool itself = AnswersItself();
    Show(&ConsoleView::question, question, itself);
    int taken = DefaultAnswer(yesNo);
    bool got = true;
    if (!itself) {
        const bool apart = AskPersonApart();
        if (apart) {
            terminal::WriteToPerson("\n" + QuestionText(question) +
                                    QuestionPrompt(question, false));
        }
        terminal::DiscardTypeAhead();
        std::string line;
        for (;;) {
            got = terminal::ReadLine(&line, KeepWaiting);
            if (!got || !yesNo) {
                break;
            }
            const int parsed = ParseYesNo(line);
            if (parsed != ANSWER_NONE) {
                taken = parsed;
                break;
            }
            Show(&ConsoleView::askAgain);
            if (apart) {
                terminal::WriteToPerson(AskAgainPrompt());
            }
        }
    }
    Show(&ConsoleView::answered, taken, got);
    {
        std::lock_guard<std::mutex> lock(mutex);
        answer = taken;
        done = true;
    }
    answered.notify_all();
}

std::string QuestionText(const BoxRequest& box) {
    std::string text = "[" + box.caption + "]\n";
    for (char c : box.text) {
        if (c != '\r') {
            text += c;
        }
    }
    return text;
}

std::string QuestionPrompt(const BoxRequest& box, bool answersItself) {
    if (answersItself) {
        return "\n";
    }
    return (box.style & 0x0Fu) == BOX_YESNO ? " [y/N] " : "\nPress Enter to go on. ";
}

std::string AskAgainPrompt() {
    return "Please answer y or n: ";
}

int ParseYesNo(const std::string& line) {
    const std::size_t first = line.find_first_not_of(" \t");
    const std::size_t last = line.find_last_not_of(" \t");
    std::string word = first == std::string::npos ? "" : line.substr(first, last - first + 1);
    for (char& c : word) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (word == "y" || word == "yes") {
        return ANSWER_YES;
    }
    if (word == "n" || word == "no") {
        return ANSWER_NO;
    }
    return ANSWER_NONE;
}
