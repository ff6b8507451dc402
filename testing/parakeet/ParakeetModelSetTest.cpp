/*
 * Writes model sets to temporary folders, loads them through the platform's CoreML wrapper and
 * checks that greedy decoding yields the scripted tokens. Audio passes through the preprocessor
 * and, unless the layout fuses the two, the encoder; GreedyLoop then alternates joint and decoder
 * calls over the encoder frames. The joint finds its place in the script from the decoder's
 * running count, so a loop object carries state and each decode here builds a new one. Most
 * decoding tests share sampleScript and compare with kExpected, so those two must change together.
 * Further tests cover vocabulary text, file names, rejected scripts, download through the hub and
 * the randomly weighted decoder and joint.
 */
#include "testing/parakeet/ParakeetModelSet.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aurelon/shared/download/ModelHub.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/parakeet/ParakeetHub.h"

namespace testing::parakeet {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Array = std::shared_ptr<MLMultiArray>;

// Callers that never fill the result, such as those passing a silent mel or a fresh decoder state,
// depend on its elements starting at zero.
Array array(std::vector<std::int64_t> shape, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    return MLMultiArray::create(std::move(shape), type);
}

// Throws with the feature's name when the output is absent or not an array, so a misnamed output
// fails the test at once instead of leading to a null dereference later.
Array output(const MLFeatureProvider& provider, const std::string& name) {
    auto value = provider.featureValue(name);
    if (!value || !value->multiArrayValue()) throw std::runtime_error("no output " + name);
    return value->multiArrayValue();
}

// Wraps each array as a feature value under its input name, so a call site can list its inputs in
// braces.
std::shared_ptr<MLFeatureProvider> predict(const MLModel& model, std::map<std::string, Array> inputs) {
    std::map<std::string, MLFeatureValue> features;
    for (auto& [name, a] : inputs) features.emplace(name, MLFeatureValue::fromMultiArray(a));
    return model.prediction(MLDictionaryFeatureProvider(std::move(features)));
}

// One decoded token. The duration is the step the loop really took, after its adjustments, and the
// probability is compared exactly, which works because the scripted float comes back unrounded.
struct Emission {
    std::int32_t token;
    std::int64_t frame;
    std::int64_t duration;
    float probability;
    bool operator==(const Emission&) const = default;
};

// Lets GoogleTest print mismatched emissions in readable form, for example "{5 @2 +1 p0.91}".
std::ostream& operator<<(std::ostream& out, const Emission& e) {
    return out << "{" << e.token << " @" << e.frame << " +" << e.duration << " p" << e.probability << "}";
}

// A plain greedy TDT loop over the bundles (identity duration classes, at most 10 symbols per frame):
// prime on the blank, propose at each frame, skip blanks by their duration, feed every emitted token to
// the decoder, and move a second zero-duration symbol at one frame on by one.
class GreedyLoop {
public:
    // The states must exist before the priming step, because step() feeds h_ and c_ to the
    // decoder. Priming on the blank leaves the count at 0, so the first joint call looks for
    // script token 0.
    GreedyLoop(std::shared_ptr<MLModel> decoder, std::shared_ptr<MLModel> joint, VersionLayout layout)
        : decoder_(std::move(decoder)), joint_(std::move(joint)), layout_(std::move(layout)) {
        h_ = array({layout_.decoderLayers, 1, kDecoderWidth});
        c_ = array({layout_.decoderLayers, 1, kDecoderWidth});
        decoderOut_ = step(layout_.blankId);
    }

