// The firmware data set of a run: the compiled-in one, or with --catalogue the data set of
// a signed bundle, loaded and checked (the trusted keys, the signature, the structure, the
// sequence) before the program touches an adapter, the record file or the simulated bench.
#pragma once

#include "ui/console/catalogue_info.h"
#include "ui/console/options.h"

// Takes the data set the options name and describes it in *dataSet. With --catalogue the
// bundle is loaded, kept for the life of the process and its catalogue selected, so the
// engine, the simulated bench and every listing read it; key files of the keys folder that
// were passed over are told on standard error. A refused bundle is told in one line on
// standard error (with --json also as a note and an end event on standard output, which
// then holds nothing else), and false returned with the refusal's exit code in *code.
bool UseDataSet(const ConsoleOptions& options, DataSetInfo* dataSet, int* code);
