/*
 * Writes a small synthesis repository whose two models compute simple, predictable numbers instead
 * of speech. The text model turns each id into a duration and into features that encode the id,
 * the channel and the voice. The acoustic model copies the first channel of its features, the
 * voice and the noise into the audio, so a test can read from the samples what reached each frame.
 * The options bend single outputs into unusual types, shapes or values. Both models are described
 * as MIL text and handed to kokoro::writeStage().
 */
#include "testing/molvane/MolvaneModelSet.h"

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "platform/foundation/Unicode.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/CostLayers.h"
#include "testing/coreml/MilText.h"
#include "testing/kokoro/KokoroModelSet.h"

namespace testing::molvane {

namespace fs = std::filesystem;
using kokoro::Dim;
using kokoro::Stage;
using mil::ints;
using mil::let;

namespace {

constexpr std::int64_t kProsody = 224;
constexpr std::int64_t kText = 512;
constexpr std::int64_t kMaxFrames = 4000;

Dim one() {
    return Dim::fixed(1);
}
Dim ids() {
    return Dim::flexible(3, 512, 16);
}
Dim frames() {
    return Dim::flexible(1, kMaxFrames, 40);
}
// The same three numbers as frames(), each times kSamplesPerFrame, so the noise and audio ranges
// match the frame range.
Dim samples() {
    return Dim::flexible(kSamplesPerFrame, kSamplesPerFrame * kMaxFrames, kSamplesPerFrame * 40);
}

std::string castTo(const std::string& x, const std::string& dtype) {
    return "cast(x = " + x + ", dtype = string(\"" + dtype + "\"))";
}

// [1, channels, 1] holding 0, 1, ..., channels − 1.
void ramp(BundleWriter& writer, const std::string& name, std::int64_t channels) {
    std::vector<float> values(static_cast<std::size_t>(channels));
    for (std::size_t c = 0; c < values.size(); ++c) values[c] = static_cast<float>(c);
    writer.weight(name, values, {1, channels, 1}, BundleWriter::WeightType::float32);
}

// The voice as fp32 [1, 1, 1].
std::string voiceScalar() {
    return let(mil::f32({1}), "voice32", castTo("voice", "fp32")) +
           let(mil::f32({1, 1, 1}), "voice3", "reshape(x = voice32, shape = " + ints({1, 1, 1}) + ")");
}

// The first channel of a [1, C, F] input as [1, F, 1].
std::string firstChannel(const std::string& x, std::int64_t channels) {
    // The names are part of the contract: for x = "en" this defines "enFrames" and "en0", and the
    // acoustic model refers to "en0" and "asr0" later. Frames are moved to the middle axis so that
    // each frame becomes a row to which further columns can be joined.
    return let(mil::f32({1, -1, channels}), x + "Frames", "transpose(x = " + x + ", perm = " + ints({0, 2, 1}) + ")") +
           let(mil::f32({1, -1, 1}), x + "0",
               "slice_by_index(x = " + x + "Frames, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 0, 1}) +
                   ", end_mask = " + mil::bools({true, true, false}) + ")");
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

// For id i, channel c and voice v, "duration" is i / 2, "asr_tok" is i * kIdScale + c, and "d" is
// the same plus (v + 1) * kVoiceScale when there is a voice input. An id of 5 thus lasts 2.5. The
// features come from broadcasting a [1, 1, L] row of ids against a [1, C, 1] ramp.
void writeTextModel(const fs::path& bundle, bool voiceInput, const TextOptions& options) {
    Stage s{bundle.filename().string(), {{"input_ids", "int32", {one(), ids()}}}, {}, {}, {}};
    if (voiceInput) s.inputs.push_back({"voice", "int32", {one()}});
    s.weights = [](BundleWriter& writer) {
        ramp(writer, "dRamp", kProsody);
        ramp(writer, "asrRamp", kText);
    };
    // The names in double braces have to match those given to ramp() above.
    std::string body = "        {{dRamp}}\n        {{asrRamp}}\n" +
                       let(mil::f32({1, -1}), "ids32", castTo("input_ids", "fp32")) +
                       let(mil::f32({1, -1}), "half", "mul(x = ids32, y = fp32(0.5))");
    // Dividing by zero makes the duration infinite for a positive id and NaN for id 0.
    if (options.nonFiniteDuration)
        body += let(mil::f32({1, -1}), "zero", "mul(x = ids32, y = fp32(0))") +
                let(mil::f32({1, -1}), "frames", "real_div(x = half, y = zero)");
    else
        body += let(mil::f32({1, -1}), "frames", "identity(x = half)");
    if (options.float16Duration)
        body += let(mil::f16({1, -1}), "duration", castTo("frames", "fp16"));
    else
        body += let(mil::f32({1, -1}), "duration", "identity(x = frames)");
    body += let(mil::f32({1, -1}), "scaled", "mul(x = ids32, y = fp32(" + std::to_string(kIdScale) + "))") +
            let(mil::f32({1, 1, -1}), "row", "expand_dims(x = scaled, axes = " + ints({1}) + ")") +
            let(mil::f32({1, kProsody, -1}), "dBase", "add(x = row, y = dRamp)") +
            let(mil::f32({1, kText, -1}), "asr_tok", "add(x = row, y = asrRamp)");
    // One is added to the voice so that voice 0 also leaves a mark and differs from a model
    // without a voice input. Only "d" carries the voice; "asr_tok" does not.
    if (voiceInput)
        body += voiceScalar() + let(mil::f32({1, 1, 1}), "voiceNext", "add(x = voice3, y = fp32(1))") +
                let(mil::f32({1, 1, 1}), "voiceTerm",
                    "mul(x = voiceNext, y = fp32(" + std::to_string(kVoiceScale) + "))") +
                let(mil::f32({1, kProsody, -1}), "dFull", "add(x = dBase, y = voiceTerm)");
    else
        body += let(mil::f32({1, kProsody, -1}), "dFull", "identity(x = dBase)");
    // The declared dimensions have to follow the graph: rank2 drops the leading 1 in both places.
    // shortByOne keeps the declaration and cuts the last token from the data, so 16 ids give 15
    // columns.
    std::vector<Dim> dDims{one(), Dim::fixed(kProsody), ids()};
    switch (options.d) {
        case TextOptions::D::standard:
            body += let(mil::f32({1, kProsody, -1}), "d", "identity(x = dFull)");
            break;
        case TextOptions::D::rank2:
            body += let(mil::f32({kProsody, -1}), "d", "reshape(x = dFull, shape = " + ints({kProsody, -1}) + ")");
            dDims = {Dim::fixed(kProsody), ids()};
            break;
        case TextOptions::D::shortByOne:
            body += let(mil::f32({1, kProsody, -1}), "d",
                        "slice_by_index(x = dFull, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, kProsody, -1}) +
                            ", end_mask = " + mil::bools({true, true, false}) + ")");
            break;
    }
    s.body = body;
    s.outputs = {{"duration", options.float16Duration ? "fp16" : "fp32", {one(), ids()}},
                 {"d", "fp32", dDims},
                 {"asr_tok", "fp32", {one(), Dim::fixed(kText), ids()}}};
    kokoro::writeStage(bundle.parent_path(), s);
}

// Each frame fills kSamplesPerFrame samples: first channel 0 of "en", channel 0 of "asr" and the
// voice, then the noise from position kFrameHeader on, left at its own place. Sample k of frame f
// is therefore at f * kSamplesPerFrame + k. Channel 0 is the one where the text model's ramp adds
// 0, so it shows the id and voice terms alone.
void writeAcousticModel(const fs::path& bundle, bool voiceInput, const AcousticOptions& options) {
    const std::string output = options.audioMissing ? "samples" : "audio";
    Stage s{bundle.filename().string(),
            {{"en", "fp32", {one(), Dim::fixed(kProsody), frames()}},
             {"asr", "fp32", {one(), Dim::fixed(kText), frames()}},
             {"noise", "fp32", {one(), one(), samples()}}},
            {{output, "fp32", {one(), samples()}}},
            {},
            {}};
    if (voiceInput) s.inputs.push_back({"voice", "int32", {one()}});
    // "blank" is a column of zeros with one row per frame, which lets a single voice number spread
    // over a frame count known only at run time. Without a voice input the column holds -1.
    std::string body = firstChannel("en", kProsody) + firstChannel("asr", kText) +
                       let(mil::f32({1, -1, 1}), "blank", "mul(x = en0, y = fp32(0))");
    if (voiceInput)
        body += voiceScalar() + let(mil::f32({1, -1, 1}), "voiceColumn", "add(x = blank, y = voice3)");
    else
        body += let(mil::f32({1, -1, 1}), "voiceColumn", "add(x = blank, y = fp32(-1))");
    // Three columns replace the first kFrameHeader noise samples, so kFrameHeader has to be 3 for
    // a row to keep its length. The noise must hold exactly kSamplesPerFrame values per frame, or
    // its rows will not line up with the features.
    body += let(mil::f32({1, -1, kSamplesPerFrame}), "noiseFrames",
                "reshape(x = noise, shape = " + ints({1, -1, kSamplesPerFrame}) + ")") +
            let(mil::f32({1, -1, kSamplesPerFrame - kFrameHeader}), "noiseRest",
                "slice_by_index(x = noiseFrames, begin = " + ints({0, 0, kFrameHeader}) + ", end = " +
                    ints({1, 0, kSamplesPerFrame}) + ", end_mask = " + mil::bools({true, true, false}) + ")") +
            let(mil::f32({1, -1, kSamplesPerFrame}), "framed",
                "concat(values = (en0, asr0, voiceColumn, noiseRest), axis = int32(2), interleave = bool(false))");
    if (options.costWidth > 0) {
        // The layers' text does not depend on the writer; the weights are written by the stage.
        BundleWriter scratch(bundle.parent_path() / "unused.mlmodelc");
        // Both generators start from 11 and both calls take the same sizes, so the text and the
        // weights come from the same random sequence. Change them together.
        std::mt19937 textGenerator(11);
        body += let(mil::f32({1, kProsody + kText, -1}), "features",
                    "concat(values = (en, asr), axis = int32(1), interleave = bool(false))") +
                let(mil::f32({1, -1, kProsody + kText}), "featureRows",
                    "transpose(x = features, perm = " + ints({0, 2, 1}) + ")") +
                mil::residualFeedForward(scratch, textGenerator, "featureRows", kProsody + kText, options.costWidth) +
                let(mil::f32({1, 1, 1}), "cost", "reduce_sum(x = h2, axes = " + ints({1, 2}) + ", keep_dims = bool(true))") +
                let(mil::f32({1, 1, 1}), "nothing", "mul(x = cost, y = fp32(0))") +
                let(mil::f32({1, -1, kSamplesPerFrame}), "paid", "add(x = framed, y = nothing)");
        const std::int64_t width = options.costWidth;
        // The width is captured by value, so the stored function does not depend on the options
        // object.
        s.weights = [width](BundleWriter& writer) {
            std::mt19937 generator(11);
            mil::residualFeedForward(writer, generator, "featureRows", kProsody + kText, width);
        };
    } else {
        body += let(mil::f32({1, -1, kSamplesPerFrame}), "paid", "identity(x = framed)");
    }
    // The name is the one declared in the stage's outputs, "samples" when the audio is meant to be
    // missing.
    body += let(mil::f32({1, -1}), output, "reshape(x = paid, shape = " + ints({1, -1}) + ")");
    s.body = body;
    kokoro::writeStage(bundle.parent_path(), s);
    if (options.costWidth > 0) fs::remove_all(bundle.parent_path() / "unused.mlmodelc");
}

// The position sets the id, so a symbol added in the middle shifts all later ids, and a repeated
// one would make vocabId() and vocabJson() disagree: the first takes the earliest place, the
// second keeps the last.
const std::u32string& vocabSymbols() {
    static const std::u32string symbols = [] {
        std::u32string s = U" ,.!?;:\u2014\u2026\"()'-[]{}#";
        for (char32_t c = U'a'; c <= U'z'; ++c) s.push_back(c);
        for (char32_t c = U'A'; c <= U'Z'; ++c) s.push_back(c);
        for (char32_t c = U'0'; c <= U'9'; ++c) s.push_back(c);
        s += U"\u0251\u0250\u0252\u00E6\u0254\u0259\u025A\u025B\u025C\u026A\u028A\u028C\u0283\u0292\u03B8\u00F0"
             U"\u014B\u0279\u027E\u0294\u02A7\u02A4\u02C8\u02CC\u02D0\u1D4A\u1D7B\u0281\u0263\u0272\u0303"
             U"\u00E0\u00E2\u00E7\u00E9\u00E8\u00EA\u00EB\u00EE\u00EF\u00F4\u00F9\u00FB\u00FC\u00E1\u00ED"
             U"\u00F1\u00F3\u00FA";
        return s;
    }();
    return symbols;
}

// Ids start at 1, which leaves 0 to mean an unknown symbol. The space is 1, "a" is 20, "A" is 46
// and "0" is 72.
std::int32_t vocabId(char32_t symbol) {
    const auto at = vocabSymbols().find(symbol);
    return at == std::u32string::npos ? 0 : static_cast<std::int32_t>(at + 1);
}

std::string vocabJson() {
    nlohmann::json map = nlohmann::json::object();
    const std::u32string& symbols = vocabSymbols();
    for (std::size_t k = 0; k < symbols.size(); ++k) {
        std::string key;
        platform::foundation::unicode::appendUtf8(key, symbols[k]);
        // The same index plus one as in vocabId(); the two have to stay equal.
        map[key] = static_cast<std::int32_t>(k + 1);
    }
    return map.dump();
}

std::vector<std::string> writeSynthesisRepository(const fs::path& folder, Version version,
                                                  const RepositoryOptions& options) {
    // One flag serves both models, so they agree on having a "voice" input: v10 has none, every
    // other version does. The returned names are relative to the folder.
    const bool voice = version != Version::v10;
    writeTextModel(folder / "MolvaneText.mlmodelc", voice, options.text);
    writeAcousticModel(folder / "MolvaneAcoustic.mlmodelc", voice, options.acoustic);
    writeFile(folder / "vocab.json", vocabJson());
    return {"MolvaneText.mlmodelc", "MolvaneAcoustic.mlmodelc", "vocab.json"};
}

}  // namespace testing::molvane
