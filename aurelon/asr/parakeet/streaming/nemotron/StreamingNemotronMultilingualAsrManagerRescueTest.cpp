#include <gtest/gtest.h>

#include <cstring>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualTestSupport.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/nemotron/NemotronMultilingualSet.h"
#include "testing/nemotron/NemotronTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tn = testing::nemotron;
using Manager = StreamingNemotronMultilingualAsrManager;
using nemotrontest::RescueSwitches;

const std::string kInfo = "INFO NemotronMultilingualStreaming: ";
constexpr std::size_t kChunk = 17920;
constexpr std::size_t kFramesPerChunk = 14;
// Tones: hello, world, comma and the failure are spelled only from fresh caches (a stream's first
// chunks, or a rescue's first slices); "more" always; "hum" is loud but never a token.
constexpr int kHello = 0, kWorld = 1, kComma = 2, kMore = 3, kFail = 4, kTag = 5, kHum = 6;
constexpr std::int64_t kHelloId = 17, kWorldId = 18, kCommaId = 19, kMoreId = 20;
constexpr std::int32_t kDeId = tn::kFirstTagId + 1;

tn::ModelSetScript script() {
    tn::ModelSetScript s;
    s.symbols = {tn::Symbol::token(kHelloId), tn::Symbol::token(kWorldId), tn::Symbol::token(kCommaId),
                 tn::Symbol::token(kMoreId),  tn::Symbol::failEncoder(),   tn::Symbol::token(kDeId)};
    s.pieces = {
        {kHelloId, "\u2581hello"}, {kWorldId, "\u2581world"}, {kCommaId, ","}, {kMoreId, "\u2581more"}};
    return s;
}

struct Tone {
    std::size_t frame;
    int tone;
    float amplitude = 0.5f;
};

// `chunks` chunks of silence with the given tones, each filling its 80 ms window at its amplitude.
std::vector<float> audioOf(std::size_t chunks, const std::vector<Tone>& tones) {
    std::vector<float> audio(chunks * kChunk, 0.0f);
    for (const auto& tone : tones) {
        std::vector<int> frames(chunks * kFramesPerChunk, -1);
        frames.at(tone.frame) = tone.tone;
        const auto spelled = tn::spell(frames, tone.amplitude);
        for (std::size_t i = tone.frame * 1280; i < (tone.frame + 1) * 1280; ++i) audio[i] = spelled[i];
    }
    return audio;
}

std::vector<double> startsOf(const std::vector<TokenTiming>& timings) {
    std::vector<double> starts;
    for (const auto& timing : timings) starts.push_back(timing.startTime);
    return starts;
}

std::vector<float> valuesOf(const platform::coreml::MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    return values;
}

// What a rescue puts back: the stream state as the live decoding left it.
void expectSameStream(const Manager::Inspection& rescued, const Manager::Inspection& live) {
    EXPECT_EQ(rescued.absoluteFrameBase, live.absoluteFrameBase);
    EXPECT_EQ(rescued.processedChunks, live.processedChunks);
    EXPECT_EQ(rescued.lastToken, live.lastToken);
    EXPECT_EQ(rescued.cacheLen->value(0), live.cacheLen->value(0));
    EXPECT_EQ(valuesOf(*rescued.cacheChannel), valuesOf(*live.cacheChannel));
    EXPECT_EQ(valuesOf(*rescued.hState), valuesOf(*live.hState));
    EXPECT_EQ(valuesOf(*rescued.cState), valuesOf(*live.cState));
}

class MultilingualRescueTest : public ::testing::Test {
protected:
    // A directory whose encoder spells the gated tones only in its first `spellingCalls` runs after a
    // cache reset.
    fs::path write(std::int64_t spellingCalls) {
        tn::MultilingualDirectory d;
        d.script = script();
        d.encoderSpellingCalls = spellingCalls;
        d.encoderSpellingTones = {kHello, kWorld, kComma, kFail};
        const fs::path path = folder / ("spells" + std::to_string(spellingCalls));
        if (!fs::exists(path)) tn::writeMultilingualDirectory(path, d);
        return path;
    }
    void listen(Manager& manager) {
        manager.setPartialCallback([this](const std::string& text) { texts.push_back(text); });
    }
    // Feeds the audio chunk by chunk.
    static void feed(Manager& manager, const std::vector<float>& audio) {
        for (std::size_t at = 0; at < audio.size(); at += kChunk)
            manager.process(std::span<const float>(audio).subspan(at, kChunk));
    }

