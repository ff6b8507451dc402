/*
 * Drives speech synthesis with a scripted backbone in place of the language model, while the
 * codec, and in most tests the depth decoder, are loaded from a temporary folder. The script
 * answers a feed with a hidden row whose first values name codes, the runtime draws twelve codes
 * from it, and their embedding returns as the next feed, which the script records. The tests
 * recompute codes and embeddings from the seed and compare them exactly with that record. Model
 * files are shared by the suite; the script, clock and manager are new for each fixture test.
 */
#include "aurelon/tts/lfm3audio/LFM3AudioSpeech.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <stdexcept>

#include "aurelon/asr/lfm3audio/LFM3AudioConfig.h"
#include "aurelon/asr/lfm3audio/LFM3AudioLanguageModel.h"
#include "aurelon/asr/lfm3audio/LFM3AudioManager.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTestSupport.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTokenizer.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/Clock.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/lfm3/EncoderModels.h"
#include "testing/lfm3/SpeechModels.h"
#include "testing/lfm3/TokenizerFile.h"

namespace aurelon {
namespace {

using platform::accelerate::Float16;
using Named = std::array<float, 12>;
// Turns a count of random draws into an offset of the generator's state, which lets expectedCodes
// jump straight to a later frame.
constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ULL;

// A language model for speech runs: every feed asking for a hidden row gets the next scripted one
// (whose first 12 values name the depth decoder's codes), every feed asking for a token the next
// scripted token. It records what it was fed.
class ScriptedSpeechModel final : public LFM3AudioLanguageModel {
public:
    // Holds copies of one call's arguments, so a test can still inspect them after the run has
    // ended.
    struct Feed {
        std::vector<std::int32_t> ids;
        std::vector<float> row;  // an embedding feed's row
        bool wantedHidden = false;
        std::set<std::int32_t> suppress;
    };

    // Taken from the front, one per feed that wants a hidden row. reset() leaves the queue alone,
    // so rows that one run does not use carry over to the next.
    std::deque<Named> hiddenRows;  // when empty: `steady`
    // The first code is not 2016, so a run living on this row keeps producing audio until its
    // frame limit stops it.
    Named steady{40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 40};
    std::deque<std::int32_t> tokens;                   // when empty: 125014
    // The default of -1 can never equal the number of recorded feeds, so it switches the failure
    // off.
    int failAtFeed = -1;                               // this feed (from 0 after a reset) throws
    platform::dispatch::ManualClock* clock = nullptr;  // advanced 10 ms by every feed

