// Firmware bundles at the library level: a good bundle loads and the engine updates
// simulated devices with its images; a bundle changed at any byte, cut anywhere, grown,
// signed with a key that is not trusted, validly signed over a malformed data set, or older
// than the compiled-in data set is refused with its message and exit code. The bundles of
// the refusals are written by the tests' own signer (tests/support/bundle_signer.h), so
// that it can write what the writer under test never would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bundle/digest.h"
#include "bundle/format.h"
#include "bundle/load.h"
#include "catalogue/catalogue.h"
#include "engine/cycle.h"
#include "platform/host.h"
#include "sim/scenario.h"
#include "sim/sim_adapter.h"
#include "sim/virtual_clock.h"
#include "tests/support/bundle_signer.h"
#include "tests/support/image_builder.h"
#include "tests/support/log_recorder.h"

namespace fs = std::filesystem;
using bundle::BundleRefusal;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::ByteString;
using testsupport::Hex;
using testsupport::ImageBuilder;
using testsupport::KeyOf;
using testsupport::OTHER_SEED;
using testsupport::Packet;
using testsupport::PublicKeyText;
using testsupport::RawBundle;
using testsupport::RawSlot;
using testsupport::SmallBundle;
using testsupport::SmallImage;
using testsupport::TRUSTED_SEED;

namespace {

// The data set the worker is run on: two variants that the compiled-in data set has not.
RawBundle BenchBundle() {
    RawBundle b;
    for (uint8_t i = 0; i < 2; ++i) {
        b.slots.push_back({static_cast<uint8_t>(3 + 4 * i),
                           i == 0 ? "BUNDLED_EN" : "BUNDLED_FR",
                           {0x03, 0x01},
                           ImageBuilder()
                               .Header(static_cast<uint16_t>(0x0C01 + i), 0x0235, 0x0140)
                               .Send(Packet(170, 0x51, i))
                               .SendSlow(Packet(170, 0x51, 9))
                               .Final(Packet(170, 0x51, 5))
                               .End()
                               .Bytes(),
                           {}});
    }
    return b;
}

class BundleLoading : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kestrel-bundle-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_ / "keys.d");
        std::ofstream(dir_ / "keys.d" / "maker.pub") << PublicKeyText(KeyOf(TRUSTED_SEED));
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Write(const std::string& name, const ByteString& bytes) {
        std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return (dir_ / name).string();
    }
    bundle::BundleLoadRequest Request(const std::string& path) const {
        bundle::BundleLoadRequest request;
        request.path = path;
        request.keysDir = (dir_ / "keys.d").string();
        request.compiledSequence = 5;
        return request;
    }
    bundle::BundleLoad Load(const ByteString& bytes) {
        return bundle::LoadBundle(Request(Write("test.kcat", bytes)));
    }
    std::string Path() const { return (dir_ / "test.kcat").string(); }

    fs::path dir_;
};

// One refusal as a test expects it: the kind, the exit code, and the one line.
void ExpectRefused(const bundle::BundleLoad& load, BundleRefusal refusal, int code,
                   const std::string& start, const std::string& part = "") {
    EXPECT_FALSE(load.Loaded());
    EXPECT_EQ(load.refusal, refusal) << load.message;
    EXPECT_EQ(load.exitCode, code);
    EXPECT_THAT(load.message, StartsWith(start));
    EXPECT_THAT(load.message, HasSubstr(part));
    EXPECT_EQ(load.message.find('\n'), std::string::npos);
}

} // namespace

