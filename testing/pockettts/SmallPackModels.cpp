/*
 * Builds the text of Core ML programs whose results can be worked out by hand, and writes them as
 * model bundles beside a small pack. The pack's JSON texts become a SmallModelShape, the shape and
 * options become a Script, and the function builders append operations to one string body that a
 * BundleWriter turns into a bundle. Operations refer to each other by name, so a builder may use a
 * name only after the line defining it, and a name may be defined once per function. The weight
 * placeholders in a body have to match weights registered with the same writer. The optional cost
 * operations add work to a frame but leave its values unchanged.
 */
#include "testing/pockettts/SmallPackModels.h"

#include <limits>
#include <random>
#include <stdexcept>

#include "aurelon/tts/pockettts/small/PocketTtsSmallArch.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallStateInfo.h"
#include "platform/accelerate/Float16.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/CostLayers.h"
#include "testing/coreml/MilText.h"
#include "testing/pockettts/SmallPack.h"

namespace testing::pockettts {

namespace fs = std::filesystem;

namespace {

using mil::ints;
using mil::let;
using mil::str;

// The separator goes before each element but the first, so {1, 16, 2} gives "1, 16, 2" and an
// empty shape gives an empty string.
std::string list(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + str(shape[k]);
    return text;
}

std::string f32(const std::vector<std::int64_t>& shape) {
    return "tensor<fp32, [" + list(shape) + "]>";
}

std::string f16(const std::vector<std::int64_t>& shape) {
    return "tensor<fp16, [" + list(shape) + "]>";
}

std::string i32(const std::vector<std::int64_t>& shape) {
    return "tensor<int32, [" + list(shape) + "]>";
}

std::string flag(const std::vector<std::int64_t>& shape) {
    return "tensor<bool, [" + list(shape) + "]>";
}

// A scalar state is kept as one element.
std::vector<std::int64_t> stateShape(std::vector<std::int64_t> shape) {
    // A shape [] becomes [1], which gives the buffer an axis to reshape and slice; other shapes
    // pass through unchanged.
    if (shape.empty()) shape.push_back(1);
    return shape;
}

// Starts from 1, so an empty shape counts as one element, in line with stateShape.
std::int64_t product(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (const auto d : shape) count *= d;
    return count;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t k = 0; k < names.size(); ++k) text += (k ? ", " : "") + names[k];
    return text;
}

// The body must already end in a newline, as the closing brace follows it directly; the outputs
// are returned in the order of the vector.
std::string function(const std::string& name, const std::string& parameters, const std::string& body,
                     const std::vector<std::string>& outputs) {
    return "    func " + name + "<ios18>(" + parameters + ") {\n" + body + "    } -> (" + joined(outputs) +
           ");\n";
}

// Holds references, not copies: the shape and options must outlive the Script and the builders it
// is passed to.
struct Script {
    const SmallModelShape& s;
    const SmallModelOptions& o;
    std::int64_t hd() const { return s.numKvHeads * s.headDim; }
    std::vector<std::int64_t> cache() const { return {1, s.kvCacheLen, s.numKvHeads, s.headDim}; }
    std::string stateType(const std::vector<std::int64_t>& shape) const {
        // Everything read from or written to a state buffer has to carry this type, so halfStates
        // is decided here and in the casts around it.
        return o.halfStates ? f16(shape) : f32(shape);
    }
    // read_state of a cache buffer, widened to fp32 when it is half precision.
    std::string readWide(const std::string& state, const std::vector<std::int64_t>& shape,
                         const std::string& name, std::string& body) const {
        // Defines both name and name + "_s", so a caller must keep the two free within the
        // function. The identity in the fp32 case gives later lines the same name in either
        // precision.
        body += let(stateType(shape), name + "_s", "read_state(input = " + state + ")");
        body += o.halfStates ? let(f32(shape), name, "cast(x = " + name + "_s, dtype = string(\"fp32\"))")
                             : let(f32(shape), name, "identity(x = " + name + "_s)");
        return name;
    }
    // Narrows an fp32 value to the state's type and stores it.
    void store(const std::string& state, const std::vector<std::int64_t>& shape, const std::string& value,
               std::string& body) const {
        // The helper names come from the value's name, not the state's, so storing one value into
        // two states would define value + "_u" twice.
        std::string stored = value;
        if (o.halfStates) {
            body += let(f16(shape), value + "_h", "cast(x = " + value + ", dtype = string(\"fp16\"))");
            stored = value + "_h";
        }
        body += let(stateType(shape), value + "_u",
                    "coreml_update_state(state = " + state + ", value = " + stored + ")");
    }
    // Each entry starts with a comma, so the text can only follow at least one ordinary parameter.
    // The Mimi buffers are declared for the fused function alone, the one that reads and updates
    // them.
    std::string cacheStates(bool mimi) const {
        std::string text;
        const std::string type = "state<" + stateType(cache()) + ">";
        for (std::int64_t i = 0; i < s.numLayers; ++i)
            text += ", " + type + " k_cache" + str(i) + ", " + type + " v_cache" + str(i);
        if (mimi)
            for (const auto& [name, shape] : s.mimiState)
                text += ", state<" + stateType(stateShape(shape)) + "> " + name;
        return text;
    }
};

// These sizes fix the work of the convolution stack whatever the pack's dims are: the latent is
// spread to 128 × 60 = 7680 values.
constexpr std::int64_t kMimiChannels = 128;
constexpr std::int64_t kMimiSteps = 60;

std::size_t count(std::int64_t a, std::int64_t b) {
    return static_cast<std::size_t>(a * b);
}

void transformerWeights(BundleWriter& writer, const SmallModelShape& s) {
    // The fixed seed gives the same weights on each run. One generator feeds the three tensors in
    // turn, so reordering the calls changes their contents.
    std::mt19937 generator(91);
    const std::int64_t hd = s.numKvHeads * s.headDim;
    // Weights are shaped [outputs, inputs] as linear expects. All layers share these three, so the
    // bundle does not grow with the layer count.
    writer.weight("cost_q", mil::seeded(count(hd, hd), generator, 0.03f), {hd, hd});
    writer.weight("cost_up", mil::seeded(count(4 * hd, hd), generator, 0.03f), {4 * hd, hd});
    writer.weight("cost_down", mil::seeded(count(hd, 4 * hd), generator, 0.03f), {hd, 4 * hd});
}

void mimiWeights(BundleWriter& writer, const SmallModelShape& s) {
    std::mt19937 generator(92);
    writer.weight("mimi_in", mil::seeded(count(kMimiChannels * kMimiSteps, s.ldim), generator, 0.03f),
                  {kMimiChannels * kMimiSteps, s.ldim});
    writer.weight("mimi_conv", mil::seeded(count(kMimiChannels * kMimiChannels, 7), generator, 0.03f),
                  {kMimiChannels, kMimiChannels, 7});
    // A zero bias for each output channel, matching the bias argument that mimiCost passes to its
    // convolutions.
    writer.weight("mimi_bias", std::vector<float>(kMimiChannels, 0.0f), {kMimiChannels});
}

// `value` ([1, width]) + zero times a cost that depends on `source`.
void addZero(const std::string& cost, const std::string& value, std::int64_t width, const std::string& out,
             std::string& b) {
    // The product makes the outputs depend on the cost operations while adding nothing. It needs a
    // finite cost, since infinity or NaN times zero is NaN. The [1, 1] zero broadcasts over the
    // whole width.
    b += let(f32({1, 1}), cost + "_zero", "mul(x = " + cost + ", y = fp32(0))");
    b += let(f32({1, width}), out, "add(x = " + value + ", y = " + cost + "_zero)");
}

// The transformer's cost: per layer an attention of the step's row over the layer's whole cache (the
// buffers `keys` + i and `values` + i, [1, K, heads, width]) and a feed-forward; a [1, 1] sum out.
std::string transformerCost(const Script& c, std::string& b) {
    const auto& s = c.s;
    const std::int64_t K = s.kvCacheLen, hd = c.hd();
    // Besides these weights the body relies on names that step has defined by now: "row", and "kn"
    // and "vn" plus the layer number, the caches with this step's row already in them.
    b += "        {{cost_q}}\n        {{cost_up}}\n        {{cost_down}}\n";
    b += let(f32({1, hd}), "x0", "reshape(x = row, shape = " + ints({1, hd}) + ")");
    for (std::int64_t i = 0; i < s.numLayers; ++i) {
        const std::string n = str(i), x = "x" + n;
        for (const char* kind : {"k", "v"}) {
            const std::string name = std::string(kind) + "c" + n;
            // Drops the leading 1 and joins heads and width, turning [1, K, heads, width] into [K,
            // hd], so that one matmul covers all heads at once.
            b += let(c.stateType({K, hd}), name + "_r",
                     "reshape(x = " + std::string(kind) + "n" + n + ", shape = " + ints({K, hd}) + ")");
            b += c.o.halfStates
                     ? let(f32({K, hd}), name, "cast(x = " + name + "_r, dtype = string(\"fp32\"))")
                     : let(f32({K, hd}), name, "identity(x = " + name + "_r)");
        }
        b += let(f32({1, hd}), "q" + n, "linear(x = " + x + ", weight = cost_q)");
        b += let(
            f32({1, K}), "score" + n,
            "matmul(x = q" + n + ", y = kc" + n + ", transpose_x = bool(false), transpose_y = bool(true))");
        // The softmax runs over all K slots without a mask, so the work per frame is the same at
        // position 0 as at the last slot.
        b += let(f32({1, K}), "share" + n, "softmax(x = score" + n + ", axis = int32(-1))");
        b += let(f32({1, hd}), "context" + n,
                 "matmul(x = share" + n + ", y = vc" + n +
                     ", transpose_x = bool(false), transpose_y = bool(false))");
        b += let(f32({1, 4 * hd}), "up" + n, "linear(x = context" + n + ", weight = cost_up)");
        b += let(f32({1, 4 * hd}), "act" + n, "relu(x = up" + n + ")");
        b += let(f32({1, hd}), "down" + n, "linear(x = act" + n + ", weight = cost_down)");
        // The residual sum is named for the next layer, so after the loop the final row is "x"
        // plus numLayers; with no layers that is x0 itself.
        b += let(f32({1, hd}), "x" + str(i + 1), "add(x = " + x + ", y = down" + n + ")");
    }
    b += let(f32({1, 1}), "transformer_cost",
             "reduce_sum(x = x" + str(s.numLayers) + ", axes = " + ints({1}) + ", keep_dims = bool(true))");
    return "transformer_cost";
}

// The Mimi decoder's cost: the latent spread over 128 channels × 60 steps through three convolutions.
std::string mimiCost(const std::string& latent, std::string& b) {
    const std::vector<std::int64_t> shape{1, kMimiChannels, kMimiSteps};
    // The text ends with the parenthesis that closes the conv call opened in the loop. Stride 1
    // with "same" padding keeps all 60 steps, so each of the three results has the same shape.
    const std::string conv = ", weight = mimi_conv, bias = mimi_bias, strides = " + ints({1}) +
                             ", dilations = " + ints({1}) +
                             ", groups = int32(1), pad_type = string(\"same\"))";
    b += "        {{mimi_in}}\n        {{mimi_conv}}\n        {{mimi_bias}}\n";
    b += let(f32({1, kMimiChannels * kMimiSteps}), "spread", "linear(x = " + latent + ", weight = mimi_in)");
    b += let(f32(shape), "m0", "reshape(x = spread, shape = " + ints(shape) + ")");
    for (int k = 1; k <= 3; ++k) {
        b += let(f32(shape), "mc" + str(k), "conv(x = m" + str(k - 1) + conv);
        b += let(f32(shape), "m" + str(k), "relu(x = mc" + str(k) + ")");
    }
    // Summing channels and steps with keep_dims leaves [1, 1, 1]; the reshape brings it to the [1,
    // 1] that addZero takes.
    b += let(f32({1, 1, 1}), "mimi_sum",
             "reduce_sum(x = m3, axes = " + ints({1, 2}) + ", keep_dims = bool(true))");
    b += let(f32({1, 1}), "mimi_cost", "reshape(x = mimi_sum, shape = " + ints({1, 1}) + ")");
    return "mimi_cost";
}

std::string prefill(const Script& c) {
    const auto& s = c.s;
    const std::int64_t K = s.kvCacheLen, T = s.condPrefillTMax, hd = c.hd();
    std::string b;
    b += let(f32({K}), "slots",
             "range_1d(start = fp32(0), end = " + mil::fp32(static_cast<float>(K)) + ", step = fp32(1))");
    // Slot j takes row j - position when 0 <= j - position < valid_len, else keeps its value.
    b += let(f32({K}), "rel", "sub(x = slots, y = position)");
    // Slots outside the slice would index outside the table, so their indices are clamped and the
    // mask discards what they gather. With K = 16, T = 3, position 5 and valid_len 2, slots 5 and
    // 6 have rel 0 and 1 and take rows 0 and 1. Slot 7 has rel 2 and gathers row 2, but 2 < 2 is
    // false, so it keeps its old value.
    b += let(f32({K}), "relc",
             "clip(x = rel, alpha = fp32(0), beta = " + mil::fp32(static_cast<float>(T - 1)) + ")");
    b += let(i32({K}), "reli", "cast(x = relc, dtype = string(\"int32\"))");
    b += let(f32({T, s.dModel}), "table", "reshape(x = conditioning, shape = " + ints({T, s.dModel}) + ")");
    // Takes the first hd of the d_model columns, which is why writeSmallModels demands hd <=
    // d_model.
    b += let(f32({T, hd}), "heads",
             "slice_by_index(x = table, begin = " + ints({0, 0}) + ", end = " + ints({T, hd}) + ")");
    b += let(f32({K, hd}), "rows", "gather(x = heads, indices = reli, axis = int32(0))");
    // Column c of a row lands in head c / headDim at dimension c % headDim, the same layout that
    // step gives its own row.
    b += let(f32(c.cache()), "krows", "reshape(x = rows, shape = " + ints(c.cache()) + ")");
    b += let(flag({K}), "from", "greater_equal(x = rel, y = fp32(0))");
    b += let(flag({K}), "upto", "less(x = rel, y = valid_len)");
    b += let(flag({K}), "inside", "logical_and(x = from, y = upto)");
    // The two trailing ones let the per-slot decision broadcast over heads and head width.
    b += let(flag({1, K, 1, 1}), "mask", "reshape(x = inside, shape = " + ints({1, K, 1, 1}) + ")");
    for (std::int64_t i = 0; i < s.numLayers; ++i) {
        const std::string n = str(i);
        // The factor i + 1 tells the layers apart and the minus sign tells values from keys: a
        // conditioning value 3 is stored in layer 1 as key 6 and value -6.
        const float scale = static_cast<float>(i + 1);
        b += let(f32(c.cache()), "kr" + n, "mul(x = krows, y = " + mil::fp32(scale) + ")");
        b += let(f32(c.cache()), "vr" + n, "mul(x = krows, y = " + mil::fp32(-scale) + ")");
        // The old contents are read before the store, because select needs them for the slots the
        // slice leaves alone. They are widened first so that both of its branches are fp32.
        c.readWide("k_cache" + n, c.cache(), "ko" + n, b);
        c.readWide("v_cache" + n, c.cache(), "vo" + n, b);
        b += let(f32(c.cache()), "kn" + n, "select(cond = mask, a = kr" + n + ", b = ko" + n + ")");
        b += let(f32(c.cache()), "vn" + n, "select(cond = mask, a = vr" + n + ", b = vo" + n + ")");
        c.store("k_cache" + n, c.cache(), "kn" + n, b);
        c.store("v_cache" + n, c.cache(), "vn" + n, b);
    }
    using NP = SmallModelOptions::NewPosition;
    // The sum is not limited to the cache. At position 15 of 16 slots with 3 valid rows, only row
    // 0 finds a slot, yet the sum is 18.
    b += let(f32({1}), "advanced", "add(x = position, y = valid_len)");
    std::vector<std::string> outputs;
    switch (c.o.newPosition) {
        case NP::exact:
            b += let(f32({1}), "new_position", "identity(x = advanced)");
            break;
        case NP::absent:
            // The function still returns one tensor, but under a name other than "new_position",
            // so a lookup by that name finds nothing.
            b += let(f32({1}), "moved", "identity(x = advanced)");
            break;
        case NP::beyondCache:
            // Adding K puts the result past the cache whenever the true sum is positive: with K =
            // 16, position 5 and 2 rows it is 23.
            b += let(f32({1}), "new_position",
                     "add(x = advanced, y = " + mil::fp32(static_cast<float>(K)) + ")");
            break;
        case NP::notANumber:
            // NaN plus anything is NaN, so the output keeps its name and shape and only its value
            // is unusable. The constant comes from the weight that writeSmallModels registers.
            b += "        {{not_a_number}}\n";
            b += let(f32({1}), "new_position", "add(x = advanced, y = not_a_number)");
            break;
    }
    outputs.push_back(c.o.newPosition == NP::absent ? "moved" : "new_position");
    const std::string parameters = f32({1, T, s.dModel}) + " conditioning, " + f32({1}) + " valid_len, " +
                                   f32({1}) + " position" + c.cacheStates(false);
    return function("prefill", parameters, b, outputs);
}

// Element 0 of `name` (of `shape`) as a [1, 1] tensor.
std::string firstElement(const std::string& name, const std::vector<std::int64_t>& shape,
                         const std::string& out, std::string& b) {
    // Flattening first lets one slice serve any rank; the shape passed must be the tensor's real
    // one, or the reshape's element counts disagree.
    const std::int64_t count = product(shape);
    b += let(f32({1, count}), out + "_flat", "reshape(x = " + name + ", shape = " + ints({1, count}) + ")");
    b +=
        let(f32({1, 1}), out,
            "slice_by_index(x = " + out + "_flat, begin = " + ints({0, 0}) + ", end = " + ints({1, 1}) + ")");
    return out;
}

// audio = [phase index, convolution counter, `third`, latent, latent, ...] of `count` samples.
void audio(const SmallModelShape& s, const std::string& latent, const std::string& third, std::int64_t count,
           const std::string& out, std::string& b) {
    const std::int64_t P = s.mimiPhases;
    b += let(f32({P}), "phase_values",
             "range_1d(start = fp32(0), end = " + mil::fp32(static_cast<float>(P)) + ", step = fp32(1))");
    b += let(f32({P, 1}), "phase_column", "reshape(x = phase_values, shape = " + ints({P, 1}) + ")");
    // A [1, P] by [P, 1] product gives [1, 1]: a one-hot phase with its 1 at index 3 yields 3.
    b += let(f32({1, 1}), "phase_index", "matmul(x = phase, y = phase_column)");
    // Dereferences the first map entry, so convIO must not be empty; writeSmallModels checks that
    // before building anything.
    const auto& [first, shape] = *s.convIO.begin();
    firstElement(first, shape, "conv_counter", b);
    // Three samples are markers and the rest is filled with the latent, its tile count rounded up
    // and then cut. For 16 samples and ldim 4, rest is 13, reps is (13 + 3) / 4 = 4, and the 16
    // tiled values are cut to 13.
    const std::int64_t rest = count - 3;
    const std::int64_t reps = (rest + s.ldim - 1) / s.ldim;
    b += let(f32({1, reps * s.ldim}), "latent_tiles",
             "tile(x = " + latent + ", reps = " + ints({1, reps}) + ")");
    b += let(f32({1, rest}), "latent_run",
             "slice_by_index(x = latent_tiles, begin = " + ints({0, 0}) + ", end = " + ints({1, rest}) + ")");
    // The third argument may be "conv_counter" itself, which simply places the same element in
    // samples 1 and 2.
    b += let(f32({1, count}), out,
             "concat(values = (phase_index, conv_counter, " + third + ", latent_run), axis = int32(1))");
}

// `out` = `wide` ([1, count], fp32) in half precision.
void halfOutput(const std::string& wide, std::int64_t count, const std::string& out, std::string& b) {
    b += let(f16({1, count}), out, "cast(x = " + wide + ", dtype = string(\"fp16\"))");
}

// Every "<name>_out" = input + 1 (the first left out when `all` is false).
void convOutputs(const SmallModelShape& s, bool all, std::string& b, std::vector<std::string>& outputs) {
    bool first = true;
    for (const auto& [name, shape] : s.convIO) {
        // The renamed tensor is still computed and returned, so the number of outputs stays the
        // same and just the expected name is absent.
        const std::string out = (first && !all) ? name + "_next" : name + "_out";
        first = false;
        b += let(f32(shape), out, "add(x = " + name + ", y = fp32(1))");
        outputs.push_back(out);
    }
}

std::string convParameters(const SmallModelShape& s) {
    std::string text;
    // Starts with a comma like cacheStates, so it has to follow another parameter.
    for (const auto& [name, shape] : s.convIO) text += ", " + f32(shape) + " " + name;
    return text;
}

std::string step(const Script& c, bool fused) {
    const auto& s = c.s;
    // Both forms share everything up to the latent and the eos value; the fused one then appends
    // the audio, the Mimi state updates and the convolution outputs. That shared path is what
    // makes their latents equal.
    const std::int64_t K = s.kvCacheLen, hd = c.hd(), L = s.ldim;
    std::string b = "        {{eos_table}}\n";
    b += let(f32({K}), "slots",
             "range_1d(start = fp32(0), end = " + mil::fp32(static_cast<float>(K)) + ", step = fp32(1))");
    // The position arrives as a float; slice_update and gather need an integer index.
    b += let(i32({1}), "at", "cast(x = position, dtype = string(\"int32\"))");
    // Bounds of the one cache row to write. For position 5 with 2 heads of width 2, begin is [0,
    // 5, 0, 0] and end is [1, 6, 2, 2].
    b += let(i32({4}), "row_begin",
             "concat(values = (" + ints({0}) + ", at, " + ints({0, 0}) + "), axis = int32(0))");
    b += let(i32({4}), "row_end", "add(x = row_begin, y = " + ints({1, 1, s.numKvHeads, s.headDim}) + ")");
    // Zeros fill the row from ldim up to hd at its end, so hd - L must not be negative.
    b += let(f32({1, 1, hd}), "row",
             "pad(x = sequence, pad = " + ints({0, 0, 0, 0, 0, hd - L}) +
                 ", mode = string(\"constant\"), constant_val = fp32(0))");
    const std::vector<std::int64_t> rowShape{1, 1, s.numKvHeads, s.headDim};
    b += let(f32(rowShape), "row4", "reshape(x = row, shape = " + ints(rowShape) + ")");
    for (std::int64_t i = 0; i < s.numLayers; ++i) {
        const std::string n = str(i);
        const float scale = static_cast<float>(i + 1);
        for (const bool value : {false, true}) {
            const std::string kind = value ? "v" : "k";
            const std::string state = kind + "_cache" + n;
            // The scaling is done in fp32 and only its result is narrowed, since the update must
            // have the type of the cache it goes into.
            b += let(f32(rowShape), kind + "r" + n,
                     "mul(x = row4, y = " + mil::fp32(value ? -scale : scale) + ")");
            std::string update = kind + "r" + n;
            if (c.o.halfStates) {
                b +=
                    let(f16(rowShape), kind + "rh" + n, "cast(x = " + update + ", dtype = string(\"fp16\"))");
                update = kind + "rh" + n;
            }
            // Works in the state's own type, without readWide and store, so just the new row is
            // converted and not the whole cache.
            b += let(c.stateType(c.cache()), kind + "o" + n, "read_state(input = " + state + ")");
            b += let(c.stateType(c.cache()), kind + "n" + n,
                     "slice_update(x = " + kind + "o" + n + ", update = " + update +
                         ", begin = row_begin, end = row_end)");
            // The updated cache also stays available as "kn" or "vn" plus the layer; the key sum
            // and transformerCost read those names and so see this step's row.
            b += let(c.stateType(c.cache()), kind + "u" + n,
                     "coreml_update_state(state = " + state + ", value = " + kind + "n" + n + ")");
        }
    }
    b += let(f32({1, L}), "previous", "reshape(x = sequence, shape = " + ints({1, L}) + ")");
    b += let(f32({1, L}), "moved", "add(x = previous, y = latent_init)");
    // The latent as computed, in single precision; "latent_final" is it or its half-precision form.
    const std::string latent = c.o.halfOutputs ? "latent_wide" : "latent_final";
    // Without layers there is no kn0 to sum, so the latent stays at sequence + latent_init.
    std::string keyed = "moved";
    if (s.numLayers > 0) {
        // The visible keys of layer 0, this step's row included.
        b += let(c.stateType({K, hd}), "keys", "reshape(x = kn0, shape = " + ints({K, hd}) + ")");
        b += c.o.halfStates ? let(f32({K, hd}), "keys32", "cast(x = keys, dtype = string(\"fp32\"))")
                            : let(f32({K, hd}), "keys32", "identity(x = keys)");
        // 1 for slots 0 … position, 0 beyond: position − slot + 1 clipped to [0, 1].
        b += let(f32({K}), "ahead", "sub(x = position, y = slots)");
        b += let(f32({K}), "ahead1", "add(x = ahead, y = fp32(1))");
        b += let(f32({K}), "visible32", "clip(x = ahead1, alpha = fp32(0), beta = fp32(1))");
        b += let(f32({1, K}), "visible_row", "reshape(x = visible32, shape = " + ints({1, K}) + ")");
        // Rows beyond the position do not count even if an earlier run left them there. With an
        // empty history, a sequence value 1 and latent_init 10 at position 0 give 1 + 10 + 1 = 12.
        // Feeding 12 back at position 1 sums keys 1 + 12 and gives 12 + 10 + 13 = 35, so a lost or
        // misplaced row changes later latents.
        b += let(f32({1, hd}), "key_sum", "matmul(x = visible_row, y = keys32)");
        b += let(f32({1, L}), "key_part",
                 "slice_by_index(x = key_sum, begin = " + ints({0, 0}) + ", end = " + ints({1, L}) + ")");
        b += let(f32({1, L}), "keyed", "add(x = moved, y = key_part)");
        keyed = "keyed";
    }
    if (c.o.cost) {
        // The cost is emitted while the arguments are evaluated, so its lines stand in the body
        // before addZero uses their result.
        addZero(transformerCost(c, b), keyed, L, latent, b);
    } else {
        b += let(f32({1, L}), latent, "identity(x = " + keyed + ")");
    }
    // The position must lie within the table's K entries. Indexing with a [1] tensor keeps one
    // axis, and the reshape below makes it [1, 1].
    b += let(f32({1}), "eos", "gather(x = eos_table, indices = at, axis = int32(0))");
    if (c.o.halfOutputs) {
        b += let(f16({1, L}), "latent_final", "cast(x = latent_wide, dtype = string(\"fp16\"))");
        b += let(f32({1, 1}), "eos_wide", "reshape(x = eos, shape = " + ints({1, 1}) + ")");
        b += let(f16({1, 1}), "is_eos", "cast(x = eos_wide, dtype = string(\"fp16\"))");
    } else {
        b += let(f32({1, 1}), "is_eos", "reshape(x = eos, shape = " + ints({1, 1}) + ")");
    }
    std::vector<std::string> outputs{"latent_final", "is_eos"};
    std::string parameters =
        f32({1, 1, L}) + " sequence, " + f32({1, L}) + " latent_init, " + f32({1}) + " position";
    if (fused) {
        parameters += ", " + f32({1, s.mimiPhases}) + " phase" + convParameters(s);
        // Used when the pack has no Mimi state; the fused audio then matches the decoder's in
        // sample 2 too.
        std::string third = "conv_counter";
        bool first = true;
        for (const auto& [name, raw] : s.mimiState) {
            const auto shape = stateShape(raw);
            c.readWide(name, shape, name + "_now", b);
            // Samples the buffer as it was before this step's increment: a counter holding 3 puts
            // 3 in the audio and leaves 4 in the state.
            if (first) third = firstElement(name + "_now", shape, "mimi_counter", b);
            first = false;
            b += let(f32(shape), name + "_next", "add(x = " + name + "_now, y = fp32(1))");
            c.store(name, shape, name + "_next", b);
        }
        const std::int64_t count = c.o.fusedAudioCount > 0 ? c.o.fusedAudioCount : s.frameSize;
        // Without fusedAudio the samples are still produced, under a name that a lookup of "audio"
        // misses.
        const std::string name = c.o.fusedAudio ? "audio" : "sound";
        const std::string wide = c.o.halfOutputs ? name + "_wide" : name;
        if (c.o.cost) {
            // Uses the single-precision latent, so halfOutputs rounds the audio once, at the end,
            // and not the latent before it.
            audio(s, latent, third, count, "audio_plain", b);
            addZero(mimiCost(latent, b), "audio_plain", count, wide, b);
        } else {
            audio(s, latent, third, count, wide, b);
        }
        if (c.o.halfOutputs) halfOutput(wide, count, name, b);
        outputs.push_back(c.o.fusedAudio ? "audio" : "sound");
        convOutputs(s, true, b, outputs);
    }
    return function(fused ? "generate_decode" : "generate", parameters + c.cacheStates(fused), b, outputs);
}

void writeDecoder(const fs::path& bundle, const SmallModelShape& s, const SmallModelOptions& o) {
    std::string b;
    std::vector<std::string> outputs;
    const std::int64_t count = o.decoderAudioCount > 0 ? o.decoderAudioCount : s.frameSize;
    const std::string wide = o.halfOutputs ? "audio_wide" : "audio";
    if (o.cost) {
        // The decoder has no state to count frames with, so "conv_counter" is passed as the third
        // sample as well.
        audio(s, "latent", "conv_counter", count, "audio_plain", b);
        addZero(mimiCost("latent", b), "audio_plain", count, wide, b);
    } else {
        audio(s, "latent", "conv_counter", count, wide, b);
    }
    if (o.halfOutputs) halfOutput(wide, count, "audio", b);
    outputs.push_back("audio");
    convOutputs(s, o.decoderConvOutputs, b, outputs);
    const std::string parameters =
        f32({1, s.ldim}) + " latent, " + f32({1, s.mimiPhases}) + " phase" + convParameters(s);
    BundleWriter writer(bundle);
    // The body mentions these weights only when the cost is on, and this bundle has its own
    // writer, so they are registered again here.
    if (o.cost) mimiWeights(writer, s);
    writer.program("program(1.3)\n{\n" + function("main", parameters, b, outputs) + "}\n");
    writer.write();
}

}  // namespace

