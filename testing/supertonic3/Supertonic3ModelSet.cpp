/*
 * Writes a scripted model repository to disk. Each model writer builds its program as text from
 * `let` lines, where a line may only use names bound above it, puts it in a Stage with the
 * declared inputs and outputs, and hands that to kokoro::writeStage. writeRepository runs these
 * writers and the JSON builders over one folder and collects the names. The parts are tied by
 * shared numbers: indexer ids must stay inside the lookup table, and the config's products must
 * match the frame and channel constants.
 */
#include "testing/supertonic3/Supertonic3ModelSet.h"

#include <fstream>
#include <random>

#include "platform/foundation/DecimalText.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/CostLayers.h"
#include "testing/coreml/MilText.h"
#include "testing/kokoro/KokoroModelSet.h"

namespace testing::supertonic3 {

namespace fs = std::filesystem;
using kokoro::Dim;
using kokoro::Stage;
using kokoro::StageTensor;
using mil::ints;
using mil::let;

namespace {

Dim one() {
    return Dim::fixed(1);
}

StageTensor textIds() {
    return {"text_ids", "int32", {one(), Dim::fixed(128)}};
}
StageTensor textMask() {
    return {"text_mask", "fp32", {one(), one(), Dim::fixed(128)}};
}
StageTensor styleTtl() {
    return {"style_ttl", "fp32", {one(), Dim::fixed(50), Dim::fixed(256)}};
}
StageTensor textEmb() {
    return {"text_emb", "fp32", {one(), Dim::fixed(256), Dim::fixed(128)}};
}

// Registers the weight and returns its placeholder. Both callers run this from the stage's weights
// callback and drop the result, since their bodies already spell "{{table}}", so the weight name
// and that text must change together.
std::string tableConstant(BundleWriter& writer) {
    std::vector<float> table(static_cast<std::size_t>(kTableSize));
    for (std::size_t k = 0; k < table.size(); ++k) table[k] = static_cast<float>(k);
    writer.weight("table", table, {kTableSize}, BundleWriter::WeightType::float32);
    return "{{table}}";
}

// Creates missing parent folders first, which "voice_styles/" relies on, and replaces an existing
// file.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

void writeDurationPredictor(const fs::path& bundle, int values) {
    Stage s{bundle.filename().string(),
            {textIds(), textMask(), {"style_dp", "fp32", {one(), Dim::fixed(8), Dim::fixed(16)}}},
            {{"duration", "fp32", {Dim::fixed(values)}}},
            {},
            [](BundleWriter& writer) { tableConstant(writer); }};
    s.body =
        "{{table}}\n" +
        let(mil::f32({1, 128}), "picked", "gather(x = table, indices = text_ids, axis = int32(0))") +
        let(mil::f32({1, 1}), "pickedSum",
            "reduce_sum(x = picked, axes = " + ints({1}) + ", keep_dims = bool(true))") +
        let(mil::f32({1}), "pickedFlat", "reshape(x = pickedSum, shape = " + ints({1}) + ")") +
        let(mil::f32({1}), "nothing", "mul(x = pickedFlat, y = fp32(0))") +
        let(mil::f32({1, 1, 1}), "ones",
            "reduce_sum(x = text_mask, axes = " + ints({2}) + ", keep_dims = bool(true))") +
        let(mil::f32({1}), "onesFlat", "reshape(x = ones, shape = " + ints({1}) + ")") +
        let(mil::f32({1}), "tenths", "mul(x = onesFlat, y = fp32(0.1))") +
        let(mil::f32({1, 1, 1}), "dp0",
            "slice_by_index(x = style_dp, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 1, 1}) + ")") +
        let(mil::f32({1}), "dpFlat", "reshape(x = dp0, shape = " + ints({1}) + ")") +
        let(mil::f32({1}), "sum", "add(x = tenths, y = dpFlat)") +
        let(mil::f32({1}), values == 1 ? "duration" : "first", "add(x = sum, y = nothing)");
    // The single-value program already bound "duration" above. Here that line was bound as
    // "first", which leaves the declared output name free for the concatenated pair.
    if (values != 1)
        s.body += let(mil::f32({1}), "second", "add(x = first, y = fp32(1))") +
                  let(mil::f32({2}), "duration",
                      "concat(values = (first, second), axis = int32(0), interleave = bool(false))");
    kokoro::writeStage(bundle.parent_path(), s);
}

void writeTextEncoder(const fs::path& bundle) {
    Stage s{bundle.filename().string(),
            {textIds(), textMask(), styleTtl()},
            {textEmb()},
            {},
            [](BundleWriter& writer) { tableConstant(writer); }};
    // The looked-up row gains a channel axis, [1, 128] to [1, 1, 128], and is then repeated 256
    // times along it, so all channels are equal. The mask and the style are declared as inputs but
    // do not enter the result.
    s.body = "{{table}}\n" +
             let(mil::f32({1, 128}), "picked", "gather(x = table, indices = text_ids, axis = int32(0))") +
             let(mil::f32({1, 1, 128}), "row", "expand_dims(x = picked, axes = " + ints({1}) + ")") +
             let(mil::f32({1, 256, 128}), "text_emb", "tile(x = row, reps = " + ints({1, 256, 1}) + ")");
    kokoro::writeStage(bundle.parent_path(), s);
}

// Only the latent and the two step inputs reach the output; the other four are declared for the
// interface alone. A latent value of 2 at step 3 of 8 gives 2 × 0.5 + 0.375 = 1.375.
void writeVectorEstimator(const fs::path& bundle, std::int64_t frames, std::int64_t costWidth) {
    const Dim length = frames > 0 ? Dim::fixed(frames) : Dim::flexible(1, -1, 128);
    const Dim batch = frames > 0 ? one() : Dim::flexible(1, 2, 1);
    // Program text writes a flexible dimension as -1, so these two must follow the same condition
    // as the Dim values above, or the declared and computed shapes would disagree.
    const std::int64_t shown = frames > 0 ? frames : -1;
    const std::int64_t items = frames > 0 ? 1 : -1;
    Stage s{bundle.filename().string(),
            {{"noisy_latent", "fp32", {batch, Dim::fixed(kChannels), length}},
             textEmb(),
             styleTtl(),
             {"latent_mask", "fp32", {batch, one(), length}},
             textMask(),
             {"current_step", "fp32", {one()}},
             {"total_step", "fp32", {one()}}},
            {{"denoised_latent", "fp32", {batch, Dim::fixed(kChannels), length}}},
            {},
            {}};
    s.body = let(mil::f32({1}), "shift", "real_div(x = current_step, y = total_step)") +
             let(mil::f32({items, kChannels, shown}), "half", "mul(x = noisy_latent, y = fp32(0.5))");
    if (costWidth <= 0) {
        s.body += let(mil::f32({items, kChannels, shown}), "denoised_latent", "add(x = half, y = shift)");
    } else {
        // The layers' text does not depend on the writer; the weights are written by the stage.
        BundleWriter scratch(bundle.parent_path() / "unused.mlmodelc");
        // The layers are generated twice: here for their program text, and in the weights callback
        // for the real writer. The same seed, input name, channels and width keep the two runs in
        // step.
        std::mt19937 textGenerator(7);
        s.body += let(mil::f32({items, shown, kChannels}), "frameRows",
                      "transpose(x = noisy_latent, perm = " + ints({0, 2, 1}) + ")") +
                  mil::residualFeedForward(scratch, textGenerator, "frameRows", kChannels, costWidth) +
                  let(mil::f32({1, 1, 1}), "cost",
                      "reduce_sum(x = h2, axes = " + ints({1, 2}) + ", keep_dims = bool(true))") +
                  let(mil::f32({1, 1, 1}), "nothing", "mul(x = cost, y = fp32(0))") +
                  let(mil::f32({items, kChannels, shown}), "moved", "add(x = half, y = shift)") +
                  let(mil::f32({items, kChannels, shown}), "denoised_latent", "add(x = moved, y = nothing)");
        // Runs against the stage's own writer and ignores the returned text, which the body
        // already contains.
        s.weights = [costWidth](BundleWriter& writer) {
            std::mt19937 generator(7);
            mil::residualFeedForward(writer, generator, "frameRows", kChannels, costWidth);
        };
    }
    kokoro::writeStage(bundle.parent_path(), s);
}

// Only channel 0 of the first batch item is read, so a second item changes nothing in the output.
void writeVocoder(const fs::path& bundle, std::int64_t samplesPerFrame) {
    const Dim frames = Dim::flexible(1, -1, 16);
    Stage s{bundle.filename().string(),
            {{"latent", "fp32", {Dim::flexible(1, 2, 1), Dim::fixed(kChannels), frames}}},
            {{"wav", "fp32", {one(), Dim::flexible(samplesPerFrame, -1, samplesPerFrame * 16)}}},
            {},
            {}};
    // The end mask makes the slice run to the last frame, whatever the 0 in `end` says. The
    // transpose puts each frame in its own row before tiling, so repeats stay adjacent: frames a,
    // b at three samples each give aaabbb, where tiling the untransposed row would give ababab.
    s.body = let(mil::f32({1, 1, -1}), "first",
                 "slice_by_index(x = latent, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 1, 0}) +
                     ", end_mask = " + mil::bools({false, false, true}) + ")") +
             let(mil::f32({1, -1, 1}), "column", "transpose(x = first, perm = " + ints({0, 2, 1}) + ")") +
             let(mil::f32({1, -1, samplesPerFrame}), "held",
                 "tile(x = column, reps = " + ints({1, 1, samplesPerFrame}) + ")") +
             let(mil::f32({1, -1}), "wav", "reshape(x = held, shape = " + ints({1, -1}) + ")");
    kokoro::writeStage(bundle.parent_path(), s);
}

namespace {

// Builds the three-level array with `first` in the leading cell and 0 elsewhere: dims {1, 2, 2}
// and 0.5 give [[[0.5,0],[0,0]]]. dims[0] is not read, so the data holds one outer item, and
// absent second or third dims count as 1.
std::string nested(const std::vector<std::int64_t>& dims, float first) {
    const std::int64_t rows = dims.size() > 1 ? dims[1] : 1;
    const std::int64_t cols = dims.size() > 2 ? dims[2] : 1;
    std::string text = "[[";
    for (std::int64_t r = 0; r < rows; ++r) {
        text += r ? ",[" : "[";
        for (std::int64_t c = 0; c < cols; ++c) {
            if (c) text += ",";
            text += r == 0 && c == 0 ? platform::foundation::shortestFloatDecimal(first) : "0";
        }
        text += "]";
    }
    return text + "]]";
}

std::string dimsText(const std::vector<std::int64_t>& dims) {
    std::string text = "[";
    for (std::size_t k = 0; k < dims.size(); ++k) text += (k ? "," : "") + std::to_string(dims[k]);
    return text + "]";
}

}  // namespace

// The dims are written as passed, while the data follows only their second and third entries.
std::string voiceStyleJson(float dpOffset, std::vector<std::int64_t> ttlDims,
                           std::vector<std::int64_t> dpDims) {
    return R"({"style_ttl":{"data":)" + nested(ttlDims, 0.0f) + R"(,"dims":)" + dimsText(ttlDims) +
           R"(,"type":"float32"},"style_dp":{"data":)" + nested(dpDims, dpOffset) + R"(,"dims":)" +
           dimsText(dpDims) + R"(,"type":"float32"}})";
}

// An unknown name gets the same 0.5 as "F1". "M1" is at position 5 and gives 1.0.
float voiceDpOffset(const std::string& rawValue) {
    static const std::vector<std::string> voices{"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};
    for (std::size_t k = 0; k < voices.size(); ++k)
        if (voices[k] == rawValue) return 0.5f + 0.1f * static_cast<float>(k);
    return 0.5f;
}

// The position in the array is the scalar and the entry is its id; size 3 gives [0,1,2]. The
// default size, 880, stays below the table's 1024 rows, so every id it yields can be looked up.
std::string indexerJson(std::int64_t size) {
    std::string text = "[";
    for (std::int64_t k = 0; k < size; ++k) text += (k ? "," : "") + std::to_string(k);
    return text + "]";
}

// These literals mirror the header's constants: 512 × 6 = 3072 samples per frame and 24 × 6 = 144
// channels. Change them together.
std::string defaultConfigJson() {
    return R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24},"tts_version":"3"})";
}

