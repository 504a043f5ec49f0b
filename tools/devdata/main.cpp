// kestrel-devdata OUTDIR [SEED]: writes the development firmware data set (manifest,
// twenty images, two stored requests) into OUTDIR, creating it if needed. Exit status 0
// written, 1 a file could not be written, 2 a wrong command line (then nothing is made).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/command_line.h"
#include "kestrel_build_info.h"
#include "tools/devdata/devdata.h"

namespace {

// HELP and VERSION are the ids that main compares with action->option->id to choose between the
// two actions.
enum DevdataOption { HELP, VERSION };

// Parse is given this table with a count of two, so an option added here must also be counted at
// the Parse call.
const cli::Option OPTIONS[] = {
    {HELP, "--help", cli::Value::None, nullptr, "this text", cli::ACTION, 'h'},
    {VERSION, "--version", cli::Value::None, nullptr, "the version", cli::ACTION},
};

const char ABOUT[] =
    "Usage: kestrel-devdata OUTDIR [SEED]\n"
    "\n"
    "Writes the development firmware data set into OUTDIR (made if needed): manifest.txt,\n"
    "slot00.bin .. slot19.bin, info.bin and bridge.bin, all drawn from SEED (a decimal or\n"
    "0x-prefixed number; the build's default when left out). The same seed gives the same\n"
    "bytes on every machine. A folder whose name starts with '-' follows '--'.\n"
    "\n";

int UsageError(const std::string& text) {
    return cli::UsageError("kestrel-devdata", text);
}

} // namespace

int main(int argc, char** argv) {
    cli::CommandLine line;
    // A non-empty string from Parse is the reason the command line was refused; it is reported
    // before any operand is looked at, so nothing is created.
    if (const std::string why = cli::Parse(argc, argv, {OPTIONS, 2}, &line); !why.empty()) {
        return UsageError(why);
    }
    // An action option ends the run with status 0 before the operands are checked, so --help and
    // --version work without an OUTDIR.
    if (const cli::Given* action = line.Action()) {
        if (action->option->id == HELP) {
            std::printf("%s%s", ABOUT, cli::OptionHelp(OPTIONS).c_str());
        } else {
            std::fputs(kestrel_build::VersionLine("kestrel-devdata").c_str(), stdout);
        }
        return 0;
    }
    const std::vector<std::string>& operands = line.operands;
    if (operands.empty()) {
        return UsageError("an OUTDIR is needed");
    }
    const std::string& dir = operands[0];
    if (dir.empty()) {
        return UsageError("OUTDIR is empty");
    }
    uint64_t seed = devdata::DEFAULT_SEED;
    if (operands.size() == 2) {
        const std::string& text = operands[1];
        // strtoull takes a leading '-' and negates the result, so "-5" would become a huge seed; a
        // minus sign followed only by digits is refused as out of range first, while a lone "-"
        // falls through to "not a number".
        if (text.size() > 1 && text[0] == '-' &&
            text.find_first_not_of("0123456789", 1) == std::string::npos) {
            return UsageError("seed '" + text + "' is out of range (0 to 2^64 - 1)");
        }
        // Requiring a leading digit keeps strtoull from skipping spaces or taking '+'. Base 0 lets
        // "0x10" give 16, and a leading 0 makes it octal, so "010" gives 8.
        const bool digits = !text.empty() && text[0] >= '0' && text[0] <= '9';
        char* end = nullptr;
        errno = 0;
        seed = digits ? std::strtoull(text.c_str(), &end, 0) : 0;
        // end stops at the first character strtoull did not use, so "12ab" is refused here.
        if (!digits || *end != '\0') {
            return UsageError("seed '" + text + "' is not a number");
        }
        // Past 2^64 - 1, strtoull sets ERANGE and returns the maximum, which must not be used as a
        // seed.
        if (errno == ERANGE) {
            return UsageError("seed '" + text + "' is out of range (0 to 2^64 - 1)");
        }
    }
    std::error_code ec;
    // The error_code overload reports failure instead of throwing, and a folder that already
    // exists is not an error.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "kestrel-devdata: error: %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    std::string error;
    // WriteDataSet writes the slot images, then info.bin, bridge.bin and manifest.txt last, so a
    // failure leaves no manifest even when some images were written.
    if (!devdata::WriteDataSet(devdata::MakeDevelopmentDataSet(seed), dir, seed, &error)) {
        std::fprintf(stderr, "kestrel-devdata: error: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
