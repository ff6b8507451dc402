/*
 * Writes model bundles whose programs compute simple formulas, and offers the same formulas as
 * functions so that tests can work out the expected outputs. writeRepository picks the names,
 * writeBundle maps each name to a Stage from encoder or decoder, and kokoro::writeStage puts it on
 * disk. A Stage joins declared inputs and outputs, a program text and a callback that stores
 * weights, and these have to agree on names and shapes. The small formula helpers feed both the
 * weight tables and the public functions, which keeps the two in step.
 */
#include "testing/cadrel/CadrelModelSet.h"

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>

#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/CostLayers.h"
#include "testing/coreml/MilText.h"
#include "testing/kokoro/KokoroModelSet.h"

namespace testing::cadrel {

namespace fs = std::filesystem;
using kokoro::Dim;
using kokoro::Stage;
using mil::f32;
using mil::ints;
using mil::let;

namespace {

// Frame counts of the decoder bundles. writeBundle and writeRepository both walk this list, so a
// new bucket needs an entry here and nowhere else.
const std::vector<int> kBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};

// These three helpers fill the encoder's weight tables and also serve meanOf and logDeviationOf,
// so a change here moves the model and the expected values together.
float channelOffset(std::int64_t k) {
    return static_cast<float>(k) / 1000.0f;
}
float idDeviation(std::int32_t id) {
    return 0.004f * static_cast<float>(id) - 0.5f;
}
float channelDeviation(std::int64_t k) {
    return -0.03f * static_cast<float>(k % 7);
}

std::vector<float> table(std::int64_t count, const std::function<float(std::int64_t)>& of) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) values[static_cast<std::size_t>(k)] = of(k);
    return values;
}

// `value` (fp32) as the output `name` of the element type asked for.
std::string emit(const std::string& value, const std::string& name, const std::string& shape,
                 const std::string& type) {
    // A program value needs the declared output name even when no conversion is due, hence the
    // identity.
    if (type == "fp32") return let("tensor<fp32, " + shape + ">", name, "identity(x = " + value + ")");
    return let("tensor<" + type + ", " + shape + ">", name,
               "cast(x = " + value + ", dtype = string(\"" + type + "\"))");
}

