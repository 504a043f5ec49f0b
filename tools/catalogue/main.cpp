// kestrel-catalogue: checks a firmware data set and writes the C++ source of the
// compiled-in catalogue, or only checks it (--check). Exit status 0 when the data set is
// good, 1 when it is refused (then no OUTPUT is left behind), 2 for a wrong command line.
#include <cstdio>
#include <string>
#include <vector>

#include "kestrel_build_info.h"
#include "tools/catalogue/compiler.h"

namespace {

const char USAGE[] =
    "Usage: kestrel-catalogue [--depfile FILE] MANIFEST OUTPUT\n"
    "       kestrel-catalogue --check MANIFEST\n"
    "\n"
    "Checks the firmware data set that MANIFEST describes and writes the C++ source of\n"
    "the catalogue compiled into the program to OUTPUT. Messages name the manifest line\n"
    "and column (FILE:LINE:COLUMN: error: ...); on any error nothing is written.\n"
    "\n"
    "  --check         check only: write nothing, print the number of filled slots and\n"
    "                  the data set's SHA-256 (the same as `kestrel --version` shows)\n"
    "  --depfile FILE  also write a make-style list of the files read, for the build\n"
    "  --help, -h      this text\n"
    "  --version       the version\n"
    "\n"
    "Exit status: 0 good, 1 refused, 2 wrong command line. See kestrel-catalogue(1).\n";

int UsageError(const std::string& text) {
    std::fprintf(stderr, "kestrel-catalogue: error: %s (try --help)\n", text.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool check = false;
    std::string depfile;
    bool depfileGiven = false;
    std::vector<std::string> files;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnd || arg.empty() || arg[0] != '-' || arg == "-") {
            files.push_back(arg);
        } else if (arg == "--") {
            optionsEnd = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--version") {
            std::fputs(kestrel_build::VersionLine("kestrel-catalogue").c_str(), stdout);
            return 0;
        } else if (arg == "--check") {
            check = true;
        } else if (arg == "--depfile" || arg.rfind("--depfile=", 0) == 0) {
            if (arg == "--depfile") {
                if (i + 1 >= argc) {
                    return UsageError("--depfile needs a file");
                }
                depfile = argv[++i];
            } else {
                depfile = arg.substr(10);
            }
            if (depfile.empty()) {
                return UsageError("--depfile needs a file");
            }
            depfileGiven = true;
        } else {
            return UsageError("unknown option '" + arg + "'");
        }
    }
    if (check && files.size() != 1) {
        return UsageError(files.empty() ? "--check needs a MANIFEST"
                                        : "--check takes only a MANIFEST and writes nothing");
    }
    if (check && depfileGiven) {
        return UsageError("--check writes nothing: leave out --depfile");
    }
    if (!check && files.size() != 2) {
        return UsageError(files.size() < 2 ? "a MANIFEST and an OUTPUT are needed"
                                           : "unexpected argument '" + files[2] + "'");
    }

    catalogue_compiler::Messages messages;
    catalogue_compiler::Summary summary;
    const bool ok =
        check ? catalogue_compiler::CheckCatalogue(files[0], &messages, &summary)
              : catalogue_compiler::CompileCatalogue(files[0], files[1], depfile, &messages);
    for (const std::string& warning : messages.warnings) {
        std::fprintf(stderr, "%s\n", warning.c_str());
    }
    for (const std::string& error : messages.errors) {
        std::fprintf(stderr, "%s\n", error.c_str());
    }
    if (ok && check) {
        std::printf("%s: %d slots filled, sha256 %s\n", files[0].c_str(), summary.entries,
                    summary.digest.c_str());
    }
    return ok ? 0 : 1;
}
