#include "aurelon/tts/pockettts/pipeline/PocketTtsSession.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/assets/PocketTtsConstantsLoader.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsFlow.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSessionConstruction.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizerContext.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsTextChunking.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/pockettts/ConstantsBin.h"
#include "testing/pockettts/PocketTtsHub.h"

namespace aurelon::PocketTtsSynthesizer {
namespace {

namespace tp = testing::pockettts;
using Language = PocketTtsLanguage;
using Placement = PocketTtsModelPlacement;
using platform::foundation::ProcessInfo;

// Sessions of the English pack (6 layers) on the real runtime, served by a local hub. The cache-model
// step models take their end-of-speech logit from a table by the position a step fills; the stateful
// model's logit is position - eosPosition, its latent the noise plus the first key of the cache.
class PocketTtsSessionTest : public tp::PocketTtsHubTest {
protected:
    PocketTtsSessionTest() {
        tp::ConstantsBin::standard().write(models / "constants");
        constants = PocketTtsConstantsLoader::load(models / "constants");
    }
    ~PocketTtsSessionTest() override { ProcessInfo::setOperatingSystemVersion(std::nullopt); }

    PocketTtsModelStore& load(const tp::PackOptions& options = {}, Placement placement = Placement::gpu) {
        publishPack(options);
        store = std::make_unique<PocketTtsModelStore>(Language::english, cache(), PocketTtsPrecision::fp16,
                                                      placement, PocketTtsComputeUnits{}, config);
        store->loadIfNeeded();
        return *store;
    }
    std::shared_ptr<PocketTtsSession> session(const PocketTtsVoiceData& voice,
                                              std::optional<std::uint64_t> seed = 1,
                                              std::optional<float> temperature = 0.7f) {
        return withModelStore(*store,
                              [&] { return makeSession(voice, temperature, seed, Language::english); });
    }
    int tokens(std::string_view text, bool midSentence = false) const {
        const NormalizedText normalized = normalizeText(text, midSentence, Language::english);
        return static_cast<int>(constants.tokenizer.encode(normalized.text).size());
    }
    static std::vector<AudioFrame> drain(FrameStream stream, std::string* error = nullptr) {
        std::vector<AudioFrame> frames;
        try {
            while (auto frame = stream.next()) frames.push_back(std::move(*frame));
        } catch (const std::exception& failure) {
            if (!error) throw;
            *error = failure.what();
        }
        return frames;
    }
    static PocketTtsVoiceData voiceAt(int offset) {
        PocketTtsVoiceCacheSnapshot snapshot;
        snapshot.layers.assign(6, {{}, offset});
        return {{}, 0, snapshot};
    }
    static PocketTtsVoiceData promptVoice(int rows) {
        return {std::vector<float>(static_cast<std::size_t>(rows) * 1024, 0.01f), rows, std::nullopt};
    }

