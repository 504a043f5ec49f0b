// The development data set: the production shape, for the default seed (which is what the
// build compiles in) and for other seeds; and the same bytes for the same seed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "catalogue/catalogue.h"
#include "tests/support/image_builder.h"
#include "tools/devdata/devdata.h"

namespace {

// A key byte that neither stored request may carry at offset 3.
constexpr uint8_t ALIVE_KEY = 0x3A;

// Bytes with which no request and no record payload may start.
bool IsReplyStart(uint8_t b) {
    return b == 0xAC || b == 0xAD;
}

// Checks one catalogue against the production shape. Every figure here is the data set's
// published shape, not something derived from the generator.
void ExpectProductionShape(const Catalogue& catalogue) {
    // The checks below read requests as records: bytes 0 and 1 are the header, type 0x01 and
    // length 0x28 (40), and the payload starts at byte 2.
    const uint8_t* info = catalogue.infoRequest;
    const uint8_t* bridge = catalogue.bridgeRequest;
    for (const uint8_t* request : {info, bridge}) {
        EXPECT_EQ(request[0], 0x01);
        EXPECT_EQ(request[1], 0x28);
        EXPECT_FALSE(IsReplyStart(request[2]));
        EXPECT_NE(request[3], ALIVE_KEY);
    }
    // Offset 3 holds each request's key. Slot records below must avoid both keys at payload offset
    // 1, the same place within a record.
    EXPECT_NE(info[3], bridge[3]) << "the requests must carry different keys";
    EXPECT_NE(std::memcmp(info, bridge, STORED_REQUEST_BYTES), 0);

    std::set<uint16_t> codeH;
    std::set<int> shortPlaces;
    std::set<std::string> models;
    // Slot 20 stays empty and slots 0 to 19 are filled.
    for (int i = 0; i < SLOT_COUNT; ++i) {
        SCOPED_TRACE("slot " + std::to_string(i));
        const CatalogueSlot& slot = catalogue.slots[i];
        if (i == 20) {
            EXPECT_EQ(slot.name, nullptr);
            EXPECT_EQ(slot.version, nullptr);
            EXPECT_EQ(slot.image, nullptr);
            continue;
        }
        ASSERT_NE(slot.name, nullptr);
        ASSERT_NE(slot.version, nullptr);
        ASSERT_NE(slot.image, nullptr);

        const std::string name = slot.name;
        EXPECT_GE(name.size(), 7u);
        EXPECT_LE(name.size(), 9u);
        static const char* const LANGUAGE[] = {"_EN", "_CZ", "_FR"};
        // Slots 0 to 14 run in threes, EN, CZ, FR; slots 15 to 19 are English. For example, slot 7
        // has 7 % 3 = 1, so "_CZ", and its model must equal slot 6's.
        const std::string language = i < 15 ? LANGUAGE[i % 3] : "_EN";
        ASSERT_EQ(name.substr(name.size() - 3), language);
        const std::string model = name.substr(0, name.size() - 3);
        // Only the first slot of each group and slots 15 to 19 add a model, and each must be new:
        // 5 groups plus 5 singles give the 10 models checked at the end.
        if (i < 15 && i % 3 != 0) {
            const std::string first = catalogue.slots[i - i % 3].name;
            EXPECT_EQ(model, first.substr(0, first.size() - 3)) << "one model, three languages";
        } else {
            EXPECT_TRUE(models.insert(model).second) << "model " << model << " again";
        }

        // Five characters and the terminating zero; every slot's version reads "01.02".
        char version[6];
        FormatVersion(slot.version, version);
        EXPECT_STREQ(version, "01.02");

        const uint8_t* image = slot.image;
        // Byte 6 is copied from the image itself, so only it may differ between slots. Bytes 7 to
        // 11 hold the rest of codeH, 0x0235 and 0x013F, low byte first.
        const uint8_t header[16] = {0x01, 0,    0,    0,    0,    0,    image[6], 0x0B,
                                    0x35, 0x02, 0x3F, 0x01, 0xFF, 0xFF, 0xFF,     0xFF};
        EXPECT_EQ(std::memcmp(image, header, sizeof header), 0);
        // codeH must differ in all 20 slots.
        EXPECT_TRUE(codeH.insert(ImageField(image, IMAGE_CODE_H_OFFSET)).second);

        // RT_SEND 170, a run of 2078 with one shorter record, RT_SEND_SLOW 170,
        // RT_FINAL 170, end byte 0x00.
        const uint8_t* at = FirstRecord(image);
        int records = 0;
        int longRecords = 0;
        int shortRecords = 0;
        int shortPlace = -1;
        ImageRecord record;
        for (;;) {
            // ReadRecord fills `record` and returns the start of the next record. The walk stops
            // at RT_END without counting it, leaving `at` on the end record.
            const uint8_t* next = ReadRecord(at, &record);
            if (record.recordType == RT_END) {
                break;
            }
            // A bound above the 40 records expected, so a broken stream ends this slot's check
            // instead of running on.
            ASSERT_LT(records, 41);
            ASSERT_NE(record.payload, nullptr);
            EXPECT_FALSE(IsReplyStart(record.payload[0])) << "record " << records;
            EXPECT_NE(record.payload[1], info[3]);
            EXPECT_NE(record.payload[1], bridge[3]);
            if (records == 0) {
                EXPECT_EQ(record.recordType, RT_SEND);
                EXPECT_EQ(record.payloadLength, 170);
            } else if (record.recordType == RT_SEND) {
                // A long record's two header bytes are 0x81, 0x1E, read at the record's start, not
                // from its payload.
                if (record.payloadLength == 2078) {
                    EXPECT_EQ(at[0], 0x81);
                    EXPECT_EQ(at[1], 0x1E);
                    ++longRecords;
                } else {
                    // Exactly one RT_SEND after the first has another length, between 266 and 1962
                    // bytes; its index is kept to compare across slots.
                    EXPECT_GE(record.payloadLength, 266);
                    EXPECT_LE(record.payloadLength, 1962);
                    shortPlace = records;
                    ++shortRecords;
                }
            }
            at = next;
            ++records;
        }
        // The end record is the single byte 0x00, and the image's size runs up to and including
        // it.
        EXPECT_EQ(at[0], 0x00);
        const std::size_t size = static_cast<std::size_t>(at + 1 - image);
        EXPECT_GE(size, 74141u);
        EXPECT_LE(size, 75801u);
        // 1 first send, 35 or 36 long ones, 1 short one, the slow send and the final record: 39 or
        // 40 records.
        EXPECT_TRUE(records == 39 || records == 40) << records;
        EXPECT_TRUE(longRecords == 35 || longRecords == 36) << longRecords;
        EXPECT_EQ(shortRecords, 1);
        // CountRecords must agree with this walk.
        EXPECT_EQ(records, CountRecords(image));
        // No two slots may have their short record at the same index.
        EXPECT_TRUE(shortPlaces.insert(shortPlace).second) << "short record at " << shortPlace;

        // The tail: slow send, final, end.
        const uint8_t* tail = at - 2 * 172;
        EXPECT_EQ(tail[0], 0x02);
        EXPECT_EQ(tail[1], 170);
        EXPECT_EQ(tail[172], 0x03);
        EXPECT_EQ(tail[173], 170);
    }
    // 20 filled slots, each with its own codeH, and 10 distinct models.
    EXPECT_EQ(codeH.size(), 20u);
    EXPECT_EQ(models.size(), 10u);
}

// The generator's data set as a catalogue.
void Load(const devdata::DataSet& set, testsupport::TestCatalogue* catalogue) {
    // Copies each generated slot in under its own index with both version bytes, then the two
    // requests.
    for (const devdata::DevSlot& slot : set.slots) {
        catalogue->Slot(slot.index, slot.name, slot.image, slot.version[0], slot.version[1]);
    }
    catalogue->InfoRequest(set.infoRequest).BridgeRequest(set.bridgeRequest);
}

// One 32-bit FNV-1a step per byte with the FNV prime; passing in a running hash chains several
// byte strings into one digest.
uint32_t Fnv1a(uint32_t hash, const testsupport::ByteString& bytes) {
    for (uint8_t b : bytes) {
        hash = (hash ^ b) * 16777619u;
    }
    return hash;
}

} // namespace

