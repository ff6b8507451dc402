// The manager on a complete scripted pack, loaded from a folder and run by the real runtime: the head
// emits its script only when the prompt reached the cache with the right rows in the right places.
#include "aurelon/asr/lfm3audio/LFM3AudioManager.h"

#include <gtest/gtest.h>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTestSupport.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTokenizer.h"
#include "platform/avfoundation/AVAudioFile.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/CompilerWarnings.h"
#include "testing/audio/Tone.h"
#include "testing/audio/WavBuilder.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/lfm3/PackFiles.h"
#include "testing/lfm3/ScriptedPack.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace lfm3 = testing::lfm3;
using Ids = std::vector<std::int32_t>;

// Fixture that works out the expected keys before the pack exists. tokenizer_ and encoder_ are
// built from the same contents_ that load() later writes, so a test can compute the key sums the
// prompt must reach, put them into contents_.entries, and only then call load().
class LFM3AudioManagerTest : public ::testing::Test {
protected:
    LFM3AudioManagerTest() {
        // With no known free space the loader's low-disk warning returns early, so the log does
        // not depend on the machine. The probe is set through a static function and would outlive
        // the test, hence the reset in the destructor.
        LFM3AudioConfig::setFreeDiskProbe([] { return std::nullopt; });
        contents_.tokenizer.write(tmp_ / "tokenizer.json");
        tokenizer_ = std::make_unique<LFM3AudioTokenizer>(tmp_ / "tokenizer.json");
        // The scripted encoder, to know the audio rows the pack's encoder will make.
        const auto bundle = lfm3::writeEncoder(tmp_ / "reference", contents_.encoder);
        // The same three row counts and function names, n12, n96 and n375, that
        // LFM3AudioModels::load uses for the pack's encoder.
        std::map<std::int64_t, std::shared_ptr<platform::coreml::MLModel>> models;
        for (const std::int64_t rows : {12, 96, 375}) {
            platform::coreml::MLModelConfiguration configuration;
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            configuration.functionName = "n" + std::to_string(rows);
            VOXTIL_GCC12_WARNINGS_END
            models[rows] = platform::coreml::MLModel::load(bundle, configuration);
        }
        encoder_ = std::make_unique<LFM3AudioCoreMLEncoder>(models);
    }
    ~LFM3AudioManagerTest() override { LFM3AudioConfig::setFreeDiskProbe({}); }

    // A plain sum, so the shares of prefix, audio and suffix can be computed apart and added.
    std::int64_t keys(const Ids& ids) const {
        std::int64_t sum = 0;
        for (const auto id : ids) sum += lfm3::tokenKey(id);
        return sum;
    }
    // Keys of the encoder's rows of a whole segment.
    std::pair<std::int64_t, std::int64_t> audioRows(std::span<const float> samples) {
        // Each encoder row has 2048 values and only its first one enters the key. The result is
        // the row count and the sum of the row keys.
        const auto rows = encoder_->encode(LFM3AudioLogMel()(samples));
        std::int64_t sum = 0;
        for (std::size_t r = 0; r < rows.size(); r += 2048) sum += lfm3::rowKey(static_cast<float>(rows[r]));
        return {static_cast<std::int64_t>(rows.size() / 2048), sum};
    }
    // Must run before load(), which writes the ids out with the pack. Repeated ids are appended as
    // they come.
    void use(const Ids& ids) {
        contents_.embeddingIds.insert(contents_.embeddingIds.end(), ids.begin(), ids.end());
    }

    // Call it last: later changes to contents_ do not reach the files already written.
    std::unique_ptr<LFM3AudioManager> load() {
        lfm3::writePack(tmp_ / "pack", contents_);
        return std::make_unique<LFM3AudioManager>(LFM3AudioModels::load(tmp_ / "pack"));
    }

    // Declared first, so the folder is removed last, after the tokenizer and the models read from
    // it are gone.
    testing::TemporaryDirectory tmp_{"lfm3-pack"};
    testing::LogCapture logs_;
    lfm3::PackContents contents_;
    std::unique_ptr<LFM3AudioTokenizer> tokenizer_;
    std::unique_ptr<LFM3AudioCoreMLEncoder> encoder_;
};

