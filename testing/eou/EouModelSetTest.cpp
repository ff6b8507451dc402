// The end-of-utterance sets on the CPU runtime: the spelled audio names the scripted symbols frame by
// frame in every window, the encoder counts its calls and keeps its pre-cache, the joint follows its
// rule, and the failing symbols fail.

#include <gtest/gtest.h>

#include "aurelon/shared/AudioMelSpectrogram.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/eou/EouModelSet.h"
#include "testing/eou/EouTestSupport.h"

namespace testing::eou {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// The position in the list is the tone number: tone 0 spells token 100, tone 1 the pair 101 and
// 102, tone 2 the end of utterance, tone 3 the call count, and tone 4 makes the encoder fail. The
// frame lists in the tests use these numbers, so a new symbol belongs at the end, or the lists
// change their meaning.
ModelSetScript script() {
    ModelSetScript s;
    s.symbols = {Symbol::token(100), Symbol::tokens(101, 102), Symbol::eou(), Symbol::callCount(),
                 Symbol::failEncoder()};
    return s;
}

// What one encoder call returns. The output is compared frame by frame, while preCache and len are
// the state a caller hands to the next call to continue the same stream.
struct Encoded {
    std::shared_ptr<MLMultiArray> output, preCache, len;
};

// One window through the encoder the way the recogniser runs it.
Encoded encode(const MLModel& encoder, const Geometry& g, std::span<const float> window,
               const std::shared_ptr<MLMultiArray>& preCache, const std::shared_ptr<MLMultiArray>& len) {
    // The 128 bands have to agree with the band dimension of audio_signal and pre_cache. The
    // filterbank is built anew for each window, so earlier audio reaches the encoder through
    // pre_cache and not through this object.
    aurelon::AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-08f,
                                     aurelon::AudioMelSpectrogram::LogFloorMode::additive, false,
                                     std::nullopt, std::nullopt);
    auto features = mel.computeFlat(window, 0.0f);
    // EXPECT is used because the ASSERT macros cannot stand in a function that returns a value.
    // The tensor below takes its size from the count the filterbank returned, not the expected
    // one, so shape and data still agree after a mismatch.
    EXPECT_EQ(features.numFrames, g.melFrames);
    auto signal = MLMultiArray::create({1, 128, features.numFrames}, MLMultiArrayDataType::float32);
    // The flat mel is copied without a transpose, so it has to be laid out band by band, all
    // frames of band 0 first, to match [1, 128, frames].
    std::copy(features.mel.begin(), features.mel.end(), signal->data<float>());
    auto length = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    length->data<std::int32_t>()[0] = features.melLength;
    // The two large caches are created anew for each call and their outputs are not read back.
    // Between windows the state travels through pre_cache and cache_last_channel_len alone.
    const MLDictionaryFeatureProvider input({
        {"audio_signal", MLFeatureValue(signal)},
        {"audio_length", MLFeatureValue(length)},
        {"pre_cache", MLFeatureValue(preCache)},
        {"cache_last_channel",
         MLFeatureValue(MLMultiArray::create({17, 1, 70, 512}, MLMultiArrayDataType::float32))},
        {"cache_last_time",
         MLFeatureValue(MLMultiArray::create({17, 1, 512, 8}, MLMultiArrayDataType::float32))},
        {"cache_last_channel_len", MLFeatureValue(len)},
    });
    auto output = encoder.prediction(input);
    // The cast is not checked at run time. It relies on the prediction handing back a dictionary
    // provider, which is what gives access to the arrays by name.
    const auto array = [&](const char* name) {
        return std::static_pointer_cast<MLDictionaryFeatureProvider>(output)->multiArray(name);
    };
    return {array("encoded_output"), array("new_pre_cache"), array("new_cache_last_channel_len")};
}