// What the writer makes is the documented layout, byte for byte: the same data set, time
// and key give the very bytes of the test's own signer.
TEST_F(BundleLoading, TheWriterMakesTheDocumentedLayout) {
    const RawBundle raw = BenchBundle();
    bundle::BundleContent content;
    for (const RawSlot& slot : raw.slots) {
        content.entries.push_back({slot.index, slot.name, slot.version, slot.image});
    }
    content.infoRequest = raw.info;
    content.bridgeRequest = raw.bridge;
    content.sequence = raw.sequence;
    std::vector<uint8_t> written;
    std::string error;
    ASSERT_TRUE(bundle::WriteBundle(content, raw.created, bundle::KeyFromSeed(TRUSTED_SEED),
                                    &written, &error))
        << error;
    EXPECT_EQ(written, raw.Signed(TRUSTED_SEED));
}

TEST_F(BundleLoading, AGoodBundleUpdatesSimulatedDevicesWithItsImages) {
    const RawBundle raw = BenchBundle();
    const ByteString bytes = raw.Signed(TRUSTED_SEED);
    const bundle::BundleLoad load = Load(bytes);
    ASSERT_TRUE(load.Loaded()) << load.message;
    EXPECT_EQ(load.exitCode, 0);
    EXPECT_EQ(load.message, "");
    EXPECT_THAT(load.warnings, testing::IsEmpty());

    const bundle::DataSetInfo& info = load.bundle->Info();
    EXPECT_FALSE(info.compiledIn);
    EXPECT_EQ(info.source, Path());
    EXPECT_EQ(info.entries, 2);
    const ByteString data = raw.Data();
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, data.data(), data.size());
    EXPECT_EQ(info.digest, Hex(digest, sizeof digest));
    EXPECT_EQ(info.sequence, 7u);
    EXPECT_EQ(info.keyId, Hex(KeyOf(TRUSTED_SEED).id.data(), 8));
    EXPECT_EQ(info.created, 1767225600u);

    // The catalogue holds the bundle's bytes, and only its slots.
    const Catalogue& catalogue = load.bundle->GetCatalogue();
    for (int s = 0; s < SLOT_COUNT; ++s) {
        SCOPED_TRACE("slot " + std::to_string(s));
        const RawSlot* slot = nullptr;
        for (const RawSlot& r : raw.slots) {
            slot = r.index == s ? &r : slot;
        }
        if (slot == nullptr) {
            EXPECT_EQ(catalogue.slots[s].name, nullptr);
            EXPECT_EQ(catalogue.slots[s].version, nullptr);
            EXPECT_EQ(catalogue.slots[s].image, nullptr);
            continue;
        }
        EXPECT_STREQ(catalogue.slots[s].name, slot->name.c_str());
        EXPECT_EQ(ByteString(catalogue.slots[s].version, catalogue.slots[s].version + 2),
                  ByteString(slot->version.begin(), slot->version.end()));
        EXPECT_EQ(
            ByteString(catalogue.slots[s].image, catalogue.slots[s].image + slot->image.size()),
            slot->image);
    }
    EXPECT_EQ(ByteString(catalogue.infoRequest, catalogue.infoRequest + 42), raw.info);
    EXPECT_EQ(ByteString(catalogue.bridgeRequest, catalogue.bridgeRequest + 42), raw.bridge);

    // The engine runs on it: one device per variant of the bundle, each updated to its image.
    static sim::Bench* bench = nullptr;
    static int boxes = 0;
    struct Host {
        static int Box(const char*, const char*, unsigned style) {
            // "Update done o.k.": Yes (the next device) once, then No (the end).
            return (style & 0x0Fu) != BOX_YESNO ? ANSWER_OK : ++boxes == 1 ? ANSWER_YES : ANSWER_NO;
        }
        static void Exit() {}
        static void CycleEnded(int result) { bench->CycleEnded(result); }
    };
    const HostBackend host{
        .messageBox = Host::Box, .requestExit = Host::Exit, .cycleEnded = Host::CycleEnded};
    testsupport::FreshLog freshLog;
    sim::StartVirtualClock(0);
    InstallHost(&host);
    SelectCatalogue(&catalogue);
    sim::BenchOptions options;
    options.catalogue = &catalogue;
    auto made = sim::Bench::Create("healthy", sim::VirtualTime(), options);
    ASSERT_NE(made, nullptr);
    bench = made.get();
    bench->Adapter().Install();
    EXPECT_EQ(UpdateThread(nullptr), 0u);
    SelectCatalogue(nullptr);
    InstallHost(nullptr);
    sim::StopVirtualClock();
    const std::vector<sim::HeldFirmware> held = bench->Devices();
    ASSERT_EQ(held.size(), 2u);
    for (std::size_t i = 0; i < held.size(); ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        EXPECT_EQ(held[i].slot, raw.slots[i].index);
        EXPECT_TRUE(held[i].complete);
        EXPECT_EQ(held[i].codeH, 0x0C01 + i);
        EXPECT_EQ(held[i].codeS, 0x0140);
    }
    bench = nullptr;
}

