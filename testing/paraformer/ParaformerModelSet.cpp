/*
 * Writes small Core ML models whose arithmetic is scripted, so that a speech pipeline run over
 * them yields token ids known in advance, together with the vocabulary that turns ids into text.
 * Each program is MIL text built by chaining named values, and the name, shape and number type of
 * one model's output have to suit whatever consumes it. The mean of a stretch of samples becomes a
 * feature, travels in the encoder's first column and comes out as an alpha, while further encoder
 * columns carry the bucket and the length to the decoder. The decoder uses those columns to pick a
 * script and to check its inputs. Options bend single outputs or add work of a real model's size
 * that is multiplied by zero.
 */
#include "testing/paraformer/ParaformerModelSet.h"

#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/CostLayers.h"
#include "testing/coreml/MilText.h"

namespace testing::paraformer {

namespace fs = std::filesystem;
using mil::f16;
using mil::f32;
using mil::i32;
using mil::ints;
using mil::let;
using mil::seeded;
using mil::str;

namespace {

constexpr std::int64_t kAny = -1;        // a dimension the program learns when it runs
constexpr std::int64_t kSelectors = 16;  // bucket / 128, rounded: 1, 2, 4, 8, 14

// Every bucket needs its own selector between 1 and 15: two buckets that round to the same one
// would share a table row in writeDecoder, and 1984 / 128 = 15.5 would already round to 16, past
// the last row. Selector 0 stays free for an encoder output without valid frames.
const std::vector<std::int64_t>& buckets() {
    static const std::vector<std::int64_t> values{128, 256, 512, 1024, 1800};
    return values;
}

// The program text and the declared output both take their name from here, so a renamed output
// stays consistent within its model and is missing only for whoever looks it up by the regular
// name.
std::string out(const ModelSetOptions& options, const std::string& name) {
    return options.missingOutput == name ? name + "_renamed" : name;
}

// Comes last in each writer function, once weights, program and descriptions have been handed
// over. Only the package form gets its path here; the path for the other form was given to the
// BundleWriter constructor.
void finish(BundleWriter& writer, const fs::path& folder, const std::string& name, bool package) {
    writer.author("Aurelon test fixtures");
    if (package)
        writer.writePackage(folder / (name + ".mlpackage"));
    else
        writer.write();
}

// Lists the exact input shapes a model accepts, one per bucket, so a length in between, such as
// 300 frames, has to be padded up to 512 by the caller.
std::vector<std::vector<std::int64_t>> bucketShapes(std::int64_t width) {
    std::vector<std::vector<std::int64_t>> shapes;
    for (const auto b : buckets()) shapes.push_back({1, b, width});
    return shapes;
}

// Covers code points up to 0xFFFF, for which three bytes are enough. For example 0x4E03 splits
// into 4, 0x38 and 3 and becomes E4 B8 83.
std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

}  // namespace

// Any precision other than "int8" gives the plain name. The precision changes nothing but the name
// of the model, and entries in options.packages have to use the full name including the suffix.
std::string encoderName(const std::string& precision) {
    return precision == "int8" ? "ParaformerEncoder_int8" : "ParaformerEncoder";
}

std::string decoderName(const std::string& precision) {
    return precision == "int8" ? "ParaformerDecoder_int8" : "ParaformerDecoder";
}

// The loop fills the ids from 3 to just below kMismatchToken with one distinct character each, and
// the assignments after it replace some of them. The ids stay free of gaps, as the array form of
// vocabJson requires, only while kMismatchToken is above 307.
std::map<int, std::string> defaultPieces() {
    std::map<int, std::string> pieces{{0, "<blank>"}, {1, "<s>"}, {2, "</s>"}};
    for (int id = 3; id < kMismatchToken; ++id) pieces[id] = utf8(static_cast<char32_t>(0x4E00 + id));
    const std::string mark = "\xE2\x96\x81";
    pieces[300] = "A@@";
    pieces[301] = mark + "B";
    pieces[302] = "C";
    pieces[303] = mark + "D";
    pieces[304] = "X@@";
    pieces[305] = mark;
    pieces[306] = "";
    pieces[307] = mark + "E";
    pieces[kMismatchToken] = "\xE2\x9C\x97";
    return pieces;
}

std::string vocabJson(const std::map<int, std::string>& pieces, VocabularyForm form) {
    if (form == VocabularyForm::array) {
        nlohmann::json list = nlohmann::json::array();
        // The map iterates in ascending id order, so one running counter finds a gap as well as a
        // first id other than 0. With the ids 0, 1, 3 the third step compares 3 with 2 and throws.
        // An empty map gives an empty array.
        int expected = 0;
        for (const auto& [id, piece] : pieces) {
            if (id != expected++)
                throw std::invalid_argument("an array vocabulary needs the ids 0, 1, 2, ...");
            list.push_back(piece);
        }
        return list.dump();
    }
    // The ordered type keeps the keys in insertion order, hence in numeric order. The plain json
    // type would sort them as strings and put "10" before "2".
    nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
    for (const auto& [id, piece] : pieces) vocab[std::to_string(id)] = piece;
    return vocab.dump();
}

// Each run of kSamplesPerFrame samples becomes one row whose columns all hold the mean of the run
// divided by 32768. A frame of samples at 16384 gives 0.5 in every column. The "valid" padding
// drops an incomplete run at the end.
void writeLevelPreprocessor(const fs::path& folder, const std::string& name,
                            const PreprocessorOptions& options) {
    BundleWriter writer(folder / (name + ".mlmodelc"));
    // A convolution with a kernel of ones sums its window, and a stride equal to the kernel length
    // keeps the windows from overlapping. The program then divides by a literal 160, so
    // kSamplesPerFrame must stay 160 for the result to be a mean.
    writer.weight("ones", std::vector<float>(kSamplesPerFrame, 1.0f), {1, 1, kSamplesPerFrame},
                  BundleWriter::WeightType::float32);
    const std::string features = options.renamed ? "features_renamed" : "features";
    std::string body =
        "        {{ones}}\n" +
        let(f32({1, 1, kAny}), "x", "expand_dims(x = waveform, axes = " + ints({1}) + ")") +
        let(f32({1, 1, kAny}), "sums",
            "conv(x = x, weight = ones, strides = " + ints({kSamplesPerFrame}) +
                ", dilations = " + ints({1}) + ", groups = int32(1), pad_type = string(\"valid\"))") +
        let(f32({1, 1, kAny}), "means", "real_div(x = sums, y = fp32(160))") +
        let(f32({1, 1, kAny}), "levels", "mul(x = means, y = " + mil::fp32(1.0f / 32768.0f) + ")") +
        let(f32({1, kAny, 1}), "column", "transpose(x = levels, perm = " + ints({0, 2, 1}) + ")") +
        let(f32({1, kAny, kFeatureWidth}), "scripted",
            "tile(x = column, reps = " + ints({1, 1, kFeatureWidth}) + ")");
    // `current` names the value the next stage has to read. Each optional stage appends its lines
    // to the body and then moves this name on, so the stages combine freely and the last one feeds
    // the output.
    std::string current = "scripted";
    if (options.realisticCost) {
        // A filter-bank front end of a real recogniser: 25 ms Hann windows every 10 ms, the power
        // spectrum of 512 points, 80 mel bands, their logarithm and a stacking of 560 values per frame.
        // Its result is added times zero.
        std::mt19937 generator(21);
        // This text has to stand before the lines that read powerFrames and melBank, because those
        // names are not defined anywhere in this function. The generator has a fixed seed and is
        // shared with the next weight, so the order of the draws decides the values.
        const std::string spectrum = mil::powerSpectrumFrames(writer, generator, "waveform", kAny, kAny, 80);
        writer.weight("stacking", seeded(kFeatureWidth * 80, generator, 0.05f), {kFeatureWidth, 80});
        // The sum over both axes leaves a single cell, which broadcasts onto the scripted rows
        // however many frames the spectrum has. The epsilon matters for silence: a mel value of 0
        // would give minus infinity, and minus infinity times zero is NaN, which would spread to
        // every feature.
        body += spectrum + "        {{stacking}}\n" +
                let(f32({1, kAny, 80}), "mel", "linear(x = powerFrames, weight = melBank)") +
                let(f32({1, kAny, 80}), "logMel", "log(x = mel, epsilon = fp32(0.000001))") +
                let(f32({1, kAny, kFeatureWidth}), "stacked", "linear(x = logMel, weight = stacking)") +
                let(f32({1, 1, 1}), "total",
                    "reduce_sum(x = stacked, axes = " + ints({1, 2}) + ", keep_dims = bool(true))") +
                let(f32({1, 1, 1}), "silent", "mul(x = total, y = fp32(0))") +
                let(f32({1, kAny, kFeatureWidth}), "summed", "add(x = scripted, y = silent)");
        current = "summed";
    }
    std::string type = f32({1, kAny, kFeatureWidth});
    // The first case drops the batch axis, the second keeps the first 100 columns. A true entry in
    // end_mask means the slice runs to the end of that axis, so the 0 given as its end is ignored.
    // Misfits meant for the other models pass through here without effect.
    if (options.misfit == Misfit::featuresRank2) {
        type = f32({kAny, kFeatureWidth});
        body +=
            let(type, "fitted", "reshape(x = " + current + ", shape = " + ints({-1, kFeatureWidth}) + ")");
        current = "fitted";
    } else if (options.misfit == Misfit::featuresNarrow) {
        type = f32({1, kAny, 100});
        body += let(type, "fitted",
                    "slice_by_index(x = " + current + ", begin = " + ints({0, 0, 0}) + ", end = " +
                        ints({1, 0, 100}) + ", end_mask = " + mil::bools({true, true, false}) + ")");
        current = "fitted";
    }
    // The replace call edits `type` in place, so the type no longer describes `current`
    // afterwards; nothing below reads it.
    if (options.fp16)
        body += let(type.replace(type.find("fp32"), 4, "fp16"), features,
                    "cast(x = " + current + ", dtype = string(\"fp16\"))");
    else
        body += let(type, features, "identity(x = " + current + ")");
    writer.program(mil::program("tensor<fp32, [1, ?]> waveform", body, features));
    // The default shape is 16000 samples, and the second axis may range from 1 to 9,600,000. The
    // output's declared shape of 100 frames belongs to that default: 16000 / 160 = 100. It is not
    // adjusted for a misfit, where only the program's own types change.
    writer.input({"waveform", "MultiArray", "Float32", {1, 16000}, {{1, 1}, {1, 16000 * 600}}});
    writer.output({features, "MultiArray", options.fp16 ? "Float16" : "Float32", {1, 100, kFeatureWidth}});
    finish(writer, folder, name, options.package);
}

void writePreprocessor(const fs::path& folder, const ModelSetOptions& options) {
    const std::string name = "ParaformerPreprocessor";
    writeLevelPreprocessor(folder, name,
                           {.fp16 = options.fp16Features,
                            .renamed = options.missingOutput == "features",
                            .misfit = options.misfit,
                            .package = options.packages.count(name) > 0,
                            .realisticCost = options.realisticCost});
}

// Rows within speech_lengths carry four meaningful columns: the level of the frame, bucket / 128,
// a 1, and length / 512. With 256 rows and a length of 100, the first 100 rows start with (level,
// 2, 1, 0.1953125) and the others with (paddingAlpha, 0, 0, 0). The remaining columns are zero.
// The decoder reads these columns by index, so their order must change in both places.
void writeEncoder(const fs::path& folder, const ModelSetOptions& options) {
    const std::string name = encoderName(options.precision);
    BundleWriter writer(folder / (name + ".mlmodelc"));
    const std::int64_t W = kEncoderWidth;
    // The running sum of ones numbers the rows from 1, which is why less_equal marks exactly
    // `length` rows as valid. The same ones summed up give the bucket, since the program cannot
    // know its row count beforehand. Dividing by 512, a power of two, loses no bits, and lengths
    // up to 1800 survive even in half precision, so the decoder can multiply back and compare for
    // equality.
    std::string body =
        let(f32({1, kAny, 1}), "level",
            "slice_by_index(x = speech, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 0, 1}) +
                ", end_mask = " + mil::bools({true, true, false}) + ")") +
        let(f32({1, kAny, 1}), "ones", "fill_like(ref_tensor = level, value = fp32(1))") +
        let(f32({1, kAny, 1}), "position",
            "cumsum(x = ones, axis = int32(1), exclusive = bool(false), reverse = bool(false))") +
        let(f32({1}), "length", "cast(x = speech_lengths, dtype = string(\"fp32\"))") +
        let(mil::boolean({1, kAny, 1}), "valid", "less_equal(x = position, y = length)") +
        let(f32({1, kAny, 1}), "validValue", "cast(x = valid, dtype = string(\"fp32\"))") +
        let(f32({1, kAny, 1}), "invalidValue", "sub(x = fp32(1), y = validValue)") +
        let(f32({1, kAny, 1}), "levelKept", "mul(x = level, y = validValue)") +
        let(f32({1, kAny, 1}), "padding",
            "mul(x = invalidValue, y = " + mil::fp32(options.paddingAlpha) + ")") +
        let(f32({1, kAny, 1}), "unit0", "add(x = levelKept, y = padding)") +
        let(f32({1, 1, 1}), "bucket",
            "reduce_sum(x = ones, axes = " + ints({1}) + ", keep_dims = bool(true))") +
        let(f32({1, 1, 1}), "selector", "real_div(x = bucket, y = fp32(128))") +
        let(f32({1, kAny, 1}), "unit1", "mul(x = validValue, y = selector)") +
        let(f32({1}), "lengthShare", "real_div(x = length, y = fp32(512))") +
        let(f32({1, kAny, 1}), "unit3", "mul(x = validValue, y = lengthShare)") +
        let(f32({1, kAny, 1}), "nothing", "mul(x = validValue, y = fp32(0))") +
        let(f32({1, kAny, W - 4}), "rest", "tile(x = nothing, reps = " + ints({1, 1, W - 4}) + ")") +
        let(f32({1, kAny, W}), "scripted",
            "concat(values = (unit0, unit1, validValue, unit3, rest), axis = int32(2), interleave = "
            "bool(false))");
    std::string current = "scripted";
    if (options.realisticCost) {
        // An input projection and two feed-forward layers of a real encoder's width over every frame.
        std::mt19937 generator(22);
        // The value h2 is not defined in this function, so the text from residualFeedForward must
        // come first and must end in that name with one row per frame and W columns.
        body += mil::residualFeedForward(writer, generator, "speech", kFeatureWidth, W) +
                let(f32({1, kAny, W}), "silent", "mul(x = h2, y = fp32(0))") +
                let(f32({1, kAny, W}), "summed", "add(x = scripted, y = silent)");
        current = "summed";
    }
    std::string type = f32({1, kAny, W});
    // The smallest bucket has 128 rows, so 64 rows can be cut from any accepted input. The narrow
    // case keeps 256 columns, which still include the four that carry information.
    if (options.misfit == Misfit::encoderShortRows) {
        type = f32({1, 64, W});
        body += let(type, "fitted",
                    "slice_by_index(x = " + current + ", begin = " + ints({0, 0, 0}) +
                        ", end = " + ints({1, 64, W}) + ")");
        current = "fitted";
    } else if (options.misfit == Misfit::encoderNarrow) {
        type = f32({1, kAny, 256});
        body += let(type, "fitted",
                    "slice_by_index(x = " + current + ", begin = " + ints({0, 0, 0}) + ", end = " +
                        ints({1, 0, 256}) + ", end_mask = " + mil::bools({true, true, false}) + ")");
        current = "fitted";
    }
    if (options.fp16EncoderOutput) {
        const std::string half = type.replace(type.find("fp32"), 4, "fp16");
        body += let(half, out(options, "enc_out"), "cast(x = " + current + ", dtype = string(\"fp16\"))");
    } else {
        body += let(type, out(options, "enc_out"), "identity(x = " + current + ")");
    }
    writer.program(mil::program("tensor<fp32, [1, ?, 560]> speech, tensor<int32, [1]> speech_lengths", body,
                                out(options, "enc_out")));
    // The program text spells out the width 560, which has to agree with kFeatureWidth used in
    // this description. The lengths are a fixed list here, unlike the free range of the
    // preprocessor's waveform.
    writer.input(
        {"speech", "MultiArray", "Float32", {1, 128, kFeatureWidth}, {}, bucketShapes(kFeatureWidth)});
    writer.input({"speech_lengths", "MultiArray", "Int32", {1}});
    writer.output({out(options, "enc_out"),
                   "MultiArray",
                   options.fp16EncoderOutput ? "Float16" : "Float32",
                   {1, 128, W}});
    finish(writer, folder, name, options.packages.count(name) > 0);
}

// Returns the encoder's first column as the alphas: the frame level within the length and
// options.paddingAlpha beyond it. A caller that forgets to mask the padded frames therefore sees
// paddingAlpha in them.
void writeCifAlphas(const fs::path& folder, const ModelSetOptions& options) {
    const std::string name = "ParaformerCifAlphas";
    BundleWriter writer(folder / (name + ".mlmodelc"));
    const std::int64_t W = kEncoderWidth;
    // The encoder's output as it comes, so a narrow one still reaches this model.
    const std::int64_t inputWidth = options.misfit == Misfit::encoderNarrow ? 256 : W;
    const bool half = options.fp16EncoderOutput;
    std::string body;
    std::string source = "enc_out";
    // The operations below are typed fp32, so a half-precision input is widened first, and
    // `source` then names the widened value for the slice as well as for the optional projection.
    if (half) {
        body += let(f32({1, kAny, inputWidth}), "wide", "cast(x = enc_out, dtype = string(\"fp32\"))");
        source = "wide";
    }
    body += let(f32({1, kAny, 1}), "column",
                "slice_by_index(x = " + source + ", begin = " + ints({0, 0, 0}) +
                    ", end = " + ints({1, 0, 1}) + ", end_mask = " + mil::bools({true, true, false}) + ")") +
            let(f32({1, kAny}), "weights", "squeeze(x = column, axes = " + ints({2}) + ")");
    std::string current = "weights";
    if (options.realisticCost) {
        // A projection of every frame and a weight head, as a real alpha model has.
        std::mt19937 generator(23);
        writer.weight("project", seeded(W * inputWidth, generator, 0.03f), {W, inputWidth});
        writer.weight("head", seeded(W, generator, 0.03f), {1, W});
        // The sigmoid keeps the head's result between 0 and 1, so multiplying it by zero gives
        // zero and the scripted alphas stay as they are.
        body += "        {{project}}\n        {{head}}\n" +
                let(f32({1, kAny, W}), "projected", "linear(x = " + source + ", weight = project)") +
                let(f32({1, kAny, W}), "activated", "relu(x = projected)") +
                let(f32({1, kAny, 1}), "headed", "linear(x = activated, weight = head)") +
                let(f32({1, kAny, 1}), "squashed", "sigmoid(x = headed)") +
                let(f32({1, kAny}), "flat", "squeeze(x = squashed, axes = " + ints({2}) + ")") +
                let(f32({1, kAny}), "silent", "mul(x = flat, y = fp32(0))") +
                let(f32({1, kAny}), "summed", "add(x = weights, y = silent)");
        current = "summed";
    }
    std::string type = f32({1, kAny});
    // Gives 64 alphas whatever the bucket, so their number no longer matches the encoder's rows.
    if (options.misfit == Misfit::alphasShort) {
        type = f32({1, 64});
        body += let(
            type, "fitted",
            "slice_by_index(x = " + current + ", begin = " + ints({0, 0}) + ", end = " + ints({1, 64}) + ")");
        current = "fitted";
    }
    if (options.fp16Alphas) {
        body += let(type.replace(type.find("fp32"), 4, "fp16"), out(options, "alphas"),
                    "cast(x = " + current + ", dtype = string(\"fp16\"))");
    } else {
        body += let(type, out(options, "alphas"), "identity(x = " + current + ")");
    }
    const std::string inputType =
        std::string("tensor<") + (half ? "fp16" : "fp32") + ", [1, ?, " + str(inputWidth) + "]>";
    writer.program(mil::program(inputType + " enc_out", body, out(options, "alphas")));
    writer.input({"enc_out",
                  "MultiArray",
                  half ? "Float16" : "Float32",
                  {1, 128, inputWidth},
                  {},
                  bucketShapes(inputWidth)});
    writer.output(
        {out(options, "alphas"), "MultiArray", options.fp16Alphas ? "Float16" : "Float32", {1, 128}});
    finish(writer, folder, name, options.packages.count(name) > 0);
}

// The logits are one-hot rows that name the scripted tokens, provided four checks hold: the ones
// in enc column 2 add up to elen, enc column 3 times 512 equals elen, enc column 0 is zero from
// row elen on, and ac column 2 is zero from row tn on. If one fails, all positions name
// kMismatchToken. The third check means that a nonzero paddingAlpha has to be cleared from enc
// before the call.
void writeDecoder(const fs::path& folder, const Script& script, const ModelSetOptions& options) {
    const std::string name = decoderName(options.precision);
    const std::int64_t V = options.logitWidth, T = kDecoderTokens, F = kDecoderFrames, W = kEncoderWidth;
    // table[selector * 128 + k]: the token of position k in the script of bucket selector * 128.
    std::vector<std::int32_t> table(static_cast<std::size_t>(kSelectors * T), 0);
    // A bucket without a script of its own falls back to script.tokens. Rows that belong to no
    // bucket, and positions after the end of a script, keep the initial 0.
    for (const auto b : buckets()) {
        const auto found = script.byBucket.find(b);
        const auto& tokens = found != script.byBucket.end() ? found->second : script.tokens;
        if (static_cast<std::int64_t>(tokens.size()) > T)
            throw std::invalid_argument("a script holds at most 128 tokens");
        // Rounds as the program does with the selector it reads from enc: 1800 / 128 = 14.0625
        // becomes 14 in both places. For bucket 512 the selector is 4, so its token 5 lands at 4 *
        // 128 + 5 = 517.
        const auto selector = static_cast<std::int64_t>(std::lround(static_cast<double>(b) / 128.0));
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            // Each id must fall within the V columns of the logits, because one_hot marks the
            // column with that index.
            if (tokens[k] < 0 || tokens[k] >= V)
                throw std::invalid_argument("a script token is outside the logits");
            table[static_cast<std::size_t>(selector * T) + k] = tokens[k];
        }
    }
    // The mismatch id passes through the same one_hot as the script, so it needs a column too,
    // even when no script uses it.
    if (kMismatchToken >= V) throw std::invalid_argument("the logits cannot name the mismatch token");