    void prepare(std::int64_t) override {}
    // Clears only the record of feeds; the scripted rows and tokens, failAtFeed and the clock stay
    // as the test set them. The feeds of a finished run therefore remain readable until the next
    // reset.
    void reset() override {
        std::lock_guard lock(mutex_);
        ++resets_;
        feeds_.clear();
    }
    LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) override {
        std::lock_guard lock(mutex_);
        // Tested before the call is recorded, so the failing feed does not show up in feeds().
        // With failAtFeed = 2, two feeds are recorded and the third call throws.
        if (static_cast<int>(feeds_.size()) == failAtFeed) throw std::runtime_error("backbone failed");
        Feed f;
        f.ids.assign(rows.ids().begin(), rows.ids().end());
        for (const auto v : rows.values()) f.row.push_back(static_cast<float>(v));
        f.wantedHidden = want.kind == LFM3AudioWant::Kind::hidden;
        f.suppress = want.suppress;
        feeds_.push_back(f);
        // Nothing else in these tests moves the clock, so the measured time of a run is 10 ms
        // times its number of feeds.
        if (clock) clock->advance(std::chrono::milliseconds(10));
        LFM3AudioFeedResult result;
        if (f.wantedHidden) {
            const Named named = hiddenRows.empty() ? steady : hiddenRows.front();
            if (!hiddenRows.empty()) hiddenRows.pop_front();
            // Columns after the first twelve get a constant filler. The named codes, up to 2016,
            // pass through Float16 unchanged because half precision represents every integer up to
            // 2048 exactly.
            result.hidden.assign(2048, Float16(0.5f));
            for (int k = 0; k < 12; ++k)
                result.hidden[static_cast<std::size_t>(k)] = Float16(named[static_cast<std::size_t>(k)]);
        } else {
            // An exhausted script answers with the end-of-turn id, so a run in text mode finishes
            // instead of going on.
            result.token = tokens.empty() ? 125'014 : tokens.front();
            if (!tokens.empty()) tokens.pop_front();
        }
        return result;
    }
    // Returns a copy made under the lock, so a test can keep the feeds of one run while the next
    // run clears the record.
    std::vector<Feed> feeds() const {
        std::lock_guard lock(mutex_);
        return feeds_;
    }
    int resets() const {
        std::lock_guard lock(mutex_);
        return resets_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Feed> feeds_;
    int resets_ = 0;
};

// The codes 38 to 100 and 2016, 64 in all. The same list in the same order goes into the written
// depth decoder and into the depthCodes calculation; if the two differed, the expected codes would
// no longer describe what the model draws.
const std::vector<std::int32_t>& writtenCodes() {
    static const std::vector<std::int32_t> codes = [] {
        std::vector<std::int32_t> c;
        for (std::int32_t code = 38; code <= 100; ++code) c.push_back(code);
        c.push_back(2016);
        return c;
    }();
    return codes;
}

// Fixture that joins the shared model files to a fresh scripted backbone and manager, with helpers
// that work out independently what a frame should contain.
class LFM3AudioSpeechTest : public ::testing::Test {
protected:
    // Runs once, before the first fixture object exists, so the constructor can rely on both
    // static pointers being set.
    static void SetUpTestSuite() {
        tmp_ = new testing::TemporaryDirectory("lfm3-speech");
        testing::lfm3::SpeechLayout layout;
        layout.codes = writtenCodes();
        testing::lfm3::writeSpeechModels(tmp_->path(), layout);
        testing::lfm3::TokenizerFile().write(tmp_->path() / "tokenizer.json");
        encoderBundle_ = new std::filesystem::path(testing::lfm3::writeEncoder(tmp_->path()));
    }
    static void TearDownTestSuite() {
        delete tmp_;
        tmp_ = nullptr;
        delete encoderBundle_;
        encoderBundle_ = nullptr;
    }

    // Builds a new manager for each test, so scripts, clock and live sessions do not leak from one
    // test into another.
    LFM3AudioSpeechTest() {
        const auto bundle = *encoderBundle_;
        for (const std::int64_t rows : {12, 96, 375}) {
            platform::coreml::MLModelConfiguration configuration;
            configuration.functionName = "n" + std::to_string(rows);
            encoder_[rows] = platform::coreml::MLModel::load(bundle, configuration);
        }
        // Without a Core AI bundle path the Core ML depth decoder is loaded, which is why the
        // runtime below accepts a null depth model.
        auto models = std::make_shared<const LFM3AudioSpeechModels>(
            LFM3AudioSpeechModels::load(tmp_->path(), std::nullopt, {}));
        model_ = std::make_shared<ScriptedSpeechModel>();
        manager_ = std::make_unique<LFM3AudioManager>(
            tmp_->path() / "tokenizer.json", model_, encoder_,
            std::make_shared<LFM3AudioSpeechRuntime>(models, nullptr), clock_);
    }

    // Text, voice and language are fixed, so runs of one test differ only in seed, frame limit and
    // script. An empty seed lets the manager choose one.
    LFM3AudioSynthesis speak(std::optional<std::uint64_t> seed, std::int64_t maxFrames,
                             const LFM3AudioManager::AudioHandler& onAudio = {}) {
        return manager_->synthesize("hello world", LFM3AudioVoice::female, "English", seed, maxFrames,
                                    onAudio);
    }