TEST_F(LFM3AudioManagerTest, TranscribesSamplesAndFilesIntoTheScriptedText) {
    // 1.2 s at 16 kHz is 19,200 samples: (19,200 - 400 + 159) / 160 + 1 = 119 frames, and 119
    // frames in groups of 8, rounded up, make 15 rows.
    const auto samples =
        testing::mix(testing::makeTone(330, 16'000, 1.2, 0.4f), testing::makeNoise(19'200, 5, 0.1f));
    const auto [prefix, suffix] = LFM3AudioConfig::asrPromptParts(std::string("English"));
    const Ids before = tokenizer_->encode(prefix), after = tokenizer_->encode(suffix);
    const auto [rows, audioKeys] = audioRows(samples);
    ASSERT_EQ(rows, 15);  // 119 frames
    // The third id ends the reply: the result below counts two tokens, not three, and loses the
    // leading space of " hello".
    const Ids script{contents_.tokenizer.id(" hello"), contents_.tokenizer.id(" world"), 125'014};
    const auto promptRows = static_cast<std::int64_t>(before.size() + after.size()) + rows;
    // The audio rows sit between prefix and suffix, so both the row count and the key sum take all
    // three parts.
    contents_.entries = lfm3::scriptEntries(promptRows, keys(before) + audioKeys + keys(after), script);
    use(before);
    use(after);
    use(script);
    auto manager = load();

    for (int pass = 0; pass < 2; ++pass) {  // each request starts from an empty cache
        const auto result = manager->transcribe(samples, "English");
        EXPECT_EQ(result.text, "hello world");
        EXPECT_EQ(result.tokenCount, 2);
        EXPECT_DOUBLE_EQ(result.audioDuration, 1.2);
    }
    // The same samples from a file of 32-bit floats.
    testing::writeAudioFile(tmp_ / "speech.wav", samples, 16'000, 1,
                            platform::avfoundation::AVAudioFile::FileType::wav,
                            platform::avfoundation::AVAudioFile::SampleFormat::float32);
    // Mono floats at 16 kHz keep the sample values, so the encoder rows give the same keys and the
    // same script applies.
    EXPECT_EQ(manager->transcribe(tmp_ / "speech.wav", std::string("English")).text, "hello world");
}

TEST_F(LFM3AudioManagerTest, ALiveSessionRunsItsConversationOnTheScriptedPack) {
    const Ids prompt = tokenizer_->encode(LFM3AudioConfig::livePrompt);
    const std::int32_t hello = contents_.tokenizer.id(" hello"), world = contents_.tokenizer.id(" world");
    // Silence: every frame is -2, so each of the chunk's 12 rows has the key floor(8 x -2).
    const std::int64_t n = static_cast<std::int64_t>(prompt.size()) + 12;
    const std::int64_t k0 = keys(prompt) + 12 * lfm3::rowKey(-2.0f);
    const std::int64_t kHello = lfm3::tokenKey(hello), kWorld = lfm3::tokenKey(world);
    // Each entry holds the position of the last row fed, the key sum up to it and the id to emit.
    // The prompt fills positions 0 to n - 1, so " hello" comes out at n - 1; feeding it back adds
    // kHello at position n, which yields " world".
    contents_.entries = {
        {n - 1, k0, hello},
        {n, k0 + kHello, world},
        {n + 1, k0 + kHello + kWorld, 125'014},
        // The final chunk has no audio: only the carried end id, after which the model stops.
        {n + 2, k0 + kHello + kWorld + lfm3::tokenKey(125'014), 124'900},
    };
    use(prompt);
    use({hello, world, 125'014});
    auto manager = load();

    // The deferred prefill13 stages must load at the start of the session, before any audio
    // arrives, and once per package.
    manager->startLiveTranscription();
    EXPECT_EQ(
        logs_.count("INFO LFM3AudioModels: Loading backbone LFM3-A-C4160-int8b32 prefill13 on first use"),
        1u);
    EXPECT_EQ(
        logs_.count("INFO LFM3AudioModels: Loading backbone LFM3-B-C4160-int8b32 prefill13 on first use"),
        1u);
    // 15,600 samples are exactly 96 complete frames, (15,600 - 400) / 160 + 1, which make the 12
    // rows of one chunk. The first 8,000 samples give only 48 frames, so that call returns no
    // text.
    const std::vector<float> silence(15'600, 0.0f);
    EXPECT_EQ(manager->appendLiveAudio(std::span<const float>(silence.data(), 8'000)), "");
    EXPECT_EQ(manager->appendLiveAudio(std::span<const float>(silence.data() + 8'000, 7'600)),
              " hello world");
    EXPECT_EQ(manager->liveTranscript(), " hello world");
    // The live text keeps the leading space of its first token; the finished transcript drops it.
    EXPECT_EQ(manager->finishLiveTranscription(), "hello world");
}

TEST_F(LFM3AudioManagerTest, ACoreAILanguageModelIsRefused) {
    // Loaded as an ordinary Core ML pack, because LFM3AudioModels::load itself refuses the Core AI
    // backend and the manager's own check would not be reached.
    auto models = [&] {
        lfm3::writePack(tmp_ / "pack", contents_);
        return LFM3AudioModels::load(tmp_ / "pack");
    }();
    // Swapping only the language model leaves the rest of the pack valid, so the refusal can come
    // from nothing else.
    models.languageModel =
        LFM3AudioModels::CoreAILanguageModel{tmp_ / "coreai/LFM3-Audio-u8b32-f16L20-23.aimodel"};
    EXPECT_EQ(lfm3Failure([&] { LFM3AudioManager manager(std::move(models)); }),
              "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML");
}

}  // namespace
}  // namespace aurelon
