// Speech output through a whole scripted pack: the real backbone, tokenizer, depth decoder and codec
// bundles on the real runtime, loaded by the model set loader.
#include <gtest/gtest.h>

#include <cmath>

#include "aurelon/asr/lfm3audio/LFM3AudioConfig.h"
#include "aurelon/asr/lfm3audio/LFM3AudioManager.h"
#include "aurelon/asr/lfm3audio/LFM3AudioModels.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTokenizer.h"
#include "aurelon/tts/lfm3audio/LFM3AudioSpeech.h"
#include "testing/TemporaryDirectory.h"
#include "testing/lfm3/ScriptedPack.h"

namespace aurelon {
namespace {

constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ULL;

TEST(LFM3AudioSpeechPackTest, APackWithSpeechSpeaksWhatItsModelsDecide) {
    testing::TemporaryDirectory tmp("lfm3-speech-pack");
    testing::lfm3::PackContents contents;
    contents.speechFiles = true;
    contents.tokenizer.write(tmp / "tokenizer.json");
    const auto promptRows = static_cast<std::int64_t>(
        LFM3AudioTokenizer(tmp / "tokenizer.json")
            .encode(LFM3AudioConfig::ttsPromptParts("hello world", "English", "male"))
            .size());
    // The scripted backbone's hidden row of the row at position p is that row's input plus its checks:
    // column 0 the input's first value, 1 p, 2 the visible count p + 1, 4 the sum of the visible keys
    // (floor(8 x0) of every row so far; the prompt's embedding rows are zero), 8 and 9 the span 256 and
    // p again; the checks in 3, 5 to 7, 10 and 11 are 0 when the cache is right.
    for (std::int32_t code = 0; code <= 40; ++code) contents.speech.codes.push_back(code);
    for (std::int32_t code = static_cast<std::int32_t>(promptRows) - 1; code <= promptRows + 40; ++code)
        contents.speech.codes.push_back(code);
    for (std::int32_t code = 256; code <= 300; ++code) contents.speech.codes.push_back(code);
    testing::lfm3::writePack(tmp.path(), contents);

    LFM3AudioManager manager(LFM3AudioModels::load(tmp.path(), LFM3AudioBackend::coreML, std::nullopt, true));
    ASSERT_TRUE(manager.includesSpeech());
    const std::uint64_t seed = 2024;
    const int frames = 4;
    const auto result = manager.synthesize("hello world", LFM3AudioVoice::male, "English", seed, frames);
    EXPECT_EQ(result.frames, frames);
    EXPECT_FALSE(result.finished);
    ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(frames) * 1920);

    // The frames the models decide, decoded by a codec worker of their own in one push: the same
    // samples, bit for bit.
    std::vector<LFM3AudioFrameCodes> expected;
    float x0 = 0, keySum = 0;
    for (int f = 0; f < frames; ++f) {
        const auto p = static_cast<float>(promptRows - 1 + f);
        const std::array<float, 12> named{x0, p, p + 1, 0, keySum, 0, 0, 0, 256, p, 0, 0};
        LFM3AudioRandom random{seed + static_cast<std::uint64_t>(f) * (11 + 12'102) * golden};
        std::vector<float> scratch;
        const auto frame = LFM3AudioDepthFrame::draw(random, scratch);
        const auto codes = testing::lfm3::depthCodes(named, frame.order, contents.speech.codes);
        expected.push_back(codes);
        // The frame goes back in as the sum of its codebook rows.
        float sum = 0;
        for (int k = 0; k < 12; ++k)
            sum += testing::lfm3::codebookValue(k, codes[static_cast<std::size_t>(k)], 0);
        x0 = static_cast<float>(platform::accelerate::Float16(sum));
        keySum += std::floor(8 * x0);
    }
    const auto& models = *manager.speech()->models;
    LFM3AudioCodecWorker worker(models.codec, models.codecHead);
    auto samples = worker.push(expected, false);
    const auto tail = worker.push({}, true);
    samples.insert(samples.end(), tail.begin(), tail.end());
    EXPECT_EQ(samples, result.samples);

    // And again with the same seed.
    EXPECT_EQ(manager.synthesize("hello world", LFM3AudioVoice::male, "English", seed, frames).samples,
              result.samples);
}

}  // namespace
}  // namespace aurelon
