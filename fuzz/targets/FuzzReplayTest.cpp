#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/Targets.h"

namespace voxtil::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsOf(std::string_view target) {
    std::vector<fs::path> inputs;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path folder = fs::path(VOXTIL_SOURCE_DIR) / "fuzz" / kind / std::string(target);
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file()) inputs.push_back(entry.path());
        }
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

class FuzzReplayTest : public testing::TestWithParam<NamedTarget> {
protected:
    static void TearDownTestSuite() { fs::remove_all(scratch()); }
};

// Every seed and every input a fuzzer once broke a parser with runs clean through its target (the
// sanitizers of the test build report what the target itself does not).
TEST_P(FuzzReplayTest, SeedsAndPastCrashesRunClean) {
    const auto inputs = inputsOf(GetParam().name);
    ASSERT_FALSE(inputs.empty()) << "no seed inputs for " << GetParam().name;
    for (const fs::path& input : inputs) {
        SCOPED_TRACE(input.string());
        std::ifstream in(input, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        EXPECT_NO_THROW(GetParam().run(bytes.data(), bytes.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest, testing::ValuesIn(targets().begin(), targets().end()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voxtil::fuzz
