// The English Nemotron tiers on the CPU runtime: the spelled audio names the scripted symbols frame by
// frame in every chunk of every tier, the encoder reports what it was given and returns its caches
// raised, and the real-sized networks decide like the small ones.

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/streaming/EncoderCacheManager.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronGreedyDecoder.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMelCache.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMelExtractor.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/nemotron/NemotronModelSet.h"
#include "testing/nemotron/NemotronTestSupport.h"

namespace testing::nemotron {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// The position in the list is the tone that carries the symbol: tone 1 spells the pair 101, 102,
// tone 3 the call count, and tone 4 makes the encoder fail. The frame pattern and the poisoned
// audio below rely on this order.
ModelSetScript script() {
    ModelSetScript s;
    s.symbols = {Symbol::token(100), Symbol::tokens(101, 102), Symbol::token(103), Symbol::callCount(),
                 Symbol::failEncoder()};
    return s;
}

// State handed from one chunk to the next. A null mel marks the first chunk, which has no earlier
// columns to carry.
struct Caches {
    std::shared_ptr<MLMultiArray> channel, time, len, mel;
};

// One chunk through the encoder the way the recogniser runs it.
std::shared_ptr<MLMultiArray> encode(const MLModel& encoder, const TierGeometry& g,
                                     std::span<const float> chunk, Caches& caches) {
    const aurelon::NemotronMelExtractor extractor(128);
    const auto mel = extractor.melSpectrogram(chunk);
    auto length = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    // The length counts the carried columns too, since the mel passed beside it already has them
    // in front.
    length->data<std::int32_t>()[0] = static_cast<std::int32_t>(g.totalMelFrames);
    const MLDictionaryFeatureProvider input({
        {"mel", MLFeatureValue(aurelon::NemotronMelCache::prependMelCache(
                    *mel, caches.mel.get(), g.preEncodeCache, g.totalMelFrames))},
        {"mel_length", MLFeatureValue(length)},
        {"cache_channel", MLFeatureValue(caches.channel)},
        {"cache_time", MLFeatureValue(caches.time)},
        {"cache_len", MLFeatureValue(caches.len)},
    });
    const auto output = std::static_pointer_cast<MLDictionaryFeatureProvider>(encoder.prediction(input));
    // Reached only when the prediction succeeds, so a throw leaves the caller's caches as they
    // were. The arrays are replaced, not written into, and the mel cache comes from this chunk's
    // own mel, without the columns prepended above.
    caches = {output->multiArray("cache_channel_out"), output->multiArray("cache_time_out"),
              output->multiArray("cache_len_out"),
              aurelon::NemotronMelCache::extractMelCache(*mel, g.preEncodeCache)};
    return output->multiArray("encoded");
}

// The shapes have to match the default cacheChannelShape and cacheTimeShape of ModelSetOptions.
Caches freshCaches() {
    const auto made = aurelon::EncoderCacheManager::createInitialCaches({{1, 2, 3, 4}, {1, 2, 4, 2}, {1}});
    // The length starts at 1, and the encoder returns it raised by one, so chunk c is given 1 + c.
    // The call-count symbol and row 2 are checked against that.
    made.len->data<std::int32_t>()[0] = 1;
    return {made.channel, made.time, made.len, nullptr};
}

TEST(NemotronModelSetTest, EveryToneClearsTheSilenceLevelAndSilenceDoesNot) {
    const aurelon::NemotronMelExtractor extractor(128);
    for (int tone = 0; tone < kTones; ++tone) {
        SCOPED_TRACE(tone);
        // The tone on frame 1 of three; its eight mel frames are columns 8 to 15.
        const auto mel = extractor.melSpectrogram(spell({-1, tone, -1}));
        const std::int64_t band = streaming::toneBand(tone);
        double level = 0, next = 0;
        // Adds an eighth of each of the eight columns, giving the frame's mean in the tone's band.
        for (std::int64_t f = 8; f < 16; ++f) level += mel->value({0, band, f}) / 8;
        for (std::int64_t f = 16; f < 24; ++f) next += mel->value({0, band, f}) / 8;
        EXPECT_GT(level, 2.0);  // the silence level is 0.5
        EXPECT_LT(next, -5.0);  // the frame after it hears only the edge of the tone
    }
}

TEST(NemotronModelSetTest, TheAudioSpellsTheSymbolsOfEveryFrameInEveryChunk) {
    TemporaryDirectory folder("nemotron-set");
    for (Tier tier : allTiers()) {
        const TierGeometry g = geometryOf(tier);
        SCOPED_TRACE(g.folder);
        ModelSetOptions options;
        options.tier = tier;
        // The v2 encoder is on by default, so this puts both encoders in one folder and lets the
        // marks 1 and 2 be told apart.
        options.olderEncoder = true;
        writeModelSet(folder / g.folder, script(), options);
        const auto v2 = MLModel::load(folder / g.folder / "encoder" / "encoder_int8_v2.mlmodelc");
        const auto older = MLModel::load(folder / g.folder / "encoder" / "encoder_int8.mlmodelc");
        // Three chunks of tones 0 to 3 in turn, with a silent frame now and then.
        std::vector<int> frames;
        // Silence falls on every fifth frame and the tone otherwise follows n mod 4: frames 0 to 9
        // are 0, 1, 2, 3, silent, 1, 2, 3, 0, silent. With 7 frames to a chunk, the chunks
        // therefore start on different tones.
        for (std::int64_t n = 0; n < 3 * g.encoderFrames; ++n)
            frames.push_back(n % 5 == 4 ? -1 : static_cast<int>(n % 4));
        const std::vector<float> audio = spell(frames);
        Caches caches = freshCaches();
        for (std::int64_t c = 0; c < 3; ++c) {
            SCOPED_TRACE(c);
            // The encoder sees this chunk's samples alone, so whatever it knows of earlier audio
            // has to come through the caches.
            const std::span<const float> chunk(audio.data() + c * g.chunkSamples,
                                               static_cast<std::size_t>(g.chunkSamples));
            // Copies the pointers, not the arrays. That is enough, because encode puts new arrays
            // into caches and these still hold what the chunk was given.
            Caches before = caches;
            const auto encoded = encode(*v2, g, chunk, caches);
            ASSERT_EQ(encoded->shape(), (std::vector<std::int64_t>{1, 16, g.encoderFrames}));
            for (std::int64_t t = 0; t < g.encoderFrames; ++t) {
                const int tone = frames[static_cast<std::size_t>(c * g.encoderFrames + t)];
                // A default Symbol has the blank as both ids, which is what a silent frame must
                // encode to.
                const Symbol symbol = tone < 0 ? Symbol{} : script().symbols[static_cast<std::size_t>(tone)];
                const double first = symbol.kind == Symbol::Kind::callCount ? 1 + c : symbol.first;
                ASSERT_EQ(encoded->value({0, 0, t}), first) << t;
                ASSERT_EQ(encoded->value({0, 1, t}), symbol.second) << t;
                EXPECT_EQ(encoded->value({0, 2, t}), 1 + c);
                // The channel and time caches start at zero and gain one per chunk, so chunk c
                // sees the value c. A chunk run on stale caches would show a smaller number.
                EXPECT_EQ(encoded->value({0, 3, t}), c);
                EXPECT_EQ(encoded->value({0, 4, t}), c);
                // The carried columns end with the previous chunk's last frame, so its tone is
                // expected. Chunk 0 must be handled first, as its index would be -1.
                const int carried = c == 0 ? -1 : frames[static_cast<std::size_t>(c * g.encoderFrames - 1)];
                EXPECT_EQ(encoded->value({0, 5, t}), carried < 0 ? kTones : carried);
                // The first chunk has no mel cache, so its 9 carried columns stay exactly zero;
                // later chunks have them filled.
                EXPECT_EQ(encoded->value({0, 6, t}), c == 0 ? 9 : 0);
                EXPECT_EQ(encoded->value({0, 7, t}), g.totalMelFrames);
                EXPECT_EQ(encoded->value({0, 8, t}), 2);
                for (std::int64_t d = 9; d < 16; ++d) EXPECT_EQ(encoded->value({0, d, t}), 0);
            }
            EXPECT_EQ(caches.len->value(0), 2 + c);
            // Element 23 is the last of the 1 x 2 x 3 x 4 channel cache and 15 the last of the 1 x
            // 2 x 4 x 2 time cache. Rows 3 and 4 show only the first elements, so this checks that
            // the raise reaches the far end.
            EXPECT_EQ(caches.channel->value(23), before.channel->value(23) + 1);
            EXPECT_EQ(caches.time->value(15), before.time->value(15) + 1);
        }
        Caches fresh = freshCaches();
        const auto fromOlder = encode(
            *older, g, std::span<const float>(audio.data(), static_cast<std::size_t>(g.chunkSamples)), fresh);
        EXPECT_EQ(fromOlder->value({0, 8, 0}), 1);
        // The poisoned tone fails the prediction.
        fresh = freshCaches();
        // Every frame carries tone 4, the failEncoder symbol.
        std::vector<float> poisoned = spell(std::vector<int>(static_cast<std::size_t>(g.encoderFrames), 4));
        EXPECT_THROW(encode(*v2, g, poisoned, fresh), platform::coreml::MLModelError);
    }
}

TEST(NemotronModelSetTest, RealSizedNetworksDecideLikeTheSmallOnes) {
    TemporaryDirectory folder("nemotron-real");
    ModelSetOptions small;
    small.fused = true;
    // No encoder is written: the frames are built by hand below, which is also why an empty script
    // will do.
    small.v2Encoder = false;
    ModelSetOptions real = realSized(Tier::ms560);
    real.fused = true;
    real.v2Encoder = false;
    writeModelSet(folder / "small", {}, small);
    writeModelSet(folder / "real", {}, real);
    const auto load = [&](const char* set, const char* name) { return MLModel::load(folder / set / name); };
    const auto frames = [](std::int64_t width) {
        auto encoded = MLMultiArray::create({1, width, 6}, MLMultiArrayDataType::float32);
        // Each pair is one frame's rows 0 and 1: a single token, silence, a pair, a token
        // repeating the pair's first, an equal pair, and a single token.
        const std::pair<float, float> script[] = {{100, 1024}, {1024, 1024}, {101, 102},
                                                  {101, 1024}, {7, 7},       {103, 1024}};
        for (std::int64_t t = 0; t < 6; ++t) {
            encoded->setValue({0, 0, t}, script[t].first);
            encoded->setValue({0, 1, t}, script[t].second);
        }
        return encoded;
    };
    // Zero LSTM states for two layers, with the blank as last token, so the first frame is decided
    // as after a reset.
    const auto start = [](std::int64_t hidden) {
        return aurelon::NemotronDecoderState{
            aurelon::EncoderCacheManager::createZeroArray({2, 1, hidden}, MLMultiArrayDataType::float32),
            aurelon::EncoderCacheManager::createZeroArray({2, 1, hidden}, MLMultiArrayDataType::float32),
            kBlankId};
    };
    // The width and hidden size must be those the set was written with: 16 and 16 for small, 1024
    // and 640 for real.
    const auto decode = [&](const char* set, bool fused, std::int64_t width, std::int64_t hidden) {
        aurelon::NemotronDecoderModels models{load(set, "decoder.mlmodelc"), load(set, "joint.mlmodelc"),
                                              fused ? load(set, "decoder_joint.mlmodelc") : nullptr};
        return aurelon::NemotronGreedyDecoder::decode(models, *frames(width), start(hidden), kBlankId, 0,
                                                      nullptr)
            .tokenIds;
    };
    // Frame (101, 102) emits 101, then 102 because the last token is its first, then the blank
    // because it is its second. In (7, 7) the last token always equals the first, so 7 repeats
    // until the cap, ten times here, before the next frame gives 103.
    const auto expected = decode("small", false, 16, 16);
    // A token after a pair is said again: the last token is the pair's second, not the token.
    EXPECT_EQ(expected, (std::vector<std::int64_t>{100, 101, 102, 101, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 103}));
    EXPECT_EQ(decode("small", true, 16, 16), expected);
    EXPECT_EQ(decode("real", false, 1024, 640), expected);
    EXPECT_EQ(decode("real", true, 1024, 640), expected);
}

}  // namespace
}  // namespace testing::nemotron
