/*
 * Scripts a set of Kokoro stages as MIL program text whose output can be predicted, and writes
 * them into a tree of base, fast, decoder and fold folders. The stage builders return a Stage
 * holding its features, body and weight writer, and `write` chooses among them by the options. Ids
 * become durations and frequencies, and the vocoders and the source generator turn each frame's
 * frequency into a 600-sample sine whose amplitude tells which route made it. Optional heavy
 * layers run beside that arithmetic and join it as an added zero, so they cost time without
 * changing the result. `goertzelPower` measures how strongly a frequency sounds in the samples.
 */
#include "testing/kokoro/KokoroV3ModelSet.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>

#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/MilText.h"
#include "testing/kokoro/KokoroModelSet.h"

namespace testing::kokoro {

namespace fs = std::filesystem;
using mil::ints;
using mil::let;

namespace {

constexpr std::int64_t kWidth = 768;  // bert_dur channels
// d takes the first 8 channels of bert_dur and t_en the first 6. The widths differ, so one cannot
// stand in for the other without a shape mismatch.
constexpr std::int64_t kCd = 8;
constexpr std::int64_t kCt = 6;
constexpr std::int64_t kFeatures = 512;
constexpr std::int64_t kFrame = 600;

// A size of -1 marks a flexible dimension.
std::string type(const std::string& dtype, std::initializer_list<std::int64_t> shape) {
    return "tensor<" + dtype + ", " + mil::dims(shape) + ">";
}

std::string cast(const std::string& x, const std::string& dtype) {
    return "cast(x = " + x + ", dtype = string(\"" + dtype + "\"))";
}

// Gives the shortest text that reads back as the same float, with a point as separator in any
// locale. Whole values carry no fraction: 1.0f becomes "1".
std::string number(float value) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::string fp32(float value) {
    return "fp32(" + number(value) + ")";
}

Dim one() {
    return Dim::fixed(1);
}
// No upper bound, and a default size of 40 units of the smallest one: open(2) defaults to 80 curve
// values and open(600) to 24,000 samples, both 40 frames.
Dim open(std::int64_t lower = 1) {
    return Dim::flexible(lower, -1, lower * 40);
}

// The element [1, k, 1] slices of a [1, ?, w] tensor: channels [from, to) of every position.
std::string channels(const std::string& dtype, const std::string& x, const std::string& name, std::int64_t from,
                     std::int64_t to) {
    // The end mask is true for the first two axes, so the 0 written as the end of the position
    // axis is ignored and the slice runs over every position. The last axis does use its end,
    // `to`, which is excluded.
    return let(type(dtype, {1, -1, to - from}), name,
               "slice_by_index(x = " + x + ", begin = " + ints({0, 0, from}) + ", end = " + ints({1, 0, to}) +
                   ", end_mask = " + mil::bools({true, true, false}) + ")");
}

// A column of the radians a sine at 1 Hz turns through per sample of a frame: 2π k / 24000.
void rampWeight(BundleWriter& writer) {
    std::vector<float> ramp(static_cast<std::size_t>(kFrame));
    // not numbered
    for (std::size_t k = 0; k < ramp.size(); ++k)
        ramp[k] = static_cast<float>(2 * std::numbers::pi * static_cast<double>(k) / 24000.0);
    // The shape [1, 1, 600] lets one ramp broadcast against [1, F, 1] frequencies. It stays in
    // float32 because the phases are computed in that type.
    writer.weight("ramp", ramp, {1, 1, kFrame}, BundleWriter::WeightType::float32);
}

// `perFrame` [1, F, 1] fp32 frequencies → `name` [1, F, 600] fp32 sines starting at phase 0.
std::string frameSines(const std::string& perFrame, const std::string& name) {
    // Frequency times ramp is the phase. At 100 Hz, sample 60 has 100 × 2π × 60 / 24000 = π/2, so
    // the sine is 1. Phase restarts at each frame, and a frequency of 0 gives a silent one. The
    // body must declare `ramp` before this text.
    return let(type("fp32", {1, -1, kFrame}), name + "Phase", "mul(x = " + perFrame + ", y = ramp)") +
           let(type("fp32", {1, -1, kFrame}), name, "sin(x = " + name + "Phase)");
}

// The first of each pair of a [1, 2F] fp32 curve as [1, F, 1].
std::string firstOfPairs(const std::string& curve, const std::string& name) {
    // The reshape infers F from the length, so the curve needs an even number of values. For 300,
    // 310, 200, 210 the result is 300, 200.
    return let(type("fp32", {1, -1, 2}), name + "Pairs", "reshape(x = " + curve + ", shape = " + ints({1, -1, 2}) + ")") +
           channels("fp32", name + "Pairs", name, 0, 1);
}

// Weights of the bench-only work: small enough that values only shrink, layer after layer.
void writeSmallWeights(BundleWriter& writer, const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& shapes) {
    for (const auto& [name, shape] : shapes) {
        std::int64_t count = 1;
        for (const auto d : shape) count *= d;
        // With 1e-4 in every place, a layer summing 768 inputs scales them by 0.0768, and one
        // summing 3,072 by about 0.31.
        writer.weight(name, std::vector<float>(static_cast<std::size_t>(count), 1e-4f), shape);
    }
}

void addWeights(Stage& s, std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes) {
    auto previous = s.weights;
    // The new writer wraps the earlier one, so repeated calls add up and weights set at
    // construction, such as the ramp, are still written. The earlier writer is held by value
    // because `s.weights` is being replaced. It may be empty, and calling an empty std::function
    // throws.
    s.weights = [previous, shapes = std::move(shapes)](BundleWriter& writer) {
        if (previous) previous(writer);
        writeSmallWeights(writer, shapes);
    };
}

// Ends the work whose last value is the fp16 [b, c, L] `x`: a [1, 1, 1] fp16 `name` that is zero
// unless the work overflowed, which these weights never make it do.
std::string zeroAfter(const std::string& x, const std::string& name) {
    // Collapses the whole tensor first, so the zero depends on each of its values and broadcasts
    // over a three-axis output. A finite sum minus itself is 0, while an infinite one would give
    // NaN and spoil the output it is added to.
    return let(type("fp16", {1, 1, 1}), name + "Sum",
               "reduce_sum(x = " + x + ", axes = " + ints({0, 1, 2}) + ", keep_dims = bool(true))") +
           let(type("fp16", {1, 1, 1}), name, "sub(x = " + name + "Sum, y = " + name + "Sum)");
}

// Stride 1 with "same" padding keeps the length at any dilation, and the group count of 1 lets
// each output channel read all input channels. That lets calls be chained freely while the channel
// count stays the same.
std::string conv1d(const std::string& x, const std::string& w, std::int64_t channels, const std::string& out,
                   std::int64_t dilation = 1) {
    return let(type("fp16", {-1, channels, -1}), out,
               "conv(x = " + x + ", weight = " + w + ", strides = " + ints({1}) +
                   ", pad_type = string(\"same\"), dilations = " + ints({dilation}) + ", groups = int32(1))");
}

// Registers the weights on `s` but only returns the text, so the caller must append it to the
// body. The weight names do not include `name`, so a stage can hold this work once.
std::string upsampled(Stage& s, const std::string& x, const std::string& name) {
    auto work = upsamplingWork(x, name);
    addWeights(s, std::move(work.weights));
    return work.body;
}

// Each channel of bert_dur holds the id times its mask, so a padded position is 0 and later stages
// can read the id back from channel 0. With `work`, twelve layers run on the same tensor and add a
// zero. Their weights take 768 channels, so `work` needs `width` to equal `kWidth`.
Stage albert(const std::string& bundle, Dim ids, std::int64_t width = kWidth, bool work = false) {
    // A bucket writes its size into the tensor types; a flexible stage writes the unknown size
    // instead.
    const std::int64_t n = ids.isFlexible() ? -1 : ids.lower;
    Stage s{bundle,
            {{"input_ids", "int32", {one(), ids}}, {"attention_mask", "int32", {one(), ids}}},
            {{"bert_dur", "fp16", {one(), ids, Dim::fixed(width)}}},
            {},
            {}};
    // The product is taken in int32 before the cast to fp16, which holds whole numbers exactly up
    // to 2,048. The result takes the name "plain" when work follows, leaving "bert_dur" free for
    // the final sum.
    s.body = let(type("int32", {1, n}), "masked", "mul(x = input_ids, y = attention_mask)") +
             let(type("fp16", {1, n}), "masked16", cast("masked", "fp16")) +
             let(type("fp16", {1, n, 1}), "column", "expand_dims(x = masked16, axes = " + ints({-1}) + ")") +
             let(type("fp16", {1, n, width}), work ? "plain" : "bert_dur",
                 "tile(x = column, reps = " + ints({1, 1, width}) + ")");
    if (work) {
        // The four weights are declared once and shared by the twelve layers, which keeps the
        // bundle small while the computing cost stays that of twelve.
        s.body += "        {{qkv}}\n        {{out}}\n        {{up}}\n        {{down}}\n";
        std::string h = "plain";
        for (int layer = 0; layer < 12; ++layer) {
            const std::string k = std::to_string(layer);
            // One layer goes 768 → 2,304 channels, keeps the first 768, projects them, then widens
            // to 3,072 and returns to 768. Tokens do not mix, so the cost grows in step with their
            // number.
            s.body += let(type("fp16", {1, n, 3 * kWidth}), "qkv" + k, "linear(x = " + h + ", weight = qkv)") +
                      channels("fp16", "qkv" + k, "v" + k, 0, kWidth) +
                      let(type("fp16", {1, n, kWidth}), "att" + k, "linear(x = v" + k + ", weight = out)") +
                      let(type("fp16", {1, n, 4 * kWidth}), "ff" + k, "linear(x = att" + k + ", weight = up)") +
                      let(type("fp16", {1, n, kWidth}), "h" + k, "linear(x = ff" + k + ", weight = down)");
            h = "h" + k;
        }
        // Linear weights are laid out as outputs by inputs: `up` is [3072, 768].
        addWeights(s, {{"qkv", {3 * kWidth, kWidth}}, {"out", {kWidth, kWidth}}, {"up", {4 * kWidth, kWidth}},
                       {"down", {kWidth, 4 * kWidth}}});
        s.body += zeroAfter(h, "nothing") + let(type("fp16", {1, n, width}), "bert_dur", "add(x = plain, y = nothing)");
    }
    return s;
}

// Keeps both axes, so the [1, 1] entry broadcasts over a [1, T] row of durations. `k` must be
// below 128, the width of style_s.
std::string styleEntry(const std::string& name, std::int64_t k) {
    return let(type("fp16", {1, 1}), name,
               "slice_by_index(x = style_s, begin = " + ints({0, k}) + ", end = " + ints({1, k + 1}) + ")");
}

// Predicts (id / 10 / speed + style_s[0]) × (1 − 2 × style_s[2]) frames, so a test can shift,
// negate or spoil the durations through the style alone. Id 43 at speed 2 with a style of zeros
// gives 2.15. d and t_en are the leading channels of bert_dur, t_en transposed. `lstmLayers` above
// 0 adds recurrent work that leaves t_en's values alone.
Stage postAlbert(int lstmLayers) {
    const Dim ids = Dim::flexible(1, 512, 16);
    Stage s{"KokoroPostAlbert.mlmodelc",
            {{"bert_dur", "fp16", {one(), ids, Dim::fixed(kWidth)}},
             {"input_ids", "int32", {one(), ids}},
             {"attention_mask", "int32", {one(), ids}},
             {"style_s", "fp16", {one(), Dim::fixed(128)}},
             {"speed", "fp16", {one()}}},
            {{"duration", "fp32", {one(), ids}},
             {"d", "fp16", {one(), ids, Dim::fixed(kCd)}},
             {"t_en", "fp16", {one(), Dim::fixed(kCt), ids}}},
            {},
            {}};
    // Entry 1 decides between 0 and NaN: it is doubled in fp16 and subtracted from itself. An
    // entry of 1 gives 2 − 2 = 0, while 40,000 doubles past the fp16 limit of 65,504 to infinity,
    // and the difference is NaN in every duration. That doubling must stay in fp16, since fp32
    // would hold 80,000. Entry 2 sets the sign: 0 gives 1 and 1 gives −1.
    s.body = let(type("fp32", {1, -1}), "ids32", cast("input_ids", "fp32")) +
             let(type("fp32", {1, -1}), "tenth", "mul(x = ids32, y = fp32(0.1))") +
             let(type("fp32", {1}), "speed32", cast("speed", "fp32")) +
             let(type("fp32", {1, -1}), "paced", "real_div(x = tenth, y = speed32)") + styleEntry("shift16", 0) +
             styleEntry("mark16", 1) + styleEntry("negate16", 2) +
             let(type("fp16", {1, 1}), "doubled", "mul(x = mark16, y = fp16(2))") +
             let(type("fp16", {1, 1}), "nan16", "sub(x = doubled, y = doubled)") +
             let(type("fp32", {1, 1}), "shift32", cast("shift16", "fp32")) +
             let(type("fp32", {1, 1}), "nan32", cast("nan16", "fp32")) +
             let(type("fp32", {1, 1}), "negate32", cast("negate16", "fp32")) +
             let(type("fp32", {1, 1}), "twice", "mul(x = negate32, y = fp32(-2))") +
             let(type("fp32", {1, 1}), "sign", "add(x = twice, y = fp32(1))") +
             let(type("fp32", {1, -1}), "shifted", "add(x = paced, y = shift32)") +
             let(type("fp32", {1, -1}), "marked", "add(x = shifted, y = nan32)") +
             let(type("fp32", {1, -1}), "duration", "mul(x = marked, y = sign)") +
             channels("fp16", "bert_dur", "d", 0, kCd) + channels("fp16", "bert_dur", "six", 0, kCt) +
             let(type("fp16", {1, kCt, -1}), lstmLayers > 0 ? "tPlain" : "t_en",
                 "transpose(x = six, perm = " + ints({0, 2, 1}) + ")");
    if (lstmLayers > 0) {
        std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes{{"project", {512, kWidth}}};
        // The recurrent layers take time as the first axis, so the projected [1, T, 512] is turned
        // into [T, 1, 512]. One zero state of 512 values, 256 for each direction, starts both the
        // hidden and the cell state of each layer.
        s.body += "        {{project}}\n" +
                  let(type("fp16", {1, -1, 512}), "projected", "linear(x = bert_dur, weight = project)") +
                  let(type("fp16", {-1, 1, 512}), "steps0", "transpose(x = projected, perm = " + ints({1, 0, 2}) + ")") +
                  let(type("fp16", {1, 512}), "state", "fill(shape = " + ints({1, 512}) + ", value = fp16(0))");
        for (int layer = 0; layer < lstmLayers; ++layer) {
            const std::string k = std::to_string(layer);
            for (const std::string suffix : {"", "_back"}) {
                // Four gates of 256 units make the 1,024 rows. The two directions together give
                // 512 output channels, which is again the input width, so layers can be stacked to
                // any depth.
                shapes.push_back({"ih" + k + suffix, {1024, 512}});
                shapes.push_back({"hh" + k + suffix, {1024, 256}});
                s.body += "        {{ih" + k + suffix + "}}\n        {{hh" + k + suffix + "}}\n";
            }
            // Written out by hand because the operation binds three results at once. Layer k reads
            // steps k and names its sequence steps k + 1; its final states are not read again.
            s.body += "        (" + type("fp16", {-1, 1, 512}) + " steps" + std::to_string(layer + 1) + ", " +
                      type("fp16", {1, 512}) + " hn" + k + ", " + type("fp16", {1, 512}) + " cn" + k +
                      ") = lstm(x = steps" + k + ", initial_h = state, initial_c = state, weight_ih = ih" + k +
                      ", weight_hh = hh" + k + ", weight_ih_back = ih" + k + "_back, weight_hh_back = hh" + k +
                      "_back, direction = string(\"bidirectional\"), output_sequence = bool(true))[name = string(\"lstm" +
                      k + "\")];\n";
        }
        addWeights(s, std::move(shapes));
        // The last sequence is [T, 1, 512], and the sum over its three axes fits t_en whatever T
        // is.
        s.body += zeroAfter("steps" + std::to_string(lstmLayers), "nothing") +
                  let(type("fp16", {1, kCt, -1}), "t_en", "add(x = tPlain, y = nothing)");
    }
    return s;
}

// F0 is 100 + 50 × the id found in channel 0 of `en`, and N is 1, both with two values per frame.
// An id of 4 therefore sounds at 300 Hz. `extra` appends that many zeros to both curves, making
// them longer than twice the frame count.
Stage prosody(std::int64_t extra) {
    Stage s{"KokoroProsody_v2.mlmodelc",
            {{"en", "fp16", {one(), Dim::fixed(kCd), Dim::flexible(1, 2000, 40)}},
             {"style_s", "fp16", {one(), Dim::fixed(128)}}},
            {{"F0", "fp32", {one(), open(2)}}, {"N", "fp32", {one(), open(2)}}},
            {},
            {}};
    // Frames must come before channels ahead of the tiling, so that the two copies of a value end
    // up side by side: ids 3 and 5 give 3, 3, 5, 5 and F0 250, 250, 350, 350. N is built from the
    // ids times 0 so that it takes their length.
    s.body = let(type("fp16", {1, -1, kCd}), "frameMajor", "transpose(x = en, perm = " + ints({0, 2, 1}) + ")") +
             channels("fp16", "frameMajor", "level", 0, 1) +
             let(type("fp16", {1, -1, 2}), "pairs", "tile(x = level, reps = " + ints({1, 1, 2}) + ")") +
             let(type("fp16", {1, -1}), "ids16", "reshape(x = pairs, shape = " + ints({1, -1}) + ")") +
             let(type("fp32", {1, -1}), "ids32", cast("ids16", "fp32")) +
             let(type("fp32", {1, -1}), "scaled", "mul(x = ids32, y = fp32(50))") +
             let(type("fp32", {1, -1}), "f0Curve", "add(x = scaled, y = fp32(100))") +
             let(type("fp32", {1, -1}), "zeros", "mul(x = ids32, y = fp32(0))") +
             let(type("fp32", {1, -1}), "nCurve", "add(x = zeros, y = fp32(1))");
    if (extra > 0) {
        s.body += let(type("fp32", {1, extra}), "extra", "fill(shape = " + ints({1, extra}) + ", value = fp32(0))") +
                  let(type("fp32", {1, -1}), "F0", "concat(values = (f0Curve, extra), axis = int32(1), interleave = bool(false))") +
                  let(type("fp32", {1, -1}), "N", "concat(values = (nCurve, extra), axis = int32(1), interleave = bool(false))");
    } else {
        // The curves still need their output names here, as the concatenation that would give them
        // is left out.
        s.body += let(type("fp32", {1, -1}), "F0", "identity(x = f0Curve)") +
                  let(type("fp32", {1, -1}), "N", "identity(x = nCurve)");
    }
    return s;
}

// `curve` [1, 2T] fp16 as the [1, 512, 2T] features of a base vocoder, which holds the decoder too:
// `decoderLayers` 512-channel convolutions, then the upsampling; its zero `name`.
std::string vocoderWork(Stage& s, const std::string& curve, int decoderLayers, const std::string& name) {
    // The single curve is copied to 512 channels, the width the convolutions and the first
    // upsampling weight expect.
    std::string body =
        let(type("fp16", {1, 1, -1}), name + "Row", "reshape(x = " + curve + ", shape = " + ints({1, 1, -1}) + ")") +
        let(type("fp16", {1, kFeatures, -1}), name + "D0", "tile(x = " + name + "Row, reps = " + ints({1, kFeatures, 1}) + ")");
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes;
    // Layer k reads D k and writes D k + 1. With no layers the upsampling reads D0, the tiled
    // curve itself.
    for (int k = 0; k < decoderLayers; ++k) {
        const std::string w = "dw" + std::to_string(k);
        shapes.push_back({w, {kFeatures, kFeatures, 3}});
        body += "        {{" + w + "}}\n" +
                conv1d(name + "D" + std::to_string(k), w, kFeatures, name + "D" + std::to_string(k + 1));
    }
    addWeights(s, std::move(shapes));
    return body + upsampled(s, name + "D" + std::to_string(decoderLayers), name);
}

// The samples follow from F0_curve alone: frame f is a sine at the value at index 2f, scaled by
// `amplitude`. With F0 at 0 the frame is silent.
Stage vocoder(const std::string& bundle, const std::string& dtype, float amplitude, bool work, int decoderLayers) {
    const Dim curve = open(2);
    Stage s{bundle,
            {{"asr", "fp16", {one(), Dim::fixed(kCt), Dim::flexible(1, 2000, 40)}},
             {"F0_curve", "fp16", {one(), curve}},
             {"N_pred", "fp16", {one(), curve}},
             {"x_source_0", "fp16", {one(), one(), curve}},
             {"x_source_1", "fp16", {one(), one(), curve}},
             {"style_timbre", "fp16", {one(), Dim::fixed(128)}}},
            {{"x_pre", dtype, {one(), one(), open(kFrame)}}},
            {},
            rampWeight};
    // The curve is widened to fp32 before the phases are formed. At 300 Hz the phase passes 40,000
    // radians by the end of a frame, where fp16 steps are too coarse for a sine.
    s.body = "        {{ramp}}\n" + let(type("fp32", {1, -1}), "f0", cast("F0_curve", "fp32")) +
             firstOfPairs("f0", "perFrame") + frameSines("perFrame", "sines") +
             let(type("fp32", {1, -1, kFrame}), "scaled", "mul(x = sines, y = " + fp32(amplitude) + ")");
    std::string flat = "flat";
    if (work) {
        s.body += vocoderWork(s, "F0_curve", decoderLayers, "nothing") +
                  let(type("fp32", {1, 1, 1}), "nothing32", cast("nothing", "fp32")) +
                  let(type("fp32", {1, -1, kFrame}), "scaledWork", "add(x = scaled, y = nothing32)");
    }
    // For fp32 the reshape is already the output. Otherwise it is an intermediate, and the cast to
    // the declared type below takes the name x_pre.
    s.body += let(type("fp32", {1, 1, -1}), dtype == "fp32" ? "x_pre" : flat,
                  "reshape(x = " + std::string(work ? "scaledWork" : "scaled") + ", shape = " + ints({1, 1, -1}) + ")");
    if (dtype != "fp32") s.body += let(type(dtype, {1, 1, -1}), "x_pre", cast(flat, dtype));
    return s;
}

// Halves the samples, so the route stays readable in the audio: an x_pre of amplitude 1 ends at
// 0.5, and one of 0.5 ends at 0.25.
Stage tail() {
    Stage s{"KokoroTail_v2.mlmodelc", {{"x_pre", "fp32", {one(), one(), open(kFrame)}}}, {{"audio", "fp32", {one(), open(kFrame)}}}, {}, {}};
    s.body = let(type("fp32", {1, -1}), "flat", "reshape(x = x_pre, shape = " + ints({1, -1}) + ")") +
             let(type("fp32", {1, -1}), "audio", "mul(x = flat, y = fp32(0.5))");
    return s;
}

// A bucket of exactly `n` frames, which copies the masked F0 curve to 512 channels. Shorter input
// has to be padded to n, and frames with mask 0 become 0 Hz, silent further on.
Stage decoder(std::int64_t n, int layers) {
    Stage s{"KokoroDecoderPre_" + std::to_string(n) + ".mlmodelc",
            {{"asr", "fp16", {one(), Dim::fixed(kCt), Dim::fixed(n)}},
             {"F0_curve", "fp16", {one(), Dim::fixed(2 * n)}},
             {"N_pred", "fp16", {one(), Dim::fixed(2 * n)}},
             {"style_timbre", "fp16", {one(), Dim::fixed(128)}},
             {"mask", "fp16", {one(), one(), Dim::fixed(n)}}},
            {{"features", "fp16", {one(), Dim::fixed(kFeatures), Dim::fixed(2 * n)}}},
            {},
            {}};
    // The mask has one value per frame and the curve two, so each mask value is doubled in place.
    // With n = 2, mask 1, 0 and F0 300, 300, 350, 350 the row becomes 300, 300, 0, 0.
    s.body = let(type("fp16", {1, n, 1}), "maskColumn", "reshape(x = mask, shape = " + ints({1, n, 1}) + ")") +
             let(type("fp16", {1, n, 2}), "maskPairs", "tile(x = maskColumn, reps = " + ints({1, 1, 2}) + ")") +
             let(type("fp16", {1, 1, 2 * n}), "halfMask", "reshape(x = maskPairs, shape = " + ints({1, 1, 2 * n}) + ")") +
             let(type("fp16", {1, 1, 2 * n}), "f0Row", "reshape(x = F0_curve, shape = " + ints({1, 1, 2 * n}) + ")") +
             let(type("fp16", {1, 1, 2 * n}), "gated", "mul(x = f0Row, y = halfMask)") +
             let(type("fp16", {1, kFeatures, 2 * n}), layers > 0 ? "plain" : "features",
                 "tile(x = gated, reps = " + ints({1, kFeatures, 1}) + ")");
    // The plain features take another name here, because "features" must belong to the sum that
    // also depends on the convolutions.
    if (layers > 0) {
        std::string x = "plain";
        for (int k = 0; k < layers; ++k) {
            const std::string w = "w" + std::to_string(k), h = "h" + std::to_string(k);
            s.body += "        {{" + w + "}}\n" +
                      let(type("fp16", {1, kFeatures, 2 * n}), h,
                          "conv(x = " + x + ", weight = " + w + ", strides = " + ints({1}) +
                              ", pad_type = string(\"same\"), dilations = " + ints({1}) + ", groups = int32(1))");
            x = h;
        }
        // A zero the planner cannot know ahead, so the convolutions are not dropped as unused.
        s.body += let(type("fp16", {1, 1, 2 * n}), "zero", "sub(x = f0Row, y = f0Row)") +
                  let(type("fp16", {1, kFeatures, 2 * n}), "nothing", "mul(x = " + x + ", y = zero)") +
                  let(type("fp16", {1, kFeatures, 2 * n}), "features", "add(x = plain, y = nothing)");
        std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes;
        // These names must match the ones declared in the loop above, one weight for each layer.
        for (int k = 0; k < layers; ++k) shapes.push_back({"w" + std::to_string(k), {kFeatures, kFeatures, 3}});
        addWeights(s, std::move(shapes));
    }
    return s;
}

// Turns decoder features into samples, taking the frequency from channel 0, where the decoder
// stage above leaves its masked F0 curve. The options choose the input layout, the weight inputs,
// the extra work and the outputs. `wave` names the tensor that the outputs are made from.
Stage sourceGenerator(const KokoroV3ModelSet::Options& o) {
    using Output = KokoroV3ModelSet::GeneratorOutput;
    using Weights = KokoroV3ModelSet::GeneratorWeights;
    // The chosen name is used for both the declared input and the statements that read it, so the
    // two stay in step.
    const std::string features = o.generatorRefS ? "x_pre" : "features";
    Stage s{"KokoroSourceGenerator.mlmodelc", {}, {}, {}, rampWeight};
    s.inputs.push_back({features, "fp16", {one(), Dim::fixed(kFeatures), open(2)}});
    s.inputs.push_back({"har", "fp32", {one(), Dim::fixed(22), open(121)}});
    if (o.generatorRefS) {
        s.inputs.push_back({"ref_s", "fp32", {one(), Dim::fixed(256)}});
        s.inputs.push_back({"mask", "fp32", {one(), one(), open(2)}});
        s.inputs.push_back({"mask_x10", "fp32", {one(), one(), open(20)}});
        s.inputs.push_back({"mask_x60", "fp32", {one(), one(), open(121)}});
    } else {
        s.inputs.push_back({"style_timbre", "fp16", {one(), Dim::fixed(128)}});
    }
    // The same weights come either as a row [1, 1, n] or as a column [1, n, 1]; the element read
    // below sits at [0, 0, 0] in both.
    if (o.generatorWeights != Weights::none) {
        const bool rows = o.generatorWeights == Weights::rows;
        s.inputs.push_back({"weights_x10", "fp16", rows ? std::vector<Dim>{one(), one(), open(20)}
                                                        : std::vector<Dim>{one(), open(20), one()}});
        s.inputs.push_back({"weights_x60", "fp16", rows ? std::vector<Dim>{one(), one(), open(121)}
                                                        : std::vector<Dim>{one(), open(121), one()}});
    }
    // Only the channel axis is bounded, to channel 0; the end mask lets the slice run over the
    // full length. The flattened row then has the [1, 2F] shape that the pairing step takes.
    s.body = "        {{ramp}}\n" +
             let(type("fp16", {1, 1, -1}), "row",
                 "slice_by_index(x = " + features + ", begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 1, 0}) +
                     ", end_mask = " + mil::bools({true, false, true}) + ")") +
             let(type("fp32", {1, 1, -1}), "row32", cast("row", "fp32")) +
             let(type("fp32", {1, -1}), "curve", "reshape(x = row32, shape = " + ints({1, -1}) + ")") +
             firstOfPairs("curve", "perFrame") + frameSines("perFrame", "sines");
    std::string wave = "sines";
    if (o.vocoderUpsampling) {
        // The upsampling from the decoder's features themselves.
        s.body += upsampled(s, features, "nothing") +
                  let(type("fp32", {1, 1, 1}), "nothing32", cast("nothing", "fp32")) +
                  let(type("fp32", {1, -1, kFrame}), "sinesWork", "add(x = sines, y = nothing32)");
        wave = "sinesWork";
    }
    if (o.generatorWeights != Weights::none) {
        // The first weight times 1024 scales the sound. A value of 1/1024 gives 1 and leaves the
        // amplitude alone, while 2/1024 doubles it, so the loudness shows which weights were
        // passed.
        s.body += let(type("fp16", {1, 1, 1}), "weight0",
                      "slice_by_index(x = weights_x10, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 1, 1}) + ")") +
                  let(type("fp32", {1, 1, 1}), "weight32", cast("weight0", "fp32")) +
                  let(type("fp32", {1, 1, 1}), "unit", "mul(x = weight32, y = fp32(1024))") +
                  let(type("fp32", {1, -1, kFrame}), "weighted", "mul(x = sines, y = unit)");
        wave = "weighted";
    }
    // Any choice but xPre yields samples, under the name "waveform" or "audio". One choice yields
    // both outputs, and audio is then declared first.
    const bool audio = o.generatorOutput != Output::xPre;
    const bool xPre = o.generatorOutput == Output::xPre || o.generatorOutput == Output::audioAndXPre;
    if (audio) {
        const std::string name = o.generatorOutput == Output::waveform ? "waveform" : "audio";
        // The factor 1.5 sets this audio apart from the routes through the tail, which end at 0.5
        // or 0.25. x_pre below is taken from `wave` without this factor.
        s.body += let(type("fp32", {1, -1, kFrame}), "loud", "mul(x = " + wave + ", y = fp32(1.5))") +
                  let(type("fp32", {1, -1}), name, "reshape(x = loud, shape = " + ints({1, -1}) + ")");
        s.outputs.push_back({name, "fp32", {one(), open(kFrame)}});
    }
    if (xPre) {
        // Its input holds that name in the "ref_s" layout.
        if (o.generatorRefS) throw std::invalid_argument("a \"ref_s\" source generator cannot answer \"x_pre\"");
        s.body += let(type("fp32", {1, 1, -1}), "x_pre", "reshape(x = " + wave + ", shape = " + ints({1, 1, -1}) + ")");
        s.outputs.push_back({"x_pre", "fp32", {one(), one(), open(kFrame)}});
    }
    return s;
}

// Writes the constants of a short Fourier transform as JSON: 11 frequency bins, which is 20 / 2 +
// 1, over 20 samples, together with nine linear weights and a bias. The folder must exist already.
void writeNativeSource(const fs::path& path) {
    // The window divides by 20 and not 19, so it is periodic: 0 at sample 0, 1 at sample 10, and
    // the next 0 would fall on sample 20.
    const auto hann = [](std::size_t n) { return 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(n) / 20); };
    std::string real, imag, weights;
    for (std::size_t b = 0; b < 11; ++b)
        for (std::size_t n = 0; n < 20; ++n) {
            const double angle = 2 * std::numbers::pi * double(b * n) / 20;
            // The bins are the outer loop, so each basis is a flat list of 11 rows of 20 values.
            // The sine part is negated, as in a forward transform.
            real += (real.empty() ? "" : ", ") + number(static_cast<float>(hann(n) * std::cos(angle)));
            imag += (imag.empty() ? "" : ", ") + number(static_cast<float>(-hann(n) * std::sin(angle)));
        }
    // The fundamental dominates, so folded audio sounds each frame at its F0 too.
    for (int h = 1; h <= 9; ++h)
        weights += (weights.empty() ? "" : ", ") + number(h == 1 ? 6.0f : 0.1f * static_cast<float>(h));
    std::ofstream(path, std::ios::trunc) << "{\"linear_weights\": [" << weights << "], \"linear_bias\": -0.05, "
                                         << "\"real_basis\": [" << real << "], \"imag_basis\": [" << imag << "]}";
}

}  // namespace

