/*
 * Builds a scripted Core ML encoder and CTC head, plus the vocabulary and mel tables that go with
 * them, so that the expected tokens are known in advance. The encoder writes computable numbers
 * into its states: each frame inside enc_len carries its own index in the last channel. The head
 * reads that index back and looks up the two script tokens of that frame, so the tokens depend on
 * the states that arrive and not just on their position. Both models are assembled as MIL text,
 * with weights registered on the same writer, and go to coreml/, while the tables go to assets/.
 * The options reshape, rename or empty the outputs, or add real compute cost that leaves the
 * values alone.
 */
#include "testing/nemotron_lite/NemotronLiteModelSet.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/MilText.h"

namespace testing::nemotron_lite {

namespace fs = std::filesystem;
namespace mil = testing::mil;
using mil::f32;
using mil::i32;
using mil::ints;
using mil::let;
using mil::str;

namespace {

// Base names without an extension: finish() looks them up in options.packages as they stand, and
// the suffix is added where the path is built.
constexpr const char* kEncoder = "lite_encoder_w48";
constexpr const char* kCtcHead = "lite_ctc_head_w48";

// The result names both the last operation and the program's output, so the model stays consistent
// while a caller asking for the usual name finds none. With missingOutput "states" the encoder
// returns "states_renamed" and the head keeps "token_ids".
std::string out(const ModelSetOptions& options, const std::string& name) {
    return options.missingOutput == name ? name + "_renamed" : name;
}

// Last step of both model writers, after the program and its weights are on the writer. The writer
// was constructed with the ".mlmodelc" path, so only the package form needs a path here.
void finish(BundleWriter& writer, const fs::path& folder, const std::string& name,
            const ModelSetOptions& options) {
    writer.author("Aurelon test fixtures");
    fs::create_directories(folder / "coreml");
    if (options.packages.count(name))
        writer.writePackage(folder / "coreml" / (name + ".mlpackage"));
    else
        writer.write();
}

// A fixed seed makes repeated runs of one build write the same weights. Values lie within -scale
// to scale, small enough to keep sums over a wide layer moderate.
std::vector<float> seeded(std::size_t count, unsigned seed, float scale) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(count);
    for (auto& v : values) v = distribution(generator);
    return values;
}

// A stack of full-width layers over [1, frames, width] whose result is added times zero to `target`
// ([1, frames, width] too): the cost of a real network, none of its effect. Past twelve layers the
// twelve weights are used again, so a deep stack costs its work without its file size.
std::string costlyLayers(BundleWriter& writer, const std::string& prefix, const std::string& input,
                         std::int64_t frames, std::int64_t width, int layers, const std::string& target,
                         const std::string& result) {
    // Layer 12 takes W0 again, layer 13 W1 and so on. At width 1280 one matrix is 1,638,400
    // values, so the cap matters for deep stacks.
    constexpr int kDistinctWeights = 12;
    std::string body;
    std::string x = input;
    for (int l = 0; l < layers; ++l) {
        const std::string w = prefix + "W" + std::to_string(l % kDistinctWeights);
        // A weight is registered and its placeholder put into the body only on first use. Later
        // layers refer to the name already declared above them, and a second declaration would
        // clash.
        if (l < kDistinctWeights) {
            writer.weight(
                w, seeded(static_cast<std::size_t>(width * width), 7u + static_cast<unsigned>(l), 0.02f),
                {width, width});
            body += "        {{" + w + "}}\n";
        }
        // Value names must be unique within a program, so they join the caller's prefix and the
        // layer number, as in "encL0lin" and "encL0".
        const std::string y = prefix + "L" + std::to_string(l);
        body += let(f32({1, frames, width}), y + "lin", "linear(x = " + x + ", weight = " + w + ")") +
                let(f32({1, frames, width}), y, "tanh(x = " + y + "lin)");
        x = y;
    }
    // The tanh keeps the last layer within -1 to 1, so the product with zero is zero; an infinity
    // would have turned into NaN and spoiled the target. The add puts the stack on the path to the
    // output. With zero layers, x is still the input itself.
    body += let(f32({1, frames, width}), prefix + "Silent", "mul(x = " + x + ", y = fp32(0))") +
            let(f32({1, frames, width}), result, "add(x = " + target + ", y = " + prefix + "Silent)");
    return body;
}

}  // namespace