Stage encoder(const ModelSetOptions& o) {
    const std::int64_t C = o.channels;
    const std::string outType = o.float16Outputs ? "fp16" : "fp32";
    // The callback outlives this call inside the returned Stage, so it captures the options by
    // value; the inner reference in the logTable lambda points to that copy.
    Stage s{
        "encoder.mlmodelc",
        {{"tokens", "int32", {Dim::fixed(1), Dim::fixed(kTokens)}},
         {"x_mask", "fp32", {Dim::fixed(1), Dim::fixed(1), Dim::fixed(kTokens)}}},
        {{"m_p", o.int32Mean ? "int32" : outType, {Dim::fixed(1), Dim::fixed(C), Dim::fixed(o.meanTokens)}},
         {"logs_p", outType, {Dim::fixed(1), Dim::fixed(C), Dim::fixed(kTokens)}}},
        {},
        [o, C](BundleWriter& writer) {
            using WT = BundleWriter::WeightType;
            // Shape [1, C, 1] lets one value per channel broadcast over the token axis when it is
            // added to a [1, 1, 512] row.
            writer.weight("ramp", table(C, channelOffset), {1, C, 1}, WT::float32);
            writer.weight("deviation", table(C, channelDeviation), {1, C, 1}, WT::float32);
            // Indexed directly by token id, as is logTable, so input ids must lie in 0 to 255.
            writer.weight("sigmaTable",
                          table(kDurationTable,
                                [](std::int64_t id) { return idDeviation(static_cast<std::int32_t>(id)); }),
                          {kDurationTable}, WT::float32);
            writer.weight("logTable",
                          table(kDurationTable,
                                [&o](std::int64_t id) { return logwOf(static_cast<std::int32_t>(id), o); }),
                          {kDurationTable}, WT::float32);
        }};
    // The same flag guards the "logw" lines of the program below; the declared outputs and the
    // program must change together.
    if (!o.withoutLogw)
        s.outputs.push_back({"logw", outType, {Dim::fixed(1), Dim::fixed(1), Dim::fixed(kTokens)}});
    const std::string row = mil::dims({1, 1, kTokens});
    const std::string wide = mil::dims({1, C, kTokens});
    // The names in double braces match the weights stored by the callback above. The mean is (id +
    // k / 1000) × mask: id 5 in channel 20 gives 5.02, or 0 where the mask is 0.
    s.body = "{{ramp}}\n{{deviation}}\n{{sigmaTable}}\n{{logTable}}\n" +
             let(f32({1, kTokens}), "ids", "cast(x = tokens, dtype = string(\"fp32\"))") +
             let(f32({1, 1, kTokens}), "idRow", "expand_dims(x = ids, axes = " + ints({1}) + ")") +
             let(f32({1, C, kTokens}), "shifted", "add(x = idRow, y = ramp)") +
             let(f32({1, C, kTokens}), "mean", "mul(x = shifted, y = x_mask)");
    std::string mean = "mean";
    // Cuts off the last positions so the program's shape equals the declared one. meanTokens must
    // be from 1 to kTokens, since a larger value is declared but not produced.
    if (o.meanTokens < kTokens) {
        s.body += let(f32({1, C, o.meanTokens}), "meanCut",
                      "slice_by_index(x = mean, begin = " + ints({0, 0, 0}) +
                          ", end = " + ints({1, C, o.meanTokens}) + ")");
        mean = "meanCut";
    }
    // The mask is not applied to "logs_p" or "logw", so positions after the tokens hold the values
    // of whatever id stands there.
    s.body += emit(mean, "m_p", mil::dims({1, C, o.meanTokens}), o.int32Mean ? "int32" : outType) +
              let(f32({1, kTokens}), "idSigma", "gather(x = sigmaTable, indices = tokens, axis = int32(0))") +
              let(f32({1, 1, kTokens}), "sigmaRow", "expand_dims(x = idSigma, axes = " + ints({1}) + ")") +
              let(f32({1, C, kTokens}), "deviations", "add(x = sigmaRow, y = deviation)") +
              emit("deviations", "logs_p", wide, outType);
    if (!o.withoutLogw)
        s.body += let(f32({1, kTokens}), "idLog", "gather(x = logTable, indices = tokens, axis = int32(0))") +
                  let(f32({1, 1, kTokens}), "logRow", "expand_dims(x = idLog, axes = " + ints({1}) + ")") +
                  emit("logRow", "logw", row, outType);
    else
        s.body += "        // no logw\n";
    return s;
}