    BundleWriter writer(folder / (name + ".mlmodelc"));
    writer.weight("table", table, {kSelectors, T}, BundleWriter::WeightType::int32);
    // The selector comes from row 0 of enc, column 1, and the clip to 0..15 keeps gather inside
    // the table whatever enc holds. Token k comes from the script only if k is below tn and ac
    // column 2 is positive in row k; otherwise it is 0. With tn = 3 and weights 1, 0, 1 the ids
    // are script[0], 0, script[2], then zeros. If the rows of ac are weighted sums of encoder
    // rows, that column is the weight taken from valid frames.
    std::string body =
        "        {{table}}\n" +
        let(f32({1, 1, 1}), "selectorCell",
            "slice_by_index(x = enc, begin = " + ints({0, 0, 1}) + ", end = " + ints({1, 1, 2}) + ")") +
        let(f32({1, 1, 1}), "selectorRounded", "round(x = selectorCell)") +
        let(f32({1, 1, 1}), "selectorClipped",
            "clip(x = selectorRounded, alpha = fp32(0), beta = fp32(" + str(kSelectors - 1) + "))") +
        let(i32({1, 1, 1}), "selectorInt", "cast(x = selectorClipped, dtype = string(\"int32\"))") +
        let(i32({1}), "selector", "reshape(x = selectorInt, shape = " + ints({1}) + ")") +
        let(i32({1, T}), "scriptRow", "gather(x = table, indices = selector, axis = int32(0))") +
        let(i32({T}), "script", "reshape(x = scriptRow, shape = " + ints({T}) + ")") +
        let(i32({T}), "positions",
            "range_1d(start = int32(0), end = int32(" + str(T) + "), step = int32(1))") +
        let(mil::boolean({T}), "inside", "less(x = positions, y = tn)") +
        let(f32({1, T, 1}), "weightColumn",
            "slice_by_index(x = ac, begin = " + ints({0, 0, 2}) + ", end = " + ints({1, T, 3}) + ")") +
        let(f32({T}), "weight", "reshape(x = weightColumn, shape = " + ints({T}) + ")") +
        let(mil::boolean({T}), "fired", "greater(x = weight, y = fp32(0))") +
        let(mil::boolean({T}), "gate", "logical_and(x = inside, y = fired)") +
        let(i32({T}), "gated", "select(cond = gate, a = script, b = int32(0))") +
        // The contract of the inputs.
        let(f32({1, F, 1}), "validColumn",
            "slice_by_index(x = enc, begin = " + ints({0, 0, 2}) + ", end = " + ints({1, F, 3}) + ")") +
        let(f32({1, 1, 1}), "validSum",
            "reduce_sum(x = validColumn, axes = " + ints({1}) + ", keep_dims = bool(true))") +
        let(f32({1}), "validCount", "reshape(x = validSum, shape = " + ints({1}) + ")") +
        let(f32({1}), "frames", "cast(x = elen, dtype = string(\"fp32\"))") +
        let(mil::boolean({1}), "countOk", "equal(x = validCount, y = frames)") +
        let(f32({1, 1, 1}), "lengthCell",
            "slice_by_index(x = enc, begin = " + ints({0, 0, 3}) + ", end = " + ints({1, 1, 4}) + ")") +
        let(f32({1}), "lengthShare", "reshape(x = lengthCell, shape = " + ints({1}) + ")") +
        let(f32({1}), "encoderLength", "mul(x = lengthShare, y = fp32(512))") +
        let(mil::boolean({1}), "lengthOk", "equal(x = encoderLength, y = frames)") +
        let(i32({F}), "rowIndex",
            "range_1d(start = int32(0), end = int32(" + str(F) + "), step = int32(1))") +
        let(f32({F}), "rowPosition", "cast(x = rowIndex, dtype = string(\"fp32\"))") +
        let(mil::boolean({F}), "beyondRows", "greater_equal(x = rowPosition, y = frames)") +
        let(f32({F}), "beyondRowsValue", "cast(x = beyondRows, dtype = string(\"fp32\"))") +
        let(f32({1, F, 1}), "alphaColumn",
            "slice_by_index(x = enc, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, F, 1}) + ")") +
        let(f32({F}), "alphaValues", "reshape(x = alphaColumn, shape = " + ints({F}) + ")") +
        let(f32({F}), "alphaSize", "abs(x = alphaValues)") +
        let(f32({F}), "strayRows", "mul(x = alphaSize, y = beyondRowsValue)") +
        let(f32({1}), "strayRowSum",
            "reduce_sum(x = strayRows, axes = " + ints({0}) + ", keep_dims = bool(true))") +
        let(mil::boolean({1}), "rowsOk", "equal(x = strayRowSum, y = fp32(0))") +
        let(f32({1}), "tokens", "cast(x = tn, dtype = string(\"fp32\"))") +
        let(f32({T}), "tokenPosition", "cast(x = positions, dtype = string(\"fp32\"))") +
        let(mil::boolean({T}), "beyondTokens", "greater_equal(x = tokenPosition, y = tokens)") +
        let(f32({T}), "beyondTokensValue", "cast(x = beyondTokens, dtype = string(\"fp32\"))") +
        let(f32({T}), "weightSize", "abs(x = weight)") +
        let(f32({T}), "strayTokens", "mul(x = weightSize, y = beyondTokensValue)") +
        let(f32({1}), "strayTokenSum",
            "reduce_sum(x = strayTokens, axes = " + ints({0}) + ", keep_dims = bool(true))") +
        let(mil::boolean({1}), "tokensOk", "equal(x = strayTokenSum, y = fp32(0))") +
        let(mil::boolean({1}), "countsOk", "logical_and(x = countOk, y = lengthOk)") +
        let(mil::boolean({1}), "shapeOk", "logical_and(x = countsOk, y = rowsOk)") +
        let(mil::boolean({1}), "contractOk", "logical_and(x = shapeOk, y = tokensOk)") +
        let(i32({T}), "ids", "select(cond = contractOk, a = gated, b = int32(" + str(kMismatchToken) + "))") +
        let(f32({T, V}), "hot",
            "one_hot(indices = ids, one_hot_vector_size = int32(" + str(V) +
                "), axis = int32(-1), on_value = fp32(1), off_value = fp32(0))") +
        let(f32({1, T, V}), "scripted", "expand_dims(x = hot, axes = " + ints({0}) + ")");
    // At this point each position holds a 1 in the column of its id and 0 elsewhere, so picking
    // the largest logit returns the id exactly.
    std::string current = "scripted";
    if (options.realisticCost) {
        // Two layers over the embeddings with attention to the encoder frames, and a projection to the
        // whole vocabulary.
        std::mt19937 generator(24);
        writer.weight("query", seeded(W * W, generator, 0.03f), {W, W});
        writer.weight("up", seeded(2048 * W, generator, 0.03f), {2048, W});
        writer.weight("down", seeded(W * 2048, generator, 0.03f), {W, 2048});
        writer.weight("up2", seeded(2048 * W, generator, 0.03f), {2048, W});
        writer.weight("down2", seeded(W * 2048, generator, 0.03f), {W, 2048});
        writer.weight("vocabulary", seeded(static_cast<std::size_t>(V * W), generator, 0.03f), {V, W});
        // The attention compares every token row of ac with all F encoder rows, and the projection
        // has the full V columns, so the cost grows with options.logitWidth. The final product
        // with zero keeps the one-hot rows unchanged as long as the inputs are finite.
        body +=
            "        {{query}}\n        {{up}}\n        {{down}}\n        {{up2}}\n        {{down2}}\n"
            "        {{vocabulary}}\n" +
            let(f32({1, T, W}), "queries", "linear(x = ac, weight = query)") +
            let(f32({1, T, F}), "scores",
                "matmul(x = queries, y = enc, transpose_x = bool(false), transpose_y = bool(true))") +
            let(f32({1, T, F}), "attention", "softmax(x = scores, axis = int32(-1))") +
            let(f32({1, T, W}), "context",
                "matmul(x = attention, y = enc, transpose_x = bool(false), transpose_y = bool(false))") +
            let(f32({1, T, W}), "mixed", "add(x = context, y = ac)") +
            let(f32({1, T, 2048}), "u1", "linear(x = mixed, weight = up)") +
            let(f32({1, T, 2048}), "a1", "relu(x = u1)") +
            let(f32({1, T, W}), "d1", "linear(x = a1, weight = down)") +
            let(f32({1, T, W}), "h1", "add(x = mixed, y = d1)") +
            let(f32({1, T, 2048}), "u2", "linear(x = h1, weight = up2)") +
            let(f32({1, T, 2048}), "a2", "relu(x = u2)") +
            let(f32({1, T, W}), "d2", "linear(x = a2, weight = down2)") +
            let(f32({1, T, W}), "h2", "add(x = h1, y = d2)") +
            let(f32({1, T, V}), "projected", "linear(x = h2, weight = vocabulary)") +
            let(f32({1, T, V}), "silent", "mul(x = projected, y = fp32(0))") +
            let(f32({1, T, V}), "summed", "add(x = scripted, y = silent)");
        current = "summed";
    }
    std::string type = f32({1, T, V});
    // The first case removes the batch axis, the second leaves only the first 16 token positions,
    // so a script with more tokens than that loses its tail.
    if (options.misfit == Misfit::logitsRank2) {
        type = f32({T, V});
        body += let(type, "fitted", "reshape(x = " + current + ", shape = " + ints({T, V}) + ")");
        current = "fitted";
    } else if (options.misfit == Misfit::logitsShort) {
        type = f32({1, 16, V});
        body += let(type, "fitted",
                    "slice_by_index(x = " + current + ", begin = " + ints({0, 0, 0}) +
                        ", end = " + ints({1, 16, V}) + ")");
        current = "fitted";
    }
    if (options.fp16Logits) {
        body += let(type.replace(type.find("fp32"), 4, "fp16"), out(options, "logits"),
                    "cast(x = " + current + ", dtype = string(\"fp16\"))");
    } else {
        body += let(type, out(options, "logits"), "identity(x = " + current + ")");
    }
    // These input shapes are literals and have to match kDecoderFrames, kDecoderTokens and
    // kEncoderWidth. Here enc is fp32 and 512 wide even when the encoder's output is set to fp16
    // or made narrow, whereas writeCifAlphas follows those options.
    writer.program(mil::program(
        "tensor<fp32, [1, 512, 512]> enc, tensor<int32, [1]> elen, tensor<fp32, [1, 128, 512]> ac, "
        "tensor<int32, [1]> tn",
        body, out(options, "logits")));
    finish(writer, folder, name, options.packages.count(name) > 0);
}