std::uint16_t halfBits(float value) {
    std::uint16_t bits = 0;
    platform::accelerate::convertFloatToHalf(&value, &bits, 1);
    return bits;
}

SmallPackDims tinySmallPackDims() {
    // The heads give 2 × 2 = 4 values, exactly ldim and within d_model 8, so writeSmallModels
    // accepts the shape and step pads nothing. Fields not set here keep their defaults.
    SmallPackDims dims;
    dims.dModel = 8;
    dims.numLayers = 2;
    dims.numKvHeads = 2;
    dims.headDim = 2;
    dims.ldim = 4;
    dims.kvCacheLen = 16;
    dims.condPrefillTMax = 3;
    dims.mimiCapacity = 8;
    dims.mimiTokensPerFrame = 4;
    dims.frameSize = 16;
    return dims;
}

fs::path writeSmallPackWithModels(const SmallPack& pack, const fs::path& folder,
                                  const SmallModelOptions& options) {
    // The pack goes first because it creates the folder that the model bundles are written into.
    pack.write(folder);
    writeSmallModels(folder, smallModelShape(pack), options);
    return folder;
}

SmallModelShape smallModelShape(const SmallPack& pack) {
    // Reads the pack's current JSON texts, not its dims, so a test that edits a member gets models
    // that follow the edit.
    const auto arch = aurelon::PocketTtsSmallArch::fromJson(pack.arch.text());
    const auto state = aurelon::PocketTtsSmallStateInfo::fromJson(pack.state.text());
    SmallModelShape shape;
    shape.numLayers = arch.numLayers;
    shape.numKvHeads = arch.numKvHeads;
    shape.headDim = arch.headDim;
    shape.dModel = arch.dModel;
    shape.ldim = arch.ldim;
    shape.kvCacheLen = state.kvCacheLen;
    shape.condPrefillTMax = state.condPrefillTMax;
    shape.mimiPhases = state.mimiPhases;
    shape.frameSize = arch.frameSize;
    shape.convIO = state.mimiConvIO;
    shape.mimiState = state.mimiState;
    return shape;
}

