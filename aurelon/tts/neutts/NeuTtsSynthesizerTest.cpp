/*
 * Checks whole syntheses against small scripted models in a temporary folder, and the sampling,
 * cache seeding and buffer reading on their own. Most sampling tests fix the random draw first:
 * they search for or compute a seed whose first draw falls into a wanted slot. The synthesis tests
 * often start from the prompt's length L, since the scripts go by position, then load models with
 * matching options and compare the audio with the code expected at each position. The seeding
 * tests copy known values and look at the state again after each failure.
 */
#include "aurelon/tts/neutts/NeuTtsSynthesizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/neutts/NeuTtsConstants.h"
#include "aurelon/tts/neutts/NeuTtsPrompt.h"
#include "aurelon/tts/neutts/tokenizer/NeuTtsBpeTokenizer.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"
#include "testing/TemporaryDirectory.h"
#include "testing/neutts/NeuTtsModelSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace ts = testing::neutts;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Reference = NeuTtsPrompt::SpeakerReference;
using SynthesisError = NeuTtsSynthesizer::SynthesisError;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// What one draw adds to the generator's state. Comparing the state with seed + kGamma shows that
// exactly one draw took place.
constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;

// A seed whose first nextFloat() lies in [low, high).
std::uint64_t seedDrawing(float low, float high) {
    // Tries 1, 2, 3 and so on without an upper limit, so the range must be wide enough for some
    // seed to hit it. The result is the same on each run.
    for (std::uint64_t seed = 1;; ++seed) {
        SplitMix64 rng{seed};
        const float u = rng.nextFloat();
        if (u >= low && u < high) return seed;
    }
}

// Inverts an odd number modulo 2^64 by Newton's method. An odd number is its own inverse in the
// lowest three bits, and each round doubles the correct bits, so five rounds reach 96 and six are
// ample. For 3 the first round gives 3 × (2 − 9) = −21, and 3 × −21 = −63 is 1 modulo 64. An even
// number has no inverse.
std::uint64_t inverseOf(std::uint64_t odd) {
    std::uint64_t inverse = odd;
    for (int i = 0; i < 6; ++i) inverse *= 2 - odd * inverse;
    return inverse;
}

// Solves y = x ^ (x >> shift) for x by folding in y shifted by each multiple of the shift below
// 64, which for 31 means 31 and 62. The shift must be positive, or the loop would not end.
std::uint64_t undoShift(std::uint64_t y, int shift) {
    std::uint64_t x = y;
    for (int s = shift; s < 64; s += shift) x ^= y >> s;
    return x;
}

// The seed whose first step outputs `output` (the mixing undone), so a test can draw exactly 1.0.
std::uint64_t seedOutputting(std::uint64_t output) {
    // SplitMix64 adds its constant, then mixes with shifts of 30, 27 and 31 and a multiplication
    // after each of the first two. The steps are undone from last to first, and taking off kGamma
    // at the end gives the state before the draw, which is the seed.
    std::uint64_t z = undoShift(output, 31) * inverseOf(0x94D049BB133111EBULL);
    z = undoShift(z, 27) * inverseOf(0xBF58476D1CE4E5B9ULL);
    return undoShift(z, 30) - kGamma;
}