// Builds a [channel, frame] grid, zeroes it past enc_len, then applies the options in a fixed
// order: cost, channel count, frame count, output type. Each stage reads the value named by "last"
// and replaces that name, so any stage can be skipped.
void writeEncoder(const fs::path& folder, const ModelSetOptions& options) {
    BundleWriter writer(folder / "coreml" / (std::string(kEncoder) + ".mlmodelc"));
    const std::int64_t T = kFrames, C = kChannels;
    // The grid starts as c + t everywhere, for example 15 at channel 5, frame 10. Rows 1 to 3 are
    // then replaced by facts about the input, which is why "rest" starts at channel 4. Row 3 at
    // frame 10 holds the band mean of mel frame 80. enc_len counts encoder frames, not mel frames:
    // it is compared with t directly, so 0 blanks the whole grid and 600 or more keeps it all.
    std::string body =
        // Channel 1: the window's mel mean.
        let(f32({1}), "melMean",
            "reduce_mean(x = mel, axes = " + ints({1, 2}) + ", keep_dims = bool(false))") +
        let(f32({1, 1}), "meanCell", "reshape(x = melMean, shape = " + ints({1, 1}) + ")") +
        let(f32({1, T}), "meanRow", "tile(x = meanCell, reps = " + ints({1, T}) + ")") +
        // Channel 2: enc_len.
        let(f32({1}), "lengthValue", "cast(x = enc_len, dtype = string(\"fp32\"))") +
        let(f32({1, 1}), "lengthCell", "reshape(x = lengthValue, shape = " + ints({1, 1}) + ")") +
        let(f32({1, T}), "lengthRow", "tile(x = lengthCell, reps = " + ints({1, T}) + ")") +
        // Channel 3: the band mean of mel frame 8t.
        let(f32({1, 1, kMelFrames}), "bandMean",
            "reduce_mean(x = mel, axes = " + ints({1}) + ", keep_dims = bool(true))") +
        let(f32({1, T, 8}), "groups", "reshape(x = bandMean, shape = " + ints({1, T, 8}) + ")") +
        let(f32({1, T, 1}), "firsts",
            "slice_by_index(x = groups, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, T, 1}) + ")") +
        let(f32({1, T}), "frameRow", "reshape(x = firsts, shape = " + ints({1, T}) + ")") +
        // Every other channel c: t + c.
        let(i32({T}), "timeIndex",
            "range_1d(start = int32(0), end = int32(" + str(T) + "), step = int32(1))") +
        let(f32({T}), "timeValue", "cast(x = timeIndex, dtype = string(\"fp32\"))") +
        let(f32({1, T}), "timeRow", "reshape(x = timeValue, shape = " + ints({1, T}) + ")") +
        let(i32({C}), "channelIndex",
            "range_1d(start = int32(0), end = int32(" + str(C) + "), step = int32(1))") +
        let(f32({C}), "channelValue", "cast(x = channelIndex, dtype = string(\"fp32\"))") +
        let(f32({C, 1}), "channelColumn", "reshape(x = channelValue, shape = " + ints({C, 1}) + ")") +
        let(f32({C, T}), "indexGrid", "add(x = channelColumn, y = timeRow)") +
        let(f32({1, T}), "row0",
            "slice_by_index(x = indexGrid, begin = " + ints({0, 0}) + ", end = " + ints({1, T}) + ")") +
        let(f32({C - 4, T}), "rest",
            "slice_by_index(x = indexGrid, begin = " + ints({4, 0}) + ", end = " + ints({C, T}) + ")") +
        let(f32({C, T}), "grid",
            "concat(values = (row0, meanRow, lengthRow, frameRow, rest), axis = int32(0), interleave = "
            "bool(false))") +
        // Frames from enc_len on are 0.
        let(mil::boolean({T}), "inside", "less(x = timeIndex, y = enc_len)") +
        let(f32({T}), "keep", "cast(x = inside, dtype = string(\"fp32\"))") +
        let(f32({C, T}), "kept", "mul(x = grid, y = keep)") +
        let(f32({1, C, T}), "scripted", "expand_dims(x = kept, axes = " + ints({0}) + ")");
    std::string last = "scripted";
    if (options.realisticCost) {
        // A strided projection of eight mel frames to the encoder width and twelve full-width layers.
        const std::int64_t W = 1280;
        // The 1024 inputs are eight mel frames of 128 bands. W has to equal kChannels, because the
        // stack's result is added to the scripted frames, which are C wide.
        writer.weight("inProj", seeded(static_cast<std::size_t>(W * 1024), 3, 0.02f), {W, 1024});
        // The mel is transposed to frames first so that the reshape joins eight whole neighbouring
        // frames; without it, each group would mix values along a single band. The script is
        // transposed too, to match the stack's layout, and turned back at the end.
        body +=
            "        {{inProj}}\n" +
            let(f32({1, kMelFrames, 128}), "melFrames",
                "transpose(x = mel, perm = " + ints({0, 2, 1}) + ")") +
            let(f32({1, T, 1024}), "stacked", "reshape(x = melFrames, shape = " + ints({1, T, 1024}) + ")") +
            let(f32({1, T, W}), "projected", "linear(x = stacked, weight = inProj)") +
            let(f32({1, T, C}), "scriptedFrames", "transpose(x = scripted, perm = " + ints({0, 2, 1}) + ")") +
            costlyLayers(writer, "enc", "projected", T, W, options.encoderCostLayers, "scriptedFrames",
                         "costlyFrames") +
            let(f32({1, C, T}), "costly", "transpose(x = costlyFrames, perm = " + ints({0, 2, 1}) + ")");
        last = "costly";
    }
    // Keeps the lowest channels, so even 1279 drops the last one, where the head looks for the
    // frame index. A count above C changes nothing, since the minimum below holds it at C.
    if (options.statesChannels < C) {
        body += let(f32({1, options.statesChannels, T}), "fewer",
                    "slice_by_index(x = " + last + ", begin = " + ints({0, 0, 0}) +
                        ", end = " + ints({1, options.statesChannels, T}) + ")");
        last = "fewer";
    }
    const std::int64_t channels = std::min(options.statesChannels, C);
    if (options.statesFrames != T) {
        const std::string shaped = options.statesFrames > T ? "padded" : "shortened";
        // The pad list holds a before and after pair per dimension, so only the end of the frame
        // axis grows: 601 frames add one zero frame. A smaller count cuts frames from the end.
        body += options.statesFrames > T
                    ? let(f32({1, channels, options.statesFrames}), shaped,
                          "pad(x = " + last + ", pad = " + ints({0, 0, 0, 0, 0, options.statesFrames - T}) +
                              ", mode = string(\"constant\"), constant_val = fp32(0))")
                    : let(f32({1, channels, options.statesFrames}), shaped,
                          "slice_by_index(x = " + last + ", begin = " + ints({0, 0, 0}) +
                              ", end = " + ints({1, channels, options.statesFrames}) + ")");
        last = shaped;
    }
    const std::string states = out(options, "states");
    // The batch dimension is 0, so the output has a valid shape but no elements. It takes the
    // place of the normal ending, hence the early return: the output name may be defined only
    // once. The test is on the plain name, so the output can be renamed as well.
    if (options.emptyBatchOutput == "states") {
        const std::string shape = ints({0, channels, options.statesFrames});
        body += options.fp16States ? let(mil::f16({0, channels, options.statesFrames}), states,
                                         "fill(shape = " + shape + ", value = fp16(1))")
                                   : let(f32({0, channels, options.statesFrames}), states,
                                         "fill(shape = " + shape + ", value = fp32(1))");
        writer.program(
            mil::program("tensor<fp32, [1, 128, 4800]> mel, tensor<int32, [1]> enc_len", body, states));
        finish(writer, folder, kEncoder, options);
        return;
    }
    // Half precision holds whole numbers exactly up to 2048, and the largest index value is 599 +
    // 1279 = 1878, so the frame index survives the cast. The mel means in rows 1 and 3 may be
    // rounded.
    body += options.fp16States
                ? let(mil::f16({1, channels, options.statesFrames}), states,
                      "cast(x = " + last + ", dtype = string(\"fp16\"))")
                : let(f32({1, channels, options.statesFrames}), states, "identity(x = " + last + ")");
    writer.program(
        mil::program("tensor<fp32, [1, 128, 4800]> mel, tensor<int32, [1]> enc_len", body, states));
    finish(writer, folder, kEncoder, options);
}

