/*
 * Runs whole sessions on tiny scripted packs and checks the frames, the log lines and the error
 * that come out. The fixture writes a pack whose end-of-speech logits are set by cache position,
 * loads it into a manager, and speaks a list of texts through a fresh session until its stream
 * ends. Since the test decides where speech ends, frame counts can be worked out by hand. Noise is
 * checked against a second generator written out here, first value by value and then through the
 * audio of a session.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <memory>

#include "aurelon/shared/SeededRNG.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsTextChunking.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallConstants.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallManager.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallSession.h"
#include "aurelon/tts/pockettts/tessel/TesselTextNormalizer.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/pockettts/SmallPackModels.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
using PocketTtsSynthesizer::AudioFrame;
using PocketTtsSynthesizer::FrameStream;
using Session = PocketTtsSmallSession;

// The reference generator, from the published recipe: four SplitMix64 words, xoshiro256**, uniform
// j / 2^24 by multiply-and-reject, then the Box-Muller cosine branch in single precision.
struct ReferenceNoise {
    // Four words of state, which next() changes on every call; the order of calls therefore
    // decides each value.
    std::uint64_t s[4];
    explicit ReferenceNoise(std::uint64_t seed) {
        for (int k = 1; k <= 4; ++k) {
            std::uint64_t z = seed + static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            s[k - 1] = z ^ (z >> 31);
        }
    }
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t next() {
        // Both the output and t are taken from s[1] before the next line changes it.
        const std::uint64_t out = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
        // The order of these updates is part of the generator: each one reads words that the ones
        // before it have already changed.
        s[2] ^= s[0], s[3] ^= s[1], s[1] ^= s[2], s[0] ^= s[3], s[2] ^= t, s[3] = rotl(s[3], 45);
        return out;
    }
    float uniform() {
        while (true) {
            // The upper half of the product of a 32-bit draw and 2^24 + 1 is the result, from 0 to
            // 2^24, so both 0.0 and 1.0 can occur.
            const std::uint64_t m = (next() & 0xFFFFFFFFull) * ((1ull << 24) + 1);
            // 0xFFFF01 is 2^32 mod (2^24 + 1). Rejecting lower halves below it leaves exactly 255
            // draws for every possible result, which makes them equally likely.
            if ((m & 0xFFFFFFFFull) >= 0xFFFF01ull) return static_cast<float>(m >> 32) / 16777216.0f;
        }
    }
    float value(float scale) {
        // The two draws are separate statements because their order matters, and the operands of a
        // single expression may be evaluated in any order.
        const float u1 = uniform();
        const float u2 = uniform();
        return scale * std::sqrt(-2.0f * std::log(u1 + std::bit_cast<float>(0x00000001u))) *
               std::cos(std::bit_cast<float>(0x40C90FDAu) * u2);
    }
};

struct Speech {
    std::vector<AudioFrame> frames;
    std::string error;
    std::vector<float> samples() const {
        std::vector<float> all;
        for (const auto& frame : frames) all.insert(all.end(), frame.samples.begin(), frame.samples.end());
        return all;
    }
};

// Reads until the stream ends or throws. Frames read before an error are kept beside its text, so
// a test can check both.
Speech readAll(FrameStream frames) {
    Speech speech;
    try {
        while (auto frame = frames.next()) speech.frames.push_back(std::move(*frame));
    } catch (const std::exception& error) {
        speech.error = error.what();
    }
    return speech;
}

constexpr std::int64_t kLdim = 4;

class PocketTtsSmallSessionTest : public ::testing::Test {
protected:
    struct PackSetup {
        std::int64_t kvCacheLen = 64;
        std::map<std::int64_t, float> eos;  // by cache position
        bool eosEverywhere = false;         // every position ends speech
        const char* tailExtra = nullptr;
        std::function<void(tp::SmallPack&)> edit;
    };
    fs::path write(const std::string& name, const PackSetup& setup) {
        tp::SmallPackDims dims = tp::tinySmallPackDims();
        dims.kvCacheLen = setup.kvCacheLen;
        tp::SmallPack pack(dims);
        // A null tailExtra leaves the tiny pack's own extra in place, which is 2 frames.
        if (setup.tailExtra) pack.arch.set("eos_tail_extra", setup.tailExtra);
        if (setup.edit) setup.edit(pack);
        tp::SmallModelOptions options;
        options.eosLogits = setup.eos;
        // The logit of 5 lies above the pack's threshold of -4 at every position, so speech ends
        // at the first frame where the session accepts EOS.
        if (setup.eosEverywhere)
            for (std::int64_t p = 0; p < setup.kvCacheLen; ++p) options.eosLogits[p] = 5.0f;
        return tp::writeSmallPackWithModels(pack, folder / name, options);
    }
    static std::unique_ptr<PocketTtsSmallManager> loaded(
        const fs::path& pack, PocketTtsSmallModel model = PocketTtsSmallModel::english18m) {
        auto manager = std::make_unique<PocketTtsSmallManager>(model, "alba");
        manager->load(pack);
        return manager;
    }
    static Speech speak(PocketTtsSmallManager& manager, const std::vector<std::string>& texts,
                        float temperature = 0.7f, std::uint64_t seed = 1) {
        const auto session = manager.makeSession(std::nullopt, temperature, seed);
        // The stream is taken before any text is queued and then moved into readAll, so the
        // session has a reader from the first frame to the last.
        FrameStream frames = session->frames();
        for (const auto& text : texts) session->enqueue(text);
        // Without this the loop would wait for more text and readAll would not return.
        session->finish();
        return readAll(std::move(frames));
    }
    // The cache position after the voice (3 slots) and the prompt of "hello".
    std::int64_t helloEnd() {
        // The token count comes from a pack written just for this, because a case needs the number
        // to choose its cache length before its own pack can be written.
        const fs::path pack = write("probe", {});
        const auto constants = PocketTtsSmallConstants::load(pack);
        const auto prompt = PocketTtsSynthesizer::normalizeText("hello", false, PocketTtsLanguage::english);
        return 3 + static_cast<std::int64_t>(constants.tokenizer.encode(prompt.text).size());
    }

    testing::LogCapture logs;
    testing::TemporaryDirectory folder{"voxtil-small-session"};
};

// The comparison is on bit patterns, so a different order of draws, a step done in double
// precision or another constant fails it. One generator serves all 40 frames, which also shows
// that nothing is drawn between frames.
TEST_F(PocketTtsSmallSessionTest, NoiseFollowsTheReferenceBitForBit) {
    for (const float temperature : {1.0f, 0.7f}) {
        SeededRNG rng(42);
        ReferenceNoise reference(42);
        std::vector<float> noise(5);
        for (int frame = 0; frame < 40; ++frame) {
            Session::drawNoise(rng, std::sqrt(temperature), noise);
            for (const float value : noise)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(value),
                          std::bit_cast<std::uint32_t>(reference.value(std::sqrt(temperature))))
                    << frame;
        }
    }
}

// is_eos is scripted by cache position; "hello" speaks as "Hello." (3 frames after EOS, plus the
// pack's extra) with a budget of 37 frames from the text alone.
TEST_F(PocketTtsSmallSessionTest, WhereAChunkStops) {
    const std::int64_t p = helloEnd();
    const std::string exhausted = "Processing failed: PocketTTS generation exhausted the KV cache before completing the text: "
                                  "conditioning ended at position " +
                                  std::to_string(p) + ", capacity ";
    const struct {
        const char* name;
        // The test sets kvCacheLen to p + room, so frame k is scripted at position p + k. A room
        // of 12 with EOS at p + 10 and a tail of 3 needs 13 frames, one more than fits: 12 come
        // out and then the error.
        std::int64_t room;  // cache slots after the prompt
        std::map<std::int64_t, float> eos;
        const char* tailExtra;
        int frames;
        bool exhausts;
        bool warns;
    } cases[] = {
        {"tail 3, EOS at 10", 60, {{p + 10, 5.0f}}, "0", 13, false, false},
        {"budget 12 from the cache", 12, {{p + 10, 5.0f}}, "0", 12, true, false},
        {"budget from the text, no EOS", 60, {}, "0", 37, false, true},
        {"room equal to the estimate counts as cache", 37, {}, "0", 37, true, false},
        {"room equal to the estimate, EOS and tail inside", 37, {{p + 10, 5.0f}}, "0", 13, false, false},
        {"no room at all", 0, {}, "0", 0, true, false},
        {"tail 0 drops the EOS frame", 60, {{p + 10, 5.0f}}, "-3", 10, false, false},
        {"a logit equal to the threshold", 60, {{p + 10, -4.0f}}, "0", 37, false, true},
        {"before min_frames_before_eos", 60, {{p + 1, 5.0f}}, "0", 37, false, true},
        {"EOS at the first frame allowed", 60, {{p + 2, 5.0f}}, "0", 5, false, false},
        {"the default extra of 2", 60, {{p + 10, 5.0f}}, nullptr, 15, false, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // Each case writes its own pack under its own name, as the cache length and the EOS script
        // are part of the files.
        const fs::path pack = write("case" + std::to_string(index++),
                                    {.kvCacheLen = p + c.room, .eos = c.eos, .tailExtra = c.tailExtra});
        const auto manager = loaded(pack);
        const Speech speech = speak(*manager, {"hello"});
        ASSERT_EQ(speech.frames.size(), static_cast<std::size_t>(c.frames));
        for (int k = 0; k < c.frames; ++k) EXPECT_EQ(speech.frames[static_cast<std::size_t>(k)].frameIndex, k);
        // The stream carries the error after the frames already counted, and the capacity it names
        // is the full cache length, voice and prompt included.
        EXPECT_EQ(speech.error, c.exhausts ? exhausted + std::to_string(p + c.room) : "");
        EXPECT_EQ(logs.contains("WARN PocketTtsSmallSession: Small chunk 0 reached the frame limit (37) without EOS"),
                  c.warns);
        // No EOS line is due when all 37 frames were used up, when there were no frames, or when
        // the cache ran out with no EOS scripted. The case with 12 frames does log one, since EOS
        // came at step 10 before the cache ended.
        EXPECT_EQ(logs.contains("INFO PocketTtsSmallSession: Small chunk 0 EOS at step "),
                  c.frames < 37 && c.frames > 0 && !(c.exhausts && c.eos.empty()));
    }
}

TEST_F(PocketTtsSmallSessionTest, TextsBecomeUtterancesInOrder) {
    const auto manager = loaded(write("pack", {.kvCacheLen = 64, .eosEverywhere = true}));
    // Closed before any text: the stream ends at once.
    EXPECT_TRUE(speak(*manager, {}).frames.empty());

    logs.clear();
    // Pause marks alone normalise to nothing, as white space does ("\u2014" is read as a comma).
    const Speech speech = speak(*manager, {" \n ", "hello", "\t", ", ;", "\u2014", "world"});
    EXPECT_EQ(speech.error, "");
    // EOS at frame 2 (the first allowed), then 3 + 2 frames of tail: frames 0 to 6 of each text.
    ASSERT_EQ(speech.frames.size(), 14u);
    // Seven frames per text make i % 7 the frame number and i / 7 the utterance. The second
    // utterance has number 1 although four blank texts were queued around the two spoken ones.
    for (std::size_t i = 0; i < speech.frames.size(); ++i) {
        const AudioFrame& frame = speech.frames[i];
        EXPECT_EQ(frame.frameIndex, static_cast<int>(i % 7));
        EXPECT_EQ(frame.chunkIndex, 0);
        EXPECT_EQ(frame.chunkCount, 1);
        EXPECT_EQ(frame.utteranceIndex, std::optional<int>(static_cast<int>(i / 7)));
        ASSERT_EQ(frame.samples.size(), 16u);
    }
    // Each utterance restarts the Mimi decoder: its frame counter (sample 1) starts at 0 again, after
    // the 8 frames of "hello" (one computed past the tail).
    EXPECT_EQ(speech.frames[6].samples[1], 6.0f);
    EXPECT_EQ(speech.frames[7].samples[1], 0.0f);
    // The caller's words are logged at debug level only; blank texts leave no line.
    EXPECT_EQ(logs.count("Small session enqueued"), 2u);
    EXPECT_TRUE(logs.contains("DEBUG PocketTtsSmallSession: Small session enqueued 'hello', 1 chunk(s)"));
    EXPECT_EQ(logs.count("DEBUG PocketTtsSmallSession: Small chunk 0: 'Hello.' ("), 1u);
    EXPECT_EQ(logs.count("INFO PocketTtsSmallSession: Small chunk 0 EOS at step 2"), 2u);
}

// Subtracting a run at temperature 0 from one at temperature 1 with the same seed leaves the noise
// itself, because a scale of 0 removes the noise but not the draws.
TEST_F(PocketTtsSmallSessionTest, TheNoiseRunsOnAcrossTextsAndFollowsTheSeed) {
    const auto manager = loaded(write("pack", {.kvCacheLen = 64, .eosEverywhere = true}));
    const std::vector<std::string> texts{"hello", "world"};
    const Speech quiet = speak(*manager, texts, 0.0f, 42);
    const Speech noisy = speak(*manager, texts, 1.0f, 42);
    ASSERT_EQ(quiet.frames.size(), 14u);
    ASSERT_EQ(noisy.frames.size(), 14u);
    // A chunk's first frame starts from the same sequence and cache, so its latent (samples 3 on)
    // differs from the silent run by exactly that frame's noise: block 0 for "hello", block 8 for
    // "world" (7 frames handed out and one computed past the tail).
    ReferenceNoise reference(42);
    std::vector<std::vector<float>> blocks;
    // Nine blocks reach the first frame of "world": blocks 0 to 6 went into the frames handed out
    // for "hello", block 7 into the one computed past its tail, and block 8 is next.
    for (int block = 0; block < 9; ++block) {
        blocks.emplace_back();
        for (int i = 0; i < kLdim; ++i) blocks.back().push_back(reference.value(1.0f));
    }
    // Only first frames can be compared this way. From the second frame on, the two runs feed back
    // different latents, so their difference is no longer the noise alone.
    for (const auto& [frame, block] : {std::pair{0, 0}, std::pair{7, 8}}) {
        for (int i = 0; i < kLdim; ++i) {
            const float difference = noisy.frames[frame].samples[3 + i] - quiet.frames[frame].samples[3 + i];
            // The difference is taken between decoded samples, so a small tolerance allows for
            // rounding on the way through the model.
            EXPECT_NEAR(difference, blocks[block][i], 0.05f) << frame << " " << i;
        }
    }
    // Equal seeds, equal audio; another seed, other audio.
    EXPECT_EQ(speak(*manager, texts, 1.0f, 42).samples(), noisy.samples());
    EXPECT_NE(speak(*manager, texts, 1.0f, 43).samples(), noisy.samples());
}

TEST_F(PocketTtsSmallSessionTest, ChunksAreFadedInAndDashesCleaned) {
    const auto fading = [](tp::SmallPack& pack) {
        pack.arch.set("fade_in", "true").set("fade_in_ms", "0.5").set("fade_in_shape", "\"cosine\"");
    };
    const auto plain = loaded(write("plain", {.kvCacheLen = 256, .eosEverywhere = true}));
    const auto faded = loaded(write("faded", {.kvCacheLen = 256, .eosEverywhere = true, .edit = fading}));
    const std::vector<float> ramp = faded->arch()->fadeInRamp();
    // Half a millisecond gives 12 samples, which is 24 per millisecond. A frame here has 16, so
    // the last 4 samples of a faded frame keep their level.
    ASSERT_EQ(ramp.size(), 12u);

    std::string text;
    // Twenty sentences are enough text for more than one chunk, which the check on the last
    // chunkIndex confirms; with a single chunk the test could not show that later chunks are faded
    // too.
    for (int i = 0; i < 20; ++i) text += "the world. ";
    logs.clear();
    // Both packs speak the same text with the same seed, so the ramp is the only thing that can
    // make their audio differ.
    const Speech a = speak(*plain, {text}, 0.7f, 9);
    const Speech b = speak(*faded, {text}, 0.7f, 9);
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(a.frames.size(), b.frames.size());
    ASSERT_GT(a.frames.back().chunkIndex, 0);
    int firsts = 0;
    for (std::size_t f = 0; f < a.frames.size(); ++f) {
        std::vector<float> expected = a.frames[f].samples;
        if (a.frames[f].frameIndex == 0) {
            ++firsts;
            for (std::size_t i = 0; i < ramp.size(); ++i) expected[i] *= ramp[i];
        }
        // Exact equality also shows that the fade does not leak into later frames: those match the
        // plain pack's without any scaling.
        EXPECT_EQ(b.frames[f].samples, expected) << f;
        EXPECT_EQ(b.frames[f].chunkCount, a.frames.back().chunkIndex + 1);
    }
    // Each chunk has exactly one frame numbered 0, so the number of faded frames must equal the
    // number of chunks.
    EXPECT_EQ(firsts, a.frames.back().chunkIndex + 1);

    // Dashes become commas before chunking; the Tessel pack's normaliser does that job itself.
    logs.clear();
    // The log line holds the text after the clean-up, so it shows the comma and the plain quotes
    // without looking at the audio.
    speak(*plain, {"a\u2014b \u2018c\u2019"});
    EXPECT_TRUE(logs.contains("Small session enqueued 'a,b 'c'', 1 chunk(s)"));
    const auto tessel = loaded(write("tessel", {.kvCacheLen = 256, .eosEverywhere = true}),
                               PocketTtsSmallModel::tessel31m);
    const std::string said = "a\u2014b costs $5";
    speak(*tessel, {said});
    EXPECT_TRUE(logs.contains("Small session enqueued '" + TesselTextNormalizer::normalize(said) + "'"));
    // Makes sure that the sample text is really changed by the normaliser; otherwise the line
    // above could pass with a session that did not use it.
    EXPECT_NE(TesselTextNormalizer::normalize(said).find("dollars"), std::string::npos);
}

TEST_F(PocketTtsSmallSessionTest, CancellingStopsAtTheNextTestAndClosesTheInput) {
    // Thirty texts of 37 frames would be 1110 frames, far more than are read here before the
    // session is stopped.
    const auto manager = loaded(write("pack", {.kvCacheLen = 64}));  // no EOS: 37 frames a text
    {
        const auto session = manager->makeSession(std::nullopt, 0.7f, 1);
        FrameStream frames = session->frames();
        for (int i = 0; i < 30; ++i) session->enqueue("hello");
        // Waiting for one frame puts the cancellation in the middle of generation, not before the
        // loop has begun.
        ASSERT_TRUE(frames.next());
        session->cancel();
        session->enqueue("hello");  // dropped: the input is closed
        const Speech rest = readAll(std::move(frames));
        EXPECT_EQ(rest.error, "");
        // How many frames were already waiting depends on timing, so only the total is bounded:
        // the frame read above plus the rest must fall short of the full 1110.
        EXPECT_LT(rest.frames.size() + 1, 30u * 37u);
    }
    {
        // The reader gives up: the session cancels itself, and cancel() then finds the loop ended.
        const auto session = manager->makeSession(std::nullopt, 0.7f, 1);
        std::stop_source stop;
        FrameStream frames = session->frames(stop.get_token());
        for (int i = 0; i < 30; ++i) session->enqueue("hello");
        ASSERT_TRUE(frames.next());
        stop.request_stop();
        // A stop requested by the reader ends the stream without an error, even if frames were
        // still waiting.
        EXPECT_FALSE(frames.next());
        session->cancel();
    }
}

TEST_F(PocketTtsSmallSessionTest, AnErrorEndsTheStreamAfterTheFramesBeforeIt) {
    // The second text's voice-free prompt cannot fit the cache: the engine's prefill refuses it.
    const auto manager = loaded(write("pack", {.kvCacheLen = 64, .eosEverywhere = true}));
    // The long word comes to 72 tokens, and with the 3 slots of the voice that makes 75 for a
    // cache of 64.
    const Speech speech = speak(*manager, {"hello", std::string(70, 'q'), "world"});
    // Only the 7 frames of "hello" arrive. The prefill fails before the second text has a frame,
    // and the loop ends there, so "world" is not spoken although it was queued.
    EXPECT_EQ(speech.frames.size(), 7u);
    EXPECT_EQ(speech.error, "Processing failed: PocketTTS small: conditioning (3 + 72) exceeds the 64-slot KV cache");
}

}  // namespace
}  // namespace aurelon