    testing::ScopedEnvironment smartSpec{"AURELON_ENABLE_SMART_SPECULATIVE", nullptr};
    testing::ScopedEnvironment tripleStage{"AURELON_DISABLE_TRIPLE_STAGE", nullptr};
    testing::TemporaryDirectory folder{"nemotron-ml-rescue"};
    testing::LogCapture logs;
    std::vector<std::string> texts;
};

// Chunk 0 spells "hello" live. In chunk 1 a span (pre-roll 14 to 16, loud 17 and 18, a quiet "world"
// at 20 that closes it) decodes blank live; "more" at 24 is live, past the span's reach (18 + 5).
// Loud single windows (1, 24, 30) make spans that are dropped.
std::vector<float> recoveredWordsAudio() {
    return audioOf(3, {{1, kHello}, {17, kHello}, {18, kHum}, {20, kWorld, 0.4f}, {24, kMore}, {30, kHum}});
}

TEST_F(MultilingualRescueTest, ABlankSpanIsDecodedAgainAndItsWordsSplicedIn) {
    // Windows of RMS 0.28 (a tone of amplitude 0.4) are quiet, 0.35 loud.
    const RescueSwitches switches(nullptr, "0.3");
    Manager manager;
    manager.loadModels(write(1));
    listen(manager);
    feed(manager, recoveredWordsAudio());

    EXPECT_EQ(logs.count(kInfo + "Blank-span rescue recovered 2 token(s) from a 0.56s span at frame 14"), 1u);
    EXPECT_EQ(manager.statistics().detectedBlankSpanCount, 1);
    EXPECT_EQ(manager.statistics().blankRescueCount, 1);
    EXPECT_EQ(manager.inspect().accumulatedTokenIds,
              (std::vector<std::int64_t>{kHelloId, kHelloId, kWorldId, kMoreId}));
    const auto timings = manager.getTokenTimings();
    // "world" was heard at frame 20, past the span's end (frame 19): it is put at 19 x 0.08 for 0.08 s.
    EXPECT_EQ(startsOf(timings), (std::vector<double>{1 * 0.08, 17 * 0.08, 19 * 0.08, 24 * 0.08}));
    EXPECT_EQ(timings[2].endTime, 19 * 0.08 + 0.08);
    EXPECT_EQ(timings[1].endTime, 17 * 0.08 + 0.08);
    // One text per change, none from the rescue's own chunks.
    EXPECT_EQ(texts, (std::vector<std::string>{"hello", "hello hello world more"}));
    const auto rescued = manager.inspect();
    const auto rescuedStatistics = manager.statistics();

    // In one call every chunk comes with its next, encoded ahead: the chunk prefetched before the
    // rescue is used after it (the encoder runs for chunk 0 and the rescue's two slices only).
    Manager ahead;
    ahead.loadModels(write(1));
    ahead.process(recoveredWordsAudio());
    EXPECT_EQ(ahead.inspect().accumulatedTokenIds, rescued.accumulatedTokenIds);
    EXPECT_EQ(ahead.getTokenTimings(), timings);
    EXPECT_EQ(ahead.inspect().modelCalls.at("encoder"), 3);
    EXPECT_EQ(ahead.inspect().modelCalls.at("encoder prefetch"), 2);

    EXPECT_EQ(manager.finish(), "hello hello world more");
    EXPECT_EQ(texts.size(), 2u);  // the final text equals the last one delivered

    // The same stream without the rescue: the live tokens and the stream state are the same.
    const RescueSwitches off("1", nullptr);
    Manager plain;
    plain.loadModels(write(1));
    feed(plain, recoveredWordsAudio());
    const auto live = plain.inspect();
    EXPECT_EQ(live.accumulatedTokenIds, (std::vector<std::int64_t>{kHelloId, kMoreId}));
    EXPECT_EQ(startsOf(plain.getTokenTimings()), (std::vector<double>{1 * 0.08, 24 * 0.08}));
    expectSameStream(rescued, live);
    EXPECT_EQ(rescuedStatistics.chunkCount, plain.statistics().chunkCount);
    EXPECT_EQ(plain.statistics().detectedBlankSpanCount, 0);
}