// Each frame yields two steps. The ids are worked out as floats in a [T, 2] table, masked by
// enc_len, and flattened to [1, 2T] at the end.
void writeCtcHead(const fs::path& folder, const ModelSetOptions& options) {
    BundleWriter writer(folder / "coreml" / (std::string(kCtcHead) + ".mlmodelc"));
    const std::int64_t T = kFrames, C = kChannels;
    // Undoes the encoder's c + t in the last channel: a value of 1289 gives frame 10. Row t of
    // "steps" holds the positions 2t and 2t + 1 at which that frame's tokens come out, independent
    // of what the states say.
    std::string body =
        let(f32({1, 1, T}), "lastChannel",
            "slice_by_index(x = states, begin = " + ints({0, C - 1, 0}) + ", end = " + ints({1, C, T}) +
                ")") +
        let(f32({T, 1}), "lastColumn", "reshape(x = lastChannel, shape = " + ints({T, 1}) + ")") +
        let(f32({T, 1}), "frameIndex",
            "sub(x = lastColumn, y = " + mil::fp32(static_cast<float>(C - 1)) + ")") +
        let(i32({2 * T}), "stepIndex",
            "range_1d(start = int32(0), end = int32(" + str(2 * T) + "), step = int32(1))") +
        let(f32({2 * T}), "stepValue", "cast(x = stepIndex, dtype = string(\"fp32\"))") +
        let(f32({T, 2}), "steps", "reshape(x = stepValue, shape = " + ints({T, 2}) + ")");
    // Probe ids show position and content together: at position 3, states of frame 3 give 6 *
    // kProbeStep + 3 and 7 * kProbeStep + 3, while states of frame 5 would end in + 5. The largest
    // id, 1199 * kProbeStep + 599, has to stay within 2^24 to be exact in fp32.
    if (options.ctc == CtcMode::probe) {
        body += let(f32({T, 2}), "stepCode",
                    "mul(x = steps, y = " + mil::fp32(static_cast<float>(kProbeStep)) + ")") +
                let(f32({T, 2}), "ids", "add(x = stepCode, y = frameIndex)");
    } else {
        // Starting from blanks means a short script is followed by silence. Entries past 2T steps
        // are ignored. Row t holds script entries 2t and 2t + 1.
        std::vector<std::int32_t> table(static_cast<std::size_t>(2 * T), kBlank);
        for (std::size_t i = 0; i < table.size() && i < options.script.size(); ++i)
            table[i] = options.script[i];
        writer.weight("script", table, {T, 2}, BundleWriter::WeightType::int32);
        // The row is chosen by the index found in the states, so shuffled frames give shuffled
        // tokens. Rounding absorbs small numeric errors, and the clip keeps the gather within rows
        // 0 to 599. A zeroed frame reads as index -1279 and lands on row 0; the enc_len mask below
        // then turns its tokens into blanks.
        body += "        {{script}}\n" +
                let(f32({T, 1}), "clipped",
                    "clip(x = frameIndex, alpha = fp32(0), beta = fp32(" + str(T - 1) + "))") +
                let(f32({T, 1}), "rounded", "round(x = clipped)") +
                let(i32({T, 1}), "rowIndex", "cast(x = rounded, dtype = string(\"int32\"))") +
                let(i32({T}), "rows", "reshape(x = rowIndex, shape = " + ints({T}) + ")") +
                let(i32({T, 2}), "picked", "gather(x = script, indices = rows, axis = int32(0))") +
                let(f32({T, 2}), "ids", "cast(x = picked, dtype = string(\"fp32\"))");
    }
    // Steps of frames from enc_len on are blank.
    body += let(i32({T}), "frameCounter",
                "range_1d(start = int32(0), end = int32(" + str(T) + "), step = int32(1))") +
            let(mil::boolean({T}), "insideFlat", "less(x = frameCounter, y = enc_len)") +
            let(f32({T}), "keepFlat", "cast(x = insideFlat, dtype = string(\"fp32\"))") +
            let(f32({T, 1}), "keep", "reshape(x = keepFlat, shape = " + ints({T, 1}) + ")") +
            let(f32({T, 1}), "drop", "sub(x = fp32(1), y = keep)") +
            let(f32({T, 2}), "keptIds", "mul(x = ids, y = keep)") +
            let(f32({T, 1}), "blanks", "mul(x = drop, y = " + mil::fp32(static_cast<float>(kBlank)) + ")") +
            let(f32({T, 2}), "masked", "add(x = keptIds, y = blanks)");
    std::string last = "masked";
    if (options.realisticCost) {
        // Two full-width layers and a projection to 4,096 classes, as a CTC head of real size costs.
        body += let(f32({1, C, T}), "statesCopy", "identity(x = states)") +
                let(f32({1, T, C}), "frames", "transpose(x = statesCopy, perm = " + ints({0, 2, 1}) + ")") +
                let(f32({1, T, C}), "zeroFrames", "mul(x = frames, y = fp32(0))") +
                costlyLayers(writer, "ctc", "frames", T, C, 2, "zeroFrames", "hidden");
        // The weight's shape is outputs by inputs, 4096 by C. The stack was added to zeroFrames,
        // so "hidden" is zero and the scoring costs its work without producing a value.
        writer.weight("classes", seeded(static_cast<std::size_t>(4096 * C), 5, 0.02f), {4096, C});
        // The maximum over the classes shrinks the logits to one number per frame, which fits
        // beside the [T, 2] ids as a column and is added to both steps as zero.
        body += "        {{classes}}\n" +
                let(f32({1, T, 4096}), "logits", "linear(x = hidden, weight = classes)") +
                let(f32({1, T}), "best",
                    "reduce_max(x = logits, axes = " + ints({2}) + ", keep_dims = bool(false))") +
                let(f32({1, T}), "bestSilent", "mul(x = best, y = fp32(0))") +
                let(f32({T, 1}), "bestColumn", "reshape(x = bestSilent, shape = " + ints({T, 1}) + ")") +
                let(f32({T, 2}), "costlyIds", "add(x = masked, y = bestColumn)");
        last = "costlyIds";
    }
    // The ids are whole numbers, so the cast loses nothing. The reshape runs row by row, which
    // puts the pair of frame 3 at steps 6 and 7.
    body += let(i32({T, 2}), "idPairs", "cast(x = " + last + ", dtype = string(\"int32\"))") +
            let(i32({1, 2 * T}), "allIds", "reshape(x = idPairs, shape = " + ints({1, 2 * T}) + ")");
    const std::string tokens = out(options, "token_ids");
    // An empty batch declares tokenSteps exactly as asked. Otherwise a smaller count keeps the
    // first steps, and a count of 2T or more gives 2T.
    if (options.emptyBatchOutput == "token_ids")
        body += let(i32({0, options.tokenSteps}), tokens,
                    "fill(shape = " + ints({0, options.tokenSteps}) + ", value = int32(1))");
    else
        body += options.tokenSteps < 2 * T ? let(i32({1, options.tokenSteps}), tokens,
                                                 "slice_by_index(x = allIds, begin = " + ints({0, 0}) +
                                                     ", end = " + ints({1, options.tokenSteps}) + ")")
                                           : let(i32({1, 2 * T}), tokens, "identity(x = allIds)");
    writer.program(
        mil::program("tensor<fp32, [1, 1280, 600]> states, tensor<int32, [1]> enc_len", body, tokens));
    finish(writer, folder, kCtcHead, options);
}

