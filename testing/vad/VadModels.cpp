/*
 * Writes small Core ML models for voice activity tests, as program text plus declared inputs and
 * outputs handed to a BundleWriter, and makes the sample levels that drive them. The models for
 * tests use arithmetic simple enough to predict each score by hand: a Silero probability is the
 * mean of its chunk, and the FSMN scorer turns one level per frame into silence and speech. The
 * FSMN preprocessor feeds the scorer by copying the first sample of a frame into each feature
 * column. The seeded Silero model is a full network with random weights instead, so its
 * probabilities carry no meaning. Names and shapes stand both in the program text and in the
 * declarations, and have to change together.
 */
#include "testing/vad/VadModels.h"

#include <random>
#include <stdexcept>
#include <string>

#include "testing/coreml/BundleWriter.h"

namespace testing::vad {

namespace fs = std::filesystem;
using W = BundleWriter::WeightType;

namespace {

std::string str(std::int64_t value) {
    return std::to_string(value);
}

// Renders a typed constant whose length is part of the type: {0, 64} becomes tensor<int32,
// [2]>([0, 64]). The count is taken from the list, so the two can't disagree.
std::string ints(std::initializer_list<std::int64_t> values) {
    std::string list;
    for (auto v : values) list += (list.empty() ? "" : ", ") + str(v);
    return "tensor<int32, [" + str(static_cast<std::int64_t>(values.size())) + "]>([" + list + "])";
}

std::string bools(std::initializer_list<bool> values) {
    std::string list;
    // The std::string around the separator is needed: without it the line would add two character
    // pointers, which doesn't compile.
    for (bool v : values) list += std::string(list.empty() ? "" : ", ") + (v ? "true" : "false");
    return "tensor<bool, [" + str(static_cast<std::int64_t>(values.size())) + "]>([" + list + "])";
}

// Builds the writer without writing, so the bundle and package functions share one program. The
// variant changes the output names or the length of the returned states; audio and state inputs
// stay the same in all of them.
BundleWriter sileroWriter(const fs::path& path, SileroVariant variant) {
    // The noProbability variant still returns the mean, but under a name without "vad_output", so
    // a search for that name finds nothing.
    const std::string probability = variant == SileroVariant::longProbabilityName
                                        ? "Silero_VAD_Output_Probability"
                                    : variant == SileroVariant::noProbability       ? "speech_score"
                                    : variant == SileroVariant::twoProbabilityNames ? "b_vad_output"
                                                                                    : "vad_output";
    // A second name containing "vad_output" that sorts first, holding one minus the mean.
    const bool twoNames = variant == SileroVariant::twoProbabilityNames;
    // This text has to follow the line that defines b_vad_output, because it reads it. A chunk
    // with mean 0.9 gives 0.1 here, so a caller that picks the wrong output gets a clearly
    // different score.
    const std::string other =
        twoNames ? "        tensor<fp32, [1, 1]> a_vad_output = sub(x = fp32(1), y = b_vad_output)[name = "
                   "string(\"other\")];\n"
                 : "";
    const bool shortStates = variant == SileroVariant::shortStates;
    // The short-state variant returns only the first halves: context and counter still readable.
    const std::string hiddenNext =
        shortStates
            ? "        tensor<fp32, [1, 64]> new_hidden_state = identity(x = context)[name = "
              "string(\"nh\")];\n"
            : "        tensor<fp32, [1, 128]> new_hidden_state = concat(values = (context, counted), axis = "
              "int32(1), interleave = bool(false))[name = string(\"nh\")];\n";
    // Every cell value grows by one per call, a second counter beside the hidden state's. The
    // short form cuts to 64 columns before adding, while the input stays 128 wide, so its result
    // doesn't fit straight back in.
    const std::string cellNext =
        shortStates
            ? "        tensor<fp32, [1, 64]> cell_half = slice_by_index(x = cell_state, begin = " +
                  ints({0, 0}) + ", end = " + ints({1, 64}) + ")[name = string(\"ch\")];\n" +
                  "        tensor<fp32, [1, 64]> new_cell_state = add(x = cell_half, y = fp32(1))[name = "
                  "string(\"nc\")];\n"
            : "        tensor<fp32, [1, 128]> new_cell_state = add(x = cell_state, y = fp32(1))[name = "
              "string(\"nc\")];\n";
    // Has to agree with the widths written in hiddenNext and cellNext above, since the output
    // declarations are made from it.
    const std::string stateLength = shortStates ? "64" : "128";

    BundleWriter writer(path);
    // The 4160 samples are 64 of context followed by a chunk of 4096, and slice ends are
    // exclusive. Only the chunk enters the mean: a chunk held at 0.7 scores 0.7 whatever the
    // context is. The pieces are joined so that each value is defined before it is read.
    writer.program(
        "program(1.3)\n{\n"
        "    func main<ios18>(tensor<fp32, [1, 4160]> audio_input, tensor<fp32, [1, 128]> hidden_state, "
        "tensor<fp32, [1, 128]> cell_state) {\n"
        "        tensor<fp32, [1, 4096]> chunk = slice_by_index(x = audio_input, begin = " +
        ints({0, 64}) + ", end = " + ints({1, 4160}) +
        ")[name = string(\"chunk\")];\n"
        "        tensor<fp32, [1, 1]> " +
        probability + " = reduce_mean(x = chunk, axes = " + ints({1}) +
        ", keep_dims = bool(true))[name = string(\"p\")];\n"
        "        tensor<fp32, [1, 64]> context = slice_by_index(x = audio_input, begin = " +
        ints({0, 0}) + ", end = " + ints({1, 64}) +
        ")[name = string(\"context\")];\n"
        "        tensor<fp32, [1, 64]> kept = slice_by_index(x = hidden_state, begin = " +
        ints({0, 64}) + ", end = " + ints({1, 128}) +
        ")[name = string(\"kept\")];\n"
        "        tensor<fp32, [1, 64]> counted = add(x = kept, y = fp32(1))[name = string(\"counted\")];\n" +
        other + hiddenNext + cellNext + "    } -> (" + (twoNames ? "a_vad_output, " : "") + probability +
        ", new_hidden_state, new_cell_state);\n}\n");
    writer.input({"audio_input", "MultiArray", "Float32", {1, 4160}});
    writer.input({"hidden_state", "MultiArray", "Float32", {1, 128}});
    writer.input({"cell_state", "MultiArray", "Float32", {1, 128}});
    // Declared before the other probability, in the same order as the program returns them.
    if (twoNames) writer.output({"a_vad_output", "MultiArray", "Float32", {1, 1}});
    writer.output({probability, "MultiArray", "Float32", {1, 1}});
    writer.output({"new_hidden_state", "MultiArray", "Float32", {1, std::stoll(stateLength)}});
    writer.output({"new_cell_state", "MultiArray", "Float32", {1, std::stoll(stateLength)}});
    writer.author("Aurelon test fixtures");
    return writer;
}

// The generator comes by reference and moves on with each call, so weights depend on the order of
// the calls as well as on the seed. The distribution's algorithm is left to the standard library,
// so the same seed may give other values with another one.
std::vector<float> seeded(std::size_t count, std::mt19937& generator, float scale) {
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(count);
    for (auto& v : values) v = distribution(generator);
    return values;
}

// The package path is built here from name, whereas the bundle goes to the path given to the
// writer's constructor. Callers therefore have to use the same name in both places.
void finish(const BundleWriter& writer, const fs::path& folder, const std::string& name, bool package) {
    if (package)
        writer.writePackage(folder / (name + ".mlpackage"));
    else
        writer.write();
}

}  // namespace

void writeSileroBundle(const fs::path& bundle, SileroVariant variant) {
    sileroWriter(bundle, variant).write();
}

void writeSileroPackage(const fs::path& package, SileroVariant variant) {
    // The writer wants a bundle path even for a package, so one is derived beside it:
    // silero.mlpackage gives silero.mlmodelc. write() isn't called on it.
    sileroWriter(package.parent_path() / (package.stem().string() + ".mlmodelc"), variant)
        .writePackage(package);
}

void writeRealisticSileroBundle(const fs::path& bundle, std::uint32_t seed) {
    std::mt19937 generator(seed);
    BundleWriter writer(bundle);
    // Each count has to equal the product of the shape beside it. Adding, removing or reordering
    // one of these calls changes all weights drawn after it.
    writer.weight("w1", seeded(128 * 256, generator, 0.0625f), {128, 1, 256});
    writer.weight("b1", seeded(128, generator, 0.1f), {128});
    writer.weight("w2", seeded(128 * 128 * 5, generator, 0.04f), {128, 128, 5});
    writer.weight("b2", seeded(128, generator, 0.1f), {128});
    writer.weight("w3", seeded(128 * 128 * 3, generator, 0.05f), {128, 128, 3});
    writer.weight("b3", seeded(128, generator, 0.1f), {128});
    // The LSTM matrices have 512 rows because the four gates of 128 units are stacked in one
    // tensor; the bias follows the same layout.
    writer.weight("wih", seeded(512 * 128, generator, 0.08f), {512, 128});
    writer.weight("whh", seeded(512 * 128, generator, 0.08f), {512, 128});
    writer.weight("bl", seeded(512, generator, 0.1f), {512});
    writer.weight("wo", seeded(128, generator, 0.2f), {1, 128});
    writer.weight("bo", seeded(1, generator, 0.1f), {1});
    // The lengths follow from the convolutions. A kernel of 256 with stride 128 over 4160 samples
    // gives 3904 / 128 = 30 whole steps plus one, so 31; "same" padding keeps 31; a kernel of 3
    // with stride 2 gives 28 / 2 + 1 = 15. The mean over time then becomes a sequence of one step
    // for the LSTM. Unlike the mean model, this one runs over the context samples too.
    writer.program(
        "program(1.3)\n{\n"
        "    func main<ios18>(tensor<fp32, [1, 4160]> audio_input, tensor<fp32, [1, 128]> hidden_state, "
        "tensor<fp32, [1, 128]> cell_state) {\n"
        "        {{w1}}\n        {{b1}}\n        {{w2}}\n        {{b2}}\n        {{w3}}\n        {{b3}}\n"
        "        {{wih}}\n        {{whh}}\n        {{bl}}\n        {{wo}}\n        {{bo}}\n"
        "        tensor<fp32, [1, 1, 4160]> x = expand_dims(x = audio_input, axes = " +
        ints({1}) +
        ")[name = string(\"x\")];\n"
        "        tensor<fp32, [1, 128, 31]> c1 = conv(x = x, weight = w1, bias = b1, strides = " +
        ints({128}) + ", dilations = " + ints({1}) +
        ", groups = int32(1), pad_type = string(\"valid\"))[name = string(\"c1\")];\n"
        "        tensor<fp32, [1, 128, 31]> r1 = relu(x = c1)[name = string(\"r1\")];\n"
        "        tensor<fp32, [1, 128, 31]> c2 = conv(x = r1, weight = w2, bias = b2, strides = " +
        ints({1}) + ", dilations = " + ints({1}) +
        ", groups = int32(1), pad_type = string(\"same\"))[name = string(\"c2\")];\n"
        "        tensor<fp32, [1, 128, 31]> r2 = relu(x = c2)[name = string(\"r2\")];\n"
        "        tensor<fp32, [1, 128, 15]> c3 = conv(x = r2, weight = w3, bias = b3, strides = " +
        ints({2}) + ", dilations = " + ints({1}) +
        ", groups = int32(1), pad_type = string(\"valid\"))[name = string(\"c3\")];\n"
        "        tensor<fp32, [1, 128, 15]> r3 = relu(x = c3)[name = string(\"r3\")];\n"
        "        tensor<fp32, [1, 128]> pooled = reduce_mean(x = r3, axes = " +
        ints({2}) +
        ", keep_dims = bool(false))[name = string(\"pooled\")];\n"
        "        tensor<fp32, [1, 1, 128]> step = expand_dims(x = pooled, axes = " +
        ints({0}) +
        ")[name = string(\"step\")];\n"
        "        (tensor<fp32, [1, 1, 128]> o, tensor<fp32, [1, 128]> new_hidden_state, tensor<fp32, [1, "
        "128]> "
        "new_cell_state) = lstm(x = step, initial_h = hidden_state, initial_c = cell_state, weight_ih = wih, "
        "weight_hh = whh, bias = bl, direction = string(\"forward\"), output_sequence = bool(false))[name = "
        "string(\"lstm\")];\n"
        "        tensor<fp32, [1, 128]> h = squeeze(x = o, axes = " +
        ints({0}) +
        ")[name = string(\"h\")];\n"
        "        tensor<fp32, [1, 1]> logit = linear(x = h, weight = wo, bias = bo)[name = "
        "string(\"logit\")];\n"
        "        tensor<fp32, [1, 1]> vad_output = sigmoid(x = logit)[name = string(\"vad_output\")];\n"
        "    } -> (vad_output, new_hidden_state, new_cell_state);\n}\n");
    // The names and shapes are those of the ordinary variant in sileroWriter, so the same calling
    // code can run either model.
    writer.input({"audio_input", "MultiArray", "Float32", {1, 4160}});
    writer.input({"hidden_state", "MultiArray", "Float32", {1, 128}});
    writer.input({"cell_state", "MultiArray", "Float32", {1, 128}});
    writer.output({"vad_output", "MultiArray", "Float32", {1, 1}});
    writer.output({"new_hidden_state", "MultiArray", "Float32", {1, 128}});
    writer.output({"new_cell_state", "MultiArray", "Float32", {1, 128}});
    writer.author("Aurelon benchmark fixtures");
    writer.write();
}

// Holds each level for one chunk: {0.1, 0.9} with 4096 gives 8192 samples, which the mean model
// scores as about 0.1 and then 0.9. This only works if chunkSize is the model's own chunk length.
// No levels give an empty vector.
std::vector<float> chunkedLevels(const std::vector<float>& levels, std::size_t chunkSize) {
    std::vector<float> samples;
    samples.reserve(levels.size() * chunkSize);
    for (float level : levels) samples.insert(samples.end(), chunkSize, level);
    return samples;
}

// Kernel and stride are both one hop, so frames don't overlap and a partial frame at the end is
// dropped: with a hop of 160, 1000 samples give 6 frames. The result is transposed so that frames
// come before feature columns, as the scorer reads them.
void writeFsmnPreprocessor(const fs::path& folder, const FsmnOptions& options) {
    const std::int64_t hop = options.samplesPerFrame, width = options.frameWidth;
    // Every output channel takes the frame's first sample.
    std::vector<float> taps(static_cast<std::size_t>(width * hop), 0.0f);
    // The weights are laid out filter by filter, hop values each, so index c * hop is the first
    // tap of filter c. With a hop of 160, filter 2 has its single 1 at index 320.
    for (std::int64_t c = 0; c < width; ++c) taps[static_cast<std::size_t>(c * hop)] = 1.0f;
    BundleWriter writer(folder / "FsmnVadPreprocessor.mlmodelc");
    writer.weight("taps", taps, {width, 1, hop}, W::float32);
    // With emptyBatch the real frames take another name, because "features" may be defined only
    // once and now belongs to a tensor whose first dimension is 0. The caller still finds the
    // output under its usual name, but without data.
    writer.program(
        "program(1.3)\n{\n"
        "    func main<ios18>(tensor<fp32, [1, ?]> waveform) {\n"
        "        {{taps}}\n"
        "        tensor<fp32, [1, 1, ?]> x = expand_dims(x = waveform, axes = " +
        ints({1}) +
        ")[name = string(\"x\")];\n"
        "        tensor<fp32, [1, " +
        str(width) + ", ?]> frames = conv(x = x, weight = taps, strides = " + ints({hop}) +
        ", dilations = " + ints({1}) +
        ", groups = int32(1), pad_type = string(\"valid\"))[name = string(\"frames\")];\n"
        "        tensor<fp32, [1, ?, " +
        str(width) + "]> " + (options.emptyBatch ? "framesFirst" : "features") +
        " = transpose(x = frames, perm = " + ints({0, 2, 1}) + ")[name = string(\"" +
        (options.emptyBatch ? "framesFirst" : "features") + "\")];\n" +
        (options.emptyBatch ? "        tensor<fp32, [0, 10, " + str(width) + "]> features = fill(shape = " +
                                  ints({0, 10, width}) + ", value = fp32(1))[name = string(\"features\")];\n"
                            : std::string()) +
        "    } -> (features);\n}\n");
    // The default shape is a single hop, which matches the one frame in the default output shape.
    // The pairs after it are the limits of each dimension: one batch, and 1 to maxSamples samples.
    writer.input({"waveform", "MultiArray", "Float32", {1, hop}, {{1, 1}, {1, options.maxSamples}}});
    writer.output({"features", "MultiArray", "Float32", {1, 1, width}});
    writer.author("Aurelon test fixtures");
    finish(writer, folder, "FsmnVadPreprocessor", options.packages);
}

void writeFsmnScorer(const fs::path& folder, const FsmnOptions& options) {
    BundleWriter writer(folder / "FsmnVad.mlmodelc");
    // The end mask lets the first two axes run to their full length, so the 1 and 0 given as their
    // ends are ignored and the number of frames may vary. Only column 0 is cut out. The factor is
    // 1/32768: a level of 8192 gives silence 0.25 and speech 0.75. Nothing is clamped, so levels
    // outside 0 to 32768 give scores outside 0 to 1.
    std::string body =
        "        tensor<fp32, [1, ?, 1]> level = slice_by_index(x = feats, begin = " + ints({0, 0, 0}) +
        ", end = " + ints({1, 0, 1}) + ", end_mask = " + bools({true, true, false}) +
        ")[name = string(\"level\")];\n"
        "        tensor<fp32, [1, ?, 1]> silence = mul(x = level, y = fp32(0.000030517578125))[name = "
        "string(\"silence\")];\n"
        "        tensor<fp32, [1, ?, 1]> speech = sub(x = fp32(1), y = silence)[name = "
        "string(\"speech\")];\n";
    // Tests whether a count is set, not its value. When set, only the first scores up to that
    // count are returned, so their number can differ from the number of feature frames.
    if (options.scoreFrames) {
        body +=
            "        tensor<fp32, [1, ?, 2]> all = concat(values = (silence, speech), axis = int32(2), "
            "interleave = "
            "bool(false))[name = string(\"all\")];\n"
            "        tensor<fp32, [1, ?, 2]> scores = slice_by_index(x = all, begin = " +
            ints({0, 0, 0}) + ", end = " + ints({1, *options.scoreFrames, 2}) +
            ")[name = string(\"scores\")];\n";
    } else {
        body +=
            "        tensor<fp32, [1, ?, 2]> scores = concat(values = (silence, speech), axis = int32(2), "
            "interleave = bool(false))[name = string(\"scores\")];\n";
    }
    writer.program("program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, ?, 400]> feats) {\n" + body +
                   "    } -> (scores);\n}\n");
    // The frame count is declared as one of four sizes, so 600 frames would have to be padded to
    // 1024. The width is fixed at 400, so the preprocessor's frameWidth has to be 400 for the two
    // to fit together. The empty braces leave out the ranges that the preprocessor's waveform
    // uses.
    writer.input({"feats",
                  "MultiArray",
                  "Float32",
                  {1, 512, 400},
                  {},
                  {{1, 512, 400}, {1, 1024, 400}, {1, 2048, 400}, {1, 3072, 400}}});
    writer.output({"scores", "MultiArray", "Float32", {1, 512, 2}});
    writer.author("Aurelon test fixtures");
    finish(writer, folder, "FsmnVad", options.packages);
}

// Both get the same options, so the pair ends up in one folder and in one format, bundles or
// packages.
void writeFsmnModels(const fs::path& folder, const FsmnOptions& options) {
    writeFsmnPreprocessor(folder, options);
    writeFsmnScorer(folder, options);
}

// The levels are on the scorer's scale, where 32768 is full silence: {0, 32768} fed straight
// through both models scores speech 1 and then 0. samplesPerFrame has to equal the option the
// preprocessor was written with, or levels and frames drift apart.
std::vector<float> framedLevels(const std::vector<float>& silence, std::size_t samplesPerFrame) {
    std::vector<float> samples;
    samples.reserve(silence.size() * samplesPerFrame);
    for (float level : silence) samples.insert(samples.end(), samplesPerFrame, level);
    return samples;
}

}  // namespace testing::vad