#if KESTREL_DEVELOPMENT_DATASET
TEST(DevelopmentDataSet, CompiledInCatalogueHasTheProductionShape) {
    // Wraps the compiled-in arrays in a Catalogue, so the same shape checks run on them.
    ExpectProductionShape(Catalogue{FirmwareCatalogue, infoRequest, bridgeRequest});
}

TEST(DevelopmentDataSet, CompiledInBytesAreTheGeneratorsForTheDefaultSeed) {
    // Also proves that the emitted string literals decode to the very bytes.
    const devdata::DataSet set = devdata::MakeDevelopmentDataSet(devdata::DEFAULT_SEED);
    // Each generated slot must sit at its own index in the compiled-in table, with the same name
    // and the generator's image bytes.
    for (const devdata::DevSlot& slot : set.slots) {
        SCOPED_TRACE(slot.index);
        const CatalogueSlot& compiled = FirmwareCatalogue[slot.index];
        EXPECT_STREQ(compiled.name, slot.name.c_str());
        EXPECT_EQ(std::memcmp(compiled.image, slot.image.data(), slot.image.size()), 0);
    }
    // Both requests are compared over their full STORED_REQUEST_BYTES.
    EXPECT_EQ(std::memcmp(infoRequest, set.infoRequest.data(), STORED_REQUEST_BYTES), 0);
    EXPECT_EQ(std::memcmp(bridgeRequest, set.bridgeRequest.data(), STORED_REQUEST_BYTES), 0);
}
#endif

TEST(DevelopmentDataSet, EverySeedGivesTheProductionShape) {
    // The default seed, zero, one and 0xFFFF: every resulting data set must pass the shape checks.
    for (uint64_t seed : {devdata::DEFAULT_SEED, uint64_t{0}, uint64_t{1}, uint64_t{0xFFFF}}) {
        SCOPED_TRACE(seed);
        testsupport::TestCatalogue catalogue;
        Load(devdata::MakeDevelopmentDataSet(seed), &catalogue);
        ExpectProductionShape(catalogue.Get());
    }
}