// Runs three consecutive windows for each chunk size and feeds the state of one into the next.
// Each frame of a window is compared, look-ahead included, so a frame that two windows share is
// checked in both.
TEST(EouModelSetTest, TheAudioSpellsTheSymbolsOfEveryFrameInEveryWindow) {
    TemporaryDirectory folder("eou-set");
    for (ChunkSize size : allChunkSizes()) {
        const Geometry g = geometryOf(size);
        SCOPED_TRACE(g.folder);
        // The braces set chunkSize, the first member of the options, and leave the rest at their
        // defaults, so the sets have the small width that the shape check below expects.
        writeModelSet(folder / g.folder, script(), {size});
        const auto encoder = MLModel::load(folder / g.folder / "streaming_encoder.mlmodelc");
        // Three windows of tones 0 to 3 in turn, with a silent frame now and then.
        const std::int64_t windows = 3;
        std::vector<int> frames;
        // The last window needs its look-ahead frames spelled too, so the audio covers two full
        // shifts and then all encoderFrames of the third window.
        const std::int64_t total = (windows - 1) * g.validOutputLen + g.encoderFrames;
        // Every fifth frame is silent and the others take n mod 4, so frames 0 to 9 carry 0, 1, 2,
        // 3, -1, 1, 2, 3, 0, -1. Tone 4 is left out because it would make the prediction throw.
        for (std::int64_t n = 0; n < total; ++n) frames.push_back(n % 5 == 4 ? -1 : static_cast<int>(n % 4));
        const std::vector<float> audio = spell(size, frames);
        auto preCache = MLMultiArray::create({1, 128, g.preCacheSize}, MLMultiArrayDataType::float32);
        auto len = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
        for (std::int64_t w = 0; w < windows; ++w) {
            SCOPED_TRACE(w);
            const auto start = static_cast<std::size_t>(w * g.shiftSamples);
            std::vector<float> window(static_cast<std::size_t>(g.chunkSamples), 0.0f);
            // The subtraction is unsigned, so a window must not start past the end of the audio.
            // If the audio ends inside the window, the rest keeps the zeros it was created with.
            const std::size_t available = std::min(window.size(), audio.size() - start);
            std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(start), available, window.begin());
            const Encoded encoded = encode(*encoder, g, window, preCache, len);
            ASSERT_EQ(encoded.output->shape(), (std::vector<std::int64_t>{1, kSmallWidth, g.encoderFrames}));
            for (std::int64_t t = 0; t < g.encoderFrames; ++t) {
                // Each window moves on by validOutputLen frames, so its frame t is stream frame w
                // x validOutputLen + t. Look-ahead frames have t at or above validOutputLen and
                // come round again in the next window.
                const std::int64_t n = w * g.validOutputLen + t;
                if (static_cast<std::size_t>(w) * static_cast<std::size_t>(g.shiftSamples) +
                        static_cast<std::size_t>((t + 1) * g.frameSamples) >
                    audio.size())
                    continue;  // past the spelled audio
                const int tone = frames[static_cast<std::size_t>(n)];
                // A default Symbol has blank in both places, which is what the encoder writes for
                // silence.
                Symbol expected = tone < 0 ? Symbol{} : script().symbols[static_cast<std::size_t>(tone)];
                // The script holds 0 as the first token of a call-count symbol, while the encoder
                // writes how many calls came before. The length starts at zero for each chunk
                // size, so window 2 has to show 2; the second token stays blank.
                if (expected.kind == Symbol::Kind::callCount) expected.first = static_cast<std::int32_t>(w);
                SCOPED_TRACE(n);
                EXPECT_EQ(encoded.output->value({0, 0, t}), expected.first);
                EXPECT_EQ(encoded.output->value({0, 1, t}), expected.second);
                // The call count stands in feature 2 of each frame, whatever its tone, so lost
                // state shows on silent frames too.
                EXPECT_EQ(encoded.output->value({0, 2, t}), w);
            }
            EXPECT_EQ(encoded.len->value(std::int64_t{0}), w + 1);
            // Both outputs have to go back in. With the old length, window 1 would report 0 calls
            // again and the checks above would fail.
            preCache = encoded.preCache;
            len = encoded.len;
        }
    }
}

