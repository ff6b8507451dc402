#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualTestSupport.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/nemotron/NemotronMultilingualSet.h"
#include "testing/nemotron/NemotronTestSupport.h"
#include "testing/streaming/StreamingTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tn = testing::nemotron;
using Manager = StreamingNemotronMultilingualAsrManager;

const std::string kWarn = "WARN NemotronMultilingualStreaming: ";
constexpr std::size_t kChunk = 17920;
constexpr int kHello = 0, kWorld = 1, kTagOnly = 2;
constexpr std::int32_t kHelloId = 17, kWorldId = 18;
constexpr std::int32_t kDeId = tn::kFirstTagId + 1;

tn::ModelSetScript script() {
    tn::ModelSetScript s;
    s.symbols = {tn::Symbol::token(kHelloId), tn::Symbol::token(kWorldId), tn::Symbol::token(kDeId)};
    s.pieces = {{kHelloId, "\u2581hello"}, {kWorldId, "\u2581world"}};
    return s;
}

std::vector<int> silence(std::size_t frames) {
    return std::vector<int>(frames, -1);
}

// One tone per chunk at frame 0 of each chunk (hello, world, hello, ...), `chunks` chunks.
std::vector<float> words(std::size_t chunks) {
    std::vector<int> frames = silence(14 * chunks);
    for (std::size_t c = 0; c < chunks; ++c) frames[14 * c] = c % 2 ? kWorld : kHello;
    return tn::spell(frames);
}

class MultilingualStreamingTest : public ::testing::Test {
protected:
    fs::path write(const std::string& name, tn::MultilingualDirectory d = {}) {
        d.script = script();
        const fs::path path = folder / name;
        tn::writeMultilingualDirectory(path, d);
        return path;
    }
    std::int64_t calls(const Manager& manager, const std::string& role) {
        const auto all = manager.inspect().modelCalls;
        return all.count(role) ? all.at(role) : 0;
    }

    testing::ScopedEnvironment smartSpec{"AURELON_ENABLE_SMART_SPECULATIVE", nullptr};
    testing::ScopedEnvironment tripleStage{"AURELON_DISABLE_TRIPLE_STAGE", nullptr};
    testing::ScopedEnvironment tokenPrealloc{"AURELON_DISABLE_TOKEN_PREALLOC", nullptr};
    testing::TemporaryDirectory folder{"nemotron-ml-stream"};
    testing::LogCapture logs;
};

TEST_F(MultilingualStreamingTest, ChunksAreCutFromTheBufferAndHandedTheirNextChunk) {
    Manager manager;
    manager.loadModels(write("bare"));
    const auto audio = words(4);

    // Less than a chunk decodes nothing; the call that completes it does.
    manager.process(std::span<const float>(audio).first(kChunk - 1));
    EXPECT_EQ(manager.inspect().processedChunks, 0);
    EXPECT_EQ(manager.inspect().audioBufferSize, kChunk - 1);
    // Three and a half chunks in one call: three decoded, the first two with their next chunk ready.
    manager.process(std::span<const float>(audio).subspan(kChunk - 1, 2 * kChunk + kChunk / 2 + 1));
    auto state = manager.inspect();
    EXPECT_EQ(state.processedChunks, 3);
    EXPECT_EQ(state.audioBufferOffset, 3 * kChunk);
    EXPECT_EQ(calls(manager, "encoder"), 1);
    EXPECT_EQ(calls(manager, "encoder prefetch"), 2);
    EXPECT_EQ(state.cacheLen->value(0), 4.0);  // every encoder run's cache was looped back
    EXPECT_EQ(state.accumulatedTokenIds, (std::vector<std::int64_t>{kHelloId, kWorldId, kHelloId}));

    // finish decodes the half chunk padded with zeros.
    EXPECT_EQ(manager.finish(), "hello world hello world");
    EXPECT_EQ(manager.lastDecodeStats().processedChunks, 4);
    EXPECT_EQ(manager.inspect().audioBufferSize, 0u);
}

