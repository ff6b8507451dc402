#include "aurelon/tts/pockettts/pipeline/PocketTtsStreamingGenerator.h"

#include <gtest/gtest.h>

#include <functional>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/assets/PocketTtsConstantsLoader.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsModelStore.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizerContext.h"
#include "aurelon/tts/pockettts/tokenizer/SentencePieceTokenizer.h"
#include "testing/pockettts/ConstantsBin.h"
#include "testing/pockettts/PocketTtsHub.h"

namespace aurelon::PocketTtsSynthesizer {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
using Language = PocketTtsLanguage;
using Placement = PocketTtsModelPlacement;

// The English pack (6 layers) on the real runtime, served by a local hub. The scripted step models take
// their end-of-speech logit from a table by the position a step fills, so tests place end of speech by
// the position the chunk's prefill reaches: the voice's position plus the chunk's tokens.
class PocketTtsStreamingGeneratorTest : public tp::PocketTtsHubTest {
protected:
    PocketTtsStreamingGeneratorTest() {
        tp::ConstantsBin::standard().write(models / "constants");
        constants = PocketTtsConstantsLoader::load(models / "constants");
    }

    std::unique_ptr<PocketTtsModelStore> load(const tp::PackOptions& options = {},
                                              Placement placement = Placement::gpu) {
        publishPack(options);
        auto store = std::make_unique<PocketTtsModelStore>(
            Language::english, cache(), PocketTtsPrecision::fp16, placement, PocketTtsComputeUnits{}, config);
        store->loadIfNeeded();
        return store;
    }

    // Where the prefill of `chunk` leaves the cache, after a voice taking `voicePosition` positions.
    int prefillPosition(const TextChunk& chunk, int voicePosition = alba) const {
        const NormalizedText text = normalizeText(chunk.text, chunk.isMidSentence, Language::english);
        return voicePosition + static_cast<int>(constants.tokenizer.encode(text.text).size());
    }
    std::vector<TextChunk> chunks(std::string_view text, int maxTokens) const {
        return chunkTextWithMetadata(text, constants.tokenizer, maxTokens, std::min(maxTokens, 50), alba,
                                     Language::english, 512);
    }

    // Every frame of the stream; the error it ended with goes to `error`.
    static std::vector<AudioFrame> drain(FrameStream& stream, std::string* error = nullptr) {
        std::vector<AudioFrame> frames;
        try {
            while (auto frame = stream.next()) frames.push_back(std::move(*frame));
        } catch (const PocketTTSError& failure) {
            if (!error) throw;
            *error = failure.text();
        } catch (const std::exception& failure) {
            if (!error) throw;
            *error = failure.what();
        }
        return frames;
    }
    static std::vector<int> frameIndices(const std::vector<AudioFrame>& frames) {
        std::vector<int> indices;
        for (const AudioFrame& frame : frames) indices.push_back(frame.frameIndex);
        return indices;
    }
    static std::vector<int> upTo(int last) {
        std::vector<int> indices;
        for (int k = 0; k <= last; ++k) indices.push_back(k);
        return indices;
    }
    // A voice of no stored positions whose layers all continue at `offset`.
    static PocketTtsVoiceData voiceAt(int offset) {
        PocketTtsVoiceCacheSnapshot snapshot;
        snapshot.layers.assign(6, {{}, offset});
        return {{}, 0, snapshot};
    }

    static constexpr int alba = 3;  // the pack voice's stored positions
    PocketTtsConstantsBundle constants;
};

TEST_F(PocketTtsStreamingGeneratorTest, ChunksNumberTheirFramesAndEndAtEndOfSpeech) {
    const std::string text = "Hi there. Go now. Be well.";
    // A budget that holds the longest sentence but no two.
    int budget = 0;
    for (const char* sentence : {"Hi there.", "Go now.", "Be well."})
        budget = std::max(budget, prefillPosition({sentence, false}, 0));
    const std::vector<TextChunk> parts = chunks(text, budget);
    ASSERT_EQ(parts.size(), 3u);
    // End of speech at step 0 of every chunk: with a short sentence 3 + 2 frames follow it.
    tp::PackOptions options;
    for (const TextChunk& chunk : parts) options.eosLogits[prefillPosition(chunk)] = 0.0f;
    const auto store = load(options);
    FrameStream stream = withModelStore(*store, [&] {
        return synthesizeStreaming(text, "alba", std::nullopt, 1, budget, Language::english);
    });
    const std::vector<AudioFrame> frames = drain(stream);
    ASSERT_EQ(frames.size(), 15u);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k].chunkIndex, static_cast<int>(k / 5)) << k;
        EXPECT_EQ(frames[k].frameIndex, static_cast<int>(k % 5)) << k;
        EXPECT_EQ(frames[k].chunkCount, 3) << k;
        EXPECT_FALSE(frames[k].utteranceIndex) << k;
        EXPECT_EQ(frames[k].samples.size(), 1920u) << k;
    }
    // The Mimi state runs on across chunks: its frame counter (0.5 at the start) grows by one a frame
    // instead of starting again with each chunk.
    // (A frame's samples are its latent plus the counter; the latents stay well within ±3.)
    EXPECT_NEAR(frames[14].samples[0] - frames[0].samples[0], 14.0f, 3.0f);
    EXPECT_TRUE(logs.contains("INFO PocketTtsSynthesizer: Stream chunk 2/3: 'Go now.'"));
    EXPECT_EQ(logs.count(" EOS at step 0"), 3u);
    EXPECT_TRUE(logs.contains(
        "INFO PocketTtsSynthesizer: PocketTTS streaming synthesis with custom voice: '" + text + "'"));
}