// Builds the program as a chain in which `last` names the newest value. Each optional step reads
// `last` and then replaces it, so the final emit takes the right one whichever options are set.
Stage decoder(const std::string& file, std::int64_t F, const ModelSetOptions& o) {
    const std::int64_t C = o.channels;
    const std::int64_t samples = o.audioSamples > 0 ? o.audioSamples : F * kHop;
    Stage s{file,
            {{"z_p", "fp32", {Dim::fixed(1), Dim::fixed(C), Dim::fixed(F)}},
             {"y_mask", "fp32", {Dim::fixed(1), Dim::fixed(1), Dim::fixed(F)}}},
            {{"audio", o.float16Outputs ? "fp16" : "fp32", {Dim::fixed(1), Dim::fixed(samples)}}},
            {},
            {}};
    // Transposing puts the channels of one frame side by side, so the later reshape lays frame
    // after frame. Sample t × 256 + k comes from z_p[k, t]: channel 5 of frame 2 lands at sample
    // 517.
    s.body = let(f32({1, C, F}), "masked", "mul(x = z_p, y = y_mask)") +
             let(f32({1, F, C}), "cols", "transpose(x = masked, perm = " + ints({0, 2, 1}) + ")");
    std::string frames = "cols";
    // Fills each frame up to kHop columns with copies of its mask value, 64 of them for 192
    // channels. With C equal to kHop there is nothing to fill; a larger C would not fit the
    // reshape.
    if (C < kHop) {
        s.body += let(f32({1, F, 1}), "maskCol", "transpose(x = y_mask, perm = " + ints({0, 2, 1}) + ")") +
                  let(f32({1, F, kHop - C}), "maskTile",
                      "tile(x = maskCol, reps = " + ints({1, 1, kHop - C}) + ")") +
                  let(f32({1, F, kHop}), "framesOut",
                      "concat(values = (cols, maskTile), axis = int32(2), interleave = bool(false))");
        frames = "framesOut";
    }
    s.body +=
        let(f32({1, F * kHop}), "flat", "reshape(x = " + frames + ", shape = " + ints({1, F * kHop}) + ")") +
        let(f32({1, F * kHop}), "scaled", "mul(x = flat, y = " + mil::fp32(o.gain) + ")");
    std::string last = "scaled";
    if (o.sqrtAudio) {
        // The root is taken after the gain, so the sign of the gain decides whether positive
        // values turn into NaN.
        s.body += let(f32({1, F * kHop}), "rooted", "sqrt(x = scaled)");
        last = "rooted";
    }
    if (o.decoderCost > 0) {
        // The weights are drawn again, in the same order, when the bundle is written.
        BundleWriter scratch(fs::temp_directory_path() / "cadrel-cost-unused.mlmodelc");
        // Seed and arguments must match those in the weights callback below, so that the text made
        // here and the weights stored there belong together. This call is made for its text.
        std::mt19937 textGenerator(11);
        // The name h2 comes from the text residualFeedForward returns. Its sum times zero is added
        // to every sample, which ties the extra work to the output and leaves the audio unchanged
        // while the sum is finite.
        s.body += mil::residualFeedForward(scratch, textGenerator, "cols", C, o.decoderCost) +
                  let(f32({1, 1}), "costSum",
                      "reduce_sum(x = h2, axes = " + ints({1, 2}) + ", keep_dims = bool(false))") +
                  let(f32({1, 1}), "cost", "mul(x = costSum, y = fp32(0))") +
                  let(f32({1, F * kHop}), "costed", "add(x = " + last + ", y = cost)");
        last = "costed";
        const std::int64_t width = o.decoderCost;
        s.weights = [C, width](BundleWriter& writer) {
            std::mt19937 generator(11);
            mil::residualFeedForward(writer, generator, "cols", C, width);
        };
    }
    // A slice can shorten but not lengthen, so audioSamples must not exceed F × 256, which is
    // 65536 for the smallest bucket.
    if (o.audioSamples > 0) {
        s.body += let(f32({1, samples}), "cut",
                      "slice_by_index(x = " + last + ", begin = " + ints({0, 0}) +
                          ", end = " + ints({1, samples}) + ")");
        last = "cut";
    }
    s.body += emit(last, "audio", mil::dims({1, samples}), o.float16Outputs ? "fp16" : "fp32");
    return s;
}

}  // namespace

// The fp32 value where the mask is 1, before a cast to fp16 or int32.
float meanOf(std::int32_t id, std::int64_t channel) {
    return static_cast<float>(id) + channelOffset(channel);
}

// Id 100 in channel 9 gives (0.4 - 0.5) + (-0.03 × 2) = -0.16.
float logDeviationOf(std::int32_t id, std::int64_t channel) {
    return idDeviation(id) + channelDeviation(channel);
}

float expFramesOf(std::int32_t id, const ModelSetOptions& options) {
    // An override wins over the formula; without one, id 6 gives 6 % 4 + 0.5 = 2.5.
    if (const auto found = options.expFrames.find(id); found != options.expFrames.end()) return found->second;
    return static_cast<float>(id % 4) + 0.5f;
}

float logwOf(std::int32_t id, const ModelSetOptions& options) {
    // An override has to be positive for a finite result: 0 gives minus infinity.
    return std::log(expFramesOf(id, options));
}

// Matches the full file name, extension included, and throws std::out_of_range for a name that is
// neither the encoder nor a listed bucket. options.skip is not consulted here.
void writeBundle(const fs::path& folder, const std::string& file, const ModelSetOptions& options) {
    if (file == "encoder.mlmodelc") {
        kokoro::writeStage(folder, encoder(options));
        return;
    }
    for (const int bucket : kBuckets)
        if (file == "synthesizer_f" + std::to_string(bucket) + ".mlmodelc") {
            kokoro::writeStage(folder, decoder(file, bucket, options));
            return;
        }
    throw std::out_of_range("no Cadrel bundle " + file);
}

std::vector<std::string> writeRepository(const fs::path& folder, const ModelSetOptions& options) {
    std::vector<std::string> names{"encoder.mlmodelc"};
    for (const int bucket : kBuckets) names.push_back("synthesizer_f" + std::to_string(bucket) + ".mlmodelc");
    std::vector<std::string> written;
    for (const auto& name : names) {
        // Entries in skip are full names such as "synthesizer_f256.mlmodelc"; skipped names are
        // missing from the result too.
        if (options.skip.count(name)) continue;
        writeBundle(folder, name, options);
        written.push_back(name);
    }
    return written;
}

}  // namespace testing::cadrel