// The first 128 entries are 1 and the others 0, apart from the shift. It is set after the fill, so
// it holds wherever `kShift` lies.
std::vector<float> KokoroV3ModelSet::style(float shift) {
    std::vector<float> row(256, 0.0f);
    std::fill(row.begin(), row.begin() + 128, 1.0f);
    row[kShift] = shift;
    return row;
}

// Writes the stages the options ask for and returns the paths of the folders. `releaseForms`
// switches most stages to packages; prosody, the float32 vocoder and the tail are written as
// bundles either way.
KokoroV3ModelSet::Folders KokoroV3ModelSet::write(const fs::path& root, const Options& o) {
    // The fold path is filled in even when no fold buckets are asked for, and in that case this
    // method does not create the folder.
    const Folders f{root, root / "base", root / "fast", root / "decoder", root / "fold"};
    for (const auto& folder : {f.base, f.fast, f.decoder}) fs::create_directories(folder);
    const bool packages = o.releaseForms;
    // The bucket stages have fixed shapes: written without the flexible-shape attribute.
    for (const int b : o.albertBuckets)
        writeStage(f.fast, albert("KokoroAlbert_" + std::to_string(b) + ".mlmodelc", Dim::fixed(b), o.albertWidth,
                                  o.albertLayers),
                   true, packages);
    // The flexible stage has the full 768 channels and no added work, whatever width and layers
    // the buckets were given.
    if (o.baseAlbert) writeStage(f.base, albert("KokoroAlbert.mlmodelc", Dim::flexible(1, 512, 16)), false, packages);
    writeStage(f.base, postAlbert(o.lstmLayers), false, packages);
    writeStage(f.base, prosody(o.extraCurveValues));
    writeStage(f.base, defaultStage("KokoroNoise_v2.mlmodelc"), false, packages);
    // Amplitude 1 here and 0.5 for the float32 vocoder let a test tell from the level of the audio
    // which of the two ran.
    writeStage(f.base, vocoder("KokoroVocoder.mlmodelc", "fp16", 1.0f, o.vocoderUpsampling, o.decoderLayers), false,
               packages);
    if (o.float32Vocoder)
        writeStage(f.base, vocoder("KokoroVocoder_v2.mlmodelc", "fp32", 0.5f, o.vocoderUpsampling, o.decoderLayers));
    writeStage(f.base, tail());
    for (const int n : o.decoderBuckets) {
        // A damaged bucket has the usual bundle name and file names, but words in place of their
        // content, so a check for existence passes. It takes effect only for a size also listed in
        // `decoderBuckets`, and has the bundle form even when packages are asked for.
        if (o.damagedDecoders.contains(n)) {
            const fs::path bundle = f.decoder / ("KokoroDecoderPre_" + std::to_string(n) + ".mlmodelc");
            fs::create_directories(bundle);
            std::ofstream(bundle / "coremldata.bin") << "damaged";
            std::ofstream(bundle / "model.mil") << "damaged in transit";
            continue;
        }
        writeStage(f.decoder, decoder(n, o.decoderLayers), true, packages);
    }
    if (o.sourceGenerator) writeStage(f.fast, sourceGenerator(o), false, packages);
    if (o.nativeSource) writeNativeSource(f.fast / "native-source.json");
    if (!o.foldBuckets.empty()) {
        fs::create_directories(f.fold);
        // The fold packages take the same choice of form and added work as the stages above.
        for (const int n : o.foldBuckets)
            writeFoldPackage(f.fold, n,
                             {.variant = o.foldVariant,
                              .form = packages ? FoldForm::package : FoldForm::bundle,
                              .upsampling = o.vocoderUpsampling});
    }
    return f;
}