TEST_F(MultilingualRescueTest, WithoutTrackingPartialsTakeThePlainPath) {
    const std::vector<std::pair<const char*, const char*>> switches = {
        {"1", nullptr}, {nullptr, "0"}, {nullptr, "-1"}};
    for (const auto& [disable, threshold] : switches) {
        SCOPED_TRACE(threshold ? threshold : "disabled");
        const RescueSwitches set(disable, threshold);
        texts.clear();
        Manager manager;
        manager.loadModels(write(1));
        listen(manager);
        // A chunk with tokens delivers the whole text, also when only a tag came (unchanged text); a
        // chunk without tokens delivers none; finish delivers none.
        feed(manager, recoveredWordsAudio());
        feed(manager, audioOf(1, {{2, kTag}, {3, kHum}}));
        EXPECT_EQ(texts, (std::vector<std::string>{"hello", "hello more", "hello more"}));
        EXPECT_EQ(manager.finish(), "hello more");
        EXPECT_EQ(texts.size(), 3u);
        EXPECT_EQ(manager.statistics().detectedBlankSpanCount, 0);
        EXPECT_EQ(logs.count("Blank-span"), 0u);
    }
}

TEST_F(MultilingualRescueTest, ARescueOfPunctuationOnlyInsertsNothing) {
    Manager manager;
    manager.loadModels(write(1));
    // Three quiet windows, a comma and a hum, two quiet windows: the comma is no word, so the span is
    // rescued; the rescue hears the comma again and nothing else.
    feed(manager, audioOf(1, {{3, kComma}, {4, kHum}}));
    EXPECT_EQ(logs.count(kInfo + "Blank-span rescue found no lexical content in a 0.56s span at frame 0"),
              1u);
    EXPECT_EQ(manager.statistics().detectedBlankSpanCount, 1);
    EXPECT_EQ(manager.statistics().blankRescueCount, 0);
    EXPECT_EQ(manager.inspect().accumulatedTokenIds, (std::vector<std::int64_t>{kCommaId}));
    EXPECT_EQ(manager.inspect().absoluteFrameBase, 14);
    EXPECT_EQ(manager.finish(), ",");
}

TEST_F(MultilingualRescueTest, ASpanStillOpenAtTheEndIsRescuedBeforeTheFinalText) {
    Manager manager;
    manager.loadModels(write(1));
    listen(manager);
    // Chunk 1 ends inside a span that decodes blank live.
    feed(manager, audioOf(2, {{26, kHello}, {27, kWorld}}));
    EXPECT_EQ(texts, (std::vector<std::string>{""}));  // the first delivery comes even when empty
    EXPECT_EQ(manager.statistics().detectedBlankSpanCount, 0);

    const auto [text, timings] = manager.finishWithTokenTimings();
    EXPECT_EQ(text, "hello world");
    EXPECT_EQ(startsOf(timings), (std::vector<double>{26 * 0.08, 27 * 0.08}));
    EXPECT_EQ(logs.count(kInfo + "Blank-span rescue recovered 2 token(s) from a 0.40s span at frame 23"), 1u);
    EXPECT_EQ(texts, (std::vector<std::string>{"", "hello world"}));  // the final text, once

    // After a finish and after a reset the first chunk delivers again, even an empty text; the next
    // one does not repeat it.
    const std::vector<float> silence(kChunk, 0.0f);
    manager.process(silence);
    manager.process(silence);
    manager.reset();
    manager.process(silence);
    EXPECT_EQ(texts, (std::vector<std::string>{"", "hello world", "", ""}));
}

