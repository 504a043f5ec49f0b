// The one-shot commands: --help, --version, --list-firmware and --list-ports. One row each
// in a table, each with its text for people and, where it has one, its JSON document for
// --json; they print and end the program without touching an adapter.
#pragma once

#include "ui/console/catalogue_info.h"
#include "ui/console/options.h"

// Runs the one-shot command the options ask for, if any (the first of the table's order):
// writes its output and returns true with the exit code in *code.
bool RunOneShotCommand(const ConsoleOptions& options, const DataSetInfo& dataSet, int* code);