// Any single byte changed, in two ways, at every position: the header's magic and format
// version say it is no bundle this program reads; the key id names a key that is not
// trusted; every other byte breaks the signature.
TEST_F(BundleLoading, EveryChangedByteIsRefused) {
    const ByteString good = SmallBundle().Signed(TRUSTED_SEED);
    ASSERT_TRUE(Load(good).Loaded());
    const std::string file = Path() + ": ";
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (uint8_t change : {0x01, 0xFF}) {
            SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(change));
            ByteString bytes = good;
            bytes[at] ^= change;
            const bundle::BundleLoad load = Load(bytes);
            if (at < 8) {
                ExpectRefused(load, BundleRefusal::Unreadable, 40,
                              file + "is not a KESTREL firmware bundle");
            } else if (at < 10) {
                ExpectRefused(load, BundleRefusal::Unreadable, 40,
                              file + "is a bundle of format version ");
            } else if (at >= 24 && at < 32) {
                ExpectRefused(load, BundleRefusal::Untrusted, 41, file + "is signed with key ",
                              ", which is not a trusted key");
            } else {
                ExpectRefused(load, BundleRefusal::Altered, 42,
                              file + "does not match its signature: the file is damaged or "
                                     "was altered");
            }
        }
    }
}

TEST_F(BundleLoading, EveryCutAndAnyGrowthIsRefused) {
    const ByteString good = SmallBundle().Signed(TRUSTED_SEED);
    const std::string file = Path() + ": ";
    for (std::size_t size = 0; size < good.size(); ++size) {
        SCOPED_TRACE("cut to " + std::to_string(size) + " bytes");
        const bundle::BundleLoad load = Load(ByteString(good.begin(), good.begin() + size));
        if (size < 8) {
            ExpectRefused(load, BundleRefusal::Unreadable, 40, file + "is not a KESTREL");
        } else if (size < 104) {
            ExpectRefused(load, BundleRefusal::Altered, 42,
                          file + "is cut short: " + std::to_string(size) + " bytes");
        } else {
            ExpectRefused(load, BundleRefusal::Altered, 42, file + "does not match its signature");
        }
    }
    const ByteString signature(good.end() - 64, good.end());
    for (const ByteString& tail : {ByteString{0x00}, ByteString(64, 0xFF), signature}) {
        SCOPED_TRACE("grown by " + std::to_string(tail.size()) + " bytes");
        ByteString grown = good;
        grown.insert(grown.end(), tail.begin(), tail.end());
        ExpectRefused(Load(grown), BundleRefusal::Altered, 42,
                      file + "does not match its signature");
    }
}

