// kestrel-catalogue: checks a firmware data set and writes the C++ source of the
// compiled-in catalogue, or only checks it (--check); makes a signing key (--keygen), a
// signed bundle of a data set (--sign) and tells what a bundle holds (--check FILE.kcat).
// Exit status 0 when all is good, 1 when a data set, bundle or key is refused (then no
// OUTPUT is left behind), 2 for a wrong command line.
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bundle/files.h"
#include "bundle/format.h"
#include "bundle/keys.h"
#include "bundle/reader.h"
#include "catalogue/checks.h"
#include "cli/command_line.h"
#include "kestrel_build_info.h"
#include "tools/catalogue/compiler.h"

namespace {

enum CatalogueOption { CHECK, TRUST, KEYGEN, SIGN, DEPFILE, HELP, VERSION };

// One row per option: the parser reads them, --help is made from them. The tasks (--check,
// --keygen, --sign, --help, --version) are actions, at most one per command line; without
// one, MANIFEST is compiled into OUTPUT.
const cli::Option OPTIONS[] = {
    {CHECK, "--check", cli::Value::None, nullptr,
     "check only: write nothing, print the number of filled slots and\n"
     "the data set's SHA-256 (the same as `kestrel --version` shows);\n"
     "of a bundle, also its key id, sequence and slots",
     cli::ACTION},
    {TRUST, "--trust", cli::Value::Required, "KEY.pub",
     "with --check of a bundle: say whether its signature holds for\n"
     "this public key (repeatable)"},
    {KEYGEN, "--keygen", cli::Value::Required, "NAME",
     "make a signing key: NAME.key (secret, mode 0600) and NAME.pub;\n"
     "an existing file is never overwritten",
     cli::ACTION},
    {SIGN, "--sign", cli::Value::Required, "KEY",
     "build a bundle of MANIFEST's data set, signed with KEY (a .key)", cli::ACTION},
    {DEPFILE, "--depfile", cli::Value::Required, "FILE",
     "also write a make-style list of the files read, for the build"},
    {HELP, "--help", cli::Value::None, nullptr, "this text", cli::ACTION, 'h'},
    {VERSION, "--version", cli::Value::None, nullptr, "the version", cli::ACTION},
};

// What an option's value is, in the words this tool has always used for a missing one.
const char* ValueWords(int id) {
    // main matches the parser's "NAME needs a value: VALUENAME" text against each row and, on a
    // match, swaps in these words; for example "--sign needs a value: KEY" becomes "--sign needs a
    // secret key file", and --depfile falls to the default "a file".
    switch (id) {
    case TRUST:
        return "a public key file";
    case KEYGEN:
        return "a NAME";
    case SIGN:
        return "a secret key file";
    default:
        return "a file";
    }
}

// --help prints this first, then the option table that cli::OptionHelp builds from OPTIONS, then
// EXIT_STATUS; the closing blank line sets the table apart.
const char ABOUT[] =
    "Usage: kestrel-catalogue [--depfile FILE] MANIFEST OUTPUT\n"
    "       kestrel-catalogue --check MANIFEST\n"
    "       kestrel-catalogue --check FILE.kcat [--trust KEY.pub]...\n"
    "       kestrel-catalogue --keygen NAME\n"
    "       kestrel-catalogue --sign NAME.key MANIFEST OUTPUT.kcat\n"
    "\n"
    "Checks the firmware data set that MANIFEST describes and writes the C++ source of\n"
    "the catalogue compiled into the program to OUTPUT. Messages name the manifest line\n"
    "and column (FILE:LINE:COLUMN: error: ...); on any error nothing is written.\n"
    "A data set can also ship apart from the program, as a signed bundle (.kcat) that\n"
    "kestrel --catalogue loads.\n"
    "\n";

const char EXIT_STATUS[] =
    "\n"
    "Exit status: 0 good, 1 refused, 2 wrong command line. See kestrel-catalogue(1).\n";

// Exit status 2 marks a wrong command line; the text can carry an operand the user typed (as in
// "unexpected argument"), so it goes through PrintableText capped at 200 before printing.
int UsageError(const std::string& text) {
    std::fprintf(stderr, "kestrel-catalogue: error: %s (try --help)\n",
                 PrintableText(text, 200).c_str());
    return 2;
}

// Exit status 1 marks refused input; only the path is passed through PrintableText, the text is
// printed as given.
int Refused(const std::string& path, const std::string& text) {
    std::fprintf(stderr, "%s: error: %s\n", PrintableText(path, 4096).c_str(), text.c_str());
    return 1;
}

// Each message is already a whole FILE:LINE:COLUMN line from the compiler, so nothing is added;
// warnings come before errors.
void PrintMessages(const catalogue_compiler::Messages& messages) {
    for (const std::string& warning : messages.warnings) {
        std::fprintf(stderr, "%s\n", warning.c_str());
    }
    for (const std::string& error : messages.errors) {
        std::fprintf(stderr, "%s\n", error.c_str());
    }
}

// Shared by --check of a manifest and by --sign, e.g. "12 slots filled, sha256 <64 hex digits>,
// sequence 3".
std::string SummaryLine(const catalogue_compiler::Summary& summary) {
    return std::to_string(summary.entries) + " slots filled, sha256 " + summary.digest +
           ", sequence " + std::to_string(summary.sequence);
}

// gmtime gives UTC; when it returns null or strftime does not fit the text in 64 bytes (it then
// returns 0), the raw count of seconds is shown instead.
std::string TimeText(uint64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    const std::tm* utc = std::gmtime(&t);
    char text[64];
    if (utc == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", utc) == 0) {
        return std::to_string(seconds) + " s after 1970";
    }
    return text;
}

// The time a bundle is made: SOURCE_DATE_EPOCH when set (reproducible builds), else now.
uint64_t CreationTime() {
    // The variable counts only when strtoull consumed the whole string; a value such as "12x"
    // leaves end at 'x' and the current clock is used instead.
    const char* fixed = std::getenv("SOURCE_DATE_EPOCH");
    if (fixed != nullptr && *fixed != '\0') {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(fixed, &end, 10);
        if (*end == '\0') {
            return value;
        }
    }
    return static_cast<uint64_t>(std::time(nullptr));
}

// Both paths are checked before anything is written, so an existing public key also keeps a new
// secret key from being made; the secret key is written first, with mode 0600.
int Keygen(const std::string& name) {
    const std::string secretPath = name + ".key";
    const std::string publicPath = name + ".pub";
    for (const std::string& path : {secretPath, publicPath}) {
        std::error_code ec;
        // symlink_status does not follow links, so even a dangling link counts as existing; a
        // lookup error reports type none, which is refused as well.
        if (std::filesystem::symlink_status(path, ec).type() !=
            std::filesystem::file_type::not_found) {
            return Refused(path, "it exists already, and a key is never overwritten");
        }
    }
    // Only the last component of NAME goes into the key files' text; "keys/bench" gives "bench".
    const std::string shown = std::filesystem::path(name).filename().string();
    const bundle::SecretKey key = bundle::GenerateKey();
    std::string error = bundle::CreateNewFile(secretPath, SecretKeyFileText(key, shown), 0600);
    if (!error.empty()) {
        return Refused(secretPath, "cannot be written: " + error);
    }
    error = bundle::CreateNewFile(publicPath, PublicKeyFileText(key.publicKey, shown), 0644);
    if (!error.empty()) {
        // The secret key was already written; it is removed so that no key is left without its
        // public half.
        std::filesystem::remove(secretPath);
        return Refused(publicPath, "cannot be written: " + error);
    }
    const std::string id = bundle::KeyIdText(key.publicKey.id);
    std::printf("%s: the secret key (mode 0600): keep it safe and off the bench PCs\n"
                "%s: the public key, key id %s: install it in %s/ on the bench PCs\n",
                PrintableText(secretPath, 4096).c_str(), PrintableText(publicPath, 4096).c_str(),
                id.c_str(), kestrel_build::KEYS_DIR);
    return 0;
}

// The key is read and parsed before the data set, so a bad key is refused without reading the
// manifest.
int Sign(const std::string& keyPath, const std::string& manifest, const std::string& output) {
    std::vector<uint8_t> keyBytes;
    const bundle::FileRead keyRead =
        bundle::ReadRegularFile(keyPath, bundle::MAX_KEY_FILE_BYTES, &keyBytes);
    if (!keyRead.ok) {
        return Refused(keyPath, "the secret key cannot be read: " + keyRead.reason);
    }
    bundle::SecretKey key;
    std::string error;
    const bool parsed = bundle::ParseSecretKeyFile(
        std::string_view(reinterpret_cast<const char*>(keyBytes.data()), keyBytes.size()), &key,
        &error);
    // The raw key file bytes are wiped whether or not parsing succeeded; only the parsed key stays
    // in memory.
    sodium_memzero(keyBytes.data(), keyBytes.size());
    if (!parsed) {
        return Refused(keyPath, "is no KESTREL secret key: " + error);
    }
    // Any group or other permission bit triggers the warning: mode 0640 warns, 0600 does not.
    // Signing still goes ahead.
    if ((keyRead.mode & 077) != 0) {
        std::fprintf(stderr, "%s: warning: other users may read this secret key (chmod 600 it)\n",
                     PrintableText(keyPath, 4096).c_str());
    }

    catalogue_compiler::Messages messages;
    bundle::BundleContent content;
    catalogue_compiler::Summary summary;
    std::vector<bundle::FileId> inputs;
    const bool ok =
        catalogue_compiler::ReadDataSet(manifest, &messages, &content, &summary, &inputs);
    // The key file joins the files read, and this list goes to RemoveOldOutput and ReplaceFile
    // together with the output path.
    inputs.push_back(keyRead.id);
    PrintMessages(messages);
    if (!ok) {
        // On a refused data set the old output is removed too, so no stale bundle stays behind
        // (exit status 1).
        bundle::RemoveOldOutput(output, inputs);
        return 1;
    }
    std::vector<uint8_t> bytes;
    // The creation time comes from CreationTime, so setting SOURCE_DATE_EPOCH makes this part of
    // the bundle the same on every run.
    if (!bundle::WriteBundle(content, CreationTime(), key, &bytes, &error)) {
        bundle::RemoveOldOutput(output, inputs);
        return Refused(output, "the bundle cannot be made: " + error);
    }
    error = bundle::ReplaceFile(output, std::string(bytes.begin(), bytes.end()), inputs);
    if (!error.empty()) {
        return Refused(output, error);
    }
    std::printf("%s: %s, key %s\n", PrintableText(output, 4096).c_str(),
                SummaryLine(summary).c_str(), bundle::KeyIdText(key.publicKey.id).c_str());
    return 0;
}

// Every --trust file must read and parse, or the whole check is refused before the bundle is
// judged; with no trusted key the bundle is only inspected, so its signature is reported as not
// checked.
int CheckBundle(const std::string& path, const std::vector<uint8_t>& bytes,
                const std::vector<std::string>& trustFiles) {
    std::vector<bundle::PublicKey> trusted;
    std::string trustedFrom;
    for (const std::string& file : trustFiles) {
        std::vector<uint8_t> keyBytes;
        const bundle::FileRead read =
            bundle::ReadRegularFile(file, bundle::MAX_KEY_FILE_BYTES, &keyBytes);
        if (!read.ok) {
            return Refused(file, "the public key cannot be read: " + read.reason);
        }
        bundle::PublicKey key;
        std::string error;
        if (!bundle::ParsePublicKeyFile(
                std::string_view(reinterpret_cast<const char*>(keyBytes.data()), keyBytes.size()),
                &key, &error)) {
            return Refused(file, "is no KESTREL public key: " + error);
        }
        trusted.push_back(key);
    }
    bundle::BundleVerdict verdict;
    if (trusted.empty()) {
        verdict = bundle::InspectBundle(bytes.data(), bytes.size());
    } else {
        bundle::OpenOptions options;
        options.trusted = trusted;
        options.allowOlder = true; // the program's own data set is not this tool's business
        // allowOlder keeps a bundle from being refused for its sequence; the check concerns only
        // its form and signature.
        verdict = bundle::OpenBundle(bytes.data(), bytes.size(), options);
    }
    if (!verdict.Accepted()) {
        return Refused(path, verdict.reason);
    }
    const bundle::BundleView& view = verdict.view;
    std::string out = PrintableText(path, 4096) + ": firmware bundle, format " +
                      std::to_string(view.header.format) + "\n";
    out += "  key id     " + bundle::KeyIdText(view.header.keyId) + "\n";
    out += "  sequence   " + std::to_string(view.header.sequence) + "\n";
    out += "  created    " + TimeText(view.header.created) + "\n";
    out += "  slots      " + std::to_string(view.slots.size()) + " filled\n";
    for (const bundle::BundleSlot& slot : view.slots) {
        char version[6];
        FormatVersion(slot.version, version);
        // Indices below 10 get an extra space so names line up: "3  name" and "12 name".
        out += "    " + std::to_string(slot.index) + (slot.index < 10 ? "  " : " ") +
               std::string(slot.name) + " ver. " + version + ", " +
               std::to_string(slot.imageBytes) + " bytes\n";
    }
    out += "  sha256     " + view.digest + "\n";
    out += view.signatureChecked
               ? "  signature  holds for key " + bundle::KeyIdText(view.header.keyId) + "\n"
               : "  signature  not checked: name the maker's public key with --trust KEY.pub\n";
    std::fputs(out.c_str(), stdout);
    return 0;
}

// Only the first BUNDLE_MAGIC.size() bytes are read to tell a bundle from a manifest; only a
// bundle is then read whole, up to MAX_BUNDLE_BYTES.
int Check(const std::string& path, const std::vector<std::string>& trustFiles) {
    std::vector<uint8_t> bytes;
    bundle::FileRead read = bundle::ReadFileHead(path, bundle::BUNDLE_MAGIC.size(), &bytes);
    if (read.ok && bundle::LooksLikeBundle(bytes.data(), bytes.size())) {
        read = bundle::ReadRegularFile(path, bundle::MAX_BUNDLE_BYTES, &bytes);
        if (!read.ok) {
            return Refused(path, "the bundle cannot be read: " + read.reason);
        }
        return CheckBundle(path, bytes, trustFiles);
    }
    // --trust applies only to bundles: a readable non-bundle is a command-line error (2), an
    // unreadable file is refused (1).
    if (!trustFiles.empty()) {
        return read.ok
                   ? UsageError("--trust checks a bundle's signature; " + path + " is no bundle")
                   : Refused(path, "the bundle cannot be read: " + read.reason);
    }
    catalogue_compiler::Messages messages;
    catalogue_compiler::Summary summary;
    // Anything not recognised as a bundle is checked as a manifest; the summary line is printed
    // only when it holds no error.
    const bool ok = catalogue_compiler::CheckCatalogue(path, &messages, &summary);
    PrintMessages(messages);
    if (ok) {
        std::printf("%s: %s\n", PrintableText(path, 4096).c_str(), SummaryLine(summary).c_str());
    }
    return ok ? 0 : 1;
}

} // namespace