TEST_F(PocketTtsStreamingGeneratorTest, EndOfSpeechIsALogitAboveMinusFour) {
    const TextChunk chunk{"Hello there.", false};
    const int position = prefillPosition(chunk);
    const auto store =
        load({.eosLogits = {{position + 4, -4.0f}, {position + 10, -3.99f}, {position + 12, 5.0f}}});
    const auto run = [&](std::uint64_t seed) {
        FrameStream stream = withModelStore(*store, [&] {
            return synthesizeStreaming(chunk.text, "alba", 0.7f, seed, 100, Language::english);
        });
        return drain(stream);
    };
    const std::vector<AudioFrame> frames = run(7);
    EXPECT_EQ(frameIndices(frames), upTo(14));  // end of speech at 10, then 3 + 2 frames; step 15 not decoded
    EXPECT_TRUE(logs.contains("Stream chunk 1 EOS at step 10"));
    EXPECT_EQ(logs.count("EOS at step"), 1u);
    // One seed gives the same noise, another other noise.
    EXPECT_EQ(run(7), frames);
    EXPECT_NE(run(8)[0].samples, frames[0].samples);
}

// A chunk the cache bounds must end its speech within the cache; one the text estimate bounds simply
// ends (with a warning), and the next chunk follows.
TEST_F(PocketTtsStreamingGeneratorTest, TheCacheOrTheTextEstimateBoundsAChunk) {
    const std::string words = "one two three four";  // (4 + 2) × 12.5 = 75 frames by the estimate
    const int tokens = prefillPosition({words, false}, 0);
    // Two chunks after a voice that leaves the first prefill at 100; the second, shorter one ends at
    // once (end of speech at its first step, below 100).
    const std::string two = "One two three four. Go.";
    const int shortTokens = prefillPosition({"Go.", false}, 0);
    ASSERT_LT(shortTokens, tokens);
    const int second = 100 - tokens + shortTokens;
    const auto store = load({.eosLogits = {{second, 1.0f}}});
    const auto run = [&](const std::string& text, int voicePosition, std::string* error) {
        FrameStream stream = withModelStore(*store, [&] {
            return synthesizeStreaming(text, voiceAt(voicePosition), 0.0f, 1, tokens, Language::english);
        });
        return drain(stream, error);
    };

    // Prefill at 460: 52 positions left, fewer than the estimate, and no end of speech in them.
    std::string error;
    EXPECT_EQ(frameIndices(run(words, 460 - tokens, &error)), upTo(51));
    EXPECT_EQ(error,
              "PocketTTS generation exhausted the KV cache before completing the text: conditioning "
              "ended at position 460, capacity 512");

    // Prefill at 100: the estimate's 75 frames, then the next chunk.
    logs.clear();
    error.clear();
    const std::vector<AudioFrame> frames = run(two, 100 - tokens, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(frames.size(), 80u);
    EXPECT_EQ(frames[74].frameIndex, 74);
    EXPECT_EQ(frames[75].chunkIndex, 1);
    EXPECT_EQ(frames[75].frameIndex, 0);
    EXPECT_TRUE(logs.contains("KV cache prefilled to position 100"));
    EXPECT_EQ(
        logs.count("WARN PocketTtsSynthesizer: Stream chunk 1 used its estimate of 75 frames before end of "
                   "speech"),
        1u);
}

TEST_F(PocketTtsStreamingGeneratorTest, SpeechEndingInTheCacheCompletesTheChunk) {
    const std::string words = "one two three four";
    const int tokens = prefillPosition({words, false}, 0);
    const auto store = load({.eosLogits = {{500, 1.0f}}});
    FrameStream stream = withModelStore(*store, [&] {
        return synthesizeStreaming(words, voiceAt(460 - tokens), 0.0f, 1, tokens, Language::english);
    });
    std::string error;
    EXPECT_EQ(frameIndices(drain(stream, &error)), upTo(44));  // end of speech at step 40
    EXPECT_EQ(error, "");
}

TEST_F(PocketTtsStreamingGeneratorTest, AFailingStepEndsTheStreamAfterTheFramesSent) {
    const TextChunk chunk{"Hello there.", false};
    const auto store = load({.stepFailsFrom = prefillPosition(chunk) + 3});
    FrameStream stream = withModelStore(
        *store, [&] { return synthesizeStreaming(chunk.text, "alba", 0.7f, 1, 100, Language::english); });
    std::string error;
    EXPECT_EQ(frameIndices(drain(stream, &error)), upTo(2));
    EXPECT_NE(error, "");
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST_F(PocketTtsStreamingGeneratorTest, BlankTextSpeaksNothingInEveryPlacementAndTheReaderMayStop) {
    // Chunked, a blank text would be one empty chunk, spoken for its whole budget of 25 frames with
    // no text to condition on; the stateful session drops it, and so does every other placement.
    // Pause marks alone normalise to nothing as well (a trailing comma or dash is dropped before
    // the full stop is added), so they leave no text either.
    for (const Placement placement : {Placement::gpu, Placement::ane, Placement::aneState}) {
        const auto store = load({}, placement);
        for (const std::string blank : {"", " \n\t ", "-", " , ; ", "\u2014"}) {
            SCOPED_TRACE(static_cast<int>(placement));
            SCOPED_TRACE(blank);
            FrameStream stream = withModelStore(
                *store, [&] { return synthesizeStreaming(blank, "alba", 0.7f, 1, 100, Language::english); });
            std::string error;
            EXPECT_TRUE(drain(stream, &error).empty());
            EXPECT_EQ(error, "");
        }
    }
    EXPECT_FALSE(logs.contains("Stream chunk"));

    const auto store = load();
    // Two chunks of 75 frames each; each reader gives up during the first. The last copy of a stream
    // waits for its producer, which stops before its next step: the second chunk never starts.
    const std::string two = "One two three four. Five six seven eight.";
    const int budget = std::max(prefillPosition({"One two three four.", false}, 0),
                                prefillPosition({"Five six seven eight.", false}, 0));
    ASSERT_EQ(chunks(two, budget).size(), 2u);
    const auto openTwo = [&](std::stop_token stop = {}) {
        return withModelStore(*store, [&] {
            return synthesizeStreaming(two, "alba", 0.7f, 1, budget, Language::english, stop);
        });
    };
    {
        FrameStream stream = openTwo();
        ASSERT_TRUE(stream.next());
        std::stop_source reader;
        reader.request_stop();
        EXPECT_EQ(stream.next(reader.get_token()), std::nullopt);  // cancelled: ends without error
        EXPECT_EQ(stream.next(), std::nullopt);
    }
    {
        FrameStream dropped = openTwo();
        ASSERT_TRUE(dropped.next());
    }
    {
        std::stop_source caller;
        FrameStream stream = openTwo(caller.get_token());
        ASSERT_TRUE(stream.next());
        caller.request_stop();
        std::size_t more = 0;
        while (stream.next()) ++more;
        EXPECT_LT(more, 74u);
    }
    EXPECT_EQ(logs.count("Stream chunk 1/2: "), 3u);
    EXPECT_EQ(logs.count("Stream chunk 2/2: "), 0u);
}

// A split-cache step model takes no BOS input: its chunks start from the beginning latent itself, where
// a joint one starts from NaNs it replaces by minus the BOS embedding. Element 1 of that embedding is
// 0.25, so the first frames differ there by 0.5 × the decoder's scale.
TEST_F(PocketTtsStreamingGeneratorTest, SplitLayoutsStartFromTheBeginningLatent) {
    publishPack();
    std::vector<float> first[2];
    for (const Placement placement : {Placement::gpu, Placement::ane}) {
        PocketTtsModelStore store(Language::english, cache(), PocketTtsPrecision::fp16, placement,
                                  PocketTtsComputeUnits{}, config);
        store.loadIfNeeded();
        FrameStream stream = withModelStore(
            store, [&] { return synthesizeStreaming("Hi.", "alba", 0.0f, 1, 100, Language::english); });
        first[placement == Placement::ane] = stream.next()->samples;
    }
    EXPECT_EQ(first[1][0], first[0][0]);
    EXPECT_NEAR(first[1][1] - first[0][1], 0.5 * tp::flowDecoderScale, 1e-7);
}

TEST_F(PocketTtsStreamingGeneratorTest, WithoutAStoreNothingStarts) {
    try {
        synthesizeStreaming("Hi.", voiceAt(3), 0.7f, 1, 100, Language::english);
        ADD_FAILURE() << "no store bound";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.text(), "PocketTtsSynthesizer requires a model store context.");
    }
    EXPECT_THROW(synthesizeStreaming("Hi.", "alba", 0.7f, 1, 100, Language::english), PocketTTSError);
}

}  // namespace
}  // namespace aurelon::PocketTtsSynthesizer
