// kestrel-catalogue: checks a firmware data set and writes the C++ source of the
// compiled-in catalogue, or only checks it (--check); makes a signing key (--keygen), a
// signed bundle of a data set (--sign) and tells what a bundle holds (--check FILE.kcat).
// Exit status 0 when all is good, 1 when a data set, bundle or key is refused (then no
// OUTPUT is left behind), 2 for a wrong command line.
#include <sodium.h>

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
#include "kestrel_build_info.h"
#include "tools/catalogue/compiler.h"

namespace {

const char USAGE[] =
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
    "\n"
    "  --check         check only: write nothing, print the number of filled slots and\n"
    "                  the data set's SHA-256 (the same as `kestrel --version` shows);\n"
    "                  of a bundle, also its key id, sequence and slots\n"
    "  --trust KEY.pub with --check of a bundle: say whether its signature holds for\n"
    "                  this public key (repeatable)\n"
    "  --keygen NAME   make a signing key: NAME.key (secret, mode 0600) and NAME.pub;\n"
    "                  an existing file is never overwritten\n"
    "  --sign KEY      build a bundle of MANIFEST's data set, signed with KEY (a .key)\n"
    "  --depfile FILE  also write a make-style list of the files read, for the build\n"
    "  --help, -h      this text\n"
    "  --version       the version\n"
    "\n"
    "Exit status: 0 good, 1 refused, 2 wrong command line. See kestrel-catalogue(1).\n";

int UsageError(const std::string& text) {
    std::fprintf(stderr, "kestrel-catalogue: error: %s (try --help)\n",
                 PrintableText(text, 200).c_str());
    return 2;
}

int Refused(const std::string& path, const std::string& text) {
    std::fprintf(stderr, "%s: error: %s\n", PrintableText(path, 4096).c_str(), text.c_str());
    return 1;
}

void PrintMessages(const catalogue_compiler::Messages& messages) {
    for (const std::string& warning : messages.warnings) {
        std::fprintf(stderr, "%s\n", warning.c_str());
    }
    for (const std::string& error : messages.errors) {
        std::fprintf(stderr, "%s\n", error.c_str());
    }
}

std::string SummaryLine(const catalogue_compiler::Summary& summary) {
    return std::to_string(summary.entries) + " slots filled, sha256 " + summary.digest +
           ", sequence " + std::to_string(summary.sequence);
}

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

int Keygen(const std::string& name) {
    const std::string secretPath = name + ".key";
    const std::string publicPath = name + ".pub";
    for (const std::string& path : {secretPath, publicPath}) {
        std::error_code ec;
        if (std::filesystem::symlink_status(path, ec).type() !=
            std::filesystem::file_type::not_found) {
            return Refused(path, "it exists already, and a key is never overwritten");
        }
    }
    const std::string shown = std::filesystem::path(name).filename().string();
    const bundle::SecretKey key = bundle::GenerateKey();
    std::string error = bundle::CreateNewFile(secretPath, SecretKeyFileText(key, shown), 0600);
    if (!error.empty()) {
        return Refused(secretPath, "cannot be written: " + error);
    }
    error = bundle::CreateNewFile(publicPath, PublicKeyFileText(key.publicKey, shown), 0644);
    if (!error.empty()) {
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
    sodium_memzero(keyBytes.data(), keyBytes.size());
    if (!parsed) {
        return Refused(keyPath, "is no KESTREL secret key: " + error);
    }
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
    inputs.push_back(keyRead.id);
    PrintMessages(messages);
    if (!ok) {
        bundle::RemoveOldOutput(output, inputs);
        return 1;
    }
    std::vector<uint8_t> bytes;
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
    if (!trustFiles.empty()) {
        return read.ok
                   ? UsageError("--trust checks a bundle's signature; " + path + " is no bundle")
                   : Refused(path, "the bundle cannot be read: " + read.reason);
    }
    catalogue_compiler::Messages messages;
    catalogue_compiler::Summary summary;
    const bool ok = catalogue_compiler::CheckCatalogue(path, &messages, &summary);
    PrintMessages(messages);
    if (ok) {
        std::printf("%s: %s\n", PrintableText(path, 4096).c_str(), SummaryLine(summary).c_str());
    }
    return ok ? 0 : 1;
}

// An option's value: the next argument, or what follows "OPTION=". Returns false (with
// nothing taken) when there is none.
bool OptionValue(const std::string& arg, const std::string& option, int argc, char** argv, int* i,
                 std::string* value) {
    if (arg == option) {
        if (*i + 1 >= argc) {
            return false;
        }
        *value = argv[++*i];
    } else {
        *value = arg.substr(option.size() + 1);
    }
    return !value->empty();
}

bool IsOption(const std::string& arg, const std::string& option) {
    return arg == option || arg.rfind(option + "=", 0) == 0;
}

} // namespace

int main(int argc, char** argv) {
    bool check = false;
    std::string depfile, keygen, signKey;
    bool depfileGiven = false, keygenGiven = false, signGiven = false;
    std::vector<std::string> trustFiles;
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
        } else if (IsOption(arg, "--depfile")) {
            if (!OptionValue(arg, "--depfile", argc, argv, &i, &depfile)) {
                return UsageError("--depfile needs a file");
            }
            depfileGiven = true;
        } else if (IsOption(arg, "--keygen")) {
            if (!OptionValue(arg, "--keygen", argc, argv, &i, &keygen)) {
                return UsageError("--keygen needs a NAME");
            }
            keygenGiven = true;
        } else if (IsOption(arg, "--sign")) {
            if (!OptionValue(arg, "--sign", argc, argv, &i, &signKey)) {
                return UsageError("--sign needs a secret key file");
            }
            signGiven = true;
        } else if (IsOption(arg, "--trust")) {
            std::string file;
            if (!OptionValue(arg, "--trust", argc, argv, &i, &file)) {
                return UsageError("--trust needs a public key file");
            }
            trustFiles.push_back(file);
        } else {
            return UsageError("unknown option '" + arg + "'");
        }
    }
    if (check + keygenGiven + signGiven > 1) {
        return UsageError("--check, --keygen and --sign are three different tasks: give one");
    }
    if (!trustFiles.empty() && !check) {
        return UsageError("--trust goes with --check FILE.kcat");
    }
    if (depfileGiven && check) {
        return UsageError("--check writes nothing: leave out --depfile");
    }
    if (depfileGiven && (keygenGiven || signGiven)) {
        return UsageError("--depfile goes only with MANIFEST OUTPUT");
    }
    if (keygenGiven) {
        if (!files.empty()) {
            return UsageError("--keygen takes only a NAME: unexpected '" + files[0] + "'");
        }
        return Keygen(keygen);
    }
    if (check) {
        if (files.size() != 1) {
            return UsageError(files.empty() ? "--check needs a MANIFEST or a FILE.kcat"
                                            : "--check takes only a MANIFEST or a FILE.kcat "
                                              "and writes nothing");
        }
        return Check(files[0], trustFiles);
    }
    if (files.size() != 2) {
        return UsageError(files.size() < 2 ? "a MANIFEST and an OUTPUT are needed"
                                           : "unexpected argument '" + files[2] + "'");
    }
    if (signGiven) {
        return Sign(signKey, files[0], files[1]);
    }
    catalogue_compiler::Messages messages;
    const bool ok = catalogue_compiler::CompileCatalogue(files[0], files[1], depfile, &messages);
    PrintMessages(messages);
    return ok ? 0 : 1;
}