// Which keys are trusted: every *.pub of the keys folder and every --trust file; nothing
// else. A broken file of the folder is passed over with a warning; a broken --trust file
// stops the run.
TEST_F(BundleLoading, OnlyTrustedKeysAreAccepted) {
    const std::string other = Hex(KeyOf(OTHER_SEED).id.data(), 8);
    const std::string trusted = Hex(KeyOf(TRUSTED_SEED).id.data(), 8);
    const ByteString signedByOther = SmallBundle().Signed(OTHER_SEED);
    const std::string file = Path() + ": ";
    ExpectRefused(Load(signedByOther), BundleRefusal::Untrusted, 41,
                  file + "is signed with key " + other +
                      ", which is not a trusted key (trusted: " + trusted + ")");

    fs::remove(dir_ / "keys.d" / "maker.pub");
    ExpectRefused(Load(SmallBundle().Signed(TRUSTED_SEED)), BundleRefusal::Untrusted, 41,
                  file + "is signed with key " + trusted + ", and no key is trusted",
                  "; trusted are the keys in " + (dir_ / "keys.d").string() +
                      " and those named with --trust");

    // The other key by --trust, the maker's in the folder again beside files that are no key.
    std::ofstream(dir_ / "other.pub") << PublicKeyText(KeyOf(OTHER_SEED));
    std::ofstream(dir_ / "keys.d" / "maker.pub") << PublicKeyText(KeyOf(TRUSTED_SEED));
    std::ofstream(dir_ / "keys.d" / "README") << "not a key, not a .pub";
    std::ofstream(dir_ / "keys.d" / "broken.pub") << "kestrel-ed25519-public 0123\n";
    fs::create_directory(dir_ / "keys.d" / "folder.pub");
    bundle::BundleLoadRequest request = Request(Write("other.kcat", signedByOther));
    request.trustFiles = {(dir_ / "other.pub").string()};
    bundle::BundleLoad load = bundle::LoadBundle(request);
    EXPECT_TRUE(load.Loaded()) << load.message;
    EXPECT_THAT(load.warnings,
                testing::ElementsAre(
                    (dir_ / "keys.d" / "broken.pub").string() +
                        ": passed over: is no KESTREL public key: its key is not 64 hexadecimal "
                        "digits",
                    (dir_ / "keys.d" / "folder.pub").string() +
                        ": passed over: cannot be read: it is a folder"));
    request.path = Write("maker.kcat", SmallBundle().Signed(TRUSTED_SEED));
    EXPECT_TRUE(bundle::LoadBundle(request).Loaded());

    struct BadTrust {
        const char* what;
        std::string file;
        std::string message;
    };
    std::ofstream(dir_ / "secret.key") << "kestrel-ed25519-secret " << std::string(64, 'a') << "\n";
    const BadTrust bad[] = {
        {"missing", (dir_ / "none.pub").string(), ": cannot be read: No such file or directory"},
        {"a folder", (dir_ / "keys.d").string(), ": cannot be read: it is a folder"},
        {"a secret key", (dir_ / "secret.key").string(),
         ": is no KESTREL public key: its key line does not start with 'kestrel-ed25519-public'"},
    };
    for (const BadTrust& b : bad) {
        SCOPED_TRACE(b.what);
        request.trustFiles = {(dir_ / "other.pub").string(), b.file};
        ExpectRefused(bundle::LoadBundle(request), BundleRefusal::KeyUnreadable, 45,
                      b.file + b.message);
    }
}