// Checks run in order: parse errors first, then --help and --version (answered whatever else is
// given), then option combinations, then operand counts, then the task; task -1 means no action,
// which compiles MANIFEST into OUTPUT.
int main(int argc, char** argv) {
    cli::CommandLine line;
    if (std::string why = cli::Parse(argc, argv, {OPTIONS, SIZE_MAX}, &line); !why.empty()) {
        for (const cli::Option& o : OPTIONS) {
            if (o.valueName != nullptr &&
                why == std::string(o.name) + " needs a value: " + o.valueName) {
                why = std::string(o.name) + " needs " + ValueWords(o.id);
            }
        }
        return UsageError(why);
    }
    const cli::Given* action = line.Action();
    const int task = action != nullptr ? action->option->id : -1;
    if (task == HELP) {
        std::printf("%s%s%s", ABOUT, cli::OptionHelp(OPTIONS).c_str(), EXIT_STATUS);
        return 0;
    }
    if (task == VERSION) {
        std::fputs(kestrel_build::VersionLine("kestrel-catalogue").c_str(), stdout);
        return 0;
    }
    const std::vector<std::string> trustFiles = line.Values(TRUST);
    const std::vector<std::string>& files = line.operands;
    const cli::Given* depfile = line.Last(DEPFILE);
    if (!trustFiles.empty() && task != CHECK) {
        return UsageError("--trust goes with --check FILE.kcat");
    }
    // This test comes before the general --depfile one so that --check gets the more precise
    // message.
    if (depfile != nullptr && task == CHECK) {
        return UsageError("--check writes nothing: leave out --depfile");
    }
    if (depfile != nullptr && task >= 0) {
        return UsageError("--depfile goes only with MANIFEST OUTPUT");
    }
    if (task == KEYGEN) {
        if (!files.empty()) {
            return UsageError("--keygen takes only a NAME: unexpected '" + files[0] + "'");
        }
        return Keygen(action->value);
    }
    if (task == CHECK) {
        if (files.size() != 1) {
            return UsageError(files.empty() ? "--check needs a MANIFEST or a FILE.kcat"
                                            : "--check takes only a MANIFEST or a FILE.kcat "
                                              "and writes nothing");
        }
        return Check(files[0], trustFiles);
    }
    // Signing and compiling both need exactly two operands; with three or more, the third is the
    // one named as unexpected.
    if (files.size() != 2) {
        return UsageError(files.size() < 2 ? "a MANIFEST and an OUTPUT are needed"
                                           : "unexpected argument '" + files[2] + "'");
    }
    if (task == SIGN) {
        return Sign(action->value, files[0], files[1]);
    }
    catalogue_compiler::Messages messages;
    const bool ok = catalogue_compiler::CompileCatalogue(
        files[0], files[1], depfile != nullptr ? depfile->value : "", &messages);
    PrintMessages(messages);
    return ok ? 0 : 1;
}