// The position in the list is the id, so id 3 reads "▁w3" and a token sequence can be recognised
// in the decoded text. The size must not be negative, as it is converted to an unsigned count for
// the reservation.
std::vector<std::string> defaultVocabulary(std::int32_t size) {
    std::vector<std::string> pieces;
    pieces.reserve(static_cast<std::size_t>(size));
    for (std::int32_t id = 0; id < size; ++id) {
        if (id == 0)
            pieces.push_back("<unk>");
        else if (id == 1)
            pieces.push_back("<pad>");
        else if (id == 2)
            pieces.push_back("\xE2\x96\x81");
        else
            pieces.push_back("\xE2\x96\x81w" + std::to_string(id));
    }
    return pieces;
}

// Writes a JSON array, so the ids are implied by order and a piece can't be left out without
// shifting those after it. The pieces must be valid UTF-8, or dump() throws.
std::string vocabularyJson(const std::vector<std::string>& pieces) {
    return nlohmann::json(pieces).dump();
}

// A periodic Hann window: dividing by 400 and not 399 puts the peak of 1 exactly at k = 200, with
// 0 at k = 0 and 0.5 at k = 100 and k = 300.
std::vector<float> melWindow() {
    std::vector<float> window(400);
    for (std::size_t k = 0; k < window.size(); ++k)
        window[k] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265f * static_cast<float>(k) / 400.0f);
    return window;
}