// Checks the two failing symbols at the encoder, then the rule that the joint emits the second
// token when the first was the last one emitted. The separate decoder and joint are run beside the
// fused model on equal inputs.
TEST(EouModelSetTest, TheFailingSymbolFailsTheEncoderAndTheJointFollowsItsRule) {
    TemporaryDirectory folder("eou-set");
    ModelSetScript s = script();
    // Appended after the five symbols of script(), so tone 5 carries it.
    s.symbols.push_back(Symbol::failJoint());
    ModelSetOptions options;
    options.fused = true;
    writeModelSet(folder.path(), s, options);
    const Geometry g = geometryOf(ChunkSize::ms160);
    const auto encoder = MLModel::load(folder / "streaming_encoder.mlmodelc");
    auto preCache = MLMultiArray::create({1, 128, g.preCacheSize}, MLMultiArrayDataType::float32);
    auto len = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    // The throwing call returns nothing and preCache and len are not reassigned, so the next call
    // still starts from a zero state.
    EXPECT_THROW(encode(*encoder, g, spell(ChunkSize::ms160, {-1, 4, -1, -1}), preCache, len),
                 platform::coreml::MLModelError);
    // This symbol gets through the encoder as an ordinary value: the id 5000 is simply written to
    // feature 0. It does its harm later, in the joint's gather, which is not run on it here.
    const Encoded poisoned = encode(*encoder, g, spell(ChunkSize::ms160, {5, -1, -1, -1}), preCache, len);
    EXPECT_EQ(poisoned.output->value({0, 0, 0}), 5000);

    // Feeding token 100 to the prediction network makes the joint turn from 100 to the second token.
    const auto decoder = MLModel::load(folder / "decoder.mlmodelc");
    const auto joint = MLModel::load(folder / "joint_decision.mlmodelc");
    const auto fused = MLModel::load(folder / "decoder_joint_decision_fused.mlmodelc");
    // Only 100 equals the step's first token. 101 differs from it in the lowest bit alone, so the
    // joint has to compare the whole id; 1026 stands for a fresh stream and needs all eleven bits.
    for (std::int32_t last : {1026, 100, 101, 7, 1023}) {
        SCOPED_TRACE(last);
        auto targets = MLMultiArray::create({1, 1}, MLMultiArrayDataType::int32);
        targets->data<std::int32_t>()[0] = last;
        auto length = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
        length->data<std::int32_t>()[0] = 1;
        // New state arrays in each round keep the cases independent: the prediction depends on
        // this round's token and not on the one before.
        auto h = MLMultiArray::create({1, 1, 640}, MLMultiArrayDataType::float32);
        auto c = MLMultiArray::create({1, 1, 640}, MLMultiArrayDataType::float32);
        auto step = MLMultiArray::create({1, kSmallWidth, 1}, MLMultiArrayDataType::float32);
        step->setValue({0, 0, 0}, 100);
        step->setValue({0, 1, 0}, 102);
        const auto predicted = std::static_pointer_cast<MLDictionaryFeatureProvider>(
            decoder->prediction(MLDictionaryFeatureProvider({{"targets", MLFeatureValue(targets)},
                                                             {"target_length", MLFeatureValue(length)},
                                                             {"h_in", MLFeatureValue(h)},
                                                             {"c_in", MLFeatureValue(c)}})));
        const auto decided = std::static_pointer_cast<MLDictionaryFeatureProvider>(
            joint->prediction(MLDictionaryFeatureProvider(
                {{"encoder_step", MLFeatureValue(step)},
                 {"decoder_step", MLFeatureValue(predicted->multiArray("decoder"))}})));
        const auto both = std::static_pointer_cast<MLDictionaryFeatureProvider>(
            fused->prediction(MLDictionaryFeatureProvider({{"targets", MLFeatureValue(targets)},
                                                           {"h_in", MLFeatureValue(h)},
                                                           {"c_in", MLFeatureValue(c)},
                                                           {"encoder_step", MLFeatureValue(step)}})));
        // With 100 as the last token the step (100, 102) gives 102. After any of the other four
        // values it gives 100.
        const double expected = last == 100 ? 102 : 100;
        EXPECT_EQ(decided->multiArray("token_id")->value(std::int64_t{0}), expected);
        EXPECT_EQ(both->multiArray("token_id")->value(std::int64_t{0}), expected);
        // Equal tokens would not prove equal state, so the whole recurrent output is compared,
        // value for value. A difference here would let the two paths drift apart on later steps.
        EXPECT_EQ(both->multiArray("h_out")->toFloatVector(),
                  predicted->multiArray("h_out")->toFloatVector());
    }
}

