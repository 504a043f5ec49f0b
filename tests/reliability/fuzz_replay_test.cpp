// Replays every fuzz target over its seed corpus and its kept regression cases, so what
// fuzzing once found stays fixed in every build, sanitizer builds included. An input that
// breaks an invariant fails the test with the input's file and the invariant's name, and
// the replay goes on with the next input.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/scripted_line.h"

int FuzzTransactOne(const uint8_t* data, std::size_t size);
int FuzzAliveOne(const uint8_t* data, std::size_t size);
int FuzzRecordsOne(const uint8_t* data, std::size_t size);
int FuzzCompilerOne(const uint8_t* data, std::size_t size);
int FuzzBundleOne(const uint8_t* data, std::size_t size);

namespace {

struct Target {
    const char* name;
    int (*run)(const uint8_t*, std::size_t);
};

const Target TARGETS[] = {
    {"transact", FuzzTransactOne}, {"alive", FuzzAliveOne},   {"records", FuzzRecordsOne},
    {"compiler", FuzzCompilerOne}, {"bundle", FuzzBundleOne},
};

std::vector<std::filesystem::path> Inputs(const std::string& target) {
    std::vector<std::filesystem::path> files;
    for (const char* folder : {"corpus", "regressions"}) {
        const std::filesystem::path dir = std::filesystem::path(KESTREL_FUZZ_DIR) / folder / target;
        if (std::filesystem::is_directory(dir)) {
            for (const auto& entry : std::filesystem::directory_iterator(dir)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
        }
    }
    return files;
}

// Runs one kept input through a target; a broken invariant or any other failure becomes a
// failure of the running test that names the file.
void Replay(const Target& target, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << file.string() << ": cannot be read";
        return;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    try {
        const int result = target.run(bytes.data(), bytes.size());
        EXPECT_EQ(result, 0) << file.string() << ": " << target.name << " returned " << result;
    } catch (const fuzzline::InvariantBroken& broken) {
        fuzzline::End();
        ADD_FAILURE() << file.string() << ": invariant broken: " << broken.what();
    } catch (const std::exception& error) {
        fuzzline::End();
        ADD_FAILURE() << file.string() << ": " << target.name << " threw: " << error.what();
    }
}

class FuzzReplay : public testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EveryKeptInputHoldsTheInvariants) {
    const std::vector<std::filesystem::path> files = Inputs(GetParam().name);
    ASSERT_FALSE(files.empty()) << "no seed corpus for " << GetParam().name;
    for (const auto& file : files) {
        Replay(GetParam(), file);
    }
}

// A target of the test's own that breaks an invariant at its first byte of 0xBA.
int BreaksOnBA(const uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xBA) {
            fuzzline::Fail("no byte may be 0xBA");
        }
    }
    return 0;
}

TEST(FuzzReplayReport, ABrokenInvariantFailsTheTestNamesTheInputAndGoesOn) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("kestrel-replay-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path bad = dir / "breaks-it";
    const std::filesystem::path good = dir / "holds";
    std::ofstream(bad, std::ios::binary) << "\x01\xBA\x02";
    std::ofstream(good, std::ios::binary) << "\x01\x02";
    const Target target{"own", BreaksOnBA};

    EXPECT_NONFATAL_FAILURE(Replay(target, bad),
                            bad.string() + ": invariant broken: no byte may be 0xBA");
    // The process is still here, and the next input is replayed as usual.
    Replay(target, good);
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(TARGETS),
                         [](const testing::TestParamInfo<Target>& p) {
                             return std::string(p.param.name);
                         });

} // namespace