TEST_F(MultilingualStreamingTest, TheBufferIsCompactedAfterSeventeenChunksNotSixteen) {
    Manager manager;
    manager.loadModels(write("bare"));
    const std::vector<float> chunk(kChunk, 0.0f);
    for (int i = 0; i < 16; ++i) manager.process(chunk);
    auto state = manager.inspect();
    EXPECT_EQ(state.audioBufferOffset, 16 * kChunk);
    EXPECT_EQ(state.audioBufferSize, 16 * kChunk);
    manager.process(std::vector<float>(kChunk + 10, 0.0f));
    state = manager.inspect();
    EXPECT_EQ(state.audioBufferOffset, 0u);
    EXPECT_EQ(state.audioBufferSize, 10u);
    EXPECT_EQ(state.processedChunks, 17);
}

TEST_F(MultilingualStreamingTest, FinishDecodesEveryPendingChunkThenPadsTheRest) {
    Manager manager;
    manager.loadModels(write("bare"));
    const auto audio = words(3);
    // Two and a half chunks appended without decoding, then finish: three chunks, nothing dropped.
    manager.appendAudio(
        *tn::pcmBuffer(std::vector<float>(audio.begin(), audio.begin() + 2 * kChunk + kChunk / 2)));
    EXPECT_EQ(manager.inspect().processedChunks, 0);
    EXPECT_EQ(manager.finish(), "hello world hello");
    EXPECT_EQ(manager.lastDecodeStats(), (Manager::DecodeStats{3, std::nullopt, 3}));

    // 100 pending samples become one chunk of zeros after them; an empty buffer decodes nothing.
    manager.process(std::vector<float>(100, 0.0f));
    EXPECT_EQ(manager.finish(), "");
    EXPECT_EQ(manager.lastDecodeStats().processedChunks, 4);
    EXPECT_EQ(manager.inspect().absoluteFrameBase, 4 * 14);
    EXPECT_EQ(manager.finish(), "");
    EXPECT_EQ(manager.lastDecodeStats().processedChunks, 4);
}

// Buffers at 48 kHz are resampled as one signal: pieces of any size (a single frame gives a third of
// a sample) decode as one buffer of the whole signal does, and that as the audio at 16 kHz.
TEST_F(MultilingualStreamingTest, PiecesAt48kHzDecodeAsOneBufferOfTheWhole) {
    const fs::path set = write("bare");
    const auto audio = words(3);
    const auto audio48k = testing::streaming::atRate(audio, 48000);
    struct Outcome {
        std::int64_t chunksBeforeFinish = 0;
        std::string text;
        std::vector<TokenTiming> timings;
    };
    // piece 0: the whole audio in one buffer.
    const auto run = [&](const std::vector<float>& input, double rate, std::size_t piece) {
        Manager manager;
        manager.loadModels(set);
        const std::size_t step = piece == 0 ? input.size() : piece;
        for (std::size_t at = 0; at < input.size(); at += step) {
            const auto begin = input.begin() + static_cast<std::ptrdiff_t>(at);
            manager.process(*tn::pcmBuffer(
                std::vector<float>(begin,
                                   begin + static_cast<std::ptrdiff_t>(std::min(step, input.size() - at))),
                rate));
        }
        Outcome outcome{manager.inspect().processedChunks, {}, {}};
        std::tie(outcome.text, outcome.timings) = manager.finishWithTokenTimings();
        return outcome;
    };
    const Outcome whole = run(audio, 16000, 0);
    ASSERT_EQ(whole.text, "hello world hello");
    const Outcome whole48k = run(audio48k, 48000, 0);
    EXPECT_EQ(whole48k.text, whole.text);
    EXPECT_EQ(whole48k.timings, whole.timings);
    for (const std::size_t piece : testing::streaming::kPieceSizesAt48k) {
        SCOPED_TRACE(testing::Message() << piece << " frames at 48 kHz");
        const Outcome pieces = run(audio48k, 48000, piece);
        EXPECT_EQ(pieces.chunksBeforeFinish, whole48k.chunksBeforeFinish);
        EXPECT_EQ(pieces.text, whole48k.text);
        EXPECT_EQ(pieces.timings, whole48k.timings);
    }
}