std::vector<float> melFilterbank() {
    // Band b: a triangle over bins 2b to 2b + 2 (peak 1 at 2b + 1).
    std::vector<float> bank(128 * 257, 0.0f);
    // Rows are bands, 257 bins each. Neighbouring bands share an even bin with half weight each:
    // bin 2 belongs to bands 0 and 1. Band 127 ends at bin 256, the last one, so the triangles
    // just fit.
    for (std::size_t b = 0; b < 128; ++b) {
        bank[b * 257 + 2 * b] = 0.5f;
        bank[b * 257 + 2 * b + 1] = 1.0f;
        bank[b * 257 + 2 * b + 2] = 0.5f;
    }
    return bank;
}

// Emits the lowest byte first whatever the host's byte order: 1.0f, bits 0x3F800000, becomes 00 00
// 80 3F. There is no header, so a reader has to know the count; the window takes 1,600 bytes and
// the filterbank 131,584.
std::string floatTableBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t word;
        std::memcpy(&word, &values[i], 4);
        for (int k = 0; k < 4; ++k)
            bytes[4 * i + static_cast<std::size_t>(k)] = static_cast<char>((word >> (8 * k)) & 0xFF);
    }
    return bytes;
}

// Both models get the same options, so their changes can be combined in one set. The vocabulary is
// written as given and isn't checked against the ids in the script.
void writeModelSet(const fs::path& folder, const ModelSetOptions& options,
                   const std::vector<std::string>& vocabulary) {
    writeEncoder(folder, options);
    writeCtcHead(folder, options);
    // The folder has to exist before the streams open, since an ofstream doesn't create
    // directories. Each stream is a temporary that closes at the end of its statement, so the
    // files are flushed when the function returns.
    fs::create_directories(folder / "assets");
    std::ofstream(folder / "assets" / "vocab.json", std::ios::binary) << vocabularyJson(vocabulary);
    std::ofstream(folder / "assets" / "mel_window.bin", std::ios::binary) << floatTableBytes(melWindow());
    std::ofstream(folder / "assets" / "mel_filterbank.bin", std::ios::binary)
        << floatTableBytes(melFilterbank());
}

}  // namespace testing::nemotron_lite