// The default options give 28 names: four top-level bundles, three flexible variants, nine bucket
// variants, two JSON files and ten voices. An empty quantization list simply drops its group.
std::vector<std::string> writeRepository(const fs::path& folder, const RepositoryOptions& options) {
    std::vector<std::string> written;
    // Records the name relative to the folder and returns the full path, so each name listed goes
    // with one write call.
    const auto add = [&](const std::string& name) {
        written.push_back(name);
        return folder / name;
    };
    writeTextEncoder(add("TextEncoder_v2.mlmodelc"));
    writeDurationPredictor(add("DurationPredictor_v2.mlmodelc"), options.durationValues);
    writeVocoder(add("Vocoder.mlmodelc"), options.vocoderSamplesPerFrame);
    if (options.fp16Estimator) writeVectorEstimator(add("VectorEstimator_v2.mlmodelc"));
    for (const std::string& q : options.dynamicQuantizations)
        writeVectorEstimator(add("VectorEstimatorVariants/VectorEstimator_v2_" + q + ".mlmodelc"));
    for (const std::string& q : options.bucketQuantizations)
        for (const std::int64_t bucket : {128, 256, 512})
            writeVectorEstimator(add("VectorEstimatorVariants/VectorEstimator_v2_L" + std::to_string(bucket) +
                                     "_" + q + ".mlmodelc"),
                                 bucket);
    // The config text is fixed, so it still describes 3,072 samples per frame when
    // vocoderSamplesPerFrame is set to another hop.
    writeFile(add("tts.json"), defaultConfigJson());
    writeFile(add("unicode_indexer.json"), indexerJson());
    if (options.voices)
        for (const std::string voice : {"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"})
            writeFile(add("voice_styles/" + voice + ".json"), voiceStyleJson(voiceDpOffset(voice)));
    return written;
}

}  // namespace testing::supertonic3