    static constexpr int alba = 3;  // the pack voice's stored positions
    PocketTtsConstantsBundle constants;
    std::unique_ptr<PocketTtsModelStore> store;
};

TEST_F(PocketTtsSessionTest, UtterancesAreNumberedAndRenderedInOrder) {
    const std::vector<std::string> texts{"Hi there.", "Go now.", "Be well."};
    tp::PackOptions options;
    // End of speech at the first step of every text: a short sentence then gives 3 + 2 frames.
    for (const auto& text : texts) options.eosLogits[alba + tokens(text)] = 0.0f;
    load(options);
    const auto voice = *store->voiceData("alba");
    const auto first = session(voice);
    FrameStream frames = first->frames();
    first->enqueue(" \n\t ");  // nothing to say: no frames, no number
    first->enqueue(" - ");     // pause marks alone normalise to nothing: the same
    for (const auto& text : texts) first->enqueue(text);
    first->finish();
    first->enqueue("Too late.");  // dropped
    const std::vector<AudioFrame> all = drain(std::move(frames));
    ASSERT_EQ(all.size(), 15u);
    for (std::size_t k = 0; k < all.size(); ++k) {
        EXPECT_EQ(all[k].utteranceIndex, static_cast<int>(k / 5)) << k;
        EXPECT_EQ(all[k].frameIndex, static_cast<int>(k % 5)) << k;
        EXPECT_EQ(all[k].chunkIndex, 0) << k;
        EXPECT_EQ(all[k].chunkCount, 1) << k;
    }
    // The Mimi state runs on across utterances (its frame counter grows by one a frame).
    EXPECT_NEAR(all[14].samples[0] - all[0].samples[0], 14.0f, 3.0f);
    EXPECT_TRUE(logs.contains("INFO PocketTtsSession: Session enqueued 'Go now.', 1 chunk(s)"));
    EXPECT_FALSE(logs.contains("Too late"));
    EXPECT_TRUE(logs.contains("INFO PocketTtsSynthesizer: Session voice prefill at position 3"));

    // One seed, one noise: a second session repeats the frames; the second utterance continued the
    // generator instead of starting it again.
    const auto second = session(voice);
    FrameStream again = second->frames();
    for (const auto& text : texts) second->enqueue(text);
    second->finish();
    const auto repeated = drain(std::move(again));
    EXPECT_EQ(repeated, all);
    EXPECT_NE(all[5].samples[3] - all[5].samples[0], all[0].samples[3] - all[0].samples[0]);
}

TEST_F(PocketTtsSessionTest, ChunksEndAtEndOfSpeechOrTheirBudget) {
    const std::string words = "One two three four five.";  // five words: one frame after end of speech
    const int wordTokens = tokens(words);
    const int one = tokens("Hello.");
    tp::PackOptions options;
    options.eosLogits[alba + wordTokens + 10] = 0.0f;
    // A one-word text conditioned to position 500: 12 positions left of an estimate of 37.
    options.eosLogits[500 + 6] = 0.0f;
    load(options);
    {
        const auto s = session(*store->voiceData("alba"));
        FrameStream frames = s->frames();
        s->enqueue(words);
        s->finish();
        EXPECT_EQ(drain(std::move(frames)).size(), 13u);  // end of speech at 10, frames 0 ... 12
        EXPECT_TRUE(logs.contains("Session chunk 0 EOS at step 10"));
    }
    {
        // End of speech at step 6 with a tail of 5 fits the 12 positions: frames 0 ... 10.
        const auto s = session(voiceAt(500 - one));
        FrameStream frames = s->frames();
        s->enqueue("Hello.");
        s->finish();
        std::string error;
        EXPECT_EQ(drain(std::move(frames), &error).size(), 11u);
        EXPECT_EQ(error, "");
    }
    {
        // No end of speech within them: the cache ran out before the text did.
        const auto s = session(voiceAt(507 - one));
        FrameStream frames = s->frames();
        s->enqueue("Hello.");
        s->finish();
        std::string error;
        EXPECT_EQ(drain(std::move(frames), &error).size(), 5u);
        EXPECT_EQ(error,
                  "Processing failed: PocketTTS generation exhausted the KV cache before completing the "
                  "text: conditioning ended at position 507, capacity 512");
    }
    {
        // The text estimate, not the cache, limits a chunk with no end of speech: it just stops.
        const auto s = session(voiceAt(100));
        FrameStream frames = s->frames();
        s->enqueue("Hello.");
        s->finish();
        std::string error;
        EXPECT_EQ(drain(std::move(frames), &error).size(), 37u);
        EXPECT_EQ(error, "");
    }
}

TEST_F(PocketTtsSessionTest, CancelStopsGenerationAndTheReaderCanStopIt) {
    load();
    const auto s = session(voiceAt(0));
    FrameStream frames = s->frames();
    s->enqueue(
        "One two three four five six seven eight nine ten one two three four five six seven eight nine ten "
        "one two three four five six seven eight nine ten.");
    s->enqueue("Never said.");
    ASSERT_TRUE(frames.next());
    s->cancel();
    s->cancel();  // returns at once
    std::string error;
    const auto rest = drain(std::move(frames), &error);
    EXPECT_EQ(error, "");
    EXPECT_LT(rest.size(), 399u);  // far from the chunk's budget of 400 frames
    for (const auto& frame : rest) EXPECT_EQ(frame.utteranceIndex, 0);
    EXPECT_FALSE(logs.contains("Never said"));

    // A reader that gives up cancels the session: its loop ends and cancel() returns.
    const auto other = session(voiceAt(0));
    FrameStream stream = other->frames();
    other->enqueue(
        "One two three four five six seven eight nine ten one two three four five six seven eight nine ten "
        "one two three four five six seven eight nine ten.");
    ASSERT_TRUE(stream.next());
    stream.cancel();
    other->cancel();
    other->enqueue("Ignored.");
    EXPECT_FALSE(logs.contains("Ignored"));
}

TEST_F(PocketTtsSessionTest, ConstructionChecksTheStoreAndTheVoice) {
    load({.bosBeforeVoice = true});
    // No store bound: the context error comes before the system check.
    ProcessInfo::setOperatingSystemVersion({{14, 0, 0}});
    try {
        makeStateSession(voiceAt(0), std::nullopt, 1, Language::english, 512);
        FAIL();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.text(), "PocketTtsSynthesizer requires a model store context.");
    }
    ProcessInfo::setOperatingSystemVersion(std::nullopt);
    // A gpu store has no state models.
    try {
        withModelStore(*store,
                       [&] { return makeStateSession(voiceAt(0), std::nullopt, 1, Language::english, 512); });
        FAIL();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.text(), "PocketTTS state models not loaded");
    }
    // A prompt voice is prefilled behind the BOS row: 125 rows fill 126 positions.
    const auto prompt = session(promptVoice(125), 1, std::nullopt);
    EXPECT_EQ(prompt->voiceCachePosition(), 126);
    EXPECT_EQ(prompt->maxTokensPerChunk(), 512 - 126 - 1);
    EXPECT_EQ(prompt->temperature(), 0.3f);  // the English default
    EXPECT_TRUE(logs.contains("Session voice prefill at position 126"));
    prompt->cancel();
}