TEST(NeuTtsSampleTopKTest, FillsSlotsInOrderAndDrawsOnce) {
    // With two equal weights the slots meet at 0.5, so `low` picks the first and `high` the
    // second, with a margin for rounding.
    const std::uint64_t low = seedDrawing(0.05f, 0.45f), high = seedDrawing(0.55f, 0.95f);
    // For weights 1 and e^-1 the first slot ends at 1 / 1.368, about 0.731, so a draw from 0.76 up
    // must land in the second.
    const std::uint64_t upper = seedDrawing(0.76f, 0.95f);
    const std::uint64_t one = seedOutputting(~0ULL);
    ASSERT_EQ(SplitMix64{one}.nextFloat(), 1.0f);
    struct Case {
        const char* name;
        std::vector<float> logits;
        std::int64_t k;
        float temperature;
        std::optional<std::int32_t> excluding;
        std::uint64_t seed;
        std::int32_t expected;
        // Whether the generator must have advanced; false for the case that returns before
        // drawing.
        bool draws = true;
    };
    const float flat = 1e9f;  // every kept slot weighs about the same
    const Case cases[] = {
        // 3 and 1 fill the two slots; 2 replaces the 1, then 5 replaces the 2: slots (3, 5) in that order.
        {"slot order, low draw", {3, 1, 2, 5}, 2, flat, {}, low, 0},
        {"slot order, high draw", {3, 1, 2, 5}, 2, flat, {}, high, 3},
        // An equal value does not replace: slots (2, 1 at index 1), the 1 at index 2 never enters.
        {"ties keep the first", {2, 1, 1}, 2, flat, {}, high, 1},
        {"NaN never enters", {kNaN, 1, kNaN}, 2, flat, {}, high, 1},
        {"k 1 takes the largest", {1, 5, 5, 2}, 1, 1.0f, {}, high, 1},
        {"k 0 acts as 1", {1, 5, 5, 2}, 0, 1.0f, {}, high, 1},
        {"k -3 acts as 1", {1, 5, 5, 2}, -3, flat, {}, high, 1},
        {"k 1 skips the excluded", {1, 5, 5, 2}, 1, 1.0f, 1, high, 2},
        // Above the usable logits k is their number: the empty slots are never drawn.
        {"k past the usable", {1, 2, 3}, 100, flat, 2, high, 1},
        {"k past the usable, low", {1, 2, 3}, 100, flat, 2, low, 0},
        // Temperature 0 or below (and anything under 1e-6) counts as 1e-6: −1e-6 apart weighs e^-1.
        {"temperature 0", {0, -1e-6f}, 2, 0.0f, {}, upper, 1},
        {"temperature -5", {0, -1e-6f}, 2, -5.0f, {}, upper, 1},
        {"temperature 1e-7", {0, -1e-6f}, 2, 1e-7f, {}, upper, 1},
        // A NaN weight sum picks slot 0 without a draw.
        {"infinite logit", {1, kInf, 2}, 3, 1.0f, {}, high, 0, false},
        // A draw of exactly 1.0 walks past every slot (the weights' rounding) to the last one.
        {"last-slot fallback", {0, 0, 0, 0, 0}, 5, 1.0f, {}, one, 4},
    };
    for (const auto& c : cases) {
        SplitMix64 rng{c.seed};
        EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(c.logits, c.k, c.temperature, c.excluding, rng), c.expected)
            << c.name;
        EXPECT_EQ(rng.state, c.seed + (c.draws ? kGamma : 0)) << c.name;
    }
    // Nothing usable: no candidate and no draw.
    SplitMix64 rng{5};
    // −∞ is not greater than the floor an empty slot starts with, so it stays out just as NaN
    // does. In the next call the single logit is the excluded one.
    EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(std::vector<float>{kNaN, -kInf}, 3, 1.0f, {}, rng), -1);
    EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(std::vector<float>{4}, 3, 1.0f, 0, rng), -1);
    EXPECT_EQ(rng.state, 5u);
}

// Long logits, where whole blocks fall below the slots' floor: the slots (and so every draw) are
// those of the plain slot rule, logit by logit.
TEST(NeuTtsSampleTopKTest, LongLogitsKeepTheSlotsOfThePlainRule) {
    // The rule without blocks or a stored floor. min_element returns the first of equal minima,
    // which is the slot that sampleTopK must replace too.
    const auto plainSlots = [](const std::vector<float>& logits, std::size_t k, std::int64_t skip) {
        std::vector<std::int32_t> index(k, -1);
        std::vector<float> value(k, -kInf);
        for (std::size_t i = 0; i < logits.size(); ++i) {
            const auto low = static_cast<std::size_t>(std::min_element(value.begin(), value.end()) - value.begin());
            if (!(logits[i] > value[low]) || static_cast<std::int64_t>(i) == skip) continue;
            index[low] = static_cast<std::int32_t>(i);
            value[low] = logits[i];
        }
        return index;
    };
    SplitMix64 fill{11};
    std::vector<float> rising(5000), planted(5000, 0.0f);
    // The values climb on average by 0.001 per index under noise of up to 1, so the slots are
    // still being replaced late in the list.
    for (std::size_t i = 0; i < rising.size(); ++i) rising[i] = fill.nextFloat() + static_cast<float>(i) * 1e-3f;
    // Here most blocks can be passed over. The eight slots first take indices 0 to 7, then 70, 700
    // and 4999 replace slots 0, 1 and 2, while 701 is excluded and the NaN is ignored.
    for (const std::size_t i : {70u, 700u, 701u, 4999u}) planted[i] = static_cast<float>(i);
    planted[1234] = kNaN;
    struct Case {
        const char* name;
        const std::vector<float>& logits;
        std::int64_t skip;
    };
    for (const Case& c : {Case{"rising", rising, 4990}, Case{"planted", planted, 701}}) {
        const auto slots = plainSlots(c.logits, 8, c.skip);
        for (std::size_t s = 0; s < slots.size(); ++s) {
            // A draw of (s + 0.5) / 8 over eight equal weights lands in slot s.
            const float target = (static_cast<float>(s) + 0.5f) / 8.0f;
            // Slot 3, for example, covers 0.375 to 0.5 and has the target 0.4375, so a margin of
            // 0.01 stays well inside.
            const std::uint64_t seed = seedDrawing(target - 0.01f, target + 0.01f);
            SplitMix64 rng{seed};
            EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(c.logits, 8, 1e9f, static_cast<std::int32_t>(c.skip), rng),
                      slots[s])
                << c.name << " slot " << s;
        }
    }
}

