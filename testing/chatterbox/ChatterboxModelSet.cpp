/*
 * Writes small Core ML bundles whose outputs are plain arithmetic on their inputs and a script,
 * adds the tokenizer, tables and voice files, and computes the audio samples that should come out.
 * The prefill leaves marks in its key and value outputs; the decode reads them back from its
 * states and emits the scripted token only if they all add up. Flow and vocoder are sums that
 * expectedSamples repeats on the CPU, so their order of addition and the order of its random draws
 * must stay in step. Each bundle writer collects weights, joins operations into one text in which
 * a name is defined before it is used, then declares program, inputs and outputs before the final
 * write.
 */
#include "testing/chatterbox/ChatterboxModelSet.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "aurelon/shared/SplitMix64.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/tts/chatterbox/ChatterboxConstants.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxStages.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/MilText.h"

namespace testing::chatterbox {

namespace fs = std::filesystem;
using mil::f16;
using mil::f32;
using mil::i32;
using mil::ints;
using mil::let;
using Names = aurelon::ModelNames::Chatterbox;

namespace {

// The type strings of the prefill and decode also spell out 1024 as a literal, so changing this
// constant alone would make the declared shapes disagree.
constexpr std::int64_t kContext = 1024;
// Script::decodeLogitValues has 2 * 8194 as its default and is compared with 2 * kVocab, so the
// two must change together or the decode starts cutting its logits.
constexpr std::int64_t kVocab = 8194;
// One more than the context: the decode uses its step as an index, and with all 1024 positions
// written by decode runs the step is 1024, the last valid index of 1025 entries.
constexpr std::int64_t kScriptLength = kContext + 1;

std::string fp(float value) {
    return mil::fp32(value);
}

std::string str(std::int64_t value) {
    return std::to_string(value);
}

// Gives only the right-hand side of an operation; let() binds it to a name and type, and that type
// has to match dtype.
std::string cast(const std::string& x, const char* dtype) {
    return "cast(x = " + x + ", dtype = string(\"" + dtype + "\"))";
}

// The programs compare these values with equal and less, which works because a float holds whole
// numbers of this size exactly.
std::vector<float> iota(std::int64_t count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) values[static_cast<std::size_t>(k)] = static_cast<float>(k);
    return values;
}

// One logit row: `sign` × 40 at the target (added by the program), 60 at the decoy.
std::vector<float> decoyRow(const Script& script) {
    // The target is left at zero here because it differs between the prefill, which adds it to the
    // weights, and the decode, which adds it at run time.
    std::vector<float> row(kVocab, 0.0f);
    row[static_cast<std::size_t>(script.guidanceDecoy)] = 60.0f;
    return row;
}

// Layer 1 gives kv_k_1 and kv_v_1. The same string goes into the program signature and the state
// declaration, so both must come from here.
std::string stateName(std::int64_t layer, bool key) {
    return std::string(key ? "kv_k_" : "kv_v_") + str(layer);
}

// Creates the parent folders first, since opening a stream does not. Binary mode keeps line ends
// as they are, and an existing file is replaced.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

aurelon::ChatterboxDimensions dimensions(const Widths& widths) {
    // The values are filled in by position, so their order has to follow the fields of
    // ChatterboxDimensions.
    return {widths.hidden, widths.layers, widths.heads, widths.headDim};
}

// With tokens {7, 8}, k = 1 gives 8 and k = 2 gives 1002. k must not be negative, as it would pass
// the size test and then index out of range. An empty script works and starts at 1000.
std::int32_t scriptToken(const Script& script, std::int64_t k) {
    return k < static_cast<std::int64_t>(script.tokens.size()) ? script.tokens[static_cast<std::size_t>(k)]
                                                               : static_cast<std::int32_t>(1000 + k);
}

// The script, condRows and widths must be the ones given to writeDecode, because the decode checks
// the marks written here. headDim must be at least 4, as the marks take four values, and condRows
// must be below 1024.
void writePrefill(const fs::path& bundle, const Script& script, std::int64_t condRows, const Widths& widths) {
    const std::int64_t layers = widths.layers, heads = widths.heads, headDim = widths.headDim;
    BundleWriter writer(bundle);
    writer.weight("positions", iota(kContext), {kContext}, BundleWriter::WeightType::float32);
    // Both rows steer to script token 0; the program adds the target itself.
    std::vector<float> logits;
    // The sign is added to the row, not assigned, so the decoy's 60 survives. If token 0 is itself
    // the decoy, the rows hold 100 and 20 there.
    for (const float sign : {40.0f, -40.0f}) {
        auto row = decoyRow(script);
        row[static_cast<std::size_t>(scriptToken(script, 0))] += sign;
        logits.insert(logits.end(), row.begin(), row.end());
    }
    writer.weight("steer", logits, {2, 1, kVocab}, BundleWriter::WeightType::float32);
    // Laid out as head, row, position: head 1, row 0 with condRows 34 lands at 2048 + 34 = 2082.
    std::vector<float> attention(3 * 2 * kContext, 0.0f);
    for (std::int64_t h = 0; h < 3; ++h)
        for (std::int64_t r = 0; r < 2; ++r)
            attention[static_cast<std::size_t>(h * 2 * kContext + r * kContext + condRows)] =
                script.attention;
    writer.weight("attention", attention, {3, 2, kContext}, BundleWriter::WeightType::float32);

    // Each placeholder carries the name given to writer.weight and stands ahead of the first
    // operation that uses that weight.
    std::string body = "{{positions}}\n{{steer}}\n{{attention}}\n";
    body += let(f32({1}), "len", cast("input_len", "fp32"));
    // Strictly less, so a length of 50 marks positions 0 to 49 and leaves position 50 free for the
    // first decode run.
    body += let(mil::boolean({kContext}), "below", "less(x = positions, y = len)");
    body += let(f32({kContext}), "filled", cast("below", "fp32"));
    // Every layer's key [1, ±(l + 1), 0, L] (zeros past the first four values) at the positions below
    // L, in both rows and every head, made small and tiled once into the output.
    std::vector<float> lenUnit(static_cast<std::size_t>(headDim), 0.0f);
    // Only the fourth value carries the length, so multiplying by it yields [0, 0, 0, L], which is
    // then added to the marks of every layer at once.
    lenUnit[3] = 1.0f;
    writer.weight("lenUnit", lenUnit, {1, 1, 1, 1, headDim}, BundleWriter::WeightType::float32);
    body += "{{lenUnit}}\n";
    body += let(f32({1, 1, 1, kContext, 1}), "mask",
                "reshape(x = filled, shape = " + ints({1, 1, 1, kContext, 1}) + ")");
    body += let(f32({1, 1, 1, 1, headDim}), "lenRow", "mul(x = lenUnit, y = len)");
    const std::vector<std::int64_t> tiled{layers, 2, heads, kContext, headDim};
    const std::string cacheType = script.halfCacheOutputs ? "fp16" : "fp32";
    for (const bool key : {true, false}) {
        const std::string name = key ? "keys" : "values";
        // For layer 1 with headDim 4, index 4 gets 1 and index 5 gets 2 for keys or -2 for values.
        // The opposite signs let the decode notice keys and values that were swapped, and the size
        // tells layers apart.
        std::vector<float> marks(static_cast<std::size_t>(layers * headDim), 0.0f);
        for (std::int64_t l = 0; l < layers; ++l) {
            marks[static_cast<std::size_t>(l * headDim)] = 1.0f;
            marks[static_cast<std::size_t>(l * headDim + 1)] = static_cast<float>(key ? l + 1 : -(l + 1));
        }
        writer.weight(name + "Marks", marks, {layers, 1, 1, 1, headDim}, BundleWriter::WeightType::float32);
        body += "{{" + name + "Marks}}\n";
        body += let(f32({layers, 1, 1, 1, headDim}), name + "Rows", "add(x = " + name + "Marks, y = lenRow)");
        // The mask has one cell per position and the rows one per layer, so broadcasting forms
        // each layer's full column of positions without a loop in the program.
        body += let(f32({layers, 1, 1, kContext, headDim}), name + "Cells",
                    "mul(x = mask, y = " + name + "Rows)");
        std::string cells = name + "Cells";
        // Half precision holds whole numbers up to 2048 exactly, so a length of up to 1024 comes
        // through the cast unchanged.
        if (script.halfCacheOutputs) {
            body += let(mil::f16({layers, 1, 1, kContext, headDim}), name + "Half", cast(cells, "fp16"));
            cells = name + "Half";
        }
        // The repeats fill both batch rows and all heads with the same cells. The type is put
        // together by hand because its element type depends on the script.
        body += let("tensor<" + cacheType + ", [" + str(layers) + ", 2, " + str(heads) + ", 1024, " +
                        str(headDim) + "]>",
                    key ? "kv_k" : "kv_v",
                    "tile(x = " + cells + ", reps = " + ints({1, 2, heads, 1, 1}) + ")");
    }
    // The embeddings have no effect on the scripted result, so their sum is multiplied by zero and
    // added to the outputs. This keeps the input in use; a NaN or infinity in it still shows,
    // since zero times either is NaN.
    body += let(f32({1, 1, 1}), "seen",
                "reduce_sum(x = inputs_embeds, axes = " + ints({0, 1, 2}) + ", keep_dims = bool(true))");
    body += let(f32({1}), "seenFlat", "reshape(x = seen, shape = " + ints({1}) + ")");
    body += let(f32({1}), "lenSeen", "add(x = len, y = seenFlat)");
    // With real transformer layers, their text has to define layersNothing, which is added here so
    // that the outputs depend on that work as well.
    if (widths.feedForward > 0) {
        body += let(f32({1}), "textNothing", "mul(x = lenSeen, y = fp32(0))");
        body += transformerLayers(writer, widths, 2, 256, {});
        body += let(f32({1}), "nothing", "add(x = textNothing, y = layersNothing)");
    } else {
        body += let(f32({1}), "nothing", "mul(x = lenSeen, y = fp32(0))");
    }
    body += let(f32({2, 1, kVocab}), "logits", "add(x = steer, y = nothing)");
    body += let(f32({3, 2, kContext}), "align_attn", "add(x = attention, y = nothing)");

    // The output names must equal the names bound in the body and those declared with
    // writer.output below.
    writer.program(mil::program(f32({2, 256, widths.hidden}) + " inputs_embeds, " + i32({1}) + " input_len", body,
                                "logits, align_attn, kv_k, kv_v"));
    writer.input({"inputs_embeds", "MultiArray", "Float32", {2, 256, widths.hidden}});
    writer.input({"input_len", "MultiArray", "Int32", {1}});
    writer.output({"logits", "MultiArray", "Float32", {2, 1, kVocab}});
    writer.output({"align_attn", "MultiArray", "Float32", {3, 2, kContext}});
    // Must follow the same flag as cacheType above, or the declared output type would differ from
    // the one the program produces.
    const char* cacheData = script.halfCacheOutputs ? "Float16" : "Float32";
    writer.output({"kv_k", "MultiArray", cacheData, tiled});
    writer.output({"kv_v", "MultiArray", cacheData, tiled});
    writer.write();
}

// Needs at least one layer: the step and the length are read from layer 0's key state, and the
// chain of checks starts there. States are declared in the order key, value, layer by layer.
void writeDecode(const fs::path& bundle, const Script& script, std::int64_t condRows, const Widths& widths) {
    const std::int64_t heads = widths.heads, headDim = widths.headDim;
    const std::string cacheShape = "[2, " + str(heads) + ", 1024, " + str(headDim) + "]";
    const bool wide = heads > 1 || headDim > 4;
    BundleWriter writer(bundle);
    writer.weight("positions", iota(kContext), {1, 1, kContext, 1}, BundleWriter::WeightType::float32);
    writer.weight("columns", iota(kContext), {kContext}, BundleWriter::WeightType::float32);
    writer.weight("vocabulary", iota(kVocab), {kVocab}, BundleWriter::WeightType::float32);
    writer.weight("decoy", decoyRow(script), {kVocab}, BundleWriter::WeightType::float32);
    std::vector<float> tokens(kScriptLength);
    for (std::int64_t k = 0; k < kScriptLength; ++k)
        tokens[static_cast<std::size_t>(k)] = static_cast<float>(scriptToken(script, k));
    writer.weight("script", tokens, {kScriptLength}, BundleWriter::WeightType::float32);

    std::string body = "{{positions}}\n{{columns}}\n{{vocabulary}}\n{{decoy}}\n{{script}}\n";
    body += let(i32({1}), "next", "add(x = cur_len, y = int32(1))");
    // With cur_len 50 the slice runs from [0, 0, 50, 0] to [2, 1, 51, headDim]: one position of
    // head 0 in both rows. The other heads keep what they held.
    body += let(i32({4}), "begin",
                "concat(values = (" + ints({0, 0}) + ", cur_len, " + ints({0}) + "), axis = int32(0))");
    body += let(i32({4}), "end",
                "concat(values = (" + ints({2, 1}) + ", next, " + ints({headDim}) + "), axis = int32(0))");
    body += let(f32({1}), "cur", cast("cur_len", "fp32"));
    // Includes cur_len itself, since the sums are taken after this run has written its own key
    // there. Anything beyond that position is masked out, so leftovers from an earlier, longer run
    // do not count.
    body += let(mil::boolean({1, 1, kContext, 1}), "seen", "less_equal(x = positions, y = cur)");
    body += let(f32({1, 1, kContext, 1}), "visible", cast("seen", "fp32"));
    body += let(f32({1}), "expected", "mul(x = cur, y = fp32(2))");
    // One mark per visible position and row: cur_len 50 shows 51 positions, so 51 * 2 = 102 marks
    // are expected.
    body += let(f32({1}), "expectedCount", "add(x = expected, y = fp32(2))");
    std::string checks;
    std::string signature = f32({2, 1, widths.hidden}) + " inputs_embeds, " + i32({1}) + " cur_len";
    for (std::int64_t l = 0; l < widths.layers; ++l)
        for (const bool key : {true, false}) {
            const std::string state = stateName(l, key);
            const std::string s = std::string(key ? "k" : "v") + str(l);
            const std::int64_t marker = key ? l + 1 : -(l + 1);
            signature += ", state<tensor<fp16, " + cacheShape + ">> " + state;
            writer.state({state, "State", "Float16", {2, heads, kContext, headDim}});
            body += let("tensor<fp16, " + cacheShape + ">", s + "old", "read_state(input = " + state + ")");
            // The third value is 1 only in rows written by the decode and 0 in the prefill's,
            // which lets the program count its own runs. The fourth is 0 because the length is
            // read from position 0 alone.
            std::string row = "1, " + str(marker) + ", 1, 0";
            for (std::int64_t d = 4; d < headDim; ++d) row += ", 0";
            const std::string fresh =
                "tensor<fp16, [2, 1, 1, " + str(headDim) + "]>([" + row + ", " + row + "])";
            body += let("tensor<fp16, " + cacheShape + ">", s + "upd",
                        "slice_update(x = " + s + "old, update = " + fresh + ", begin = begin, end = end)");
            // The sums below read the value returned by the update, not the one read before it, so
            // the new key is part of the count.
            body += let("tensor<fp16, " + cacheShape + ">", s + "kept",
                        "coreml_update_state(state = " + state + ", value = " + s + "upd)");
            // The marks are the first four values of head 0.
            std::string marked = s + "kept";
            // At the narrow widths the state already has the shape [2, 1, 1024, 4], so the slice
            // is needed only with more heads or longer rows.
            if (wide) {
                body += let("tensor<fp16, [2, 1, 1024, 4]>", s + "head",
                            "slice_by_index(x = " + s + "kept, begin = " + ints({0, 0, 0, 0}) +
                                ", end = " + ints({2, 1, kContext, 4}) + ")");
                marked = s + "head";
            }
            // Summing is done in fp32 because the totals pass what fp16 holds exactly: layer 2 of
            // a full context adds up to 3 * 2048 = 6144.
            body += let("tensor<fp32, [2, 1, 1024, 4]>", s + "wide", cast(marked, "fp32"));
            body += let("tensor<fp32, [2, 1, 1024, 4]>", s + "vis", "mul(x = " + s + "wide, y = visible)");
            // Leaves four totals: marked positions, sum of the layer marks, keys written by the
            // decode, and the lengths added up.
            body +=
                let(f32({4}), s + "sum",
                    "reduce_sum(x = " + s + "vis, axes = " + ints({0, 1, 2}) + ", keep_dims = bool(false))");
            body +=
                let(f32({1}), s + "count",
                    "slice_by_index(x = " + s + "sum, begin = " + ints({0}) + ", end = " + ints({1}) + ")");
            body +=
                let(f32({1}), s + "marks",
                    "slice_by_index(x = " + s + "sum, begin = " + ints({1}) + ", end = " + ints({2}) + ")");
            // If every visible row belongs to this layer, the marks add up to count times marker:
            // layer 1 keys at cur_len 50 give 102 * 2 = 204. Rows from another layer or the wrong
            // half shift the sum.
            body += let(f32({1}), s + "marked",
                        "mul(x = " + s + "count, y = " + fp(static_cast<float>(marker)) + ")");
            body += let(mil::boolean({1}), s + "full", "equal(x = " + s + "count, y = expectedCount)");
            body += let(mil::boolean({1}), s + "layer", "equal(x = " + s + "marks, y = " + s + "marked)");
            body += let(mil::boolean({1}), s + "ok", "logical_and(x = " + s + "full, y = " + s + "layer)");
            // The first pass only takes over k0ok. Each later pass joins the result so far with
            // its own, so v0all covers k0 and v0, k1all adds k1, and the last name stands for all
            // layers.
            checks = checks.empty() ? s + "ok" : checks;
            if (checks != s + "ok") {
                body += let(mil::boolean({1}), s + "all", "logical_and(x = " + checks + ", y = " + s + "ok)");
                checks = s + "all";
            }
        }
    // The step i (keys the decode wrote, in both rows) and the prefill's length L from position 0.
    body += let(f32({1}), "written",
                "slice_by_index(x = k0sum, begin = " + ints({2}) + ", end = " + ints({3}) + ")");
    // Both rows are counted, hence the half: the first decode run finds 2 written keys and gets
    // step 1.
    body += let(f32({1}), "step", "mul(x = written, y = fp32(0.5))");
    // Position 0 comes from the prefill, so its fourth value is the length that the prefill was
    // given.
    body += let(
        "tensor<fp32, [1, 1, 1, 1]>", "lenCell",
        "slice_by_index(x = k0wide, begin = " + ints({0, 0, 0, 3}) + ", end = " + ints({1, 1, 1, 4}) + ")");
    body += let(f32({1}), "len", "reshape(x = lenCell, shape = " + ints({1}) + ")");
    body += let(f32({1}), "lenStep", "add(x = len, y = step)");
    // With length 50 and step 1 this is 50 + 1 - 1 = 50, which must equal cur_len. A skipped or
    // repeated position breaks the equality even when the marks look right.
    body += let(f32({1}), "place", "sub(x = lenStep, y = fp32(1))");
    body += let(mil::boolean({1}), "placed", "equal(x = place, y = cur)");
    body += let(mil::boolean({1}), "ok", "logical_and(x = " + checks + ", y = placed)");
    body += let(i32({1}), "stepIndex", cast("step", "int32"));
    body += let(f32({1}), "scripted", "gather(x = script, indices = stepIndex, axis = int32(0))");
    // Any failed check changes the token rather than stopping the model, so the error appears in
    // the drawn tokens.
    body += let(f32({1}), "target",
                "select(cond = ok, a = scripted, b = " + std::string("tensor<fp32, [1]>([") +
                    str(script.wrongToken) + "]))");
    // A target outside the vocabulary matches no entry, and then only the decoy stands out.
    body += let(mil::boolean({kVocab}), "hit", "equal(x = vocabulary, y = target)");
    body += let(f32({kVocab}), "onehot", cast("hit", "fp32"));
    body += let(f32({kVocab}), "up", "mul(x = onehot, y = fp32(40))");
    body += let(f32({kVocab}), "down", "mul(x = onehot, y = fp32(-40))");
    body += let(f32({1, 1, 1}), "fed",
                "reduce_sum(x = inputs_embeds, axes = " + ints({0, 1, 2}) + ", keep_dims = bool(true))");
    body += let(f32({1}), "fedFlat", "reshape(x = fed, shape = " + ints({1}) + ")");
    // As in the prefill, the input is tied to the outputs at zero weight; here it is added to the
    // conditional row only.
    if (widths.feedForward > 0) {
        body += let(f32({1}), "fedZero", "mul(x = fedFlat, y = fp32(0))");
        body += transformerLayers(writer, widths, 2, 1, {2, heads, kContext, headDim});
        body += let(f32({1}), "fedNothing", "add(x = fedZero, y = layersNothing)");
    } else {
        body += let(f32({1}), "fedNothing", "mul(x = fedFlat, y = fp32(0))");
    }
    body += let(f32({kVocab}), "upFed", "add(x = up, y = fedNothing)");
    body += let(f32({kVocab}), "condRow", "add(x = upFed, y = decoy)");
    body += let(f32({kVocab}), "uncondRow", "add(x = down, y = decoy)");
    body += let(f32({2, kVocab}), "rows", "stack(values = (condRow, uncondRow), axis = int32(0))");
    // Any count from 16388 up takes the normal three-dimensional shape; a smaller one gives a flat
    // list that ends early, and the output declared below has to follow the same choice.
    const bool cut = script.decodeLogitValues < 2 * kVocab;
    if (cut) {
        body += let(f32({2 * kVocab}), "flat", "reshape(x = rows, shape = " + ints({2 * kVocab}) + ")");
        body += let(f32({script.decodeLogitValues}), "logits",
                    "slice_by_index(x = flat, begin = " + ints({0}) +
                        ", end = " + ints({script.decodeLogitValues}) + ")");
    } else {
        body += let(f32({2, 1, kVocab}), "logits", "reshape(x = rows, shape = " + ints({2, 1, kVocab}) + ")");
    }
    // The text column: min(i, S − 1) with S = L − condRows − 2, or 0 when the attention holds.
    if (script.followText) {
        // With length 50 and condRows 34 this is 13, the last of 14 text columns. Step 5 then
        // stays at column 5, and step 20 is held at 13.
        body += let(f32({1}), "textLen", "sub(x = len, y = " + fp(static_cast<float>(condRows + 3)) + ")");
        body += let(f32({1}), "column", "minimum(x = step, y = textLen)");
    } else {
        body += let(f32({1}), "column", "mul(x = step, y = fp32(0))");
    }
    // Text columns start after the conditioning rows, so column 5 with condRows 34 peaks at
    // position 39.
    body += let(f32({1}), "at", "add(x = column, y = " + fp(static_cast<float>(condRows)) + ")");
    body += let(mil::boolean({kContext}), "peak", "equal(x = columns, y = at)");
    body += let(f32({kContext}), "peakOne", cast("peak", "fp32"));
    body += let(f32({kContext}), "peakRow", "mul(x = peakOne, y = " + fp(script.attention) + ")");
    body += let(f32({1, kContext}), "peakWide", "reshape(x = peakRow, shape = " + ints({1, kContext}) + ")");
    body += let(f32({3, kContext}), "align_attn", "tile(x = peakWide, reps = " + ints({3, 1}) + ")");

    // Without alignment the operations for align_attn stay in the body and only the result is left
    // out, here and in the declared outputs.
    writer.program(mil::program(signature, body, script.decodeAlignment ? "logits, align_attn" : "logits"));
    writer.input({"inputs_embeds", "MultiArray", "Float32", {2, 1, widths.hidden}});
    writer.input({"cur_len", "MultiArray", "Int32", {1}});
    writer.output({"logits", "MultiArray", "Float32",
                   cut ? std::vector<std::int64_t>{script.decodeLogitValues}
                       : std::vector<std::int64_t>{2, 1, kVocab}});
    if (script.decodeAlignment) writer.output({"align_attn", "MultiArray", "Float32", {3, kContext}});
    writer.write();
}

// frames must be twice tokens, since the token values are repeated twice and then reshaped to the
// frame axis.
void writeFlow(const fs::path& bundle, std::int64_t tokens, std::int64_t frames) {
    const std::int64_t T = tokens, M = frames;
    BundleWriter writer(bundle);
    std::string body;
    body += let(f32({1, T}), "tokenValues", cast("tokens", "fp32"));
    body += let(f32({1, T, 1}), "tokenColumn", "reshape(x = tokenValues, shape = " + ints({1, T, 1}) + ")");
    // Repeating along a new last axis before the reshape keeps the copies side by side: tokens 7,
    // 9 become frames 7, 7, 9, 9, not 7, 9, 7, 9.
    body += let(f32({1, T, 2}), "tokenPairs", "tile(x = tokenColumn, reps = " + ints({1, 1, 2}) + ")");
    body += let(f32({1, 1, M}), "tokenFrames", "reshape(x = tokenPairs, shape = " + ints({1, 1, M}) + ")");
    body += let(f32({1, 1, M}), "tokenLevel", "mul(x = tokenFrames, y = fp32(0.015625))");
    body += let(f32({1, 80, M}), "prompt", "transpose(x = prompt_feat, perm = " + ints({0, 2, 1}) + ")");
    body += let(f32({1, 80, M}), "noisy", "add(x = z, y = tokenLevel)");
    // Both lengths and the speaker embedding are used at zero weight, so they must be supplied but
    // do not change a finite result.
    body += let(i32({1}), "lens", "add(x = token_len, y = prompt_len)");
    body += let(f32({1}), "lensFloat", cast("lens", "fp32"));
    body += let(f32({1}), "none", "mul(x = lensFloat, y = fp32(0))");
    body += let(f32({1, 192}), "speaker", "mul(x = embedding, y = fp32(0))");
    body += let(f32({1, 1}), "speakerSum",
                "reduce_sum(x = speaker, axes = " + ints({1}) + ", keep_dims = bool(true))");
    body += let(f32({1, 80, M}), "withPrompt", "add(x = noisy, y = prompt)");
    body += let(f32({1, 80, M}), "withLens", "add(x = withPrompt, y = none)");
    body += let(f32({1, 80, M}), "mel", "add(x = withLens, y = speakerSum)");
    writer.program(mil::program(i32({1, T}) + " tokens, " + i32({1}) + " token_len, " + i32({1}) +
                                    " prompt_len, " + f32({1, M, 80}) + " prompt_feat, " + f32({1, 192}) +
                                    " embedding, " + f32({1, 80, M}) + " z",
                                body, "mel"));
    writer.input({"tokens", "MultiArray", "Int32", {1, T}});
    writer.input({"token_len", "MultiArray", "Int32", {1}});
    writer.input({"prompt_len", "MultiArray", "Int32", {1}});
    writer.input({"prompt_feat", "MultiArray", "Float32", {1, M, 80}});
    writer.input({"embedding", "MultiArray", "Float32", {1, 192}});
    writer.input({"z", "MultiArray", "Float32", {1, 80, M}});
    writer.output({"mel", "MultiArray", "Float32", {1, 80, M}});
    writer.write();
}

// One frame gives 480 samples, so the noise input has to be 480 times as long as the mel.
void writeVocoder(const fs::path& bundle, std::int64_t frames) {
    const std::int64_t M = frames, S = frames * 480;
    BundleWriter writer(bundle);
    std::string body;
    // Only band 0 reaches the audio, which is why expectedSamples keeps just that band of the
    // flow's noise.
    body += let(f32({1, 1, M}), "band",
                "slice_by_index(x = mel, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 1, M}) + ")");
    body += let(f32({1, M, 1}), "frames", "reshape(x = band, shape = " + ints({1, M, 1}) + ")");
    // Same repeat and reshape as for the flow's tokens: samples 0 to 479 hold frame 0, and sample
    // 480 starts frame 1.
    body += let(f32({1, M, 480}), "held", "tile(x = frames, reps = " + ints({1, 1, 480}) + ")");
    body += let(f32({1, S}), "level", "reshape(x = held, shape = " + ints({1, S}) + ")");
    body += let(f32({1, 1, S}), "first",
                "slice_by_index(x = noise, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 1, S}) + ")");
    // Takes row 8, the last of nine. With the first and last rows both in the sum, noise filled in
    // another order gives different audio.
    body += let(f32({1, 1, S}), "last",
                "slice_by_index(x = noise, begin = " + ints({0, 8, 0}) + ", end = " + ints({1, 9, S}) + ")");
    body += let(f32({1, 1, S}), "both", "add(x = first, y = last)");
    body += let(f32({1, S}), "noiseFlat", "reshape(x = both, shape = " + ints({1, S}) + ")");
    body +=
        let(f32({1, 1, 1}), "phase",
            "slice_by_index(x = phase_vec, begin = " + ints({0, 8, 0}) + ", end = " + ints({1, 9, 1}) + ")");
    body += let(f32({1, 1}), "phaseFlat", "reshape(x = phase, shape = " + ints({1, 1}) + ")");
    body += let(f32({1, S}), "voiced", "add(x = level, y = noiseFlat)");
    body += let(f32({1, S}), "audio", "add(x = voiced, y = phaseFlat)");
    writer.program(
        mil::program(f32({1, 80, M}) + " mel, " + f32({1, 9, 1}) + " phase_vec, " + f32({1, 9, S}) + " noise",
                     body, "audio"));
    writer.input({"mel", "MultiArray", "Float32", {1, 80, M}});
    writer.input({"phase_vec", "MultiArray", "Float32", {1, 9, 1}});
    writer.input({"noise", "MultiArray", "Float32", {1, 9, S}});
    writer.output({"audio", "MultiArray", "Float32", {1, S}});
    writer.write();
}

// Adds no prompt term, so it holds when prompt_feat is zero in the frames after the prompt. The
// speech must fit the bucket: 960 samples per token, at most frames * 480 in all.
std::vector<float> expectedSamples(const std::vector<std::int32_t>& speech, std::int64_t sampled,
                                   std::int64_t promptTokens, std::uint64_t seed, std::int64_t frames) {
    aurelon::SplitMix64 rng{seed};
    // The values are thrown away; drawing them only moves the generator to where the flow's noise
    // begins.
    for (std::int64_t k = 0; k < sampled; ++k) rng.nextFloat();
    const auto n = promptTokens + static_cast<std::int64_t>(speech.size());
    std::vector<float> band0(static_cast<std::size_t>(2 * n));
    for (std::int64_t b = 0; b < 80; ++b)
        for (std::int64_t f = 0; f < 2 * n; ++f) {
            // All 80 bands are drawn although one is kept, since skipping any would shift every
            // later value.
            const float g = rng.nextGaussian();
            if (b == 0) band0[static_cast<std::size_t>(f)] = g;
        }
    const float pi = aurelon::ChatterboxStages::piPrime();
    float lastPhase = 0;
    for (int h = 1; h < 9; ++h) {
        const float u = rng.nextFloat();
        // Maps u to the range around zero: 0.75 gives 1.5 pi - pi = 0.5 pi. Only the eighth phase
        // survives the loop, matching index 8 in the vocoder; index 0 gets no draw.
        lastPhase = (u + u) * pi - pi;
    }
    const auto perHarmonic = static_cast<std::size_t>(frames * 480);
    const std::size_t wanted = speech.size() * 960;
    std::vector<float> first(wanted), last(wanted);
    for (int h = 0; h < 9; ++h)
        for (std::size_t s = 0; s < perHarmonic; ++s) {
            const float g = rng.nextGaussian();
            // The draw comes before this test because each harmonic takes up the whole bucket;
            // stopping early would start the next one at the wrong value.
            if (s >= wanted) continue;
            if (h == 0) first[s] = g;
            if (h == 8) last[s] = g;
        }
    std::vector<float> out(wanted);
    for (std::size_t s = 0; s < out.size(); ++s) {
        // The noise starts at sample 0, but the mel starts after the prompt: with 3 prompt tokens,
        // sample 1000 reads frame 6 + 2 = 8, which is speech token 8 / 2 - 3 = 1.
        const auto frame = static_cast<std::size_t>(2 * promptTokens) + s / 480;
        const float mel =
            band0[frame] +
            static_cast<float>(speech[(frame / 2) - static_cast<std::size_t>(promptTokens)]) * 0.015625f;
        // The grouping copies the vocoder's order of additions, because float sums can differ in
        // the last bits when regrouped.
        const float value = (mel + (first[s] + last[s])) + lastPhase;
        // Samples 480 to 959 get fade factors 0 to 479, so the fade counts from the end of the
        // silence.
        out[s] = s < 480   ? 0.0f
                 : s < 960 ? value * aurelon::ChatterboxStages::fadeFactor(static_cast<std::int64_t>(s) - 480)
                           : value;
    }
    return out;
}

std::string tokenizerJson(std::int32_t extraId) {
    nlohmann::json vocab = nlohmann::json::object();
    vocab["[UNK]"] = 1;
    vocab["[SPACE]"] = 2;
    // The 94 printable characters take ids in code order: "A" is 32 after "!" and gets 42, and "~"
    // gets 103, well below the language tags.
    for (char c = '!'; c <= '~'; ++c) vocab[std::string(1, c)] = kCharacterBase + (c - '!');
    // A negative id, the default, means no extra entry.
    if (extraId >= 0) vocab["extra"] = extraId;
    nlohmann::json added = nlohmann::json::array({{{"id", 2}, {"content", "[SPACE]"}}});
    std::int32_t tag = kLanguageTagBase;
    for (const auto& code : aurelon::ChatterboxConstants::supportedLanguages()) {
        // The vocabulary and the added tokens must give a tag the same id, so the counter moves on
        // only in the second use. Ids follow the order of supportedLanguages().
        vocab["[" + code + "]"] = tag;
        added.push_back({{"id", tag++}, {"content", "[" + code + "]"}});
    }
    return nlohmann::json{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}},
                          {"added_tokens", added}}
        .dump();
}

std::vector<std::string> writeRepository(const fs::path& folder, const RepositoryOptions& options) {
    // Prefill and decode get the voice's own condRows, so the attention peak falls on the first
    // text position for voices of other lengths too.
    writePrefill(folder / Names::prefillFile, options.script, options.voice.condRows, options.widths);
    writeDecode(folder / Names::decodeFile, options.script, options.voice.condRows, options.widths);
    // The flow and vocoder use their default buckets, which agree at 1000 frames; changing one
    // size means passing it to both.
    writeFlow(folder / Names::flowFile);
    writeVocoder(folder / Names::vocoderFile);
    write(tablesFile(options.tables), folder / Names::tablesFile);
    write(voiceFile(options.voice), folder / Names::defaultVoiceFile);
    writeText(folder / Names::tokenizerFile, tokenizerJson());
    return {Names::prefillFile, Names::decodeFile,       Names::flowFile,     Names::vocoderFile,
            Names::tablesFile,  Names::defaultVoiceFile, Names::tokenizerFile};
}

}  // namespace testing::chatterbox