// The wide models carry extra layers whose result is multiplied by zero, so they must give exactly
// the numbers of the small ones, not merely close ones.
TEST(EouModelSetTest, RealWidthsSpellTheSameFrames) {
    TemporaryDirectory folder("eou-set");
    ModelSetOptions real;
    real.realWidths = true;
    real.encoderWorkLayers = 2;
    real.encoderWorkWidth = 64;
    real.fused = true;
    writeModelSet(folder / "small", script(), {});
    writeModelSet(folder / "real", script(), real);
    const Geometry g = geometryOf(ChunkSize::ms160);
    const auto audio = spell(ChunkSize::ms160, {0, 1, -1, 2});
    Encoded encoded[2];
    for (int k = 0; k < 2; ++k) {
        const auto encoder = MLModel::load(folder / (k ? "real" : "small") / "streaming_encoder.mlmodelc");
        encoded[k] =
            encode(*encoder, g, audio, MLMultiArray::create({1, 128, 16}, MLMultiArrayDataType::float32),
                   MLMultiArray::create({1}, MLMultiArrayDataType::int32));
    }
    ASSERT_EQ(encoded[1].output->shape(), (std::vector<std::int64_t>{1, kRealWidth, g.encoderFrames}));
    // Features 0 to 2 hold the two token ids and the call count. These are compared exactly, at
    // the same indices, although the wide output has 512 features and the small one 4.
    for (std::int64_t t = 0; t < g.encoderFrames; ++t)
        for (std::int64_t i = 0; i < 3; ++i)
            EXPECT_EQ(encoded[1].output->value({0, i, t}), encoded[0].output->value({0, i, t}));

    // The 640-unit LSTM and the real joint decide as the small ones do.
    const auto decoder = MLModel::load(folder / "real" / "decoder.mlmodelc");
    const auto joint = MLModel::load(folder / "real" / "joint_decision.mlmodelc");
    auto targets = MLMultiArray::create({1, 1}, MLMultiArrayDataType::int32);
    targets->data<std::int32_t>()[0] = 101;
    auto length = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    // One array serves as both h_in and c_in, since at the start of a stream the two states hold
    // the same values.
    auto state = MLMultiArray::create({1, 1, 640}, MLMultiArrayDataType::float32);
    auto step = MLMultiArray::create({1, kRealWidth, 1}, MLMultiArrayDataType::float32);
    step->setValue({0, 0, 0}, 101);
    step->setValue({0, 1, 0}, 102);
    const auto predicted = std::static_pointer_cast<MLDictionaryFeatureProvider>(
        decoder->prediction(MLDictionaryFeatureProvider({{"targets", MLFeatureValue(targets)},
                                                         {"target_length", MLFeatureValue(length)},
                                                         {"h_in", MLFeatureValue(state)},
                                                         {"c_in", MLFeatureValue(state)}})));
    const auto decided = std::static_pointer_cast<MLDictionaryFeatureProvider>(joint->prediction(
        MLDictionaryFeatureProvider({{"encoder_step", MLFeatureValue(step)},
                                     {"decoder_step", MLFeatureValue(predicted->multiArray("decoder"))}})));
    // The last token, 101, equals the first token of the step, so the joint has to turn to the
    // second one, 102.
    EXPECT_EQ(decided->multiArray("token_id")->value(std::int64_t{0}), 102);
}

}  // namespace
}  // namespace testing::eou
