// Loading a firmware bundle for a front end: the trusted keys from the command line and
// the keys folder, the bundle's bytes, the checks, and the catalogue built over the bytes.
#include "bundle/load.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "bundle/files.h"
#include "catalogue/checks.h"

namespace bundle {

namespace {

// There is one row per refusal: its name for records, the terminal program's exit code and the
// sentence for --help. BundleRefusal::None has no row.
struct RefusalInfo {
    BundleRefusal refusal;
    const char* name;
    int code;
    const char* meaning;
};

constexpr RefusalInfo REFUSALS[] = {
    {BundleRefusal::Unreadable, "catalogue-unreadable", EXIT_CATALOGUE_UNREADABLE,
     "the --catalogue file cannot be read, is no bundle or of an unknown format"},
    {BundleRefusal::Untrusted, "catalogue-untrusted", EXIT_CATALOGUE_UNTRUSTED,
     "the bundle is unsigned or signed with a key that is not trusted"},
    {BundleRefusal::Altered, "catalogue-altered", EXIT_CATALOGUE_ALTERED,
     "the bundle does not match its signature: damaged or altered"},
    {BundleRefusal::Malformed, "catalogue-malformed", EXIT_CATALOGUE_MALFORMED,
     "the bundle is signed, but its data set is malformed"},
    {BundleRefusal::Older, "catalogue-older", EXIT_CATALOGUE_OLDER,
     "the bundle is older than the compiled-in data set (see --allow-older)"},
    {BundleRefusal::KeyUnreadable, "trust-key-unreadable", EXIT_TRUST_KEY_UNREADABLE,
     "a --trust key file cannot be read or is no public key"},
};

// Find searches REFUSALS in order. A refusal without a row, such as None, gives nullptr, which the
// three lookups below turn into "", 0 and "".
const RefusalInfo* Find(BundleRefusal refusal) {
    for (const RefusalInfo& info : REFUSALS) {
        if (info.refusal == refusal) {
            return &info;
        }
    }
    return nullptr;
}

// Reads one public key file. Returns false with the phrase behind the file's name.
bool ReadKeyFile(const std::string& path, PublicKey* key, std::string* reason) {
    std::vector<uint8_t> bytes;
    // Reading stops at MAX_KEY_FILE_BYTES, and a larger file is reported as no key file rather
    // than as unreadable. The reason is worded to follow the file's name, as in 'dev.pub: cannot
    // be read: ...'.
    const FileRead read = ReadRegularFile(path, MAX_KEY_FILE_BYTES, &bytes);
    if (!read.ok) {
        *reason = read.tooLarge ? "is no public key file: " + read.reason
                                : "cannot be read: " + read.reason;
        return false;
    }
    std::string error;
    if (!ParsePublicKeyFile(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), key,
            &error)) {
        *reason = "is no KESTREL public key: " + error;
        return false;
    }
    return true;
}

void AddKey(std::vector<PublicKey>* keys, const PublicKey& key) {
    // Keys are compared by their bytes, so a key given both with --trust and in the folder is kept
    // once, at its first position.
    if (std::none_of(keys->begin(), keys->end(),
                     [&](const PublicKey& k) { return k.bytes == key.bytes; })) {
        keys->push_back(key);
    }
}

// The load is taken by value, so warnings already gathered stay with the refusal. The message is
// capped at 400 through PrintableText.
BundleLoad Refused(BundleLoad load, BundleRefusal refusal, const std::string& message) {
    load.refusal = refusal;
    load.exitCode = RefusalExitCode(refusal);
    load.message = PrintableText(message, 400);
    return load;
}

} // namespace

const char* RefusalName(BundleRefusal refusal) {
    const RefusalInfo* info = Find(refusal);
    return info != nullptr ? info->name : "";
}

int RefusalExitCode(BundleRefusal refusal) {
    const RefusalInfo* info = Find(refusal);
    return info != nullptr ? info->code : 0;
}

const char* RefusalMeaning(BundleRefusal refusal) {
    const RefusalInfo* info = Find(refusal);
    return info != nullptr ? info->meaning : "";
}

DataSetInfo CompiledInDataSet() {
    DataSetInfo info;
    // keyId and created keep their empty and zero defaults, which mark the compiled-in set.
    info.compiledIn = true;
    info.source = "compiled-in";
    info.entries = FirmwareCatalogueEntries;
    info.digest = FirmwareCatalogueDigest;
    info.sequence = FirmwareCatalogueSequence;
    return info;
}