// Validly signed by a trusted key, and yet refused: each data set breaks one of the
// compiler's checks, and the message names the byte of the file where it does.
TEST_F(BundleLoading, SignedButMalformedDataSetsAreRefused) {
    const ByteString tooManyRecords = [] {
        ImageBuilder image;
        for (int i = 0; i <= MAX_RECORDS; ++i) {
            image.Filler();
        }
        return image.End().Bytes();
    }();
    const ByteString padded = [] {
        ByteString image = SmallImage(0x0C01);
        image.resize(image.size() + MAX_PADDING_BYTES + 1, 0xFF);
        return image;
    }();
    // Offsets: the header is 40 bytes; slot 0's index at 40, name length 41, name from 42
    // ("TINY_EN", 7 bytes), version at 49, image length at 51, image from 55 (31 bytes), the
    // info request at 86, the bridge request at 128, the end of the data at 170.
    struct Case {
        const char* what;
        std::function<void(RawBundle&)> spoil;
        std::string message; // after "FILE: is malformed at byte "
    };
    const Case cases[] = {
        {"a reserved byte set", [](RawBundle& b) { b.reservedTail = 0x010000; }, "39: a reserved"},
        {"data length not the file's", [](RawBundle& b) { b.dataBytes = 129; },
         "32: the header gives 129 data bytes; the file holds 130"},
        {"no slot", [](RawBundle& b) { b.slots.clear(); },
         "36: the header gives 0 filled slots; a data set fills 1 to 21"},
        {"22 slots in the header", [](RawBundle& b) { b.entries = 22; },
         "36: the header gives 22 filled slots"},
        {"more slots in the header than in the data", [](RawBundle& b) { b.entries = 2; },
         // The info request is read as a second slot: slot 1, named by its packet.
         "88: slot 1: the name holds byte 0xDC, which is not printable ASCII"},
        {"slot number 21", [](RawBundle& b) { b.slots[0].index = 21; },
         "40: filled slot 1 of 1: slot number 21 is out of range 0 to 20"},
        {"slots out of order",
         [](RawBundle& b) {
             b.slots.insert(b.slots.begin(), RawSlot{5, "A_EN", {1, 2}, SmallImage(0x0C05), {}});
         },
         "83: filled slot 2 of 2: slot 0 follows slot 5"},
        {"a slot given twice", [](RawBundle& b) { b.slots.push_back(b.slots[0]); },
         "86: filled slot 2 of 2: slot 0 follows slot 0"},
        {"an empty name", [](RawBundle& b) { b.slots[0].name = ""; },
         "42: slot 0: the name is empty"},
        {"a control byte in the name", [](RawBundle& b) { b.slots[0].name = "TI\x1b[2J"; },
         "44: slot 0: the name holds byte 0x1B, which is not printable ASCII"},
        {"a NUL in the name", [](RawBundle& b) { b.slots[0].name = std::string("TI\0NY", 5); },
         "44: slot 0: the name holds byte 0x00"},
        {"a name of 166 characters",
         [](RawBundle& b) { b.slots[0].name = std::string(MAX_NAME_CHARS + 1, 'N'); },
         "42: slot 0: the name has 166 characters; at most 165"},
        {"an image length past the data section",
         [](RawBundle& b) { b.slots[0].imageLength = 32 + 84 + 1; },
         "51: slot 0: the image's 117 bytes run past the data section (115 bytes left)"},
        {"an image length of 4 GB", [](RawBundle& b) { b.slots[0].imageLength = 0xFFFFFFFFu; },
         "51: slot 0: the image has 4294967295 bytes; an image holds at most 16863253"},
        {"an image shorter than its header", [](RawBundle& b) { b.slots[0].image.resize(10); },
         "65: slot 0: image offset 10: the image has 10 bytes, fewer than its 16-byte header"},
        {"a record running past the image",
         [](RawBundle& b) {
             b.slots[0].image = ImageBuilder().Send(Packet(100)).End().Bytes();
             b.slots[0].image.resize(60);
         },
         "71: slot 0: image offset 16: the record's payload of 100 bytes runs past the end of "
         "the image (42 bytes left)"},
        {"no end record",
         [](RawBundle& b) { b.slots[0].image = ImageBuilder().Send(Packet(6)).Bytes(); },
         "79: slot 0: image offset 24: the record stream has no end record within the image"},
        {"4101 records", [&](RawBundle& b) { b.slots[0].image = tooManyRecords; },
         "8271: slot 0: image offset 8216: the record stream has more than 4100 records"},
        {"more padding than a page", [&](RawBundle& b) { b.slots[0].image = padded; },
         "86: slot 0: image offset 31: 65537 bytes behind the end record; more than 65536 is "
         "not padding"},
        {"an info request of another type", [](RawBundle& b) { b.info[0] = RT_SEND_SLOW; },
         "86: info request: a stored request must be an RT_SEND record of 40 payload bytes"},
        {"a bridge request of another length", [](RawBundle& b) { b.bridge[1] = 39; },
         "128: bridge request: a stored request must be an RT_SEND record"},
        {"bytes behind the bridge request",
         [](RawBundle& b) {
             b.behind = {0, 0, 0};
         },
         "170: 3 bytes stand behind the bridge request in the data section"},
        {"the bridge request cut short", [](RawBundle& b) { b.bridge.resize(30); },
         "128: the data section ends before the bridge request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawBundle raw = SmallBundle();
        c.spoil(raw);
        ExpectRefused(Load(raw.Signed(TRUSTED_SEED)), BundleRefusal::Malformed, 43,
                      Path() + ": is malformed at byte " + c.message);
    }
}

TEST_F(BundleLoading, AnOlderDataSetOnlyWithAllowOlder) {
    struct Case {
        uint32_t sequence;
        bool allowOlder;
        bool loads;
    };
    const Case cases[] = {{4, false, false}, {4, true, true},  {0, true, true},
                          {5, false, true},  {6, false, true}, {0xFFFFFFFFu, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("sequence " + std::to_string(c.sequence) +
                     (c.allowOlder ? " with --allow-older" : ""));
        RawBundle raw = SmallBundle();
        raw.sequence = c.sequence;
        bundle::BundleLoadRequest request = Request(Write("test.kcat", raw.Signed(TRUSTED_SEED)));
        request.allowOlder = c.allowOlder;
        const bundle::BundleLoad load = bundle::LoadBundle(request);
        if (c.loads) {
            ASSERT_TRUE(load.Loaded()) << load.message;
            EXPECT_EQ(load.bundle->Info().sequence, c.sequence);
        } else {
            ExpectRefused(load, BundleRefusal::Older, 44,
                          Path() + ": holds data set sequence 4, older than the compiled-in data "
                                   "set's 5 (--allow-older loads it anyway)");
        }
    }
}

// What is not a bundle at all: refused before any key is looked at, a FIFO included
// (at once, not when a writer comes).
TEST_F(BundleLoading, WhatIsNoBundleIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo((dir_ / "fifo.kcat").c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder.kcat");
    std::ofstream(dir_ / "manifest.txt") << "[requests]\ninfo = info.bin\n";
    RawBundle future = SmallBundle();
    future.format = 2;
    Write("future.kcat", future.Signed(TRUSTED_SEED));
    struct Case {
        std::string file;
        std::string message;
    };
    const Case cases[] = {
        {"missing.kcat", ": cannot be read: No such file or directory"},
        {"fifo.kcat", ": cannot be read: it is not a regular file"},
        {"folder.kcat", ": cannot be read: it is a folder"},
        {"manifest.txt", ": is not a KESTREL firmware bundle"},
        {"future.kcat", ": is a bundle of format version 2; this program reads version 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = (dir_ / c.file).string();
        ExpectRefused(bundle::LoadBundle(Request(path)), BundleRefusal::Unreadable, 40,
                      path + c.message);
    }
}

// The compiled-in data set is named the same way as a bundle, from what the catalogue
// compiler generated into the program.
TEST(DataSetInfo, CompiledInNamesTheGeneratedDataSet) {
    const bundle::DataSetInfo info = bundle::CompiledInDataSet();
    EXPECT_TRUE(info.compiledIn);
    EXPECT_EQ(info.source, "compiled-in");
    EXPECT_EQ(info.entries, FirmwareCatalogueEntries);
    EXPECT_EQ(info.digest, FirmwareCatalogueDigest);
    EXPECT_EQ(info.sequence, FirmwareCatalogueSequence);
    EXPECT_EQ(info.keyId, "");
}