    // The codes the depth decoder draws for the frame made at audio step `step` of a run with `seed`.
    static std::array<std::int32_t, 12> expectedCodes(std::uint64_t seed, int step, const Named& named) {
        // Each audio step moves the state by 11 + 12,102 = 12,113 draws, so step 2 starts at seed
        // + 24,226 * golden, with unsigned wraparound. The draws of earlier steps need not be
        // replayed.
        LFM3AudioRandom random{seed + static_cast<std::uint64_t>(step) * (11 + 12'102) * golden};
        std::vector<float> scratch;
        const auto frame = LFM3AudioDepthFrame::draw(random, scratch);
        return testing::lfm3::depthCodes(named, frame.order, writtenCodes());
    }
    // Computes the row that feeds a frame back: column j is the sum of the twelve codebooks'
    // values at column j for the given codes.
    static std::vector<float> embedding(const std::array<std::int32_t, 12>& codes) {
        std::vector<float> row(2048);
        for (int j = 0; j < 2048; ++j) {
            float sum = 0;
            for (int k = 0; k < 12; ++k)
                sum += testing::lfm3::codebookValue(k, codes[static_cast<std::size_t>(k)], j);
            // The sum is kept in float and rounded to half precision once, at the end. Rounding
            // after each addition could give other values, and the tests compare these rows for
            // exact equality.
            row[static_cast<std::size_t>(j)] = static_cast<float>(Float16(sum));
        }
        return row;
    }

    static testing::TemporaryDirectory* tmp_;
    static std::filesystem::path* encoderBundle_;
    std::map<std::int64_t, std::shared_ptr<platform::coreml::MLModel>> encoder_;
    // Declared before manager_, so it is destroyed after it. A test that sets model_->clock to
    // this object makes backbone feeds advance the time the manager measures.
    platform::dispatch::ManualClock clock_;
    std::shared_ptr<ScriptedSpeechModel> model_;
    std::unique_ptr<LFM3AudioManager> manager_;
};
testing::TemporaryDirectory* LFM3AudioSpeechTest::tmp_ = nullptr;
std::filesystem::path* LFM3AudioSpeechTest::encoderBundle_ = nullptr;

TEST_F(LFM3AudioSpeechTest, EachFrameIsDrawnFromTheHiddenRowAndFedBackAsItsEmbedding) {
    // Two rows for three frames: the prompt feed takes the first, the feed of frame 0 takes the
    // second, and the last frame is drawn from `steady`.
    model_->hiddenRows = {Named{38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49},
                          Named{50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61}};
    const auto result = speak(77, 3);
    EXPECT_EQ(result.frames, 3);
    EXPECT_FALSE(result.finished);
    EXPECT_EQ(result.samples.size(), 3u * 1920);
    EXPECT_EQ(result.sampleRate, 24'000);

    const auto feeds = model_->feeds();
    ASSERT_EQ(feeds.size(), 3u) << "the prompt, then two frames fed back; the third stops at the limit";
    // The prompt: the caller's text and language as plain text between the markers.
    LFM3AudioTokenizer tokenizer(tmp_->path() / "tokenizer.json");
    EXPECT_EQ(feeds[0].ids,
              tokenizer.encode(LFM3AudioConfig::ttsPromptParts("hello world", "English", "female")));
    EXPECT_EQ(feeds[0].ids.back(), 125'012);
    EXPECT_TRUE(feeds[0].wantedHidden);
    const Named named[] = {Named{38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49},
                           Named{50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61}};
    // Frame f is drawn from the hidden row returned by feed f and goes back in as feed f + 1, so
    // the recorded row is checked one place later than its source.
    for (int f = 0; f < 2; ++f) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(feeds[static_cast<std::size_t>(f + 1)].wantedHidden);
        EXPECT_EQ(feeds[static_cast<std::size_t>(f + 1)].row, embedding(expectedCodes(77, f, named[f])));
    }
}

TEST_F(LFM3AudioSpeechTest, TheSameSeedGivesTheSameRunAndNoSeedGivesAnother) {
    std::vector<std::vector<float>> blocks;
    // Collects the blocks as they are handed out, to compare them with the samples in the result.
    const auto first = speak(1234, 6, [&](const std::vector<float>& block) { blocks.push_back(block); });
    const auto firstFeeds = model_->feeds();
    const auto second = speak(1234, 6);
    EXPECT_EQ(first.frames, 6);
    EXPECT_EQ(second.frames, first.frames);
    EXPECT_EQ(second.finished, first.finished);
    EXPECT_EQ(second.samples, first.samples);
    std::vector<float> joined;
    for (const auto& block : blocks) joined.insert(joined.end(), block.begin(), block.end());
    EXPECT_EQ(joined, first.samples) << "the samples are the blocks handed out, in order";
    EXPECT_EQ(first.samples.size(), 6u * 1920);

    // The backbone still answers with the same steady row, so differences between these runs can
    // only come from the random draws.
    const auto other = speak(std::nullopt, 6);
    const auto otherFeeds = model_->feeds();
    const auto another = speak(std::nullopt, 6);
    const auto anotherFeeds = model_->feeds();
    ASSERT_EQ(otherFeeds.size(), firstFeeds.size());
    bool differs = false, differsFromEachOther = false;
    // Starts at 1 because feed 0 is the prompt, which is the same in each run and does not depend
    // on the seed.
    for (std::size_t i = 1; i < otherFeeds.size(); ++i) {
        differs |= otherFeeds[i].row != firstFeeds[i].row;
        differsFromEachOther |= otherFeeds[i].row != anotherFeeds[i].row;
    }
    EXPECT_TRUE(differs);
    EXPECT_TRUE(differsFromEachOther);
    EXPECT_NE(other.samples, another.samples);
}

TEST_F(LFM3AudioSpeechTest, TheFrameLimitIsCheckedBeforeAFrameIsDrawn) {
    struct Case {
        std::int64_t maxFrames;
        long long frames;
        std::size_t feeds;
    };
    // The prompt is fed even when no frame is allowed, and the last frame is not fed back: a limit
    // of 4 gives the prompt plus three frames, 4 feeds, while 0 and -3 give the prompt alone.
    const Case cases[] = {{1, 1, 1}, {0, 0, 1}, {-3, 0, 1}, {4, 4, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxFrames);
        const auto result = speak(5, c.maxFrames);
        EXPECT_EQ(result.frames, c.frames);
        EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(c.frames) * 1920);
        EXPECT_FALSE(result.finished);
        EXPECT_EQ(model_->feeds().size(), c.feeds);
        EXPECT_EQ(result.firstAudioLatency.has_value(), c.frames > 0);
    }
}

TEST_F(LFM3AudioSpeechTest, AfterTheEndOfAudioTheRunGoesOnInTextMode) {
    // Only the first of the twelve codes is 2016, which is enough to end the audio; the frame is
    // not counted and yields no samples.
    const Named end{2016, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40};
    // More ids than the 256 that text mode feeds back, so the limit stops the run before the
    // script is empty.
    std::vector<std::int32_t> manyWords(300, 77);
    struct Case {
        const char* name;
        std::vector<std::int32_t> tokens;
        long long frames;
        bool finished;
        std::size_t feeds;
    };
    // Each feed count starts with the prompt and the end-of-audio frame. The few words add 77 and
    // 78, while the closing 125014 is not fed: 4. The new segment adds 77 and 125012, then the
    // first of its two frames: 5.
    const Case cases[] = {
        {"end of turn", {125'014}, 0, true, 2},
        {"end of text", {124'900}, 0, true, 2},
        {"a few words, then the end", {77, 78, 125'014}, 0, true, 4},
        {"the 257th text id", manyWords, 0, false, 2 + 256},
        {"a new audio segment", {77, 125'012}, 2, false, 4 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, because the previous run has consumed it. Audio that starts
        // after the text therefore draws from `steady`.
        model_->hiddenRows = {end};
        model_->tokens.assign(c.tokens.begin(), c.tokens.end());
        const auto result = speak(9, 2);
        EXPECT_EQ(result.frames, c.frames);
        EXPECT_EQ(result.finished, c.finished);
        EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(c.frames) * 1920);
        const auto feeds = model_->feeds();
        ASSERT_EQ(feeds.size(), c.feeds);
        // The end-of-audio frame is fed back as the embedding of twelve 2016 codes, asking for a token.
        std::array<std::int32_t, 12> allEnd{};
        allEnd.fill(2016);
        EXPECT_EQ(feeds[1].row, embedding(allEnd));
        EXPECT_FALSE(feeds[1].wantedHidden);
        // In text mode the request also carries the placeholder ids as tokens to suppress.
        EXPECT_EQ(feeds[1].suppress, LFM3AudioConfig::Token::placeholders());
        if (c.frames == 0) {
            EXPECT_TRUE(result.samples.empty());
            EXPECT_FALSE(result.firstAudioLatency.has_value());
            EXPECT_EQ(result.rtfx(), 0.0);
        }
        model_->tokens.clear();
    }
}

TEST_F(LFM3AudioSpeechTest, TimesComeFromTheClockAndTheRunIsLogged) {
    testing::LogCapture logs;
    model_->clock = &clock_;
    const auto result = speak(3, 2);
    EXPECT_EQ(result.frames, 2);
    // Two feeds of 10 ms: the prompt (not counted as the model's time per frame) and the first frame;
    // the second frame stops at the limit before it is fed.
    EXPECT_DOUBLE_EQ(result.processingTime, 0.02);
    ASSERT_TRUE(result.firstAudioLatency.has_value());
    EXPECT_LE(*result.firstAudioLatency, result.processingTime);
    // Two frames of 1920 samples at 24 kHz last 0.16 s; divided by 0.02 s of processing that gives
    // 8.
    EXPECT_DOUBLE_EQ(result.rtfx(), 2 * 0.08 / 0.02);
    // Only the 10 ms of the frame feed count for the backbone, shared by 2 frames: 5.00 ms. The
    // depth decoder shows 0.00 because it does not move the manual clock.
    EXPECT_EQ(logs.count("DEBUG LFM3AudioSpeech: TTS 2 frames: LM 5.00 ms/frame, depth 0.00 ms/frame"), 1u);
}

TEST_F(LFM3AudioSpeechTest, RefusalsAndFailuresLeaveTheManagerUsable) {
    // No speech runtime.
    LFM3AudioManager plain(tmp_->path() / "tokenizer.json", model_, encoder_, clock_);
    // This manager is built without a speech runtime, so the request is refused although the
    // backbone is present.
    EXPECT_EQ(lfm3Failure([&] { plain.synthesize("x", LFM3AudioVoice::male, "English", 1, 1); }),
              "LFM3-Audio speech models are not loaded (load with includeSpeech: true)");
    // A live session open: refused before the lock.
    manager_->startLiveTranscription();
    EXPECT_EQ(lfm3Failure([&] { speak(1, 1); }),
              "A LFM3-Audio live transcription session is active; finish it first");
    manager_->cancelLiveTranscription();

    // The backbone fails at the third feed: the error is thrown after the queued frames were decoded.
    model_->failAtFeed = 2;
    // Feeds 0 and 1 succeed and give two frames; returning the second one is feed 2, which throws.
    // Both frames must still reach the handler, 3840 samples in all.
    std::size_t handed = 0;
    EXPECT_THROW(speak(1, 5, [&](const std::vector<float>& block) { handed += block.size(); }),
                 std::runtime_error);
    EXPECT_EQ(handed, 2u * 1920);
    // A lock still held after the error would block the requests that follow.
    EXPECT_FALSE(manager_->requestLock().busy());
    model_->failAtFeed = -1;

    // A handler that throws is a decoding error: generation stops, the error comes back, nothing waits.
    int calls = 0;
    // The limit of 400 is far above what is needed, so stopping early can be told apart from
    // running to the end.
    EXPECT_THROW(speak(1, 400,
                       [&](const std::vector<float>&) {
                           ++calls;
                           throw std::logic_error("handler failed");
                       }),
                 std::logic_error);
    EXPECT_EQ(calls, 1);
    // A full run would make 400 feeds, the prompt and 399 frames; fewer shows that the handler's
    // error also stopped generation.
    EXPECT_LT(model_->feeds().size(), 400u);
    EXPECT_FALSE(manager_->requestLock().busy());

    // The same manager completes a normal run after the refusals and both failures.
    EXPECT_EQ(speak(1, 2).frames, 2);
}

// A depth decoder of another kind: always the same codes; it records the presence masks it gets.
class FixedDepthModel final : public LFM3AudioDepthModel {
public:
    // Checks the sizes of its input with non-fatal expectations, so a mismatch is reported while
    // the run goes on.
    std::vector<std::int32_t> frame(const std::vector<Float16>& hidden, const LFM3AudioDepthFrame& frame,
                                    const std::vector<Float16>& presence) override {
        EXPECT_EQ(hidden.size(), 2048u);
        EXPECT_EQ(frame.noise.size(), 24'204u);
        std::size_t present = 0;
        for (const auto v : presence) present += static_cast<float>(v) == 1.0f ? 1 : 0;
        presentCounts.push_back(present);
        // The first code is not 2016, so this model never ends the audio and the frame limit
        // decides the length.
        return {50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61};
    }
    // One entry per frame. The expected 0, 12, 12, not 0, 12, 24, shows that the mask covers the
    // previous frame's codes and does not accumulate.
    std::vector<std::size_t> presentCounts;
};

TEST_F(LFM3AudioSpeechTest, AnotherDepthModelTakesThePresenceMaskAndWithoutAnyDepthDecoderNothingIsBuilt) {
    // Naming a Core AI bundle only stores its path, so the folder need not exist; the Core ML
    // depth decoder is then not loaded.
    auto models = std::make_shared<const LFM3AudioSpeechModels>(
        LFM3AudioSpeechModels::load(tmp_->path(), tmp_->path() / "depth.bundle", {}));
    EXPECT_TRUE(std::holds_alternative<LFM3AudioSpeechModels::CoreAIDepth>(models->depth));
    // With only a bundle location and a null depth model there is nothing to draw codes with, so
    // the constructor throws.
    EXPECT_EQ(lfm3Failure([&] { LFM3AudioSpeechRuntime(models, nullptr); }),
              "Invalid LFM3-Audio model: no depth decoder loaded");

    auto depth = std::make_shared<FixedDepthModel>();
    LFM3AudioManager manager(tmp_->path() / "tokenizer.json", model_, encoder_,
                             std::make_shared<LFM3AudioSpeechRuntime>(models, depth), clock_);
    const auto result = manager.synthesize("hi", LFM3AudioVoice::male, "English", 1, 3);
    EXPECT_EQ(result.frames, 3);
    EXPECT_EQ(result.samples.size(), 3u * 1920);
    // Nothing present before the first frame, then that frame's 12 codes.
    EXPECT_EQ(depth->presentCounts, (std::vector<std::size_t>{0, 12, 12}));
    // The fixed codes come back as their embedding, so a depth model supplied from outside feeds
    // the same loop as the built-in one.
    EXPECT_EQ(model_->feeds()[1].row, embedding({50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61}));
}

TEST(LFM3AudioVoiceTest, VoicesHaveTheirRawValues) {
    EXPECT_EQ(allLFM3AudioVoices(),
              (std::vector<LFM3AudioVoice>{LFM3AudioVoice::female, LFM3AudioVoice::male}));
    EXPECT_EQ(rawValue(LFM3AudioVoice::male), "male");
    EXPECT_EQ(lfm3AudioVoice("female"), LFM3AudioVoice::female);
    // Matching is case-sensitive, so a capital letter already gives no voice.
    EXPECT_EQ(lfm3AudioVoice("Female"), std::nullopt);
    EXPECT_EQ(lfm3AudioVoice(""), std::nullopt);
}

}  // namespace
}  // namespace aurelon