bool ReadTrustedKeys(const std::vector<std::string>& files, const std::string& keysDir,
                     std::vector<PublicKey>* keys, std::vector<std::string>* warnings,
                     std::string* error) {
    // Named files come first, and any failure ends the reading with false. Keys read before the
    // failing file remain in *keys.
    for (const std::string& file : files) {
        PublicKey key;
        std::string reason;
        if (!ReadKeyFile(file, &key, &reason)) {
            *error = file + ": " + reason;
            return false;
        }
        AddKey(keys, key);
    }
    // A missing folder trusts nothing; in the folder, only *.pub files are keys, in name
    // order so that every run reads them alike.
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> found;
    // A missing folder, or one that is_directory cannot check, adds no keys and no warning. An
    // error while listing it adds one warning and keeps the files found so far.
    if (!keysDir.empty() && fs::is_directory(keysDir, ec)) {
        for (fs::directory_iterator it(keysDir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".pub") {
                found.push_back(it->path());
            }
        }
        if (ec) {
            warnings->push_back(keysDir + ": cannot be read: " + ec.message());
        }
    }
    // Sorting the paths gives the keys the same order on every run, and so the same list of ids
    // when a bundle is untrusted.
    std::sort(found.begin(), found.end());
    for (const fs::path& path : found) {
        PublicKey key;
        std::string reason;
        if (ReadKeyFile(path.string(), &key, &reason)) {
            AddKey(keys, key);
        } else {
            warnings->push_back(PrintableText(path.string() + ": passed over: " + reason, 400));
        }
    }
    return true;
}

BundleLoad LoadBundle(const BundleLoadRequest& request) {
    BundleLoad load;
    std::vector<PublicKey> keys;
    std::string error;
    // The keys are read before the bundle, so an unusable --trust file refuses the load whatever
    // the bundle holds.
    if (!ReadTrustedKeys(request.trustFiles, request.keysDir, &keys, &load.warnings, &error)) {
        return Refused(std::move(load), BundleRefusal::KeyUnreadable, error);
    }

    // The bundle lives on the heap and is never copied, so bytes_, the names_ strings and slots_
    // keep their addresses. The catalogue built below points into all three.
    auto bundle = std::make_unique<LoadedBundle>();
    const FileRead read = ReadRegularFile(request.path, MAX_BUNDLE_BYTES, &bundle->bytes_);
    if (!read.ok) {
        return Refused(std::move(load), BundleRefusal::Unreadable,
                       request.path + (read.tooLarge ? ": is no bundle: " : ": cannot be read: ") +
                           read.reason);
    }
    OpenOptions options;
    options.trusted = keys;
    options.compiledSequence = request.compiledSequence;
    options.allowOlder = request.allowOlder;
    // An accepted verdict's view points into bundle->bytes_, which is why the bytes are read
    // straight into the bundle.
    const BundleVerdict verdict = OpenBundle(bundle->bytes_.data(), bundle->bytes_.size(), options);
    if (!verdict.Accepted()) {
        std::string message = request.path + ": " + verdict.reason;
        if (verdict.refusal == BundleRefusal::Untrusted) {
            message +=
                "; trusted are the keys in " + request.keysDir + " and those named with --trust";
        }
        return Refused(std::move(load), verdict.refusal, message);
    }

    const BundleView& view = verdict.view;
    // CheckStructure admitted only indexes below SLOT_COUNT, so i stays within names_ and slots_,
    // and unfilled slots keep their empty defaults. Each name is copied because slot.name views
    // bytes with no terminating NUL.
    for (const BundleSlot& slot : view.slots) {
        const auto i = static_cast<std::size_t>(slot.index);
        bundle->names_[i] = std::string(slot.name);
        bundle->slots_[i] = CatalogueSlot{bundle->names_[i].c_str(), slot.version, slot.image};
    }
    bundle->catalogue_ = Catalogue{bundle->slots_, view.infoRequest, view.bridgeRequest};
    DataSetInfo& info = bundle->info_;
    info.compiledIn = false;
    info.source = request.path;
    info.entries = static_cast<int>(view.slots.size());
    info.digest = view.digest;
    info.sequence = view.header.sequence;
    info.keyId = KeyIdText(view.header.keyId);
    info.created = view.header.created;
    // On any refusal above, the unique_ptr frees the bundle's bytes, so nothing of a refused
    // bundle outlives the call.
    load.bundle = std::move(bundle);
    return load;
}

} // namespace bundle