// A span keeps 240,000 samples, pre-roll and closing windows included: 3 + 182 + 2 windows are rescued
// (and found blank), one loud window more is given up without a count or a message.
TEST_F(MultilingualRescueTest, ASpanTooLongToKeepIsGivenUpSilently) {
    for (const std::size_t loud : {182u, 183u}) {
        SCOPED_TRACE(loud);
        logs.clear();
        std::vector<Tone> tones;
        for (std::size_t frame = 17; frame < 17 + loud; ++frame) tones.push_back({frame, kHum});
        Manager manager;
        manager.loadModels(write(1));
        feed(manager, audioOf(15, tones));
        const bool kept = loud == 182;
        EXPECT_EQ(manager.statistics().detectedBlankSpanCount, kept ? 1 : 0);
        EXPECT_EQ(
            logs.count(kInfo + "Blank-span rescue found no lexical content in a 14.96s span at frame 14"),
            kept ? 1u : 0u);
        EXPECT_EQ(logs.count("Blank-span"), kept ? 1u : 0u);
    }
}

// A rescue whose second slice fails: the first slice's words are taken back, the stream is as without
// the rescue, the error is passed on, and the next span is rescued and published as usual.
TEST_F(MultilingualRescueTest, AFailingRescueLeavesTheTranscriptAsIfItHadNotRun) {
    // Gated tones spell in a stream's first two chunks: speech from chunk 2 on decodes blank live. The
    // span from frame 31 to 45 (pre-roll from 28) is longer than a chunk; its rescue's second slice
    // holds the failure tone at frame 43.
    std::vector<Tone> tones{{31, kHello}, {43, kFail}, {51, kMore}, {59, kHello}, {60, kWorld}};
    for (std::size_t frame = 32; frame <= 45; ++frame)
        if (frame != 43) tones.push_back({frame, kHum});
    const auto audio = audioOf(5, tones);
    const auto chunk = [&](std::size_t c) {
        return std::span<const float>(audio).subspan(c * kChunk, kChunk);
    };

    Manager manager;
    manager.loadModels(write(2));
    listen(manager);
    for (std::size_t c = 0; c < 3; ++c) manager.process(chunk(c));
    EXPECT_THROW(manager.process(chunk(3)), platform::coreml::MLModelError);
    const auto failed = manager.inspect();
    EXPECT_EQ(failed.accumulatedTokenIds, (std::vector<std::int64_t>{kMoreId}));
    EXPECT_EQ(startsOf(manager.getTokenTimings()), (std::vector<double>{51 * 0.08}));
    EXPECT_EQ(manager.statistics().detectedBlankSpanCount, 1);
    EXPECT_EQ(manager.statistics().blankRescueCount, 0);
    EXPECT_EQ(texts, (std::vector<std::string>{""}));
    // The chunk went in before its rescue failed: it is not decoded again.
    manager.process(std::span<const float>());
    EXPECT_EQ(manager.inspect().processedChunks, 4);

    // A stream without the rescue is in the same state.
    {
        const RescueSwitches off("1", nullptr);
        Manager plain;
        plain.loadModels(write(2));
        for (std::size_t c = 0; c < 4; ++c) plain.process(chunk(c));
        const auto live = plain.inspect();
        EXPECT_EQ(failed.accumulatedTokenIds, live.accumulatedTokenIds);
        expectSameStream(failed, live);
        EXPECT_EQ(manager.statistics().chunkCount, plain.statistics().chunkCount);
    }

    // Publication and tracking are back: the next blank span is rescued and its text delivered.
    manager.process(chunk(4));
    EXPECT_EQ(logs.count(kInfo + "Blank-span rescue recovered 2 token(s) from a 0.56s span at frame 56"), 1u);
    EXPECT_EQ(texts, (std::vector<std::string>{"", "more hello world"}));
    EXPECT_EQ(manager.statistics().blankRescueCount, 1);
    EXPECT_EQ(manager.finish(), "more hello world");
}

}  // namespace
}  // namespace aurelon