// k 50 comes down to four slots. The excluded index 1 and the NaN leave two of them empty with
// index -1, which a draw beyond the filled prefix would return.
TEST(NeuTtsSampleTopKTest, KPastTheUsableLogitsNeverGivesMinusOne) {
    const std::vector<float> logits{1, 2, 3, kNaN};
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        SplitMix64 rng{seed};
        const auto token = NeuTtsSynthesizer::sampleTopK(logits, 50, 1e9f, 1, rng);
        EXPECT_TRUE(token == 0 || token == 2) << seed << ": " << token;
    }
}

class NeuTtsSynthesizerTest : public ::testing::Test {
protected:
    fs::path repo() const { return root_.path() / Repo(Repo::neuTts).folderName(); }

    NeuTtsModels load(const ts::SetOptions& options = {},
                      const std::map<std::string, Reference>& references = {}) {
        // Removes what an earlier load in the same test wrote, so its files cannot mix with the
        // new set.
        fs::remove_all(repo());
        ts::writeRepository(repo(), NeuTtsConstants::speakers(), options, references);
        return NeuTtsModels::load(root_.path());
    }

    // The prompt length of `text` for `reference` (neutral).
    std::int64_t promptLength(std::string_view text, const Reference& reference) {
        // This tokenizer is written outside repo(), so a length can be computed before load(),
        // whose options are often given relative to it.
        const NeuTtsBpeTokenizer tokenizer(root_.write("lengths/tokenizer.json", ts::tokenizerJson()));
        return static_cast<std::int64_t>(
            NeuTtsPrompt::buildIds(tokenizer, text, reference, "neutral").size());
    }

    // Checks that the samples hold 480 samples of code / 65536 per expected code.
    static void expectAudio(const std::vector<float>& samples, const std::vector<std::int32_t>& codes) {
        ASSERT_EQ(samples.size(), codes.size() * 480);
        // The inner loop visits just j = 0 and j = 479, the first and last sample of a code's
        // block, which is enough to notice a shifted block. Dividing these codes by a power of two
        // is exact, so the floats are compared for equality.
        for (std::size_t i = 0; i < codes.size(); ++i)
            for (std::size_t j = 0; j < 480; j += 479)
                ASSERT_EQ(samples[i * 480 + j], static_cast<float>(codes[i]) / 65536.0f) << i;
    }