TEST_F(PocketTtsSessionTest, AVoiceThatHoldsNoNumberIsRefusedBeforeAnyModelRuns) {
    load({.bosBeforeVoice = true});
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Unchecked, such a value went through the prefill into every frame: NaN audio as a success.
    PocketTtsVoiceData promptNaN = promptVoice(3);
    promptNaN.audioPrompt[2 * 1024 + 17] = nan;
    PocketTtsVoiceData promptInf = promptVoice(3);
    promptInf.audioPrompt[0] = -inf;
    PocketTtsVoiceData snapshotNaN = voiceAt(2);
    for (auto& layer : snapshotNaN.cacheSnapshot->layers) layer.cache.assign(2 * 2 * 1024, 0.5f);
    snapshotNaN.cacheSnapshot->cacheSeqLen = 2;
    snapshotNaN.cacheSnapshot->layers[4].cache[3000] = inf;
    // Rows past the row count are never read.
    PocketTtsVoiceData pastRows = promptVoice(3);
    pastRows.promptLength = 2;
    pastRows.audioPrompt[2 * 1024 + 5] = nan;
    struct Case {
        const char* name;
        const PocketTtsVoiceData& voice;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"prompt NaN", promptNaN, "PocketTTS voice prompt row 2 holds a non-finite value"},
        {"prompt -inf", promptInf, "PocketTTS voice prompt row 0 holds a non-finite value"},
        {"snapshot inf", snapshotNaN, "PocketTTS voice cache of layer 4 holds a non-finite value"},
        {"past the rows", pastRows, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refusal = [&](const std::function<void()>& run) -> std::string {
            try {
                run();
            } catch (const PocketTTSError& error) {
                EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
                return error.text();
            }
            return "";
        };
        logs.clear();
        EXPECT_EQ(refusal([&] { session(c.voice)->cancel(); }), c.error ? c.error : "");
        EXPECT_EQ(logs.contains("Session voice prefill at position"), !c.error);
        EXPECT_EQ(refusal([&] {
                      drain(withModelStore(*store, [&] {
                          return synthesizeStreaming("Hi.", c.voice, 0.7f, 1, 100, Language::english);
                      }));
                  }),
                  c.error ? c.error : "");
    }
}

TEST_F(PocketTtsSessionTest, TheVoicePrefillNeedsOneBosRowForAPrompt) {
    load();
    // The pack's reader refuses a short BOS row; the prefill checks it again for constants made otherwise.
    const std::optional<std::vector<float>> shortRow = std::vector<float>(1023, 0.5f);
    const auto run = [&](const PocketTtsVoiceData& voice) {
        return prefillVoice(voice, shortRow, *store->condStep(), store->condStepLayerKeys(),
                            *store->condPrefill(), store->condPrefillStepLayerKeys(), true);
    };
    try {
        run(promptVoice(2));
        FAIL();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.text(), "bos_before_voice has 1023 floats, expected 1024");
    }
    // A snapshot voice never needs it.
    EXPECT_EQ(kvCachePosition(run(voiceAt(3))), 3);
    // A prompt shorter than its row count is refused, naming both counts.
    PocketTtsVoiceData shortPrompt = promptVoice(2);
    shortPrompt.audioPrompt.resize(1500);
    try {
        prefillVoice(shortPrompt, constants.bosBeforeVoice, *store->condStep(), store->condStepLayerKeys(),
                     *store->condPrefill(), store->condPrefillStepLayerKeys(), true);
        FAIL();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.text(), "PocketTTS voice prompt has 1500 floats, expected 2048");
    }
}