void writeSmallModels(const fs::path& pack, const SmallModelShape& shape, const SmallModelOptions& options) {
    const Script script{shape, options};
    // Checked before anything is written. Fewer than ldim values per row would need negative
    // padding, more than d_model would slice past the conditioning row, audio reads the first
    // convolution tensor, and a frame needs three marker samples plus at least one of the latent.
    if (shape.numKvHeads * shape.headDim < shape.ldim || shape.numKvHeads * shape.headDim > shape.dModel ||
        shape.convIO.empty() || shape.frameSize < 4)
        throw std::invalid_argument(
            "small pack models need ldim <= heads x width <= d_model, a convolution "
            "tensor and a frame of at least 4 samples");
    BundleWriter writer(pack / "pocket_state.mlmodelc");
    // One logit per cache slot, quiet by default, so that any position a step can write to has an
    // entry.
    std::vector<float> table(static_cast<std::size_t>(shape.kvCacheLen), smallQuietEosLogit);
    // Positions outside the cache are skipped without an error: with 16 slots, a logit set for
    // position 16 has no effect.
    for (const auto& [position, logit] : options.eosLogits)
        if (position >= 0 && position < shape.kvCacheLen) table[static_cast<std::size_t>(position)] = logit;
    writer.weight("eos_table", table, {shape.kvCacheLen}, BundleWriter::WeightType::float32);
    // Registered for each variant, though only the notANumber form of prefill refers to it.
    writer.weight("not_a_number", std::vector<float>{std::numeric_limits<float>::quiet_NaN()}, {1},
                  BundleWriter::WeightType::float32);
    if (options.cost) {
        transformerWeights(writer, shape);
        mimiWeights(writer, shape);
    }
    // The functions go into one program, with the same state names and types in each, so prefill
    // and the step functions agree on the cache layout.
    std::string functions = prefill(script) + step(script, false);
    if (options.generateDecode) functions += step(script, true);
    writer.program("program(1.3)\n{\n" + functions + "}\n");
    writer.write();
    // The stateless decoder is a bundle of its own, built from the same shape and options, so its
    // frames can be compared with the fused ones.
    if (options.mimiDecoder) writeDecoder(pack / "mimi_decoder.mlmodelc", shape, options);
}

}  // namespace testing::pockettts
