/*
 * Builds Core ML model bundles by writing their programs as MIL text, one statement string at a
 * time, with generated weights beside it. Each writer clears its bundle directory, fills a
 * BundleWriter with weights, appends statements to one string, and hands the finished text to the
 * bundle to write. Statements refer to each other by name, so a value has to be appended before
 * the text that reads it, and the helpers agree on fixed names such as "slots", "x0" and
 * "latent_init". The transformer layer and the flow MLP are shared by the stateless models, which
 * pass caches in and out, and the stateful one, which keeps them in model state.
 */
#include "testing/pockettts/RealWidthPack.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/coreml/BundleWriter.h"
#include "testing/lfm3/MilText.h"
#include "testing/pockettts/PocketTtsPack.h"

namespace testing::pockettts {

namespace {

namespace fs = std::filesystem;
namespace mil = testing::lfm3::mil;
using mil::f32;
using mil::ints;
using mil::n;
using mil::statement;

// The joint cache holds keys at index 0 and values at index 1 of its first axis, then 512 slots of
// 16 heads of 64. A half keeps a leading 1 in that place, and the state shape drops it, so the
// three differ only by reshapes, slices and a concat.
const std::string kJoint = "2, 1, 512, 16, 64";
const std::string kHalf = "1, 1, 512, 16, 64";
const std::string kState = "1, 512, 16, 64";

// A weight of small pseudo-random values (a multiplicative hash, fast for hundreds of millions).
std::string weight(BundleWriter& bundle, const std::string& name, std::vector<std::int64_t> shape,
                   std::uint32_t seed) {
    // The values depend only on the seed and the shape, so writing a bundle again gives the same
    // weights.
    std::int64_t count = 1;
    for (const auto dimension : shape) count *= dimension;
    // The range shrinks with the number of inputs, which is the last dimension for the linear
    // weights, to keep sums over many inputs from growing through the layers. For {1024, 1024} the
    // limit is 1 / 32 = 0.03125.
    const float limit = 1.0f / std::sqrt(static_cast<float>(shape.back()));
    std::vector<float> values(static_cast<std::size_t>(count));
    std::uint32_t state = seed * 2654435761u + 1;
    for (float& value : values) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly. Times 2^-23 they span 0 up to just under 2, so
        // after the subtraction a value lies in [-limit, limit).
        value = limit * (static_cast<float>(state >> 8) * 0x1p-23f - 1.0f);
    }
    // The shape is moved only here, after its dimensions and last entry have been read.
    bundle.weight(name, values, std::move(shape));
    return "        {{" + name + "}}\n";
}

// The weight's declaration, its values added to the bundle only when `add` (functions of one bundle
// share them).
std::string declared(BundleWriter& bundle, const std::string& name, std::vector<std::int64_t> shape,
                     std::uint32_t seed, bool add) {
    // Both branches give the same marker line, so a function's text does not show which call added
    // the values. Across the functions of a bundle, one call per name has to pass `add` as true.
    return add ? weight(bundle, name, std::move(shape), seed) : "        {{" + name + "}}\n";
}

// Wraps a body as the single function "main". The stateful model needs two functions in one
// program and assembles its own text instead.
std::string program(const std::string& parameters, const std::string& body, const std::string& outputs) {
    return "program(1.3)\n{\n    func main<ios18>(" + parameters + ") {\n" + body + "    } -> (" + outputs +
           ");\n}\n";
}

// Layer `layer` over `rows` rows, from "x<layer>" to "x<layer + 1>": the query/key/value projection,
// the new keys and values written over the caller's old cache halves "kold<l>" and "vold<l>" ([1, 1,
// 512, 16, 64] fp32) at position `p` as "knew<l>" and "vnew<l>", attention over the filled positions,
// the output projection and the feed-forward. `count` names the number of rows written.
void appendLayer(BundleWriter& bundle, std::string& b, int layer, int rows, const std::string& count,
                 const std::string& p, bool addWeights = true) {
    // The text appended here reads "slots", the fp32 numbers 0 to 511, which the caller declares
    // first. `count` and `p` are pasted in as operands, so either may be a value's name or a
    // literal such as "fp32(1)".
    const std::string N = n(rows), l = n(layer), x = "x" + l, next = "x" + n(layer + 1);
    // Layers take seeds 2 to 5, 12 to 15, 22 to 25 and so on, so no two weights of the layers
    // share one, and seed 1 stays free for the step's input projection.
    const auto seed = static_cast<std::uint32_t>(10 * layer + 2);
    b += declared(bundle, "wqkv" + l, {3072, 1024}, seed, addWeights);
    b += declared(bundle, "wo" + l, {1024, 1024}, seed + 1, addWeights);
    b += declared(bundle, "w1" + l, {4096, 1024}, seed + 2, addWeights);
    b += declared(bundle, "w2" + l, {1024, 4096}, seed + 3, addWeights);
    b += statement(f32(N + ", 3072"), "qkv" + l, "linear(x = " + x + ", weight = wqkv" + l + ")");
    // Cuts one 1024-wide column block out of the joint projection: queries are columns 0 to 1023,
    // keys 1024 to 2047 and values 2048 to 3071.
    const auto part = [&](const std::string& name, int index) {
        b += statement(f32(N + ", 1024"), name + l,
                       "slice_by_index(x = qkv" + l + ", begin = " + ints({0, 1024 * index}) +
                           ", end = " + ints({rows, 1024 * (index + 1)}) + ")");
    };
    part("q", 0);
    part("k", 1);
    part("v", 2);
    // Slot s takes row s - p when 0 <= s - p < count.
    b += statement(f32("512"), "rel" + l, "sub(x = slots, y = " + p + ")");
    // The gather below needs a valid row index for every slot, even those that keep their old
    // content. With 256 rows at position 2, slot 0 gives -2, clipped to 0, and slot 500 gives 498,
    // clipped to 255; the mask then discards both picks.
    b += statement(f32("512"), "relc" + l, "clip(x = rel" + l + ", alpha = fp32(0), beta = fp32(" + n(rows - 1) + "))");
    b += statement(mil::i32("512"), "reli" + l, "cast(x = relc" + l + ", dtype = string(\"int32\"))");
    b += statement("tensor<bool, [512]>", "from" + l, "greater_equal(x = rel" + l + ", y = fp32(0))");
    // Compares with the number of rows to write, not the number computed, so padding rows never
    // reach the cache. At position 2 with a count of 3, slots 2, 3 and 4 take rows 0, 1 and 2,
    // while slot 5 has offset 3 and keeps its old entry.
    b += statement("tensor<bool, [512]>", "upto" + l, "less(x = rel" + l + ", y = " + count + ")");
    b += statement("tensor<bool, [512]>", "in" + l, "logical_and(x = from" + l + ", y = upto" + l + ")");
    // The extra dimensions of 1 let one flag per slot cover its 16 × 64 numbers in the select.
    b += statement("tensor<bool, [1, 1, 512, 1, 1]>", "mask" + l,
                   "reshape(x = in" + l + ", shape = " + ints({1, 1, 512, 1, 1}) + ")");
    // Keys and values go through the same steps: spread the rows over the 512 slots, merge them
    // with the old half, then put the heads first for the matmul. Slots end at 511, so a row that
    // would land beyond that is not stored.
    for (const std::string half : {"k", "v"}) {
        b += statement(f32("512, 1024"), half + "rows" + l,
                       "gather(x = " + half + l + ", indices = reli" + l + ", axis = int32(0))");
        b += statement(f32(kHalf), half + "rows5" + l,
                       "reshape(x = " + half + "rows" + l + ", shape = " + ints({1, 1, 512, 16, 64}) + ")");
        // This is the complete new half, old entries included. Callers return it or store it
        // whole, so nothing has to be patched in place.
        b += statement(f32(kHalf), half + "new" + l,
                       "select(cond = mask" + l + ", a = " + half + "rows5" + l + ", b = " + half + "old" + l + ")");
        b += statement(f32("512, 16, 64"), half + "r" + l,
                       "reshape(x = " + half + "new" + l + ", shape = " + ints({512, 16, 64}) + ")");
        b += statement(f32("16, 512, 64"), half + "h" + l,
                       "transpose(x = " + half + "r" + l + ", perm = " + ints({1, 0, 2}) + ")");
    }
    // Attention of the rows over the filled positions.
    b += statement(f32(N + ", 16, 64"), "qr" + l, "reshape(x = q" + l + ", shape = " + ints({rows, 16, 64}) + ")");
    b += statement(f32("16, " + N + ", 64"), "qh" + l, "transpose(x = qr" + l + ", perm = " + ints({1, 0, 2}) + ")");
    b += statement(f32("16, " + N + ", 512"), "scores" + l,
                   "matmul(x = qh" + l + ", y = kh" + l + ", transpose_y = bool(true))");
    // Attention reads the merged cache, so the bound covers the old slots and those just written.
    // The same bound serves all the rows: at position 2 with a count of 3, each row attends to
    // slots 0 to 4.
    b += statement(f32("1"), "end" + l, "add(x = " + p + ", y = " + count + ")");
    b += statement("tensor<bool, [512]>", "seen" + l, "less(x = slots, y = end" + l + ")");
    b += statement(f32("512"), "seenf" + l, "cast(x = seen" + l + ", dtype = string(\"fp32\"))");
    // A visible slot gives 1 - 1 = 0 and a hidden one 0 - 1 = -1, which the next step turns into
    // -1e9. Added before the softmax, that leaves a hidden slot with practically no weight.
    b += statement(f32("512"), "bias" + l, "sub(x = seenf" + l + ", y = fp32(1))");
    b += statement(f32("512"), "biasl" + l, "mul(x = bias" + l + ", y = fp32(1000000000))");
    // 0.125 is 1 / sqrt(64), the usual scaling for heads of 64.
    b += statement(f32("16, " + N + ", 512"), "scaled" + l, "mul(x = scores" + l + ", y = fp32(0.125))");
    b += statement(f32("16, " + N + ", 512"), "masked" + l, "add(x = scaled" + l + ", y = biasl" + l + ")");
    b += statement(f32("16, " + N + ", 512"), "weights" + l, "softmax(x = masked" + l + ", axis = int32(-1))");
    b += statement(f32("16, " + N + ", 64"), "ctx" + l, "matmul(x = weights" + l + ", y = vh" + l + ")");
    // The heads must move back behind the rows before the reshape, or it would join numbers of
    // different rows into one 1024-wide row.
    b += statement(f32(N + ", 16, 64"), "ctxt" + l, "transpose(x = ctx" + l + ", perm = " + ints({1, 0, 2}) + ")");
    b += statement(f32(N + ", 1024"), "ctxf" + l, "reshape(x = ctxt" + l + ", shape = " + ints({rows, 1024}) + ")");
    b += statement(f32(N + ", 1024"), "o" + l, "linear(x = ctxf" + l + ", weight = wo" + l + ")");
    // Both the attention and the feed-forward add their result to their input, so the row's width
    // stays 1024 and the next layer can read it under the name "x<layer + 1>".
    b += statement(f32(N + ", 1024"), "r" + l, "add(x = " + x + ", y = o" + l + ")");
    b += statement(f32(N + ", 4096"), "up" + l, "linear(x = r" + l + ", weight = w1" + l + ")");
    b += statement(f32(N + ", 4096"), "act" + l, "gelu(x = up" + l + ")");
    b += statement(f32(N + ", 1024"), "down" + l, "linear(x = act" + l + ", weight = w2" + l + ")");
    b += statement(f32(N + ", 1024"), next, "add(x = r" + l + ", y = down" + l + ")");
}

// The step's input row: its 32-value sequence (NaNs, the unset first step, replaced by `bos`)
// projected to 1024 as "x0".
void appendStepInput(BundleWriter& bundle, std::string& b, const std::string& bos) {
    b += weight(bundle, "win", {1024, 32}, 1);
    // NaN is the one value that differs from itself, so this marks the NaN entries. The choice is
    // made per entry: a number in the sequence stays even if its neighbour is replaced.
    b += statement("tensor<bool, [1, 1, 32]>", "unset", "not_equal(x = sequence, y = sequence)");
    b += statement(f32("1, 1, 32"), "seq", "select(cond = unset, a = " + bos + ", b = sequence)");
    b += statement(f32("1, 32"), "seq2", "reshape(x = seq, shape = " + ints({1, 32}) + ")");
    b += statement(f32("1, 1024"), "x0", "linear(x = seq2, weight = win)");
}

// `rows` rows through `layers` layers; `count` names the number of rows written (a [1] value).
void writeTransformer(const fs::path& bundlePath, int layers, int rows, bool step) {
    // Removing the directory first keeps files of an earlier bundle from staying beside the new
    // ones.
    fs::remove_all(bundlePath);
    BundleWriter bundle(bundlePath);
    std::string b, parameters, outputs;
    b += statement(f32("512"), "slots", "range_1d(start = fp32(0), end = fp32(512), step = fp32(1))");
    std::string count;
    // The two forms differ in where "x0" comes from and what counts as written. The step has one
    // row and a literal count of 1; the prefill takes 256 rows at a fixed shape and learns from
    // "valid_len" how many of them to store.
    if (step) {
        parameters = f32("1, 1, 32") + " sequence, " + f32("32") + " bos_emb";
        b += statement(f32("1, 1, 32"), "bos3", "reshape(x = bos_emb, shape = " + ints({1, 1, 32}) + ")");
        appendStepInput(bundle, b, "bos3");
        count = "fp32(1)";
    } else {
        parameters = f32("1, 256, 1024") + " conditioning, " + f32("1") + " valid_len";
        b += statement(f32("256, 1024"), "x0", "reshape(x = conditioning, shape = " + ints({256, 1024}) + ")");
        count = "valid_len";
    }
    for (int layer = 0; layer < layers; ++layer) {
        const std::string l = n(layer), p = "position" + l;
        // Each layer has a cache and a position input of its own, and returns both updated, so the
        // caller carries all the state between calls.
        parameters += ", " + f32(kJoint) + " cache" + l + ", " + f32("1") + " " + p;
        for (const std::string half : {"k", "v"}) {
            // Keys are half 0 and values half 1. The concat after the layer has to join them in
            // this order, since its result is fed back as the next call's input.
            const int index = half == "k" ? 0 : 1;
            b += statement(f32(kHalf), half + "old" + l,
                           "slice_by_index(x = cache" + l + ", begin = " + ints({index, 0, 0, 0, 0}) +
                               ", end = " + ints({index + 1, 1, 512, 16, 64}) + ")");
        }
        appendLayer(bundle, b, layer, rows, count, p);
        const std::string cacheOut = cacheOutputName(layer);
        b += statement(f32(kJoint), cacheOut, "concat(values = (knew" + l + ", vnew" + l + "), axis = int32(0))");
        outputs += (outputs.empty() ? "" : ", ") + cacheOut;
        const std::string positionOut = positionOutputName(layer);
        // The position moves by the rows stored, not by the rows computed: 2 with a "valid_len" of
        // 3 becomes 5, although 256 rows went through the layer.
        b += statement(f32("1"), positionOut, "add(x = " + p + ", y = " + count + ")");
        outputs += ", " + positionOut;
    }
    if (step) {
        const std::string last = "x" + n(layers);
        b += statement(f32("1, 1, 1024"), "var_417", "reshape(x = " + last + ", shape = " + ints({1, 1, 1024}) + ")");
        // For a finite row the mean times zero is 0, so the logit is 0 - 10 = -10 whatever the
        // input, below the -4 that would end speech. Going through the mean still makes the logit
        // depend on the last layer.
        b += statement(f32("1, 1"), "level",
                       "reduce_mean(x = " + last + ", axes = " + ints({1}) + ", keep_dims = bool(true))");
        b += statement(f32("1, 1"), "quiet", "mul(x = level, y = fp32(0))");
        b += statement(f32("1, 1"), "eos2", "sub(x = quiet, y = fp32(10))");
        b += statement(f32("1, 1, 1"), "var_422", "reshape(x = eos2, shape = " + ints({1, 1, 1}) + ")");
        outputs = "var_417, var_422, " + outputs;
    }
    bundle.program(program(parameters, b, outputs)).write();
}

// Eight steps of the flow MLP from "latent_init" under the condition `row` ([1, 1024]) to `output`.
void appendFlow(BundleWriter& bundle, std::string& b, const std::string& row, const std::string& output) {
    b += weight(bundle, "wc", {512, 1024}, 901);
    b += weight(bundle, "wx", {512, 32}, 902);
    b += weight(bundle, "wh", {512, 512}, 903);
    b += weight(bundle, "wv", {32, 512}, 904);
    // The condition is projected once and reused by the eight steps, which also share the weights
    // declared above. In "generate" this text stands in the same function as the layers, so its
    // names must not clash with theirs.
    b += statement(f32("1, 512"), "cond", "linear(x = " + row + ", weight = wc)");
    std::string latent = "latent_init";
    for (int s = 0; s < 8; ++s) {
        const std::string k = n(s);
        b += statement(f32("1, 512"), "hx" + k, "linear(x = " + latent + ", weight = wx)");
        b += statement(f32("1, 512"), "hc" + k, "add(x = hx" + k + ", y = cond)");
        // The step's time, 0, 0.125 and so on up to 0.875, is added to all 512 entries as a plain
        // number instead of an embedding.
        b += statement(f32("1, 512"), "ht" + k, "add(x = hc" + k + ", y = fp32(" + mil::num(s / 8.0) + "))");
        b += statement(f32("1, 512"), "a" + k, "silu(x = ht" + k + ")");
        b += statement(f32("1, 512"), "h" + k, "linear(x = a" + k + ", weight = wh)");
        b += statement(f32("1, 512"), "g" + k, "silu(x = h" + k + ")");
        b += statement(f32("1, 32"), "vel" + k, "linear(x = g" + k + ", weight = wv)");
        // One Euler step of size 1/8; the eight together cover the time from 0 to 1.
        b += statement(f32("1, 32"), "dv" + k, "mul(x = vel" + k + ", y = fp32(0.125))");
        // The last step takes the caller's output name and the earlier ones "z0" to "z6", so no
        // extra statement is needed to rename the result.
        const std::string next = s == 7 ? output : "z" + k;
        b += statement(f32("1, 32"), next, "add(x = " + latent + ", y = dv" + k + ")");
        latent = next;
    }
}

// Writes the flow MLP as a model of its own. It takes the row as [1, 1024], while the step model
// returns [1, 1, 1024], so a caller has to flatten it in between.
void writeRealFlowDecoder(const fs::path& bundlePath) {
    fs::remove_all(bundlePath);
    BundleWriter bundle(bundlePath);
    std::string b;
    appendFlow(bundle, b, "transformer_out", "latent_final");
    bundle
        .program(
            program(f32("1, 1024") + " transformer_out, " + f32("1, 32") + " latent_init", b, "latent_final"))
        .write();
}

// Writes the decoder that turns one latent into 1920 samples. Each stage multiplies the frames and
// carries 6 of them over to the next call, so successive calls join up only if the returned states
// are fed back.
void writeRealMimiDecoder(const fs::path& bundlePath) {
    fs::remove_all(bundlePath);
    BundleWriter bundle(bundlePath);
    struct Stage {
        int channels, factor;
        const char* state;
    };
    // `channels` is the stage's output width and `factor` its upsampling, with the name of its
    // state input. The frames grow 1, 8, 48, 240, 960, 1920; the final convolution below has 16
    // channels and 1920 frames written in, so a change to this table must be matched there.
    const Stage stages[] = {{256, 8, "convtr0_partial"},
                            {128, 6, "convtr1_partial"},
                            {64, 5, "convtr2_partial"},
                            {32, 4, "res0_conv0_prev"},
                            {16, 2, "res1_conv0_prev"}};
    std::string b, parameters = f32("1, 32") + " latent", outputs = "var_1941";
    b += weight(bundle, "win", {512, 32}, 700);
    b += statement(f32("1, 512"), "z", "linear(x = latent, weight = win)");
    b += statement(f32("1, 512, 1"), "s0", "reshape(x = z, shape = " + ints({1, 512, 1}) + ")");
    // These carry one stage's output shape and name into the next; the end of the loop body
    // updates them together.
    int channels = 512, frames = 1, k = 0;
    std::string x = "s0";
    for (const Stage& stage : stages) {
        const std::string i = n(k), C = n(stage.channels), T = n(frames * stage.factor);
        // Pointwise projection to channels × factor, unfolded into time.
        b += weight(bundle, "wp" + i, {stage.channels * stage.factor, channels, 1},
                    710 + static_cast<std::uint32_t>(k));
        b += statement(f32("1, " + n(stage.channels * stage.factor) + ", " + n(frames)), "p" + i,
                       "conv(x = " + x + ", weight = wp" + i + ", strides = " + ints({1}) + ", dilations = " +
                           ints({1}) + ", groups = int32(1), pad_type = string(\"valid\"))");
        b += statement(
            f32("1, " + C + ", " + n(stage.factor) + ", " + n(frames)), "pr" + i,
            "reshape(x = p" + i + ", shape = " + ints({1, stage.channels, stage.factor, frames}) + ")");
        // The factor has to be the innermost axis before the reshape, so that the samples made
        // from one frame end up next to each other. In the second stage, frame 0 of 8 fills
        // samples 0 to 5 and frame 1 samples 6 to 11.
        b += statement(f32("1, " + C + ", " + n(frames) + ", " + n(stage.factor)), "pt" + i,
                       "transpose(x = pr" + i + ", perm = " + ints({0, 1, 3, 2}) + ")");
        b += statement(
            f32("1, " + C + ", " + T), "u" + i,
            "reshape(x = pt" + i + ", shape = " + ints({1, stage.channels, frames * stage.factor}) + ")");
        // The streaming convolution: the state's 6 frames before the new ones.
        parameters += ", " + f32("1, " + C + ", 6") + " " + stage.state;
        // Width 7 without padding uses up 6 frames, so the prepended state keeps the length: the
        // first stage has 6 + 8 = 14 frames in and 14 - 7 + 1 = 8 out. Each output sees only its
        // own and earlier frames.
        b += statement(f32("1, " + C + ", " + n(frames * stage.factor + 6)), "w" + i,
                       "concat(values = (" + std::string(stage.state) + ", u" + i + "), axis = int32(2))");
        b += weight(bundle, "wc" + i, {stage.channels, stage.channels, 7},
                    720 + static_cast<std::uint32_t>(k));
        b += statement(f32("1, " + C + ", " + T), "c" + i,
                       "conv(x = w" + i + ", weight = wc" + i + ", strides = " + ints({1}) +
                           ", dilations = " + ints({1}) +
                           ", groups = int32(1), pad_type = string(\"valid\"))");
        b += statement(f32("1, " + C + ", " + T), "e" + i, "gelu(x = c" + i + ")");
        const std::string stateOut = "var_" + n(101 + k);
        // The new state is the last 6 frames of the joined input, before the convolution. Slicing
        // the joined input means this would also hold for a stage of fewer than 6 new frames. The
        // names run from "var_101" to "var_105" in stage order.
        b += statement(f32("1, " + C + ", 6"), stateOut,
                       "slice_by_index(x = w" + i + ", begin = " + ints({0, 0, frames * stage.factor}) +
                           ", end = " + ints({1, stage.channels, frames * stage.factor + 6}) + ")");
        outputs += ", " + stateOut;
        channels = stage.channels;
        frames *= stage.factor;
        x = "e" + i;
        ++k;
    }
    parameters += ", " + f32("1, 16, 4") + " conv_final_prev";
    b +=
        statement(f32("1, 16, 1924"), "wf", "concat(values = (conv_final_prev, " + x + "), axis = int32(2))");
    b += weight(bundle, "wfin", {1, 16, 5}, 799);
    // The same scheme with width 5 and 4 kept frames: 1924 - 5 + 1 = 1920 samples.
    b += statement(f32("1, 1, 1920"), "var_1941",
                   "conv(x = wf, weight = wfin, strides = " + ints({1}) + ", dilations = " + ints({1}) +
                       ", groups = int32(1), pad_type = string(\"valid\"))");
    b += statement(
        f32("1, 16, 4"), "var_200",
        "slice_by_index(x = wf, begin = " + ints({0, 0, 1920}) + ", end = " + ints({1, 16, 1924}) + ")");
    outputs += ", var_200";
    bundle.program(program(parameters, b, outputs)).write();
}

// The stateful "pocket_state" of the real widths: its caches are the model state (fp16 "k_cache<i>" and
// "v_cache<i>" [1, 512, 16, 64]). "prefill" runs the 256 conditioning rows through the layers at
// "position" and returns "new_position"; "generate" runs the step's row through them and the flow
// MLP, returning "latent_final" and an "is_eos" of position - eosPosition.
void writeRealPocketState(const fs::path& bundlePath, int layers, int eosPosition) {
    fs::remove_all(bundlePath);
    BundleWriter bundle(bundlePath);
    // The caches are stored in half precision, while the layers compute in fp32, so each is cast
    // after reading and again before writing.
    const std::string stateType = "state<" + mil::f16(kState) + ">";
    std::string states;
    for (int i = 0; i < layers; ++i) states += ", " + stateType + " k_cache" + n(i) + ", " + stateType + " v_cache" + n(i);
    // Builds the part both functions share, and leaves "quiet1", a zero for finite rows, for the
    // caller to add to an output. `rows` also selects the function: 1 means "generate", any other
    // count the 256-row "prefill".
    const auto body = [&](int rows, const std::string& count) {
        std::string b = statement(f32("512"), "slots", "range_1d(start = fp32(0), end = fp32(512), step = fp32(1))");
        if (rows == 1) {
            // The unset first step reads a fixed start row, as the cache model's BOS embedding.
            b += statement(f32("1, 1, 32"), "bos3", "fill(shape = " + ints({1, 1, 32}) + ", value = fp32(0.5))");
            appendStepInput(bundle, b, "bos3");
        } else {
            b += statement(f32("256, 1024"), "x0", "reshape(x = conditioning, shape = " + ints({256, 1024}) + ")");
        }
        for (int layer = 0; layer < layers; ++layer) {
            const std::string l = n(layer);
            for (const std::string half : {"k", "v"}) {
                const std::string cache = half + "_cache" + l;
                // The cache is read before the layer and written after it, and the layer's
                // attention uses the merged halves directly, so it sees its new rows without a
                // second read.
                b += statement(mil::f16(kState), half + "read" + l, "read_state(input = " + cache + ")");
                b += statement(f32(kState), half + "wide" + l, "cast(x = " + half + "read" + l + ", dtype = string(\"fp32\"))");
                b += statement(f32(kHalf), half + "old" + l,
                               "reshape(x = " + half + "wide" + l + ", shape = " + ints({1, 1, 512, 16, 64}) + ")");
            }
            // Both functions use the same layers: their weights are added once, by "prefill".
            appendLayer(bundle, b, layer, rows, count, "position", rows != 1);
            for (const std::string half : {"k", "v"}) {
                const std::string cache = half + "_cache" + l;
                b += statement(f32(kState), half + "flat" + l,
                               "reshape(x = " + half + "new" + l + ", shape = " + ints({1, 512, 16, 64}) + ")");
                b += statement(mil::f16(kState), half + "half" + l, "cast(x = " + half + "flat" + l + ", dtype = string(\"fp16\"))");
                // Replaces the whole cache. Slots outside the written rows get back what was read,
                // as going from fp16 to fp32 and back changes no finite value.
                b += statement(mil::f16(kState), half + "written" + l,
                               "coreml_update_state(state = " + cache + ", value = " + half + "half" + l + ")");
            }
        }
        // The last layer's rows reach the outputs (times zero where they mean nothing).
        const std::string last = "x" + n(layers);
        // Averaging over both axes gives one number for either row count.
        b += statement(f32("1, 1"), "level",
                       "reduce_mean(x = " + last + ", axes = " + ints({0, 1}) + ", keep_dims = bool(true))");
        b += statement(f32("1, 1"), "quiet", "mul(x = level, y = fp32(0))");
        b += statement(f32("1"), "quiet1", "reshape(x = quiet, shape = " + ints({1}) + ")");
        return b;
    };
    std::string prefill = body(256, "valid_len");
    // Unlike the stateless models, one position serves all the layers. It is a plain input and not
    // part of the state, so the caller has to carry it along.
    prefill += statement(f32("1"), "moved", "add(x = position, y = valid_len)");
    prefill += statement(f32("1"), "new_position", "add(x = moved, y = quiet1)");
    std::string generate = body(1, "fp32(1)");
    appendFlow(bundle, generate, "x" + n(layers), "latent_final");
    // The logit rises by one per position: with an `eosPosition` of 40 it is -35 at position 5 and
    // 0 at 40. "generate" returns no new position, so the caller adds the row itself.
    generate += statement(f32("1"), "eos0", "sub(x = position, y = fp32(" + n(eosPosition) + "))");
    generate += statement(f32("1"), "eos1", "add(x = eos0, y = quiet1)");
    generate += statement(f32("1, 1, 1"), "is_eos", "reshape(x = eos1, shape = " + ints({1, 1, 1}) + ")");
    const auto function = [](const std::string& name, const std::string& parameters, const std::string& text,
                             const std::string& outputs) {
        return "    func " + name + "<ios18>(" + parameters + ") {\n" + text + "    } -> (" + outputs + ");\n";
    };
    // Both functions declare the same state names and types, which lets one state object serve
    // both.
    bundle
        .program("program(1.3)\n{\n" +
                 function("prefill",
                          f32("1, 256, 1024") + " conditioning, " + f32("1") + " valid_len, " + f32("1") +
                              " position" + states,
                          prefill, "new_position") +
                 function("generate",
                          f32("1, 1, 32") + " sequence, " + f32("1, 32") + " latent_init, " + f32("1") + " position" +
                              states,
                          generate, "latent_final, is_eos") +
                 "}\n")
        .write();
}

}  // namespace

// Replaces four bundles under the root and touches nothing else there. The row count and the flag
// go together: the step form reads a single row, the prefill form 256.
void writeRealWidthModels(const fs::path& languageRoot, int layers) {
    writeTransformer(languageRoot / "cond_prefill.mlmodelc", layers, 256, false);
    writeTransformer(languageRoot / "flowlm_step.mlmodelc", layers, 1, true);
    writeRealFlowDecoder(languageRoot / "flow_decoder_fused.mlmodelc");
    writeRealMimiDecoder(languageRoot / "mimi_decoder.mlmodelc");
}

// Replaces the stateful transformer and the decoder. No separate flow model is written, because
// "generate" runs the flow MLP itself.
void writeRealWidthStateModels(const fs::path& languageRoot, int layers, int eosPosition) {
    writeRealPocketState(languageRoot / "pocket_state.mlmodelc", layers, eosPosition);
    writeRealMimiDecoder(languageRoot / "mimi_decoder.mlmodelc");
}

}  // namespace testing::pockettts
