// The one call a front end makes to run on a firmware bundle instead of the compiled-in
// data set, before it touches any adapter: LoadBundle reads the trusted keys and the
// bundle, checks it (bundle/reader.h) and hands back a Catalogue for SelectCatalogue,
// pointing into the checked bytes, with what names the data set; or a refusal with its
// one-line message and its exit code. Also what names the compiled-in data set, so that
// every front end describes either the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bundle/reader.h"
#include "catalogue/catalogue.h"
#include "catalogue/identity.h"
#include "kestrel_build_info.h"

namespace bundle {

struct BundleLoad;
struct BundleLoadRequest;
BundleLoad LoadBundle(const BundleLoadRequest& request);

// What names a data set to a person and in records.
struct DataSetInfo {
    bool compiledIn = true;
    std::string source = "compiled-in"; // or the bundle's path as given
    int entries = 0;                    // filled slots
    std::string digest; // SHA-256, 64 hexadecimal digits (the same for the same data)
    uint32_t sequence = 0;
    std::string keyId;    // the signing key's id, 16 hexadecimal digits; empty if compiled in
    uint64_t created = 0; // seconds since 1970 UTC; 0 if compiled in
};

// The compiled-in data set (catalogue/identity.h).
DataSetInfo CompiledInDataSet();

// A bundle that passed every check: it owns the bytes the catalogue points into. Keep it
// alive, and in place, for as long as its catalogue is selected.
class LoadedBundle {
  public:
    LoadedBundle() = default;
    LoadedBundle(const LoadedBundle&) = delete;
    LoadedBundle& operator=(const LoadedBundle&) = delete;

    const Catalogue& GetCatalogue() const { return catalogue_; }
    const DataSetInfo& Info() const { return info_; }

  private:
    friend BundleLoad LoadBundle(const BundleLoadRequest& request);
    std::vector<uint8_t> bytes_;
    std::string names_[SLOT_COUNT]; // each name with the NUL the program's texts need
    CatalogueSlot slots_[SLOT_COUNT] = {};
    Catalogue catalogue_{};
    DataSetInfo info_;
};

struct BundleLoadRequest {
    std::string path;                              // the .kcat file
    std::vector<std::string> trustFiles;           // public key files named on the command line
    std::string keysDir = kestrel_build::KEYS_DIR; // every *.pub in it is trusted (it may be
                                                   // missing)
    uint32_t compiledSequence = FirmwareCatalogueSequence; // of the compiled-in data set
    bool allowOlder = false; // load a bundle older than the compiled-in data set
};

// The terminal program's exit codes of the refusals, beside the others of its outcome table.
constexpr int EXIT_CATALOGUE_UNREADABLE = 40;
constexpr int EXIT_CATALOGUE_UNTRUSTED = 41;
constexpr int EXIT_CATALOGUE_ALTERED = 42;
constexpr int EXIT_CATALOGUE_MALFORMED = 43;
constexpr int EXIT_CATALOGUE_OLDER = 44;
constexpr int EXIT_TRUST_KEY_UNREADABLE = 45;

// The outcome's name ("catalogue-altered"), exit code and meaning, for the outcome table,
// --help and the records. None gives "", 0, "".
const char* RefusalName(BundleRefusal refusal);
int RefusalExitCode(BundleRefusal refusal);
const char* RefusalMeaning(BundleRefusal refusal);

struct BundleLoad {
    BundleRefusal refusal = BundleRefusal::None;
    int exitCode = 0;
    // One line naming the file and the reason, printable: "dev.kcat: does not match its
    // signature: the file is damaged or was altered". Empty when loaded.
    std::string message;
    // Key files of the keys folder that were passed over, one line each.
    std::vector<std::string> warnings;
    std::unique_ptr<const LoadedBundle> bundle; // set when loaded
    bool Loaded() const { return bundle != nullptr; }
};

// Reads, checks and, when every check holds, loads the bundle of `request`. Nothing of a
// refused bundle is kept.
BundleLoad LoadBundle(const BundleLoadRequest& request);

// The public keys of `files` and of every *.pub in `keysDir`, as LoadBundle trusts them.
// A named file that cannot be used ends the reading: false, with the refusal's message
// in `error`. A file of the folder that cannot be used is passed over with a warning.
bool ReadTrustedKeys(const std::vector<std::string>& files, const std::string& keysDir,
                     std::vector<PublicKey>* keys, std::vector<std::string>* warnings,
                     std::string* error);

} // namespace bundle
