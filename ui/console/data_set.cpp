// The data set of a run: the bundle of --catalogue loaded, or the compiled-in one.
#include "ui/console/data_set.h"

#include <cstdio>
#include <memory>

#include "bundle/load.h"
#include "ui/console/view.h"

namespace {

// The bundle in use; its catalogue points into it, so it lives as long as the process.
std::unique_ptr<const bundle::LoadedBundle> loaded;

void TellRefusal(const bundle::BundleLoad& load, bool json) {
    if (json) {
        // The note carries the line for people (and says it on standard error too); the
        // end event the code and the refusal's stable name, as an outcome's.
        InstallView(JsonView());
        Show(&ConsoleView::notice, load.message);
        Show(&ConsoleView::end, load.exitCode, std::string(bundle::RefusalName(load.refusal)));
    } else {
        std::fprintf(stderr, "kestrel: %s\n", load.message.c_str());
    }
    std::fflush(stderr);
}

} // namespace

bool UseDataSet(const ConsoleOptions& options, DataSetInfo* dataSet, int* code) {
    if (options.cataloguePath.empty()) {
        *dataSet = CompiledInDataSet();
        return true;
    }
    bundle::BundleLoadRequest request;
    request.path = options.cataloguePath;
    request.trustFiles = options.trustFiles;
    request.allowOlder = options.allowOlder;
    bundle::BundleLoad load = bundle::LoadBundle(request);
    for (const std::string& warning : load.warnings) {
        std::fprintf(stderr, "kestrel: warning: %s\n", warning.c_str());
    }
    if (!load.Loaded()) {
        TellRefusal(load, options.json);
        *code = load.exitCode;
        return false;
    }
    loaded = std::move(load.bundle);
    SelectCatalogue(&loaded->GetCatalogue());
    *dataSet = loaded->Info();
    return true;
}