// Builds the text and weight shapes of a vocoder-like upsampling over `x`, a [b, 512, L] fp16
// tensor, ending in a zero called `name`. The caller must both place the body and write the
// weights it declares.
UpsamplingWork upsamplingWork(const std::string& x, const std::string& name) {
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes{{"up1", {512, 256, 20}},
                                                                          {"up2", {256, 128, 12}}};
    // Stride 10 with kernel 20 and 5 cut from each side gives (L − 1) × 10 + 20 − 10 = 10 L. The
    // second step, stride 6 with kernel 12 and padding 3, gives 6 times that, so L grows 60-fold.
    std::string body = "        {{up1}}\n        {{up2}}\n" +
                       let(type("fp16", {-1, 256, -1}), name + "Up1",
                           "conv_transpose(x = " + x + ", weight = up1, strides = " + ints({10}) +
                               ", pad_type = string(\"custom\"), pad = " + ints({5, 5}) + ")");
    std::string h = name + "Up1";
    // Adds six convolutions in a row, three kernels by two dilations, each reading the one before.
    // `rate` keeps the names of the two runs apart: "rak3d1" in the first and "rbk3d1" in the
    // second.
    const auto blocks = [&](std::int64_t channels, const std::string& rate) {
        for (const std::int64_t kernel : {3, 7, 11})
            for (const std::int64_t dilation : {1, 3}) {
                const std::string w = "r" + rate + "k" + std::to_string(kernel) + "d" + std::to_string(dilation);
                shapes.push_back({w, {channels, channels, kernel}});
                body += "        {{" + w + "}}\n" + conv1d(h, w, channels, name + w, dilation);
                h = name + w;
            }
    };
    blocks(256, "a");
    body += let(type("fp16", {-1, 128, -1}), name + "Up2",
                "conv_transpose(x = " + h + ", weight = up2, strides = " + ints({6}) +
                    ", pad_type = string(\"custom\"), pad = " + ints({3, 3}) + ")");
    h = name + "Up2";
    blocks(128, "b");
    // The zero is made from the last convolution, which depends on each layer before it, so the
    // whole run counts towards the output.
    return {body + zeroAfter(h, name), std::move(shapes)};
}

// For a caller that fills a BundleWriter itself; stages built here get the same weights through
// their own writer.
void UpsamplingWork::addWeightsTo(BundleWriter& writer) const {
    writeSmallWeights(writer, weights);
}

// Runs the Goertzel recurrence at one frequency for samples at 24,000 per second. A sine of
// amplitude A over whole cycles gives A² / 4, so 0.5 measures 0.0625 and 1.5 measures 0.5625.
double goertzelPower(std::span<const float> samples, double frequency) {
    const double w = 2 * std::numbers::pi * frequency / 24000.0, coefficient = 2 * std::cos(w);
    double previous = 0, before = 0;
    for (const float x : samples) {
        const double current = x + coefficient * previous - before;
        // The older state must take over `previous` before that is overwritten, as the recurrence
        // needs the last two values.
        before = previous;
        previous = current;
    }
    // The squared magnitude comes from the two final states, so the phase of the tone does not
    // matter.
    const double power = previous * previous + before * before - coefficient * previous * before;
    const double n = static_cast<double>(samples.size());
    // Dividing by n² keeps the result independent of the length. An empty span gives 0 instead of
    // 0 / 0.
    return n > 0 ? power / (n * n) : 0;
}

}  // namespace testing::kokoro