    // Decodes `frames` valid frames of an encoder output shaped {1, hidden, time}. The states are
    // not reset, so a second run on the same object would go on from the count the first one
    // reached; use a new object for each decode.
    std::vector<Emission> run(const Array& encoder, std::int64_t frames) {
        std::vector<Emission> emitted;
        const std::int64_t last = frames - 1;
        std::int64_t t = 0, s = 0, e = -1;
        while (t < frames) {
            auto d = decide(encoder, std::min(last, t));
            std::int64_t dur = d.duration;
            // A first symbol of duration 0 keeps t where it is. A second one at the same frame is
            // given duration 1, so that the loop cannot stay on a frame through repeated zero
            // durations.
            if (d.token != layout_.blankId && dur == 0 && t == e && s > 0) dur = 1;
            // A blank moves on by at least one frame even when its duration is 0; without that the
            // blank loop below would ask about the same frame for ever.
            std::int64_t advance = d.token != layout_.blankId ? dur : std::max<std::int64_t>(dur, 1);
            std::int64_t next = t + advance;
            // Follows blanks without touching the decoder, since a blank leaves the count alone
            // and decoderOut_ stays valid. From frame 13 with the next token at 20, the joint
            // answers 4 and then 3, so the loop visits 17 and lands exactly on 20.
            while (d.token == layout_.blankId && next < frames) {
                t = next;
                d = decide(encoder, std::min(last, t));
                dur = d.duration;
                advance = d.token != layout_.blankId ? dur : std::max<std::int64_t>(dur, 1);
                next = t + advance;
            }
            // A blank gets here when its jump leaves the window. A token whose own advance reaches
            // the end is dropped too: with 4 frames, a token at frame 3 with duration 2 gives next
            // = 5 and is not emitted.
            if (next >= frames || d.token == layout_.blankId) {
                t = next;
                continue;
            }
            emitted.push_back({d.token, t, advance, d.probability});
            // The decoder must take the token before the next joint call, because its output is
            // what moves the joint to the next script entry.
            decoderOut_ = step(d.token);
            // s counts the symbols emitted at frame e. In the sample script token 6 sets e = 3 and
            // s = 1 with t still 3; token 7 then finds t == e, raises s to 2 and moves t to 5.
            if (t == e) {
                ++s;
                if (s < 10) t = next;
            } else {
                s = 1;
                e = t;
                t = next;
            }
            if (s >= 10) {
                s = 0;
                e = -1;
                t = std::min(last, next + 1);
            }
        }
        return emitted;
    }

    std::int64_t decoderSteps() const { return decoderSteps_; }
    Array hidden() const { return h_; }
    Array cell() const { return c_; }
    // The outputs of the latest joint call, replaced by each decide(). After run() it holds the
    // decision that ended the loop, which tests can inspect; it stays null until the first
    // decision.
    std::shared_ptr<MLFeatureProvider> lastJoint;

private:
    // What the loop needs from one joint call. The duration is the joint's raw value, before run()
    // adjusts it.
    struct Decision {
        std::int32_t token;
        std::int64_t duration;
        float probability;
    };

    // Feeds one token to the decoder and returns its output for the joint. Both states are
    // replaced by the returned ones, which is how the count of non-blank tokens survives from one
    // call to the next.
    Array step(std::int32_t token) {
        auto targets = array({1, 1}, MLMultiArrayDataType::int32);
        targets->setValue(0, token);
        auto length = array({1}, MLMultiArrayDataType::int32);
        length->setValue(0, 1);
        auto out =
            predict(*decoder_, {{"targets", targets}, {"target_length", length}, {"h_in", h_}, {"c_in", c_}});
        h_ = output(*out, "h_out");
        c_ = output(*out, "c_out");
        // Counts the priming call as well, so a decode that emits n tokens ends at n + 1.
        ++decoderSteps_;
        return output(*out, "decoder");
    }

    // Asks the joint about one frame paired with the current decoder output. It changes no decoder
    // state, so it may be repeated freely while skipping blanks. `frame` must lie within the
    // encoder's time axis.
    Decision decide(const Array& encoder, std::int64_t frame) {
        const std::int64_t hidden = encoder->shape()[1];
        auto step = array({1, hidden, 1});
        // The joint takes a single time step, so the frame's column is copied out of the {1,
        // hidden, time} array into one of shape {1, hidden, 1}.
        for (std::int64_t h = 0; h < hidden; ++h) step->setValue(h, encoder->value({0, h, frame}));
        lastJoint = predict(*joint_, {{"encoder_step", step}, {"decoder_step", decoderOut_}});
        return {static_cast<std::int32_t>(output(*lastJoint, "token_id")->value(0)),
                static_cast<std::int64_t>(output(*lastJoint, "duration")->value(0)),
                static_cast<float>(output(*lastJoint, "token_prob")->value(0))};
    }

