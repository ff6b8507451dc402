#include "testing/canary/CanaryModelSet.h"

#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/foundation/DecimalText.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/CostLayers.h"
#include "testing/coreml/MilText.h"

namespace testing::canary {

namespace fs = std::filesystem;
using mil::f32;
using mil::i32;
using mil::ints;
using mil::let;
using mil::program;
using mil::seeded;
using mil::str;

namespace {

// A float literal that reads back exactly.
std::string floatText(float value) {
    return "fp32(" + platform::foundation::shortestFloatDecimal(value) + ")";
}

// The name an output gets: its own, or another when the options take it away.
std::string out(const ModelSetOptions& options, const std::string& name) {
    // Renames the output instead of dropping it, so the program stays valid. Both the program text
    // and its output list have to use this function, or they would name different values.
    return options.missingOutput == name ? name + "_renamed" : name;
}

// Sets the author and writes the bundle in one of two forms. options.packages holds names without
// an extension, such as "Projection", and a listed one becomes an .mlpackage in the same folder.
void finish(BundleWriter& writer, const fs::path& folder, const std::string& name,
            const ModelSetOptions& options) {
    writer.author("Aurelon test fixtures");
    if (options.packages.count(name))
        writer.writePackage(folder / (name + ".mlpackage"));
    else
        writer.write();
}

}  // namespace

// A precision other than "fp16" and "int8" falls through to the Int4 name; decoderName does the
// same, so the pair stays matched.
std::string encoderName(const std::string& precision) {
    return precision == "fp16" ? "Encoder" : precision == "int8" ? "EncoderInt8" : "EncoderInt4";
}

std::string decoderName(const std::string& precision) {
    return precision == "fp16" ? "Decoder" : precision == "int8" ? "DecoderInt8" : "DecoderInt4";
}

std::map<int, std::string> defaultPieces() {
    std::map<int, std::string> pieces{
        {0, "<unk>"},           {1, "<|nospeech|>"},          {2, "<pad>"},
        {3, "<|endoftext|>"},   {4, "<|startoftranscript|>"}, {5, "<|pnc|>"},
        {6, "<|nopnc|>"},       {7, "<|startofcontext|>"},    {8, "<|itn|>"},
        {9, "<|noitn|>"},       {10, "<|timestamp|>"},        {11, "<|notimestamp|>"},
        {12, "<|diarize|>"},    {13, "<|nodiarize|>"},        {16, "<|emo:undefined|>"},
        {16053, "<|canary2|>"},
    };
    const std::pair<int, const char*> languages[] = {
        {46, "bg"},  {58, "hr"},  {59, "cs"},  {60, "da"},  {62, "nl"},  {64, "en"},  {66, "et"},
        {70, "fi"},  {71, "fr"},  {78, "de"},  {79, "el"},  {89, "hu"},  {99, "it"},  {117, "lv"},
        {120, "lt"}, {127, "mt"}, {150, "pl"}, {151, "pt"}, {154, "ro"}, {157, "ru"}, {167, "sk"},
        {168, "sl"}, {171, "es"}, {175, "sv"}, {192, "uk"}};
    // Language pieces use the same bracketed form as the control tokens: 64 becomes <|en|>.
    for (const auto& [id, code] : languages) pieces[id] = std::string("<|") + code + "|>";
    // Ids from 200 up to the script limit become words that contain their own id, so a transcript
    // shows which tokens were produced. Ids in the gaps below 200 get no piece.
    for (int id = 200; id < kScriptTokens; ++id) pieces[id] = "\xE2\x96\x81w" + std::to_string(id);
    return pieces;
}

std::string vocabJson(const std::map<int, std::string>& pieces) {
    // The ordered type keeps the map's numeric order, 2 before 10; the plain json type would sort
    // the keys as text. dump() throws if a piece is not valid UTF-8.
    nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
    for (const auto& [id, piece] : pieces) vocab[std::to_string(id)] = piece;
    return vocab.dump();
}

// Reduces the audio to one mean per 160-sample hop and repeats it over 128 bands. Because the mean
// of a constant stretch is its value, a test can set the level a frame shows exactly through the
// samples it passes in.
void writePreprocessor(const fs::path& folder, const ModelSetOptions& options) {
    BundleWriter writer(folder / "Preprocessor.mlmodelc");
    // The window is filled with zeros up to a whole number of hops, as the reshape into rows of
    // 160 needs: 1501 frames take 240160 samples, 160 more than the window.
    const std::int64_t padded = kMelFrames * 160;
    // processed_length is audio_length / 160 rounded down, plus 1: 16000 samples give 101. Frames
    // below that length keep their mean, and the rest are replaced by paddingLevel through a 0 or
    // 1 factor and its complement.
    std::string body =
        let(f32({1, padded}), "padded",
            "pad(x = audio_signal, pad = " + ints({0, 0, 0, padded - kWindowSamples}) +
                ", mode = string(\"constant\"), constant_val = fp32(0))") +
        let(f32({1, kMelFrames, 160}), "frames",
            "reshape(x = padded, shape = " + ints({1, kMelFrames, 160}) + ")") +
        let(f32({1, kMelFrames}), "means",
            "reduce_mean(x = frames, axes = " + ints({2}) + ", keep_dims = bool(false))") +
        let(i32({1}), "hops", "floor_div(x = audio_length, y = int32(160))") +
        let(i32({1}), out(options, "processed_length"), "add(x = hops, y = int32(1))") +
        let(i32({kMelFrames}), "frameIndex",
            "range_1d(start = int32(0), end = int32(" + str(kMelFrames) + "), step = int32(1))") +
        let("tensor<bool, [" + str(kMelFrames) + "]>", "inside",
            "less(x = frameIndex, y = " + out(options, "processed_length") + ")") +
        let(f32({kMelFrames}), "keep", "cast(x = inside, dtype = string(\"fp32\"))") +
        let(f32({1, kMelFrames}), "kept", "mul(x = means, y = keep)") +
        let(f32({kMelFrames}), "outside", "sub(x = fp32(1), y = keep)") +
        let(f32({kMelFrames}), "floorFrames",
            "mul(x = outside, y = " + floatText(options.paddingLevel) + ")") +
        let(f32({1, kMelFrames}), "masked", "add(x = kept, y = floorFrames)") +
        let(f32({1, 1, kMelFrames}), "frameBand", "expand_dims(x = masked, axes = " + ints({1}) + ")");
    // Replaces the level of every frame with (audio_length mod kLevelSteps) / kLevelSteps. The
    // projection multiplies by kLevelSteps again, so a remainder of 10 selects row 10 and the
    // chosen script reveals the length the model was given.
    if (options.lengthProbe) {
        body += let(i32({1}), "residue", "mod(x = audio_length, y = int32(" + str(kLevelSteps) + "))") +
                let(f32({1}), "residueValue", "cast(x = residue, dtype = string(\"fp32\"))") +
                let(f32({1}), "probe", "real_div(x = residueValue, y = fp32(" + str(kLevelSteps) + "))") +
                let(f32({1, 1, 1}), "probeCell", "reshape(x = probe, shape = " + ints({1, 1, 1}) + ")") +
                let(f32({1, 1, kMelFrames}), "band",
                    "tile(x = probeCell, reps = " + ints({1, 1, kMelFrames}) + ")");
    } else {
        // Gives the value the name used in the other branch, so the tile below can read "band" in
        // either case.
        body += let(f32({1, 1, kMelFrames}), "band", "identity(x = frameBand)");
    }
    // With realisticCost the tiled value is an intermediate, and the sum at the end of the costly
    // part takes the output name instead.
    const std::string tiled = options.realisticCost ? "scripted" : out(options, "processed");
    body += let(f32({1, 128, kMelFrames}), tiled, "tile(x = band, reps = " + ints({1, 128, 1}) + ")");
    if (options.realisticCost) {
        // A log-mel front end as a real recogniser has one: 25 ms Hann windows every 10 ms, the power
        // spectrum of 512 points, 128 mel bands. Its result is added times zero.
        std::mt19937 generator(11);
        // powerFrames and melBank come from the text and weights powerSpectrumFrames adds. The
        // epsilon in the log matters even though the result is multiplied by zero: log(0) is minus
        // infinity, and that times zero is NaN, which would spoil the scripted output.
        body += mil::powerSpectrumFrames(writer, generator, "audio_signal", kWindowSamples + 512, kMelFrames,
                                         128) +
                let(f32({1, kMelFrames, 128}), "melFrames", "linear(x = powerFrames, weight = melBank)") +
                let(f32({1, kMelFrames, 128}), "logMel", "log(x = melFrames, epsilon = fp32(0.000001))") +
                let(f32({1, 128, kMelFrames}), "logMelBands",
                    "transpose(x = logMel, perm = " + ints({0, 2, 1}) + ")") +
                let(f32({1, 128, kMelFrames}), "silent", "mul(x = logMelBands, y = fp32(0))") +
                let(f32({1, 128, kMelFrames}), out(options, "processed"), "add(x = scripted, y = silent)");
    }
    // The input type spells the window length as a literal, so it has to change together with
    // kWindowSamples.
    writer.program(program("tensor<fp32, [1, 240000]> audio_signal, tensor<int32, [1]> audio_length", body,
                           out(options, "processed") + ", " + out(options, "processed_length")));
    finish(writer, folder, "Preprocessor", options);
}

// Keeps every eighth mel frame and places it in hidden channel 1, with -1 in the other channels. A
// consumer that reads another channel gets a negative level, which the projection clips to row 0.
void writeEncoder(const fs::path& folder, const ModelSetOptions& options) {
    const std::string name = encoderName(options.precision);
    BundleWriter writer(folder / (name + ".mlmodelc"));
    const std::int64_t T = kEncoderFrames;
    // One band is enough, as the preprocessor makes them equal. It is padded from 1501 to 188 × 8
    // = 1504 frames and split into groups of 8, and the first of each group is kept: encoder frame
    // 12 shows mel frame 96.
    std::string body =
        let(f32({1, 1, kMelFrames}), "band",
            "slice_by_index(x = features, begin = " + ints({0, 0, 0}) +
                ", end = " + ints({1, 1, kMelFrames}) + ")") +
        let(f32({1, 1, T * 8}), "bandPadded",
            "pad(x = band, pad = " + ints({0, 0, 0, 0, 0, T * 8 - kMelFrames}) +
                ", mode = string(\"constant\"), constant_val = fp32(0))") +
        let(f32({1, T, 8}), "groups", "reshape(x = bandPadded, shape = " + ints({1, T, 8}) + ")") +
        let(f32({1, T, 1}), "firsts",
            "slice_by_index(x = groups, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, T, 1}) + ")") +
        let(f32({1, 1, T}), "row", "reshape(x = firsts, shape = " + ints({1, 1, T}) + ")") +
        let(f32({1, 1, T}), "before", "fill(shape = " + ints({1, 1, T}) + ", value = fp32(-1))") +
        let(f32({1, kHidden - 2, T}), "after",
            "fill(shape = " + ints({1, kHidden - 2, T}) + ", value = fp32(-1))");
    // True when a later step has to produce the output, so the scripted value must not take the
    // output's name yet. The conditions mirror the branches below, where an encoder misfit takes
    // precedence over realisticCost.
    const bool reshaped = options.misfit == Misfit::encoderRank2 ||
                          options.misfit == Misfit::encoderShortFrames || options.realisticCost;
    const std::string scripted = reshaped ? "scripted" : out(options, "encoder");
    body += let(f32({1, kHidden, T}), scripted,
                "concat(values = (before, row, after), axis = int32(1), interleave = bool(false))");
    std::string encoderType = f32({1, kHidden, T});
    // Drops the batch axis; the values stay the same and the rank is wrong on purpose.
    if (options.misfit == Misfit::encoderRank2) {
        encoderType = f32({kHidden, T});
        body += let(encoderType, out(options, "encoder"),
                    "reshape(x = scripted, shape = " + ints({kHidden, T}) + ")");
    } else if (options.misfit == Misfit::encoderShortFrames) {
        // Keeps the first 100 of the 188 frames, so the level in the early frames survives and the
        // length alone is off.
        encoderType = f32({1, kHidden, 100});
        body += let(encoderType, out(options, "encoder"),
                    "slice_by_index(x = scripted, begin = " + ints({0, 0, 0}) +
                        ", end = " + ints({1, kHidden, 100}) + ")");
    } else if (options.realisticCost) {
        // A strided convolution to 80 ms frames and two full-width layers over them.
        std::mt19937 generator(12);
        // A kernel of 8 with stride 8 and no padding turns 1504 frames into (1504 - 8) / 8 + 1 =
        // 188, the frame count of the scripted value it is added to.
        writer.weight("subsample", seeded(kHidden * 128 * 8, generator, 0.03f), {kHidden, 128, 8});
        writer.weight("layer1", seeded(kHidden * kHidden, generator, 0.03f), {kHidden, kHidden});
        writer.weight("layer2", seeded(kHidden * kHidden, generator, 0.03f), {kHidden, kHidden});
        // The result is multiplied by zero and added to the scripted value, so the work feeds the
        // output without changing it. The names in double braces match the three weights stored
        // above.
        body += "        {{subsample}}\n        {{layer1}}\n        {{layer2}}\n" +
                let(f32({1, 128, T * 8}), "featuresPadded",
                    "pad(x = features, pad = " + ints({0, 0, 0, 0, 0, T * 8 - kMelFrames}) +
                        ", mode = string(\"constant\"), constant_val = fp32(0))") +
                let(f32({1, kHidden, T}), "sub",
                    "conv(x = featuresPadded, weight = subsample, strides = " + ints({8}) +
                        ", dilations = " + ints({1}) + ", groups = int32(1), pad_type = string(\"valid\"))") +
                let(f32({1, T, kHidden}), "frames", "transpose(x = sub, perm = " + ints({0, 2, 1}) + ")") +
                let(f32({1, T, kHidden}), "h1", "linear(x = frames, weight = layer1)") +
                let(f32({1, T, kHidden}), "a1", "relu(x = h1)") +
                let(f32({1, T, kHidden}), "h2", "linear(x = a1, weight = layer2)") +
                let(f32({1, kHidden, T}), "h2t", "transpose(x = h2, perm = " + ints({0, 2, 1}) + ")") +
                let(f32({1, kHidden, T}), "silent", "mul(x = h2t, y = fp32(0))") +
                let(encoderType, out(options, "encoder"), "add(x = scripted, y = silent)");
    }

    std::string outputs = out(options, "encoder");
    // Counts the groups of 8 that were begun: 101 mel frames give 100 / 8 = 12, plus 1 = 13, while
    // 96 give 12. Length 0 gives 0, because floor_div rounds -1 / 8 down to -1. This output does
    // not go through out(), so missingOutput cannot rename it.
    if (options.encoderLength == EncoderLength::natural) {
        body += let(i32({1}), "lessOne", "sub(x = features_length, y = int32(1))") +
                let(i32({1}), "groupCount", "floor_div(x = lessOne, y = int32(8))") +
                let(i32({1}), "encoder_length", "add(x = groupCount, y = int32(1))");
        outputs += ", encoder_length";
    } else if (options.encoderLength == EncoderLength::fixed) {
        // Multiplying by zero keeps features_length in use while the result is the constant from
        // the options. With neither of these two settings the model has no encoder_length output.
        body += let(i32({1}), "zeroed", "mul(x = features_length, y = int32(0))") +
                let(i32({1}), "encoder_length",
                    "add(x = zeroed, y = int32(" + str(options.fixedEncoderLength) + "))");
        outputs += ", encoder_length";
    }
    // The literal shape must agree with kMelFrames, which the slice and padding above rely on.
    writer.program(
        program("tensor<fp32, [1, 128, 1501]> features, tensor<int32, [1]> features_length", body, outputs));
    finish(writer, folder, name, options);
}

// Writes each position's token id into channel 0 and one shared level into channel 1; the other
// channels are 0. The encoder embeddings are expected as [1, frames, hidden], while the encoder
// returns [1, hidden, frames], so the caller has to swap the axes in between.
void writeDecoder(const fs::path& folder, const ModelSetOptions& options) {
    const std::string name = decoderName(options.precision);
    BundleWriter writer(folder / (name + ".mlmodelc"));
    const std::int64_t L = options.decoderLength, T = kEncoderFrames;
    // Positions with mask 0 show id 0. The level is the maximum over the first 13 encoder frames,
    // which stand for mel frames 0, 8, ... 96, each multiplied by its encoder mask. A masked frame
    // therefore counts as 0, and a wrong mask can change the script row that is chosen.
    std::string body =
        let(f32({1, L}), "ids", "cast(x = input_ids, dtype = string(\"fp32\"))") +
        let(f32({1, L}), "shown", "mul(x = ids, y = decoder_mask)") +
        let(f32({1, L, 1}), "token", "expand_dims(x = shown, axes = " + ints({2}) + ")") +
        let(f32({1, 13, 1}), "unit",
            "slice_by_index(x = encoder_embeddings, begin = " + ints({0, 0, 1}) +
                ", end = " + ints({1, 13, 2}) + ")") +
        let(f32({1, 13}), "early", "reshape(x = unit, shape = " + ints({1, 13}) + ")") +
        let(f32({1, 13}), "seen",
            "slice_by_index(x = encoder_mask, begin = " + ints({0, 0}) + ", end = " + ints({1, 13}) + ")") +
        let(f32({1, 13}), "heard", "mul(x = early, y = seen)") +
        let(f32({1, 1}), "loudest",
            "reduce_max(x = heard, axes = " + ints({1}) + ", keep_dims = bool(true))") +
        let(f32({1, 1, 1}), "level", "reshape(x = loudest, shape = " + ints({1, 1, 1}) + ")") +
        let(f32({1, L, 1}), "levels", "tile(x = level, reps = " + ints({1, L, 1}) + ")") +
        let(f32({1, L, kHidden - 2}), "rest",
            "fill(shape = " + ints({1, L, kHidden - 2}) + ", value = fp32(0))");
    // Serves the same purpose as in writeEncoder: the output name is left free for the step that
    // produces the final shape.
    const bool reshaped = options.misfit == Misfit::decoderRank2 || options.misfit == Misfit::decoderNarrow ||
                          options.realisticCost;
    const std::string scripted = reshaped ? "scripted" : out(options, "decoder");
    body += let(f32({1, L, kHidden}), scripted,
                "concat(values = (token, levels, rest), axis = int32(2), interleave = bool(false))");
    if (options.misfit == Misfit::decoderRank2) {
        body += let(f32({L, kHidden}), out(options, "decoder"),
                    "reshape(x = scripted, shape = " + ints({L, kHidden}) + ")");
    } else if (options.misfit == Misfit::decoderNarrow) {
        // Channels 0 and 1 lie within the first 512, so the token and level are still there and
        // the width alone is unexpected.
        body += let(
            f32({1, L, 512}), out(options, "decoder"),
            "slice_by_index(x = scripted, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, L, 512}) + ")");
    } else if (options.realisticCost) {
        // One full-width layer over every position and attention to the encoder frames.
        std::mt19937 generator(13);
        // Multiplying the [1, L, 1] token by this [1, 1, hidden] weight broadcasts it to a
        // full-width vector per position, which the linear layer and the attention then work on.
        writer.weight("embed", seeded(kHidden, generator, 0.05f), {1, 1, kHidden});
        writer.weight("layer", seeded(kHidden * kHidden, generator, 0.03f), {kHidden, kHidden});
        body += "        {{embed}}\n        {{layer}}\n" +
                let(f32({1, L, kHidden}), "embedded", "mul(x = token, y = embed)") +
                let(f32({1, L, kHidden}), "projected", "linear(x = embedded, weight = layer)") +
                let(f32({1, L, T}), "scores",
                    "matmul(x = projected, y = encoder_embeddings, transpose_x = bool(false), transpose_y = "
                    "bool(true))") +
                let(f32({1, L, T}), "weights", "softmax(x = scores, axis = int32(-1))") +
                let(f32({1, L, kHidden}), "context",
                    "matmul(x = weights, y = encoder_embeddings, transpose_x = bool(false), transpose_y = "
                    "bool(false))") +
                let(f32({1, L, kHidden}), "silent", "mul(x = context, y = fp32(0))") +
                let(f32({1, L, kHidden}), out(options, "decoder"), "add(x = scripted, y = silent)");
    }
    // The 188 and 1024 in this text stand for kEncoderFrames and kHidden and must change with
    // them; the token length comes from the options.
    writer.program(
        program("tensor<int32, [1, " + str(L) + "]> input_ids, tensor<fp32, [1, " + str(L) +
                    "]> decoder_mask, tensor<fp32, [1, 188, 1024]> encoder_embeddings, tensor<fp32, "
                    "[1, 188]> encoder_mask",
                body, out(options, "decoder")));
    finish(writer, folder, name, options);
}

// Compiles the script into a lookup table and writes the model that reads it. Cells the script
// does not set hold kEndToken, so a finished chain, an unknown row and an unexpected previous
// token each end the output. With start token S and the chain a, b, the row holds S to a, a to b,
// and b to the end token.
void writeProjection(const fs::path& folder, const Script& script, const ModelSetOptions& options) {
    // next[row * kScriptTokens + previous]
    std::vector<std::int32_t> next(static_cast<std::size_t>(kRows * kScriptTokens), kEndToken);
    for (const auto& [row, tokens] : script.rows) {
        if (row < 0 || row >= kRows) throw std::invalid_argument("script row outside 0 ... 64");
        // Checked per row, so different rows may use the same tokens.
        std::set<std::int32_t> seen;
        std::int32_t previous = script.startToken;
        for (const auto token : tokens) {
            // The table is keyed by the previous token alone, so a token that occurred twice in a
            // row would need two successors. The start token is refused for the same reason, as it
            // already leads to the first token.
            if (token < 0 || token >= kScriptTokens || token == script.startToken ||
                !seen.insert(token).second)
                throw std::invalid_argument("script token " + std::to_string(token) +
                                            " cannot follow a chain");
            next[static_cast<std::size_t>(row * kScriptTokens + previous)] = token;
            previous = token;
        }
        // Links the last token back to the first, so this row does not reach the end token by
        // itself. The empty check is needed because front() on an empty chain is undefined.
        if (script.cycling.count(row) && !tokens.empty())
            next[static_cast<std::size_t>(row * kScriptTokens + previous)] = tokens.front();
    }

    BundleWriter writer(folder / "Projection.mlmodelc");
    // Stored flat, with row × kScriptTokens + previous as the index, the same formula the program
    // computes below.
    writer.weight("table", next, {static_cast<std::int64_t>(next.size())}, BundleWriter::WeightType::int32);
    const std::int64_t V = options.logitCount;
    // Reads the token id and the level from channels 0 and 1. Level × kLevelSteps is rounded to
    // absorb small float errors, so 3 / kLevelSteps picks row 3. Clipping both parts keeps the key
    // inside the table for any finite input. The key is computed in fp32, which is exact while the
    // table has fewer than 2^24 entries.
    std::string body =
        "        {{table}}\n" +
        let(f32({1, 1}), "previous",
            "slice_by_index(x = hidden, begin = " + ints({0, 0}) + ", end = " + ints({1, 1}) + ")") +
        let(f32({1, 1}), "level",
            "slice_by_index(x = hidden, begin = " + ints({0, 1}) + ", end = " + ints({1, 2}) + ")") +
        let(f32({1, 1}), "scaled", "mul(x = level, y = fp32(" + str(kLevelSteps) + "))") +
        let(f32({1, 1}), "rowRounded", "round(x = scaled)") +
        let(f32({1, 1}), "row",
            "clip(x = rowRounded, alpha = fp32(0), beta = fp32(" + str(kRows - 1) + "))") +
        let(f32({1, 1}), "previousRounded", "round(x = previous)") +
        let(f32({1, 1}), "previousKey",
            "clip(x = previousRounded, alpha = fp32(0), beta = fp32(" + str(kScriptTokens - 1) + "))") +
        let(f32({1, 1}), "rowBase", "mul(x = row, y = fp32(" + str(kScriptTokens) + "))") +
        let(f32({1, 1}), "keyValue", "add(x = rowBase, y = previousKey)") +
        let(i32({1, 1}), "keyInt", "cast(x = keyValue, dtype = string(\"int32\"))") +
        let(i32({1}), "key", "reshape(x = keyInt, shape = " + ints({1}) + ")") +
        let(i32({1}), "nextToken", "gather(x = table, indices = key, axis = int32(0))");
    // The plain name applies when a later step, the added cost or the fp16 cast, makes the real
    // output.
    const std::string hot = options.fp16Logits || options.realisticCost ? "oneHot" : out(options, "logits");
    // The next token gets 1 and the others 0, so taking the largest logit returns it. A token
    // needs logitCount above its id to have a cell.
    body += let(f32({1, V}), hot,
                "one_hot(indices = nextToken, one_hot_vector_size = int32(" + str(V) +
                    "), axis = int32(-1), on_value = fp32(1), off_value = fp32(0))");
    // Names the value the fp16 cast reads: the one-hot row, or the sum once the extra cost has
    // been added.
    std::string sum = hot;
    if (options.realisticCost) {
        std::mt19937 generator(14);
        // A dense hidden-to-vocabulary matrix of V × kHidden values, so this weight grows with
        // logitCount.
        writer.weight("vocabulary", seeded(static_cast<std::size_t>(V * kHidden), generator, 0.03f),
                      {V, kHidden});
        body += "        {{vocabulary}}\n" +
                let(f32({1, V}), "scores", "linear(x = hidden, weight = vocabulary)") +
                let(f32({1, V}), "silent", "mul(x = scores, y = fp32(0))") +
                let(f32({1, V}), options.fp16Logits ? "summed" : out(options, "logits"),
                    "add(x = oneHot, y = silent)");
        sum = "summed";
    }
    // The cast comes last, after the optional sum; 0 and 1 are exact in fp16, so the choice of
    // token is unaffected.
    if (options.fp16Logits)
        body += let("tensor<fp16, [1, " + str(V) + "]>", out(options, "logits"),
                    "cast(x = " + sum + ", dtype = string(\"fp16\"))");
    writer.program(program("tensor<fp32, [1, 1024]> hidden", body, out(options, "logits")));
    finish(writer, folder, "Projection", options);
}

// Creates the folder if needed and writes the whole set. The script is checked in writeProjection,
// the last of the four, so an invalid one throws after the other three bundles have been written.
void writeModelSet(const fs::path& folder, const Script& script, const ModelSetOptions& options,
                   const std::map<int, std::string>& pieces) {
    fs::create_directories(folder);
    writePreprocessor(folder, options);
    writeEncoder(folder, options);
    writeDecoder(folder, options);
    writeProjection(folder, script, options);
    // The temporary stream is closed at the end of this statement, so the vocabulary is on disk
    // when the function returns. Binary mode keeps the bytes unchanged.
    std::ofstream(folder / "vocab.json", std::ios::binary) << vocabJson(pieces);
}

// Joins stretches of constant value, given as sample count and level. Stretches in multiples of
// 160 keep each hop within one level: {160, 0.5} and {160, 0} give frame means 0.5 and 0. The
// encoder keeps every eighth frame, so a level must cover a hop that starts at a multiple of 1280
// samples to be seen. Counts must not be negative.
std::vector<float> levelAudio(const std::vector<std::pair<std::int64_t, float>>& blocks) {
    std::vector<float> samples;
    for (const auto& [count, value] : blocks)
        samples.insert(samples.end(), static_cast<std::size_t>(count), value);
    return samples;
}

}  // namespace testing::canary