TEST_F(MultilingualStreamingTest, TidyingCapitalisesAndEndsTheSentence) {
    struct Case {
        std::string text;
        std::optional<std::string> language;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {" hello world ", std::nullopt, "Hello world."},
        {"ok?", "en", "Ok?"},
        {"\u4F60\u597D", "zh", "\u4F60\u597D\u3002"},
        {"\u4F60\u597D", "ja-JP", "\u4F60\u597D\u3002"},
        {"\u4F60\u597D", "ZH", "\u4F60\u597D."},
        {"\u4F60\u597D", std::nullopt, "\u4F60\u597D."},
        {"   ", "en", "   "},
        {"", std::nullopt, ""},
        {"\u00DFtra\u00DFe", "de", "SStra\u00DFe."},
        {"wait\u2026", "en", "Wait\u2026"},
        {"e\u0301t\u00E9!", "fr", "E\u0301t\u00E9!"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Manager::tidyTerminalPunctuation(c.text, c.language), c.expected) << c.text;

    Manager manager;
    manager.loadModels(write("bare"));
    manager.setAppendTerminalPunctuation(true);
    manager.process(words(2));
    EXPECT_EQ(manager.finish(), "Hello world.");
    EXPECT_EQ(manager.finish(), "");  // nothing new: "" stays ""
}

TEST_F(MultilingualStreamingTest, PartialTextIsPublishedAfterEveryChunkWithTokensEvenWhenUnchanged) {
    // The plain publication: the blank-span rescue off.
    const nemotrontest::RescueSwitches rescueOff("1", nullptr);
    Manager manager;
    manager.loadModels(write("bare"));
    std::vector<std::string> texts;
    manager.setPartialCallback([&](const std::string& text) {
        texts.push_back(text);
        // The recogniser is free again when its callback runs.
        EXPECT_EQ(manager.inspect().accumulatedTokenIds.empty(), false);
    });
    std::vector<int> frames = silence(14 * 4);
    frames[0] = kHello;
    frames[14 + 2] = kTagOnly;  // a tag adds no text
    frames[42 + 1] = kWorld;    // chunk 2 is silent and publishes nothing
    manager.process(tn::spell(frames));
    EXPECT_EQ(texts, (std::vector<std::string>{"hello", "hello", "hello world"}));
    EXPECT_EQ(manager.getPartialTranscript(), "hello world");
    EXPECT_EQ(manager.detectedLanguage(), "de");
}

TEST_F(MultilingualStreamingTest, TheGateSkipsLowChunksAfterItsHangover) {
    Manager manager;
    manager.loadModels(write("bare"));
    manager.setLoudnessGate(Manager::LoudnessGate{0.01f, 2});
    std::vector<int> frames = silence(14 * 5);
    frames[0] = kHello;
    frames[56 + 3] = kWorld;
    manager.process(tn::spell(frames));  // loud, low, low, low, loud
    const auto stats = manager.statistics();
    EXPECT_EQ(stats.chunkCount, 5);
    EXPECT_EQ(stats.vadSkipCount, 2);
    const auto state = manager.inspect();
    EXPECT_EQ(state.processedChunks, 3);
    EXPECT_EQ(state.absoluteFrameBase, 70);  // skipped chunks count in the times
    EXPECT_EQ(state.vadConsecutiveLowChunks, 0);
    ASSERT_EQ(manager.getTokenTimings().size(), 2u);
    EXPECT_EQ(manager.getTokenTimings()[1].startTime, 59 * 0.08);
    // A low next chunk is never prefetched: chunks 0, 1 (low, within the hangover) and 4 ran the
    // encoder themselves.
    EXPECT_EQ(calls(manager, "encoder prefetch"), 0);
    EXPECT_EQ(calls(manager, "encoder"), 3);

    // A chunk whose RMS equals the threshold is not low.
    Manager equal;
    equal.loadModels(write("bare2"));
    equal.setLoudnessGate(Manager::LoudnessGate{0.25f, 1});
    equal.process(std::vector<float>(kChunk, 0.25f));
    equal.process(std::vector<float>(kChunk, 0.125f));
    EXPECT_EQ(equal.statistics().vadSkipCount, 1);
    EXPECT_EQ(equal.inspect().processedChunks, 1);
}

// The gate raised while a chunk decodes, after that chunk's prefetch took the next (quiet) chunk: the
// prefetched chunk is decoded rather than skipped, so the chunk after it is not given its encoder
// output. The warning the first chunk logs is where the gate is raised, between the two decisions.
Manager* gateRaisedBy = nullptr;

TEST_F(MultilingualStreamingTest, AGateRaisedAfterAPrefetchDoesNotShiftTheNextChunk) {
    tn::MultilingualDirectory d;
    d.values.totalMelFrames = 113;  // 13 frames of a 14-frame chunk: chunk 0 warns once
    Manager manager;
    manager.loadModels(write("raised", d));
    manager.setLoudnessGate(Manager::LoudnessGate{0.0f, 1});  // off: the quiet chunk is prefetched
    std::vector<int> frames = silence(14 * 3);
    frames[0] = kHello;
    frames[28 + 2] = kWorld;  // chunk 1 is silent
    aurelon::AppLogger::Sinks sinks;
    sinks.writeConsole = [](std::string_view) { return true; };
    sinks.systemLogEnabled = [](aurelon::AppLogger::Level) { return true; };
    sinks.writeSystemLog = [](aurelon::AppLogger::Level, std::string_view, std::string_view,
                              std::string_view message) {
        if (message.starts_with("Encoder gives") && gateRaisedBy)
            gateRaisedBy->setLoudnessGate(Manager::LoudnessGate{0.01f, 1});
    };
    gateRaisedBy = &manager;
    aurelon::AppLogger::setSinks(sinks);
    manager.process(tn::spell(frames));
    gateRaisedBy = nullptr;
    EXPECT_EQ(calls(manager, "encoder prefetch"), 2);  // chunks 1 and 2
    EXPECT_EQ(manager.statistics().vadSkipCount, 0);
    EXPECT_EQ(manager.inspect().accumulatedTokenIds, (std::vector<std::int64_t>{kHelloId, kWorldId}));
}

TEST_F(MultilingualStreamingTest, NoPrefetchWhenItCannotHelp) {
    struct Case {
        std::string name;
        tn::MultilingualDirectory directory;
        std::optional<Manager::LoudnessGate> gate;
        std::vector<float> audio;
        std::int64_t prefetches;
    };
    tn::MultilingualDirectory stateful;
    stateful.encoder = tn::MultilingualDirectory::Encoder::stateful;
    stateful.models = {"decoder_joint"};
    std::vector<int> quietSecond = silence(28);
    quietSecond[0] = kHello;
    const std::vector<Case> cases = {
        {"plain", {}, std::nullopt, words(2), 1},
        {"stateful", stateful, std::nullopt, std::vector<float>(2 * kChunk, 0.0f), 0},
        {"quietNext", {}, Manager::LoudnessGate{0.01f, 5}, tn::spell(quietSecond), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Manager manager;
        manager.loadModels(write(c.name, c.directory));
        if (c.gate) manager.setLoudnessGate(c.gate);
        manager.process(c.audio);
        EXPECT_EQ(manager.inspect().processedChunks, 2);
        EXPECT_EQ(calls(manager, "encoder prefetch"), c.prefetches);
        EXPECT_EQ(calls(manager, "encoder"), 2 - c.prefetches);
    }
}

TEST_F(MultilingualStreamingTest, AFailedChunkLeavesNothingAndARetryDecodesItOnce) {
    tn::MultilingualDirectory d;
    d.encoderPromptLimit = 126;  // prompt 126 fails the encoder
    d.jointPromptLimit = 125;    // prompt 125 fails the joint
    Manager manager;
    manager.loadModels(write("failing", d));
    manager.setCustomVocabulary({CustomVocabularyTerm("hello world")});
    std::vector<int> frames = silence(14 * 3);
    frames[0] = kHello;
    frames[14 + 5] = kWorld;
    frames[28 + 7] = kHello;
    const auto audio = tn::spell(frames);
    manager.process(std::span<const float>(audio).first(kChunk));
    const auto before = manager.inspect();
    const auto statsBefore = manager.statistics();

    for (const std::int64_t prompt : {126, 125}) {
        SCOPED_TRACE(prompt);
        manager.setPromptId(prompt);
        ASSERT_EQ(manager.promptId(), prompt);
        // The chunk is appended once; the second attempt only retries what is pending.
        if (prompt == 126)
            EXPECT_THROW(manager.process(std::span<const float>(audio).subspan(kChunk, kChunk)),
                         platform::coreml::MLModelError);
        else
            EXPECT_THROW(manager.process(std::span<const float>()), platform::coreml::MLModelError);
        const auto after = manager.inspect();
        EXPECT_EQ(after.cacheChannel, before.cacheChannel);
        EXPECT_EQ(after.cacheTime, before.cacheTime);
        EXPECT_EQ(after.cacheLen, before.cacheLen);
        EXPECT_EQ(after.melCache, before.melCache);
        EXPECT_EQ(after.hState, before.hState);
        EXPECT_EQ(after.cState, before.cState);
        EXPECT_EQ(after.lastToken, before.lastToken);
        EXPECT_EQ(after.accumulatedTokenIds, before.accumulatedTokenIds);
        EXPECT_EQ(after.processedChunks, 1);
        EXPECT_EQ(after.absoluteFrameBase, 14);
        EXPECT_EQ(after.audioBufferOffset, kChunk);  // the chunk is still pending
        EXPECT_EQ(manager.getTokenTimings().size(), 1u);
    }
    // The attempts still count.
    EXPECT_EQ(manager.statistics().chunkCount, statsBefore.chunkCount + 2);

    // A retry with a good prompt decodes the pending chunk, once, then the rest.
    manager.setPromptId(7);
    manager.process(std::span<const float>(audio).subspan(2 * kChunk));
    EXPECT_EQ(manager.inspect().accumulatedTokenIds,
              (std::vector<std::int64_t>{kHelloId, kWorldId, kHelloId}));
    const auto timings = manager.getTokenTimings();
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_EQ(timings[1].startTime, 19 * 0.08);
    EXPECT_EQ(timings[2].startTime, 35 * 0.08);
    EXPECT_EQ(manager.inspect().cacheLen->value(0), 4.0);
    EXPECT_EQ(manager.finish(), "hello world hello");
}

// The next chunk fails the encoder: with the prefetch the failure shows first in the prefetch, which
// only warns; the chunk before it commits and the failing chunk fails in its own call, exactly as
// without the prefetch.
TEST_F(MultilingualStreamingTest, AFailingPrefetchIsNoPrefetch) {
    tn::MultilingualDirectory d;
    d.script = script();
    d.script.symbols.push_back(tn::Symbol::failEncoder());  // tone 3
    std::vector<int> frames = silence(28);
    frames[0] = kHello;
    frames[14] = 3;
    const auto audio = tn::spell(frames);
    const fs::path path = folder / "failing";
    tn::writeMultilingualDirectory(path, d);
    for (const bool prefetch : {true, false}) {
        SCOPED_TRACE(prefetch);
        testing::ScopedEnvironment stage{"AURELON_DISABLE_TRIPLE_STAGE", prefetch ? nullptr : ""};
        Manager manager;
        manager.loadModels(path);
        std::vector<std::string> texts;
        manager.setPartialCallback([&](const std::string& text) { texts.push_back(text); });
        EXPECT_THROW(manager.process(audio), platform::coreml::MLModelError);
        EXPECT_EQ(texts, std::vector<std::string>{"hello"});
        const auto state = manager.inspect();
        EXPECT_EQ(state.processedChunks, 1);
        EXPECT_EQ(state.audioBufferOffset, kChunk);
        EXPECT_EQ(state.prefetchedEncoded, nullptr);
        EXPECT_EQ(state.accumulatedTokenIds, std::vector<std::int64_t>{kHelloId});
        // One warning in all: from the run with the prefetch (which comes first).
        EXPECT_EQ(logs.count(kWarn + "Next-chunk prefetch failed; the next chunk is encoded fresh"), 1u);
        EXPECT_EQ(calls(manager, "encoder prefetch"), prefetch ? 1 : 0);
    }
}

TEST_F(MultilingualStreamingTest, BadInputAndCallsOutOfOrder) {
    Manager manager;
    const std::vector<float> chunk(kChunk, 0.0f);
    // Before loading: nothing appended, also of a buffer that needs resampling, whose samples must
    // not lead the audio that comes after the load.
    EXPECT_THROW(manager.process(chunk), ASRError);
    EXPECT_THROW(manager.process(*tn::pcmBuffer(words(1), 48000)), ASRError);
    EXPECT_THROW(manager.finish(), ASRError);
    EXPECT_EQ(manager.inspect().audioBufferSize, 0u);
    EXPECT_EQ(manager.getPartialTranscript(), "");
    EXPECT_EQ(manager.lastDecodeStats(), Manager::DecodeStats{});
    // A language chosen before loading gives way to the loaded default prompt.
    manager.setLanguage("de");
    manager.loadModels(write("bare"));
    EXPECT_EQ(manager.promptId(), 101);
    EXPECT_EQ(manager.inspect().currentLanguageCode, "de");
    manager.process(std::vector<float>(kChunk / 2, 0.0f));
    EXPECT_EQ(manager.inspect().audioBufferSize, kChunk / 2);
    manager.reset();

    // Prompts outside the table are refused.
    manager.setPromptId(7);
    manager.setPromptId(128);
    manager.setPromptId(-1);
    EXPECT_EQ(manager.promptId(), 7);
    EXPECT_EQ(logs.count(kWarn + "Prompt id 128 is outside 0 to 127; keeping the current prompt"), 1u);

    // A stop request: the error between chunks, the samples kept.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(manager.process(words(2), stop.get_token()), platform::dispatch::CancellationError);
    EXPECT_EQ(manager.inspect().audioBufferSize, 2 * kChunk);
    EXPECT_EQ(manager.inspect().processedChunks, 0);
    manager.process(std::span<const float>());
    EXPECT_EQ(manager.inspect().processedChunks, 2);

    // Samples that are not numbers: no crash, no endless frame.
    std::vector<float> broken(kChunk, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i < broken.size(); i += 3) broken[i] = std::numeric_limits<float>::infinity();
    manager.process(broken);
    EXPECT_LE(manager.inspect().accumulatedTokenIds.size(), 2u + 14u * 10u);

    // After cleanup: nothing appended again.
    manager.cleanup();
    EXPECT_THROW(manager.process(chunk), ASRError);
    EXPECT_EQ(manager.inspect().audioBufferSize, 0u);
}

TEST_F(MultilingualStreamingTest, AFrameCountThatDoesNotFitTheChunkIsWarnedAboutOnce) {
    tn::MultilingualDirectory d;
    d.values.totalMelFrames = 113;  // 13 frames of a 14-frame chunk
    Manager manager;
    manager.loadModels(write("short", d));
    manager.process(words(2));
    EXPECT_EQ(logs.count(kWarn + "Encoder gives 13 frames of 1280 samples for a chunk of 17920 samples"), 1u);
}

}  // namespace
}  // namespace aurelon