// The folder is created before anything is written into it. A script that writeDecoder rejects
// throws only after the first three models were written, so they remain in the folder. The tokens
// in the script and the ids in `pieces` are not compared here; the caller keeps them in step.
void writeModelSet(const fs::path& folder, const Script& script, const ModelSetOptions& options,
                   const std::map<int, std::string>& pieces, VocabularyForm form) {
    fs::create_directories(folder);
    writePreprocessor(folder, options);
    writeEncoder(folder, options);
    writeCifAlphas(folder, options);
    writeDecoder(folder, script, options);
    // Binary mode writes the UTF-8 bytes unchanged, and the temporary stream closes the file at
    // the end of the statement.
    std::ofstream(folder / "vocab.json", std::ios::binary) << vocabJson(pieces, form);
}

// Joins blocks of constant samples, each given as a count and a value on the scale where 32768
// becomes a level of 1. The blocks (160, 16384) and (320, 0) give 480 samples, which the
// preprocessor turns into the levels 0.5, 0, 0. Counts that are not multiples of kSamplesPerFrame
// mix two values within a frame: 80 samples of 16384 followed by 80 of 0 give 0.25. A count must
// not be negative, since it is converted to an unsigned size; a count of 0 adds nothing.
std::vector<float> levelAudio(const std::vector<std::pair<std::int64_t, float>>& blocks) {
    std::vector<float> samples;
    for (const auto& [count, value] : blocks)
        samples.insert(samples.end(), static_cast<std::size_t>(count), value);
    return samples;
}

}  // namespace testing::paraformer
