// The engine's message boxes as questions. The worker asks through the host seam and waits;
// the main thread shows the question through the view, reads the answer from standard
// input (or takes the default at once in a run that asks nothing) and hands it back.
#pragma once

#include <string>

#include "ui/console/view.h"

// The host seam's messageBox (worker thread): posts the question and waits for its answer.
// A run whose end is decided answers No at once.
int AskFromWorker(const char* text, const char* caption, unsigned style);

// Main thread: takes the question posted, if any.
bool TakeQuestion(BoxRequest* box);
// Main thread: asks it and hands the answer to the waiting worker.
void AnswerQuestion(const BoxRequest& box);

// The words of a question for people: "[caption]", a line break and the text (its carriage
// returns left out); the prompt after it (" [y/N] ", "\nPress Enter to go on. ", or a line
// break for a run that answers itself); and the plea after a word that is no answer.
std::string QuestionText(const BoxRequest& box);
std::string QuestionPrompt(const BoxRequest& box, bool answersItself);
std::string AskAgainPrompt();

// Reads an answer to a yes/no question: ANSWER_YES for y or yes, ANSWER_NO for n or no
// (in any case, blanks around ignored), ANSWER_NONE for anything else.
int ParseYesNo(const std::string& line);