    // A run that does not throw gives a text too, so the comparison with the expected message
    // fails and shows why.
    static std::string failure(const std::function<void()>& run) {
        try {
            run();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    }

    testing::TemporaryDirectory root_{"neutts"};
    ts::ScopedSpeakers speakers_{{"ann", "bob", "cid", "dot"}};
    // Must match the record that load() writes for a speaker without an entry in `references`, as
    // the tests compute L from it.
    const Reference reference_{{5, 6, 7}, "Hi there"};
};

TEST_F(NeuTtsSynthesizerTest, GeneratesTheScriptedCodesUntilTheEndToken) {
    const std::int64_t L = promptLength("the", reference_);
    // Positions L to L + 59 give codes and L + 60 gives the end token, which makes 61 tokens and
    // 60 codes.
    const auto models = load({.endAt = L + 60});
    const auto result = NeuTtsSynthesizer(models).synthesize("the", "ann", "neutral", 1.0f, 50, 7);
    EXPECT_EQ(result.generatedTokenCount, 61);
    EXPECT_EQ(result.codeCount, 60);
    std::vector<std::int32_t> codes;
    for (std::int64_t q = L; q < L + 60; ++q) codes.push_back(ts::codeAt(q));
    expectAudio(result.samples, codes);
    EXPECT_GE(result.prefillSeconds, 0);
    EXPECT_GT(result.decodeSeconds, 0);
    EXPECT_GT(result.codecSeconds, 0);
}

TEST_F(NeuTtsSynthesizerTest, TheEndTokenIsBarredForFiftyTokensEvenWhenLargest) {
    const std::int64_t L = promptLength("the", reference_);
    // From position L + 10 the end token is the largest logit; while barred the runner-up, the last
    // token + 1, is drawn.
    const auto models = load({.endAt = L + 10});
    const auto result = NeuTtsSynthesizer(models).synthesize("the", "bob", "neutral", 1.0f, 50, 3);
    // Fifty tokens are drawn while the end token is barred, and the 51st draw takes it at once.
    EXPECT_EQ(result.generatedTokenCount, 51);
    EXPECT_EQ(result.codeCount, 50);
    // The first ten codes follow the script; the other forty each add 1 to the code before.
    std::vector<std::int32_t> codes;
    for (std::int64_t q = L; q < L + 10; ++q) codes.push_back(ts::codeAt(q));
    while (codes.size() < 50) codes.push_back(codes.back() + 1);
    expectAudio(result.samples, codes);
}

TEST_F(NeuTtsSynthesizerTest, AFullPromptLeaves1279TokensAndTheCodecTakes2000Codes) {
    // The text "a" and the framing ids without any code, so the codes can fill a prompt to a length.
    const auto framing = static_cast<std::size_t>(promptLength("a", Reference{{}, ""}));
    {
        // 768 ids. Without an end token the loop stops after feeding position 2046.
        const Reference full{std::vector<std::int32_t>(768 - framing, 9), ""};
        const auto models = load({}, {{"ann", full}});
        ASSERT_EQ(promptLength("a", full), 768);
        const auto result = NeuTtsSynthesizer(models).synthesize("a", "ann", "neutral", 1.0f, 50, 1);
        EXPECT_EQ(result.generatedTokenCount, 1279);
        EXPECT_EQ(result.codeCount, 1279);
        // 1,279 codes are fewer than the codec's limit, so each one is heard and the last sample
        // belongs to position 2046.
        ASSERT_EQ(result.samples.size(), 1279u * 480);
        EXPECT_EQ(result.samples.front(), static_cast<float>(ts::codeAt(768)) / 65536.0f);
        EXPECT_EQ(result.samples.back(), static_cast<float>(ts::codeAt(2046)) / 65536.0f);
    }
    {
        const Reference twenty{std::vector<std::int32_t>(20 - framing, 9), ""};
        const std::int64_t L = promptLength("a", twenty);
        ASSERT_EQ(L, 20);
        // The end token is due at position 2040, before the last one the loop can feed, so the
        // script and not the context ends this run.
        const auto models = load({.endAt = L + 2020}, {{"ann", twenty}});
        const auto result = NeuTtsSynthesizer(models).synthesize("a", "ann", "neutral", 1.0f, 50, 1);
        EXPECT_EQ(result.generatedTokenCount, 2021);
        EXPECT_EQ(result.codeCount, 2020);
        // Of the 2,020 codes the codec gets the first 2,000, so the audio ends with the code of
        // position L + 1999 while codeCount still reports them all.
        ASSERT_EQ(result.samples.size(), 2000u * 480);
        EXPECT_EQ(result.samples.back(), static_cast<float>(ts::codeAt(L + 1999)) / 65536.0f);
    }
}

TEST_F(NeuTtsSynthesizerTest, TheSeedDecidesTheTokens) {
    const std::int64_t L = promptLength("the", reference_);
    const auto models = load({.endAt = L + 50});
    // One synthesizer serves all three calls, so equal results for equal seeds also show that no
    // cache or generator state carries over.
    const NeuTtsSynthesizer synthesizer(models);
    // At temperature 10 the 50 candidates all have a fair chance.
    const auto a = synthesizer.synthesize("the", "cid", "neutral", 10.0f, 50, 11);
    const auto b = synthesizer.synthesize("the", "cid", "neutral", 10.0f, 50, 11);
    const auto c = synthesizer.synthesize("the", "cid", "neutral", 10.0f, 50, 12);
    // The end token is drawn by chance once it is allowed, so the length is compared between equal
    // seeds and not with a fixed number.
    EXPECT_EQ(a.generatedTokenCount, b.generatedTokenCount);
    EXPECT_EQ(a.codeCount, b.codeCount);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_NE(a.samples, c.samples);
}

TEST_F(NeuTtsSynthesizerTest, FailsWithTheFirstFaultInOrder) {
    const std::int64_t L = promptLength("the", reference_);
    const std::string end(NeuTtsPrompt::speechEnd);
    {
        const auto models = load({.endAt = L + 60});
        const NeuTtsSynthesizer synthesizer(models);
        // Without the records any attempt to read one would fail with another message, so the
        // expected texts prove that these checks come first.
        fs::remove_all(repo() / "samples");
        // The speaker is checked before any file is read.
        EXPECT_EQ(failure([&] { synthesizer.synthesize("the", "eve", "happy", 1.0f, 50, 1); }),
                  "Unknown speaker 'eve'. Available: ann, bob, cid, dot");
        // So is a text with nothing to speak: the reference alone would still make a second of sound.
        for (const char* blank : {"", " ", "\t\n \u3000"})
            EXPECT_EQ(failure([&] { synthesizer.synthesize(blank, "ann", "neutral", 1.0f, 50, 1); }),
                      "Nothing to speak: the text is empty or white space only")
                << blank;
        ts::writeSpeaker(repo(), "ann", reference_);
        EXPECT_EQ(failure([&] { synthesizer.synthesize(" \n", "ann", "neutral", 1.0f, 50, 1); }),
                  "Nothing to speak: the text is empty or white space only");
        // The emotion is checked after the reference has been read, so this case needs the record
        // written above. Emotion names are case-sensitive.
        EXPECT_EQ(
            failure([&] { synthesizer.synthesize("the", "ann", "Happy", 1.0f, 50, 1); }),
            "Unknown emotion 'Happy'. Available: angry, disgusted, fearful, happy, neutral, sad, surprised");
        const std::string bad = R"({"codes": [1, 70000], "text": "x"})";
        // write() takes a path relative to the temporary root, hence the conversion.
        root_.write(fs::relative(repo() / "samples" / "bob.json", root_.path()), bad);
        const std::string message =
            failure([&] { synthesizer.synthesize("the", "bob", "neutral", 1.0f, 50, 1); });
        EXPECT_NE(message.find("bob.json: code 70000 is outside"), std::string::npos) << message;
    }
    struct Case {
        const char* name;
        ts::SetOptions options;
        std::string message;
    };
    // In "no speech" the script gives the id 'a' for the 50 tokens before the end is allowed, so
    // tokens exist but no code does. In "no logits" the first token still comes from the prefill,
    // and the first decode step then fails.
    const Case cases[] = {
        {"no end token",
         {.endAt = L + 60, .missingTokens = {end}},
         "Special token " + end + " missing from tokenizer vocabulary"},
        {"no speech",
         {.tokenAt = [L](std::int64_t q) { return q >= L + 50 ? ts::speechEndId : std::int32_t{'a'}; }},
         "The language model produced no speech tokens"},
        {"no logits",
         {.endAt = L + 60, .decodeLogits = "scores"},
         "Model output 'logits' missing or has unexpected type"},
    };
    for (const auto& c : cases) {
        const auto models = load(c.options);
        EXPECT_EQ(
            failure([&] { NeuTtsSynthesizer(models).synthesize("the", "ann", "neutral", 1.0f, 50, 1); }),
            c.message)
            << c.name;
    }
}

class NeuTtsSeedingTest : public NeuTtsSynthesizerTest {
protected:
    // A prefill output of `count` values: layer l's block holds l + 1 + (i mod 8) / 8 (exact in half).
    static std::shared_ptr<MLMultiArray> cache(std::int64_t count, float sign = 1,
                                               MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
        // i / 8192 is an integer division and gives the layer, so a block copied to the wrong
        // layer shows in the whole part and a shift within a block in the eighths.
        auto array = MLMultiArray::create({count}, type);
        for (std::int64_t i = 0; i < count; ++i)
            array->setValue(i, sign * (static_cast<double>(i / 8192 + 1) + static_cast<double>(i % 8) / 8));
        return array;
    }
    static float bufferValue(platform::coreml::MLState& state, const std::string& name, std::int64_t index) {
        float value = 0;
        state.withMultiArray(name,
                             [&](MLMultiArray& buffer) { value = static_cast<float>(buffer.value(index)); });
        return value;
    }
};

TEST_F(NeuTtsSeedingTest, CopiesEachLayerBlockAfterCheckingEverything) {
    const auto models = load();
    const auto layout = NeuTtsSynthesizer::cacheLayout(*models.decode);
    EXPECT_EQ(layout.layerCount, 2);
    EXPECT_EQ(layout.layerElements, 8192);
    // The codec declares no kv_k_0 state, so the very first lookup fails.
    EXPECT_EQ(failure([&] { NeuTtsSynthesizer::cacheLayout(*models.codec); }),
              "Model output 'kv_k_0' missing or has unexpected type");

    const auto state = models.decode->makeState();
    // Keys in single and values in half precision take both branches of the conversion, and the
    // negative sign tells the two halves apart.
    NeuTtsSynthesizer::seedState(*state, *cache(16384), *cache(16384, -1, MLMultiArrayDataType::float16),
                                 layout);
    // Index 3 of layer 0 holds 1 + 3/8. Index 8191 of layer 1 holds 2 + 7/8, as 8191 mod 8 is 7,
    // and index 1 of the negated values holds −(2 + 1/8).
    EXPECT_EQ(bufferValue(*state, "kv_k_0", 3), 1.375f);
    EXPECT_EQ(bufferValue(*state, "kv_k_1", 8191), 2.875f);
    EXPECT_EQ(bufferValue(*state, "kv_v_1", 1), -2.125f);

    // All failing calls share this state, so a write by one of them would remain visible to the
    // checks after it.
    const auto fresh = models.decode->makeState();
    // The array has the expected 16,384 values, so it is the layout test and not the count that
    // must refuse it.
    auto strided = MLMultiArray::create({2, 8192}, MLMultiArrayDataType::float32, {16384, 1});
    struct Case {
        const char* name;
        std::shared_ptr<MLMultiArray> keys, values;
        std::string fragment;
    };
    const Case cases[] = {
        {"integer keys", cache(16384, 1, MLMultiArrayDataType::int32), cache(16384), "'kv_k (Int32)'"},
        {"short values", cache(16384), cache(16383), "'kv_v (16383 values; expected 16384)'"},
        {"long keys", cache(16385), cache(16384), "'kv_k (16385 values; expected 16384)'"},
        {"strided keys", strided, cache(16384), "'kv_k (strided [16384, 1], 16384 values)'"},
    };
    for (const auto& c : cases) {
        const std::string message =
            failure([&] { NeuTtsSynthesizer::seedState(*fresh, *c.keys, *c.values, layout); });
        EXPECT_NE(message.find(c.fragment), std::string::npos) << c.name << ": " << message;
        // kv_k_0 is the first buffer to be written, and a copied block would start with 1, so a
        // zero shows that the copy never began.
        EXPECT_EQ(bufferValue(*fresh, "kv_k_0", 0), 0.0f) << c.name;
    }
    // A layout the state lacks fails naming the buffer, before anything is written.
    const std::string message = failure([&] {
        // Three layers of 8,192 match the 24,576 values, so the outputs pass and the fault appears
        // only when the third layer's buffer is looked up, after two layers have been accepted.
        NeuTtsSynthesizer::seedState(*fresh, *cache(24576), *cache(24576), {3, 8192});
    });
    EXPECT_EQ(message, "Model output 'kv_k_2' missing or has unexpected type");
    EXPECT_EQ(bufferValue(*fresh, "kv_k_0", 0), 0.0f);
}

TEST(NeuTtsFloatBufferTest, ReadsContiguousFloatsOnly) {
    // The old content shows that the vector is resized and overwritten, not appended to.
    std::vector<float> out{9};
    const auto half = MLMultiArray::create({2, 3}, MLMultiArrayDataType::float16);
    for (int i = 0; i < 6; ++i) half->setValue(i, 0.5 * i);
    NeuTtsSynthesizer::floatBuffer(*half, "logits", out);
    EXPECT_EQ(out, (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f}));

    const auto strided = MLMultiArray::create({2, 4}, MLMultiArrayDataType::float32, {8, 1});
    // Stays empty if nothing is thrown, so the comparison below fails in that case too.
    std::string message;
    try {
        NeuTtsSynthesizer::floatBuffer(*strided, "logits", out);
    } catch (const SynthesisError& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "Model output 'logits (strided [8, 1], 8 values)' missing or has unexpected type");
    try {
        NeuTtsSynthesizer::floatBuffer(*MLMultiArray::create({3}, MLMultiArrayDataType::int32), "audio", out);
    } catch (const SynthesisError& error) {
        message = error.what();
    }
    // The error for a wrong element type carries the type's numeric code and not the output's
    // name, so "audio" does not appear.
    EXPECT_EQ(message, "Model output 'unexpected dataType 131104' missing or has unexpected type");
}

}  // namespace
}  // namespace aurelon