class PocketTtsStateSessionTest : public PocketTtsSessionTest {
protected:
    void SetUp() override { load({.gpu = false, .ane = false, .eosPosition = 40}, Placement::aneState); }
    std::shared_ptr<PocketTtsSession> stateSession(const PocketTtsVoiceData& voice, std::uint64_t seed = 9,
                                                   int maxTokens = 512) {
        return withModelStore(
            *store, [&] { return makeStateSession(voice, 0.7f, seed, Language::english, maxTokens); });
    }
};

TEST_F(PocketTtsStateSessionTest, NoiseIsDrawnBeforeEveryCall) {
    const PocketTtsVoiceData silent{{}, 0, std::nullopt};  // an empty cache: its first key is the text's rows
    const auto s = stateSession(silent);
    EXPECT_TRUE(s->isStateful());
    FrameStream frames = s->frames();
    s->enqueue("Hi there.");
    s->enqueue("Go now.");
    s->finish();
    const std::vector<AudioFrame> all = drain(std::move(frames));
    const int first = tokens("Hi there.");
    const int second = tokens("Go now.");
    // End of speech at the step that fills position 37 (logit -3): frames until then plus 3 + 2.
    const int firstFrames = 37 - first + 5;
    ASSERT_EQ(all.size(), static_cast<std::size_t>(firstFrames + 37 - second + 5));
    // Each frame's latent is its noise plus the text's row count; the Mimi counter adds 0.5 + frame.
    SeededRNG rng(9);
    for (int g = 0; g < static_cast<int>(all.size()); ++g) {
        if (g == firstFrames) flowNoise(rng, 0.7f);  // the step that ended the first text drew too
        const Latent noise = flowNoise(rng, 0.7f);
        const int rows = g < firstFrames ? first : second;
        for (int j : {0, 17, 31})
            EXPECT_NEAR(
                all[static_cast<std::size_t>(g)].samples[static_cast<std::size_t>(j)],
                noise[static_cast<std::size_t>(j)] + static_cast<float>(rows) + 0.5f + static_cast<float>(g),
                0.02f)
                << g << " " << j;
    }
    EXPECT_TRUE(logs.contains("Session state voice snapshot ready at position 0"));
    EXPECT_TRUE(logs.contains("Session chunk 0 (state) EOS at step"));
}

TEST_F(PocketTtsStateSessionTest, TheStreamingGeneratorHandsTheWholeTextToASession) {
    const auto voice = store->voiceData("alba");
    FrameStream stream = withModelStore(*store, [&] {
        return synthesizeStreaming("Hi there. Go now.", *voice, 0.7f, 3, 512, Language::english);
    });
    const auto frames = drain(std::move(stream));
    ASSERT_FALSE(frames.empty());
    for (const auto& frame : frames) EXPECT_EQ(frame.utteranceIndex, 0);
    EXPECT_TRUE(logs.contains("Session enqueued 'Hi there. Go now.', 1 chunk(s)"));
    EXPECT_TRUE(logs.contains("Session state voice snapshot ready at position 3"));
}

TEST_F(PocketTtsStateSessionTest, OlderSystemsAndBudgetsFail) {
    EXPECT_THROW(stateSession(voiceAt(0), 1, 0), PocketTTSError);  // no chunk budget: no session
    const auto s = stateSession(voiceAt(0));
    ProcessInfo::setOperatingSystemVersion({{14, 0, 0}});
    FrameStream frames = s->frames();
    s->enqueue("Hello.");
    std::string error;
    EXPECT_TRUE(drain(std::move(frames), &error).empty());
    EXPECT_EQ(error, "Processing failed: PocketTTS `.aneState` placement requires macOS 15+/iOS 18+");
    try {
        stateSession(voiceAt(0));
        FAIL();
    } catch (const PocketTTSError& failure) {
        EXPECT_EQ(
            failure.text(),
            "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML "
            "models).");
    }
}

}  // namespace
}  // namespace aurelon::PocketTtsSynthesizer