TEST(DevelopmentDataSet, SameSeedSameBytesOnEveryMachine) {
    const devdata::DataSet a = devdata::MakeDevelopmentDataSet(devdata::DEFAULT_SEED);
    const devdata::DataSet b = devdata::MakeDevelopmentDataSet(devdata::DEFAULT_SEED);
    // A neighbouring seed must change every slot's image.
    const devdata::DataSet other = devdata::MakeDevelopmentDataSet(devdata::DEFAULT_SEED + 1);
    // The 32-bit FNV-1a offset basis.
    uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < a.slots.size(); ++i) {
        EXPECT_EQ(a.slots[i].image, b.slots[i].image);
        EXPECT_NE(a.slots[i].image, other.slots[i].image);
        hash = Fnv1a(hash, a.slots[i].image);
    }
    // The requests are hashed after all slot images, info before bridge, in the file order named
    // below.
    hash = Fnv1a(Fnv1a(hash, a.infoRequest), a.bridgeRequest);
    // FNV-1a over slot00.bin..slot19.bin, info.bin, bridge.bin as first written, computed
    // apart from this code. Any change of the bytes (another library, compiler or platform)
    // shows here rather than as a silent mismatch between machines.
    EXPECT_EQ(hash, 0x01B3A758u);
}

TEST(DevelopmentDataSet, WrittenFilesKeepTheirDigests) {
    // Every file of the default data set as the build writes it, manifest included: its
    // size and FNV-1a 64 digest, taken with a separate script from the files the first
    // generator wrote. A change to the generator, the header writers or the manifest's
    // wording shows here, before it reaches a compiled-in catalogue.
    const struct {
        const char* file;
        std::size_t size;
        uint64_t fnv1a64;
    } expected[] = {
        {"bridge.bin", 42, 0x0E57D08FC1F79BC8ull},     {"info.bin", 42, 0x995D93B661D02C3Full},
        {"manifest.txt", 1438, 0x64AEB8B6EA5CD270ull}, {"slot00.bin", 74316, 0x3F7035EFC871A9B1ull},
        {"slot01.bin", 74481, 0x2D55529BBF4959B9ull},  {"slot02.bin", 75723, 0xEB3D7BC70BD2AEFEull},
        {"slot03.bin", 75731, 0x09A0441C8F92421Aull},  {"slot04.bin", 75783, 0x02812CE4FBE9865Full},
        {"slot05.bin", 74658, 0xA01E9C52F1D545C5ull},  {"slot06.bin", 75697, 0x79D839F403989714ull},
        {"slot07.bin", 75774, 0xF6B1696188F62A96ull},  {"slot08.bin", 75739, 0x4025FA23B3AFAEBFull},
        {"slot09.bin", 74598, 0x09E0BAD007128B65ull},  {"slot10.bin", 75692, 0x105605FFB905550Dull},
        {"slot11.bin", 75751, 0x8C2C77CC3B9B5B8Eull},  {"slot12.bin", 75800, 0x8785B00334B8EAFDull},
        {"slot13.bin", 75016, 0xF2C73D23D6008299ull},  {"slot14.bin", 74534, 0x326F490F4818B168ull},
        {"slot15.bin", 75757, 0x37092A3A23CB508Dull},  {"slot16.bin", 74667, 0x8A5589727ECEC4ADull},
        {"slot17.bin", 74194, 0x52050F785F7C3E75ull},  {"slot18.bin", 74716, 0x8D0F7C6B8A711DDAull},
        {"slot19.bin", 75758, 0x8ACCB3DC62B06D66ull},
    };
    namespace fs = std::filesystem;
    // A random number keeps the folder apart from other runs; the folder is emptied first and
    // removed at the end.
    const fs::path dir =
        fs::temp_directory_path() / ("kestrel-devdata-" + std::to_string(std::random_device{}()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string error;
    // WriteDataSet is given the seed again, beside the set built from it.
    ASSERT_TRUE(devdata::WriteDataSet(devdata::MakeDevelopmentDataSet(devdata::DEFAULT_SEED),
                                      dir.string(), devdata::DEFAULT_SEED, &error))
        << error;
    // Only regular files count; subfolders do not.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, std::size(expected)) << "files written besides the pinned ones";
    for (const auto& e : expected) {
        SCOPED_TRACE(e.file);
        std::ifstream in(dir / e.file, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
        // 64-bit FNV-1a, with its offset basis and prime, one byte at a time.
        uint64_t hash = 0xCBF29CE484222325ull;
        for (uint8_t b : bytes) {
            hash = (hash ^ b) * 0x100000001B3ull;
        }
        // Size and hash are both checked; a file that is missing reads as empty and fails the size
        // check.
        EXPECT_EQ(bytes.size(), e.size);
        EXPECT_EQ(hash, e.fnv1a64);
    }
    fs::remove_all(dir);
}
