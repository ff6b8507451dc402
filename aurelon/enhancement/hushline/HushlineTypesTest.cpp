/*
 * Pins fixed values of the enhancement types: the texts that parse to a variant or call size, the
 * sizes themselves, the default configuration and the error messages. The tests are plain value
 * comparisons that load no model and process no audio.
 */
#include <gtest/gtest.h>

#include "aurelon/enhancement/hushline/HushlineManager.h"
#include "aurelon/enhancement/hushline/HushlineTypes.h"
#include "aurelon/shared/download/ModelNames.h"

namespace aurelon {
namespace {

TEST(HushlineTypesTest, OnlyTheExactRawValuesBuildACase) {
    struct Case {
        const char* text;
        std::optional<HushlineVariant> variant;
        std::optional<HushlineChunk> chunk;
    };
    // Both parsers get every text, so a variant name must also fail as a call size and the other
    // way round. A changed letter case, a trailing space, or a missing prefix or unit gives
    // nullopt.
    const Case cases[] = {
        {"v1.3", HushlineVariant::v13, std::nullopt},
        {"v1.2", HushlineVariant::v12, std::nullopt},
        {"V1.3", std::nullopt, std::nullopt},
        {"1.3", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"v1.3 ", std::nullopt, std::nullopt},
        {"16ms", std::nullopt, HushlineChunk::realtime16ms},
        {"256ms", std::nullopt, HushlineChunk::batch256ms},
        {"16", std::nullopt, std::nullopt},
        {"256", std::nullopt, std::nullopt},
        {"16MS", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hushlineVariant(c.text), c.variant);
        EXPECT_EQ(hushlineChunk(c.text), c.chunk);
    }
    // Vectors compare element by element, so the order of the lists is checked as well as their
    // content.
    EXPECT_EQ(allHushlineVariants(), (std::vector{HushlineVariant::v13, HushlineVariant::v12}));
    EXPECT_EQ(allHushlineChunks(), (std::vector{HushlineChunk::realtime16ms, HushlineChunk::batch256ms}));
    // Round trip: a listed value whose raw text the parser does not accept fails here.
    for (auto variant : allHushlineVariants()) EXPECT_EQ(hushlineVariant(rawValue(variant)), variant);
    for (auto chunk : allHushlineChunks()) EXPECT_EQ(hushlineChunk(rawValue(chunk)), chunk);
}

TEST(HushlineTypesTest, CallSizesAndTheDefaultModel) {
    EXPECT_EQ(samplesPerCall(HushlineChunk::batch256ms), 4096);
    EXPECT_EQ(framesPerCall(HushlineChunk::batch256ms), 16);
    EXPECT_EQ(samplesPerCall(HushlineChunk::realtime16ms), 256);
    EXPECT_EQ(framesPerCall(HushlineChunk::realtime16ms), 1);
    // Ties the two functions together through the hop: 1 * 256 = 256 and 16 * 256 = 4,096.
    for (auto chunk : allHushlineChunks())
        EXPECT_EQ(samplesPerCall(chunk), framesPerCall(chunk) * HushlineManager::hopSize);

    const auto config = HushlineConfig::defaultConfig();
    EXPECT_EQ(ModelNames::HushlineVQE::modelFile(config.variant, config.chunk),
              "hushline-v1.3-4.8M-256ms.mlmodelc");
    EXPECT_EQ(config.computeUnits, platform::coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(HushlineManager::sampleRate, 16000);
    EXPECT_EQ(HushlineManager::outputDelaySamples, 256);
}

TEST(HushlineTypesTest, EveryErrorDescribesItselfWithItsFixedText) {
    const std::pair<HushlineError, std::string> cases[] = {
        {HushlineError::modelLoadingFailed("no bundle"), "Failed to load HushlineVQE model: no bundle"},
        {HushlineError::lengthMismatch(16000, 15872),
         "HushlineVQE mic (16000) and reference (15872) sample counts differ"},
        {HushlineError::modelProcessingFailed("bad call"), "HushlineVQE processing failed: bad call"},
        {HushlineError::notInitialized(), "HushlineVQE not initialized"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(std::string(error.what()), text);
    // The two counts differ, so swapped arguments or accessors would show.
    EXPECT_EQ(HushlineError::lengthMismatch(5, 4).micCount(), 5);
    EXPECT_EQ(HushlineError::lengthMismatch(5, 4).referenceCount(), 4);
}

}  // namespace
}  // namespace aurelon