    std::shared_ptr<MLModel> decoder_, joint_;
    VersionLayout layout_;
    Array h_, c_, decoderOut_;
    // Initialised before the constructor body runs, so the priming step made there is counted.
    std::int64_t decoderSteps_ = 0;
};

// Tokens, with a second symbol at one frame (duration 0, then 2), blank jumps longer than the largest
// duration class, and one token past the audio that the loop never reaches.
ModelSetScript sampleScript() {
    ModelSetScript script;
    // Fields are id, frame, duration class, probability, logit and alternatives. Only the first
    // token names alternatives, which the top-K test reads back; the others keep the default
    // logit.
    script.tokens = {
        {5, 2, 1, 0.91f, 8.0f, {{6, 7.0f}, {700, 6.5f}}},
        {6, 3, 0, 0.8f},
        {7, 3, 2, 0.7f},
        {8, 9, 4, 0.6f},
        {9, 20, 1, 0.5f},
        {10, 60, 1, 0.9f},
    };
    script.pieces = {{5, "\u2581he"}, {6, "llo"}, {7, "\u2581wor"}, {8, "ld"}, {9, "."}, {10, "\u2581gone"}};
    return script;
}

// What GreedyLoop yields for sampleScript over 38 frames. Token 10 is missing because its frame,
// 60, lies past the end: after token 9 the loop goes to 21 and jumps by 4 through 25, 29, 33 and
// 37, then to 41, and stops.
const std::vector<Emission> kExpected = {
    {5, 2, 1, 0.91f}, {6, 3, 0, 0.8f}, {7, 3, 2, 0.7f}, {8, 9, 4, 0.6f}, {9, 20, 1, 0.5f},
};

// A 440 Hz sine in the first `audible` samples and zeros after them, like a short recording padded
// to the window. `audible` must not exceed `samples`, since the writes are not bounds-checked.
std::vector<float> tone(std::int64_t samples, std::int64_t audible) {
    std::vector<float> out(static_cast<std::size_t>(samples), 0.0f);
    for (std::int64_t i = 0; i < audible; ++i)
        out[static_cast<std::size_t>(i)] =
            0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
    return out;
}

// The ASSERT checks return from this helper alone, so the calling test goes on to its other
// features; the trace tells which name failed.
void expectFeature(const std::map<std::string, platform::coreml::MLFeatureDescription>& features,
                   const std::string& name, MLMultiArrayDataType type, std::vector<std::int64_t> shape) {
    SCOPED_TRACE(name);
    auto found = features.find(name);
    ASSERT_NE(found, features.end());
    ASSERT_TRUE(found->second.multiArrayConstraint);
    EXPECT_EQ(found->second.multiArrayConstraint->dataType, type);
    EXPECT_EQ(found->second.multiArrayConstraint->shape, shape);
}

class ParakeetModelSetTest : public ::testing::TestWithParam<ModelVersion> {};

// GoogleTest accepts only alphanumeric, unique parameter names, which the version names are; they
// also make a single version easy to select with a filter.
INSTANTIATE_TEST_SUITE_P(Versions, ParakeetModelSetTest, ::testing::ValuesIn(allModelVersions()),
                         [](const auto& info) { return std::string(versionName(info.param)); });

// Runs the whole chain for each version: declared features, audio to encoder frames, decoding,
// final state and vocabulary file.
TEST_P(ParakeetModelSetTest, TheRuntimeRunsTheSetAndAGreedyLoopEmitsTheScript) {
    TemporaryDirectory tmp{"voxtil-parakeet"};
    const ModelVersion version = GetParam();
    const auto written = writeModelSet(tmp.path() / "set", version, sampleScript());
    const VersionLayout& layout = written.layout;
    const std::int64_t H = layout.encoderHiddenSize, L = layout.decoderLayers;
    using T = MLMultiArrayDataType;

    MLModelConfiguration cpu;
    auto preprocessor = MLModel::load(written.folder / layout.preprocessorFile, cpu);
    auto decoder = MLModel::load(written.folder / layout.decoderFile, cpu);
    auto joint = MLModel::load(written.folder / layout.jointFile, cpu);

    // Names, element types and shapes.
    const auto& pre = preprocessor->modelDescription();
    expectFeature(pre.inputDescriptionsByName, "audio_signal", T::float32, {1, kWindowSamples});
    expectFeature(pre.inputDescriptionsByName, "audio_length", T::int32, {1});
    const auto& dec = decoder->modelDescription();
    expectFeature(dec.inputDescriptionsByName, "targets", T::int32, {1, 1});
    expectFeature(dec.inputDescriptionsByName, "target_length", T::int32, {1});
    expectFeature(dec.inputDescriptionsByName, "h_in", T::float32, {L, 1, kDecoderWidth});
    expectFeature(dec.inputDescriptionsByName, "c_in", T::float32, {L, 1, kDecoderWidth});
    expectFeature(dec.outputDescriptionsByName, "decoder", T::float32, {1, kDecoderWidth, 1});
    expectFeature(dec.outputDescriptionsByName, "h_out", T::float32, {L, 1, kDecoderWidth});
    expectFeature(dec.outputDescriptionsByName, "c_out", T::float32, {L, 1, kDecoderWidth});
    const auto& jd = joint->modelDescription();
    expectFeature(jd.inputDescriptionsByName, "encoder_step", T::float32, {1, H, 1});
    expectFeature(jd.inputDescriptionsByName, "decoder_step", T::float32, {1, kDecoderWidth, 1});
    expectFeature(jd.outputDescriptionsByName, "token_id", T::int32, {1, 1, 1});
    expectFeature(jd.outputDescriptionsByName, "token_prob", T::float32, {1, 1, 1});
    expectFeature(jd.outputDescriptionsByName, "duration", T::int32, {1, 1, 1});
    // The top-K outputs must be absent, not merely unused, when the layout has no top-K joint.
    EXPECT_EQ(jd.outputDescriptionsByName.count("top_k_ids"), layout.topK ? 1u : 0u);
    EXPECT_EQ(jd.outputDescriptionsByName.count("top_k_logits"), layout.topK ? 1u : 0u);

    // 3 s of tone in a padded window: 301 valid mel frames, 38 valid encoder frames of 188.
    const std::int64_t audible = 48000;
    auto signal = array({1, kWindowSamples});
    const auto samples = tone(kWindowSamples, audible);
    for (std::int64_t i = 0; i < kWindowSamples; ++i)
        signal->setValue(i, samples[static_cast<std::size_t>(i)]);
    // The signal always fills the window, so the valid part is known from this length alone: 48000
    // / 160 + 1 = 301 mel frames, and (301 - 1) / 8 + 1 = 38 encoder frames.
    auto length = array({1}, T::int32);
    length->setValue(0, static_cast<double>(audible));
    auto front = predict(*preprocessor, {{"audio_signal", signal}, {"audio_length", length}});

    Array encoder, encoderLength;
    if (layout.fusedEncoder) {
        EXPECT_FALSE(layout.encoderFile);
        encoder = output(*front, "encoder");
        encoderLength = output(*front, "encoder_length");
    } else {
        auto mel = output(*front, "mel");
        auto melLength = output(*front, "mel_length");
        EXPECT_EQ(mel->shape(), (std::vector<std::int64_t>{1, kMelBins, 1501}));
        EXPECT_EQ(melLength->value(0), 301);
        // Mel frame 10 lies within the 301 valid frames and frame 400 beyond them, so the pair
        // shows that the bins follow the audio instead of being constant.
        EXPECT_GT(mel->value({0, 3, 10}), 0.0);   // the tone's energy
        EXPECT_EQ(mel->value({0, 3, 400}), 0.0);  // the padding's
        auto encoderModel = MLModel::load(written.folder / *layout.encoderFile, cpu);
        // The three ladder functions come from the default options, in the order listed there,
        // after "main".
        EXPECT_EQ(encoderModel->modelDescription().functionNames,
                  (std::vector<std::string>{"main", "enc_5000ms", "enc_10000ms", "enc_15000ms"}));
        auto encoded = predict(*encoderModel, {{"mel", mel}, {"mel_length", melLength}});
        encoder = output(*encoded, "encoder");
        encoderLength = output(*encoded, "encoder_length");

        // The 5 s function of the ladder takes the mel cut to 501 frames and numbers its 63 frames alike.
        MLModelConfiguration five;
        five.functionName = "enc_5000ms";
        auto ladder = MLModel::load(written.folder / *layout.encoderFile, five);
        expectFeature(ladder->modelDescription().inputDescriptionsByName, "mel", T::float32,
                      {1, kMelBins, 501});
        // 5000 ms gives 5000 / 10 + 1 = 501 mel frames and (501 - 1) / 8 + 1 = 63 encoder frames.
        // The valid length passed on is still 301, so encoder_length remains 38.
        auto cut = array({1, kMelBins, 501});
        for (std::int64_t b = 0; b < kMelBins; ++b)
            for (std::int64_t f = 0; f < 501; ++f) cut->setValue({0, b, f}, mel->value({0, b, f}));
        auto short_ = predict(*ladder, {{"mel", cut}, {"mel_length", melLength}});
        const auto shortEncoder = output(*short_, "encoder");
        EXPECT_EQ(shortEncoder->shape(), (std::vector<std::int64_t>{1, H, 63}));
        EXPECT_EQ(output(*short_, "encoder_length")->value(0), 38);
        // This decode has its own loop because decoding uses up the script; running the
        // full-window output on the same object would start at count 5.
        GreedyLoop ladderLoop(decoder, joint, layout);
        EXPECT_EQ(ladderLoop.run(shortEncoder, 38), kExpected);
    }
    EXPECT_EQ(encoder->shape(), (std::vector<std::int64_t>{1, H, 188}));
    EXPECT_EQ(encoderLength->value(0), 38);

    GreedyLoop loop(decoder, joint, layout);
    EXPECT_EQ(loop.run(encoder, static_cast<std::int64_t>(encoderLength->value(0))), kExpected);
    // The priming step and one step per emitted token; the state carries the count.
    EXPECT_EQ(loop.decoderSteps(), 6);
    EXPECT_EQ(loop.cell()->value({L - 1, 0, 7}), 5.0);

    // Far from the next scripted frame the joint answers blank with the longest jump.
    ASSERT_TRUE(loop.lastJoint);
    // The last decision was made at frame 37 with count 5. The next scripted frame, 60, is 23
    // frames away, so the blank's jump is cut to the largest class, 4.
    EXPECT_EQ(output(*loop.lastJoint, "token_id")->value(0), layout.blankId);
    EXPECT_EQ(output(*loop.lastJoint, "duration")->value(0), 4);

    // The vocabulary file: every piece below the blank, the script's pieces in place.
    std::ifstream in(written.folder / layout.vocabularyFile);
    const auto vocabulary = nlohmann::json::parse(in);
    ASSERT_TRUE(vocabulary.is_array());
    // Ids run from 0 to blankId - 1, so the blank itself has no entry. Id 11 is not in the
    // script's pieces and therefore shows the generated form.
    EXPECT_EQ(vocabulary.size(), static_cast<std::size_t>(layout.blankId));
    EXPECT_EQ(vocabulary[5], "\u2581he");
    EXPECT_EQ(vocabulary[8], "ld");
    EXPECT_EQ(vocabulary[11], "\u2581tok11");
}

// Encoder work for benchmarks runs real layers yet leaves the encoder output exactly as scripted, for a
// separate encoder (with its ladder) and for one fused into the preprocessor.
TEST(ParakeetModelSetScriptTest, EncoderWorkLeavesTheOutputAsScripted) {
    TemporaryDirectory tmp{"voxtil-parakeet"};
    for (const ModelVersion version : {ModelVersion::v3, ModelVersion::tdtCtc110m}) {
        SCOPED_TRACE(static_cast<int>(version));
        ModelSetOptions working;
        working.encoderWorkLayers = 2;
        working.encoderWorkWidth = 64;
        // Both versions write to the same two folder names. Each pass finishes with its sets
        // before the next one writes, and picks its bundles by the layout, not by what the folder
        // holds.
        const auto plain = writeModelSet(tmp.path() / "plain", version, sampleScript());
        const auto worked = writeModelSet(tmp.path() / "worked", version, sampleScript(), working);
        const VersionLayout& layout = plain.layout;
        // Runs a set from audio to encoder output. It uses the plain set's layout for both sets,
        // which is valid because they share a version.
        auto encode = [&](const WrittenModelSet& set) {
            MLModelConfiguration cpu;
            auto signal = array({1, kWindowSamples});
            const auto samples = tone(kWindowSamples, 48000);
            for (std::int64_t i = 0; i < kWindowSamples; ++i)
                signal->setValue(i, samples[static_cast<std::size_t>(i)]);
            auto length = array({1}, MLMultiArrayDataType::int32);
            length->setValue(0, 48000.0);
            auto front = predict(*MLModel::load(set.folder / layout.preprocessorFile, cpu),
                                 {{"audio_signal", signal}, {"audio_length", length}});
            if (layout.fusedEncoder) return output(*front, "encoder");
            auto encoded =
                predict(*MLModel::load(set.folder / *layout.encoderFile, cpu),
                        {{"mel", output(*front, "mel")}, {"mel_length", output(*front, "mel_length")}});
            return output(*encoded, "encoder");
        };
        const auto expected = encode(plain);
        const auto actual = encode(worked);
        ASSERT_EQ(actual->shape(), expected->shape());
        // Exact equality is intended: the work layers' result is multiplied by zero, so even a
        // rounding difference would mean that it leaks into the frames.
        for (std::int64_t k = 0; k < expected->count(); ++k)
            ASSERT_EQ(actual->value(k), expected->value(k)) << k;
        // The layers are in the program that ran.
        const auto bundle =
            worked.folder / (layout.fusedEncoder ? layout.preprocessorFile : *layout.encoderFile);
        std::ifstream program(bundle / "model.mil");
        const std::string text((std::istreambuf_iterator<char>(program)), std::istreambuf_iterator<char>());
        // Equal outputs alone would also be seen if the option were ignored. With two layers asked
        // for, the program must hold workH1 but no workH2, which checks their number too.
        EXPECT_NE(text.find("workH1 = linear("), std::string::npos);
        EXPECT_EQ(text.find("workH2"), std::string::npos);
    }
}

// With voices the pitch picks the words: the first tone (or silence) says the script, the second
// tone the script's ids shifted, both for a separate encoder and one fused into the preprocessor;
// blanks stay blanks, and the frames are read as before.
TEST(ParakeetModelSetScriptTest, VoicesLetThePitchChooseTheWords) {
    TemporaryDirectory tmp{"voxtil-parakeet"};
    ModelSetOptions voices;
    // Both tones must fit whole periods into a 160-sample hop: 500 Hz gives 5 and 1000 Hz gives
    // 10. The 440 Hz of tone() would give 4.4, hence the separate generator below.
    voices.voiceTones = std::array<double, 2>{500, 1000};
    voices.voiceIdShift = 100;
    auto toneOf = [](double frequency, std::int64_t audible) {
        std::vector<float> out(static_cast<std::size_t>(kWindowSamples), 0.0f);
        for (std::int64_t i = 0; i < audible; ++i)
            out[static_cast<std::size_t>(i)] = 0.3f * static_cast<float>(std::sin(
                                                          2.0 * 3.14159265358979 * frequency * double(i) / 16000.0));
        return out;
    };
    for (const ModelVersion version : {ModelVersion::v3, ModelVersion::tdtCtc110m}) {
        SCOPED_TRACE(static_cast<int>(version));
        const auto set = writeModelSet(tmp.path() / versionName(version), version, sampleScript(), voices);
        const VersionLayout& layout = set.layout;
        MLModelConfiguration cpu;
        auto front = MLModel::load(set.folder / layout.preprocessorFile, cpu);
        std::shared_ptr<MLModel> encoderModel;
        if (!layout.fusedEncoder) encoderModel = MLModel::load(set.folder / *layout.encoderFile, cpu);
        struct Case {
            const char* name;
            std::vector<float> samples;
            std::int32_t shift;
        };
        // `shift` is what the case should add to each token id. Silence has equal power in both
        // tones, and a tie goes to the first voice, so it expects 0.
        const Case cases[] = {
            {"first tone", toneOf(500, 48000), 0},
            {"second tone", toneOf(1000, 48000), 100},
            {"silence", std::vector<float>(static_cast<std::size_t>(kWindowSamples), 0.0f), 0},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto signal = array({1, kWindowSamples});
            for (std::int64_t i = 0; i < kWindowSamples; ++i) signal->setValue(i, c.samples[static_cast<std::size_t>(i)]);
            auto length = array({1}, MLMultiArrayDataType::int32);
            // Silence is given the same length as the tones, so its 38 frames count as valid and
            // the script is still decoded.
            length->setValue(0, 48000.0);
            auto fronted = predict(*front, {{"audio_signal", signal}, {"audio_length", length}});
            Array encoder;
            if (layout.fusedEncoder) {
                encoder = output(*fronted, "encoder");
            } else {
                encoder = output(*predict(*encoderModel, {{"mel", output(*fronted, "mel")},
                                                          {"mel_length", output(*fronted, "mel_length")}}),
                                 "encoder");
            }
            GreedyLoop loop(MLModel::load(set.folder / layout.decoderFile, cpu),
                            MLModel::load(set.folder / layout.jointFile, cpu), layout);
            auto expected = kExpected;
            // Only the ids move, for example 5 to 105; frames, durations and probabilities must
            // stay as they were.
            for (auto& e : expected) e.token += c.shift;
            EXPECT_EQ(loop.run(encoder, encoderFrames(melFrames(48000))), expected);
        }
    }
}

TEST(ParakeetModelSetScriptTest, TopKCandidatesFollowTheScriptedToken) {
    TemporaryDirectory tmp{"voxtil-parakeet"};
    // The braces fill ModelSetOptions by position: no ladder, default encoder file, no CTC head.
    // Inserting a field near the top of that struct would change what these initialisers mean.
    const auto written = writeModelSet(tmp.path() / "set", ModelVersion::v3, sampleScript(), {{}, {}, false});
    auto decoder = MLModel::load(written.folder / written.layout.decoderFile);
    auto joint = MLModel::load(written.folder / written.layout.jointFile);
    // 25 mel frames give 4 encoder frames.
    auto encoderModel = MLModel::load(written.folder / "Encoder.mlmodelc");
    // The mel is left silent because the encoder numbers its frames by position, not by content.
    // (25 - 1) / 8 + 1 = 4 frames are just enough to reach the first token at frame 2.
    auto mel = array({1, kMelBins, 25});
    auto melLength = array({1}, MLMultiArrayDataType::int32);
    melLength->setValue(0, 25);
    auto encoded = predict(*encoderModel, {{"mel", mel}, {"mel_length", melLength}});
    auto encoder = output(*encoded, "encoder");
    ASSERT_EQ(encoder->shape(), (std::vector<std::int64_t>{1, 1024, 4}));

    GreedyLoop loop(decoder, joint, written.layout);
    const auto emitted = loop.run(encoder, 4);
    ASSERT_FALSE(emitted.empty());
    EXPECT_EQ(emitted[0].token, 5);
    // Ask the joint directly at frame 2 with the primed decoder (count 0).
    auto step = array({1, 1024, 1});
    for (std::int64_t h = 0; h < 1024; ++h) step->setValue(h, encoder->value({0, h, 2}));
    // The decoder outputs count times a fixed pattern, so all zeros stands for count 0. The loop's
    // own decoder output cannot serve here, as that loop has already moved past the first token.
    auto zero = array({1, kDecoderWidth, 1});
    auto out = predict(*joint, {{"encoder_step", step}, {"decoder_step", zero}});
    // The scripted token comes first, then its two alternatives; the remaining slot of four is
    // filled with the blank, 8192, at -30. These ids are small enough to be exact as floats.
    EXPECT_EQ(output(*out, "top_k_ids")->toFloatVector(), (std::vector<float>{5, 6, 700, 8192}));
    EXPECT_EQ(output(*out, "top_k_logits")->toFloatVector(), (std::vector<float>{8.0f, 7.0f, 6.5f, -30.0f}));
}

TEST(ParakeetModelSetScriptTest, VocabularyFormatsAndVersionFiles) {
    ModelSetScript script;
    script.pieces = {{0, "\u2581a"}, {3, "b"}};
    script.vocabularyFormat = VocabularyFormat::object;
    // A blank id of 4 keeps the expected text short: ids 0 to 3 are written, and 1 and 2 get
    // generated pieces. Comparing parsed JSON ignores spacing and key order.
    const auto object = nlohmann::json::parse(vocabularyJson(script, 4));
    EXPECT_EQ(object, nlohmann::json::parse(R"({"0": "▁a", "1": "▁tok1", "2": "▁tok2", "3": "b"})"));
    script.vocabularyFormat = VocabularyFormat::array;
    EXPECT_EQ(nlohmann::json::parse(vocabularyJson(script, 4)),
              nlohmann::json::parse(R"(["▁a", "▁tok1", "▁tok2", "b"])"));
    // The given text replaces the generated vocabulary unchanged, whatever the format.
    script.vocabularyText = "[1, 2]";
    EXPECT_EQ(vocabularyJson(script, 4), "[1, 2]");

    TemporaryDirectory tmp{"voxtil-parakeet"};
    const auto ja = writeModelSet(tmp.path() / "ja", ModelVersion::tdtJa, {}, {{}, {}, false});
    EXPECT_EQ(ja.files, (std::vector<std::string>{"Preprocessor.mlmodelc", "Encoder.mlmodelc",
                                                  "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"}));
    // A fused version lists no encoder bundle, and the optional CTC head comes between the joint
    // and the vocabulary.
    const auto fused = writeModelSet(tmp.path() / "fused", ModelVersion::tdtCtc110m, {}, {{}, {}, true});
    EXPECT_EQ(fused.files,
              (std::vector<std::string>{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc",
                                        "CtcHead.mlmodelc", "parakeet_vocab.json"}));
    const auto v3 =
        writeModelSet(tmp.path() / "v3", ModelVersion::v3, {}, {{}, {"Encoder_v2.mlmodelc"}, false});
    EXPECT_EQ(v3.files[1], "Encoder_v2.mlmodelc");
    EXPECT_TRUE(fs::exists(tmp.path() / "v3" / "Encoder_v2.mlmodelc" / "coremldata.bin"));

    ModelSetScript bad;
    // A full window has 188 encoder frames, numbered 0 to 187, so frame 188 is the first one
    // refused. The next script uses a valid frame with duration class 5, one above the largest, so
    // each throw has a single cause.
    bad.tokens = {{1, 188, 1}};
    EXPECT_THROW(writeModelSet(tmp.path() / "bad", ModelVersion::v2, bad), std::invalid_argument);
    bad.tokens = {{1, 3, 5}};
    EXPECT_THROW(writeModelSet(tmp.path() / "bad", ModelVersion::v2, bad), std::invalid_argument);
}

// The hub publishes the set where the download code looks: a whole repository, a folder of a shared
// repository (wren3), and a pinned revision (tessel25).
class ParakeetHubTest : public HubTest, public ::testing::WithParamInterface<ModelVersion> {};

INSTANTIATE_TEST_SUITE_P(Repositories, ParakeetHubTest,
                         ::testing::Values(ModelVersion::v3, ModelVersion::wren3, ModelVersion::tessel25,
                                           ModelVersion::tdtJa),
                         [](const auto& info) { return std::string(versionName(info.param)); });

// Serves a set, downloads it with the application's own loader and decodes with the models that
// loader returned, so both the published paths and the file contents are tested.
TEST_P(ParakeetHubTest, TheDownloadCodeFetchesAndLoadsTheServedSet) {
    const ModelVersion version = GetParam();
    TemporaryDirectory staging{"voxtil-parakeet-staging"};
    const auto written = serveModelSet(hub, staging.path(), version, sampleScript());
    const VersionLayout& layout = written.layout;
    // Dereferencing encoderFile requires a version with a separate encoder, so a fused version
    // cannot be added to the parameter list without changing this.
    const std::vector<std::string> names{layout.preprocessorFile, *layout.encoderFile, layout.decoderFile,
                                         layout.jointFile};
    const std::optional<std::string> variant =
        version == ModelVersion::v3 ? std::optional<std::string>("int8") : std::nullopt;
    auto loaded =
        aurelon::ModelHub::loadModels(repoOf(version), names, models.path(),
                                      platform::coreml::MLComputeUnits::cpuOnly, variant, config, {});
    ASSERT_EQ(loaded.size(), 4u);
    // Four loaded models would not tell whether an earlier attempt had failed, so the log is
    // checked for that as well.
    EXPECT_FALSE(logs.contains("First load failed"));

    const fs::path folder = modelFolder(models.path(), version);
    for (const auto& name : names) EXPECT_TRUE(fs::exists(folder / name / "weights" / "weight.bin")) << name;
    // The vocabulary is served too (the recogniser fetches it directly when the download left it out).
    const auto& repo = repoOf(version);
    // A set kept in a folder of a shared repository is stored under that folder's name; otherwise
    // files sit at the root and the prefix is empty.
    const std::string prefix = repo.subPath() ? *repo.subPath() + "/" : "";
    std::ifstream served(
        hub.storedFile(repo.remotePath(), prefix + layout.vocabularyFile,
                       aurelon::ModelRegistry::mapRevision(repo.remotePath(), repo.revision())));
    EXPECT_TRUE(served.good());

    GreedyLoop loop(loaded.at(layout.decoderFile), loaded.at(layout.jointFile), layout);
    // A silent mel is enough for the script; the length 301 matches the 38 frames passed to the
    // loop.
    auto mel = array({1, kMelBins, 1501});
    auto melLength = array({1}, MLMultiArrayDataType::int32);
    melLength->setValue(0, 301);
    auto encoded = predict(*loaded.at(*layout.encoderFile), {{"mel", mel}, {"mel_length", melLength}});
    EXPECT_EQ(loop.run(output(*encoded, "encoder"), 38), kExpected);
}

// The weights are random, so there is no script to compare with: the test checks shapes, value
// ranges and agreement between outputs.
TEST(ParakeetRealSizedTest, DecoderAndJointHaveTheRealWidthsAndRun) {
    TemporaryDirectory tmp{"voxtil-parakeet"};
    // The options are seed 7 and top-K on; without the latter the candidate outputs read at the
    // end would not exist.
    writeRealSizedDecoderAndJoint(tmp.path(), ModelVersion::v3, {7, true});
    auto decoder = MLModel::load(tmp.path() / "Decoder.mlmodelc");
    auto joint = MLModel::load(tmp.path() / "JointDecisionv3.mlmodelc");
    auto targets = array({1, 1}, MLMultiArrayDataType::int32);
    // 8192 is the blank and the largest id, so this also reaches the last row of the blankId + 1
    // embeddings.
    targets->setValue(0, 8192);
    auto one = array({1}, MLMultiArrayDataType::int32);
    one->setValue(0, 1);
    auto state = array({2, 1, kDecoderWidth});
    auto out =
        predict(*decoder, {{"targets", targets}, {"target_length", one}, {"h_in", state}, {"c_in", state}});
    EXPECT_EQ(output(*out, "decoder")->shape(), (std::vector<std::int64_t>{1, kDecoderWidth, 1}));
    EXPECT_EQ(output(*out, "h_out")->shape(), (std::vector<std::int64_t>{2, 1, kDecoderWidth}));
    // The state passed in is zero, so a non-zero value in the second layer shows that the LSTM
    // computed something.
    EXPECT_NE(output(*out, "c_out")->value({1, 0, 3}), 0.0);

    auto frame = array({1, 1024, 1});
    for (std::int64_t h = 0; h < 1024; ++h) frame->setValue(h, std::sin(static_cast<double>(h)));
    auto decision = predict(*joint, {{"encoder_step", frame}, {"decoder_step", output(*out, "decoder")}});
    const double token = output(*decision, "token_id")->value(0);
    EXPECT_GE(token, 0);
    // 8192 is allowed because the blank is one of the joint's blankId + 1 classes.
    EXPECT_LE(token, 8192);
    const double duration = output(*decision, "duration")->value(0);
    EXPECT_GE(duration, 0);
    EXPECT_LE(duration, 4);
    const double probability = output(*decision, "token_prob")->value(0);
    EXPECT_GT(probability, 0);
    EXPECT_LE(probability, 1);
    // Candidates are ordered best first, so the first of the 64 must be the token the joint chose.
    EXPECT_EQ(output(*decision, "top_k_ids")->value(0), token);
    EXPECT_EQ(output(*decision, "top_k_ids")->count(), 64);
}

}  // namespace
}  // namespace testing::parakeet
