// The station on a signed bundle: the data set is chosen once, before any child starts. A
// good bundle is named in the station's first event and reaches every slot's child, whose
// records carry it; a bundle altered at one byte ends the station with the refusal's code
// and nothing else: no station event, no child, no record file.
#include <gtest/gtest.h>

#include <sodium.h>

#include <set>

#include "catalogue/identity.h"
#include "tests/station/station_process.h"
#include "tests/support/bundle_signer.h"

namespace {

using stationtest::Json;
using stationtest::Process;
using stationtest::Scratch;
using testsupport::ImageBuilder;
using testsupport::Packet;
using testsupport::RawBundle;

const char BUNDLE_ENTRY[] = "BUNDLE_ONLY_EN";

// One variant the compiled-in data set has not, in the slot it leaves empty: an update of
// that entry can only have come from the bundle.
RawBundle GoodBundle() {
    RawBundle b;
    b.sequence = FirmwareCatalogueSequence;
    b.slots.push_back({20,
                       BUNDLE_ENTRY,
                       {0x03, 0x01},
                       ImageBuilder()
                           .Header(0x0C20, 0x0235, 0x0140)
                           .Send(Packet(170, 0x51, 1))
                           .Final(Packet(170, 0x51, 2))
                           .End()
                           .Bytes(),
                       {}});
    return b;
}

std::string Digest(const RawBundle& raw) {
    const testsupport::ByteString data = raw.Data();
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, data.data(), data.size());
    return testsupport::Hex(digest, sizeof digest);
}

struct BundleBench {
    BundleBench() {
        trusted = scratch.Path("maker.pub");
        scratch.Write("maker.pub",
                      testsupport::PublicKeyText(testsupport::KeyOf(testsupport::TRUSTED_SEED)));
    }
    std::vector<std::string> Station(const std::string& bundle) const {
        return {KESTREL,
                "--station",
                "--simulate",
                "--slots",
                "2",
                "--virtual-time",
                "--stop-after",
                "120000",
                "--json",
                "--record",
                scratch.Path("records.jsonl"),
                "--catalogue",
                bundle,
                "--trust",
                trusted};
    }
    Scratch scratch;
    std::string trusted;
};

TEST(StationBundle, EverySlotUpdatesFromTheBundleTheStationNames) {
    BundleBench bench;
    const RawBundle raw = GoodBundle();
    const std::string path = testsupport::WriteBytes(bench.scratch.Path("good.kcat"),
                                                     raw.Signed(testsupport::TRUSTED_SEED));
    Process station(bench.Station(path), {}, bench.scratch.Path("stderr"));
    EXPECT_EQ(station.Wait(), 0);

    const Json catalogue = {{"entries", 1},
                            {"digest", Digest(raw)},
                            {"source", path},
                            {"sequence", raw.sequence},
                            {"key_id", testsupport::KeyIdOf(testsupport::TRUSTED_SEED)}};
    const std::vector<Json> events = station.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["event"], "station");
    EXPECT_EQ(events.front()["catalogue"], catalogue);

    std::set<std::string> slotsUpdated;
    const std::vector<Json> records = bench.scratch.Records("records.jsonl");
    for (const Json& r : records) {
        EXPECT_EQ(r["catalogue"], catalogue) << r.dump();
        if (r["outcome"] == "updated") {
            EXPECT_EQ(r["entry"]["name"], BUNDLE_ENTRY);
            slotsUpdated.insert(r["slot"].get<std::string>());
        }
    }
    EXPECT_EQ(slotsUpdated, (std::set<std::string>{"1", "2"})) << records.size() << " records";
    stationtest::SaveLines(station.Lines(), bench.scratch.Path("events.jsonl"));
    stationtest::ExpectValidEvents(bench.scratch.Path("events.jsonl"));
}

TEST(StationBundle, AnAlteredBundleEndsTheStationBeforeAnyChild) {
    BundleBench bench;
    testsupport::ByteString bytes = GoodBundle().Signed(testsupport::TRUSTED_SEED);
    bytes[bytes.size() / 2] ^= 0x01;
    const std::string path = testsupport::WriteBytes(bench.scratch.Path("altered.kcat"), bytes);

    // The program alone refuses it with its code; the station with the same.
    Process alone({KESTREL, "--simulate", "--virtual-time", "--once", "--catalogue", path,
                   "--trust", bench.trusted},
                  {}, "/dev/null");
    const int refused = alone.Wait(60);
    ASSERT_GE(refused, 40);
    ASSERT_LE(refused, 45);

    Process station(bench.Station(path), {}, bench.scratch.Path("stderr"));
    EXPECT_EQ(station.Wait(60), refused);
    std::vector<std::string> names;
    for (const Json& e : station.Events()) {
        names.push_back(e.value("event", "?"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"note", "end"}));
    EXPECT_FALSE(std::ifstream(bench.scratch.Path("records.jsonl")).good());
}

} // namespace
