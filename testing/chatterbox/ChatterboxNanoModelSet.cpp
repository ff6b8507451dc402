/*
 * Writes Core ML bundles whose programs check how they are driven and answer with scripted tokens.
 * The prefill marks the cache rows below the input length, and the decode adds one marked row per
 * run to its states, sums the marks back and steers the logits to the next script token only if
 * sums and position agree. Both must therefore be written from the same script and widths.
 * Programs are assembled as text, one binding at a time, so a name has to be bound before a later
 * line reads it. The repository writer puts the remaining model, table, voice and tokenizer files
 * beside the pair.
 */
#include "testing/chatterbox/ChatterboxNanoModelSet.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/tts/chatterbox/tokenizer/ByteLevelBpe.h"
#include "testing/chatterbox/ChatterboxModelSet.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/MilText.h"

namespace testing::chatterbox {

namespace fs = std::filesystem;
using mil::f32;
using mil::i32;
using mil::ints;
using mil::let;
using Names = aurelon::ModelNames::ChatterboxNano;

namespace {

constexpr std::int64_t kWindow = 512;
constexpr std::int64_t kContext = 1536;
constexpr std::int64_t kVocab = 6563;
// The decode looks its token up by a count of marked rows among 1,536 positions, so the step can
// be 0 ... 1536 and the table needs one entry more than the context.
constexpr std::int64_t kScriptLength = kContext + 1;

std::string str(std::int64_t value) {
    return std::to_string(value);
}

std::string cast(const std::string& x, const char* dtype) {
    return "cast(x = " + x + ", dtype = string(\"" + dtype + "\"))";
}

// Floats because the programs compare these values with fp32 numbers; whole numbers of this size
// are exact in fp32, so equal and less behave as they would on integers.
std::vector<float> iota(std::int64_t count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) values[static_cast<std::size_t>(k)] = static_cast<float>(k);
    return values;
}

// Creates the parent folders first, since an ofstream opens no file in a missing folder; an
// existing file is replaced.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

aurelon::ChatterboxDimensions nanoDimensions(const Widths& widths) {
    return {widths.hidden, widths.layers, widths.heads, widths.headDim};
}

// Shared by prefill and decode, so both agree on the token of a step. With three scripted tokens,
// k = 1 gives the second of them and k = 5 gives 105. k must not be negative, as it becomes an
// unsigned index.
std::int32_t nanoScriptToken(const NanoScript& script, std::int64_t k) {
    return k < static_cast<std::int64_t>(script.tokens.size()) ? script.tokens[static_cast<std::size_t>(k)]
                                                               : static_cast<std::int32_t>(100 + k);
}

// The cache contents are built as a column of ones below L times one row per layer, then copied to
// all heads. The logits are a constant, to which the inputs are added times zero.
void writeNanoPrefill(const fs::path& bundle, const NanoScript& script, const Widths& widths) {
    const std::int64_t layers = widths.layers, heads = widths.heads, headDim = widths.headDim;
    BundleWriter writer(bundle);
    writer.weight("positions", iota(kContext), {kContext}, BundleWriter::WeightType::float32);
    std::vector<float> steer(kVocab, 0.0f);
    if (script.decoy >= 0) steer[static_cast<std::size_t>(script.decoy)] = script.decoyLogit;
    // Added, not assigned, so a decoy equal to token 0 keeps both parts (40 + 36 = 76 by default).
    // Token 0 and the decoy index this vector directly and must lie below kVocab.
    steer[static_cast<std::size_t>(nanoScriptToken(script, 0))] += 40.0f;
    writer.weight("steer", steer, {1, 1, kVocab}, BundleWriter::WeightType::float32);

    std::string body = "{{positions}}\n{{steer}}\n";
    body += let(f32({1}), "len", cast("input_len", "fp32"));
    // Strictly less: with L = 3 the positions 0, 1 and 2 are filled and position 3 stays zero,
    // free for the first decode run to write.
    body += let(mil::boolean({kContext}), "below", "less(x = positions, y = len)");
    body += let(f32({kContext}), "filled", cast("below", "fp32"));
    // Every layer's key [1, ±(l + 1), 0, L] (zeros past the first four values) at the positions below
    // L, in every head, made small and tiled once into the output.
    std::vector<float> lenUnit(static_cast<std::size_t>(headDim), 0.0f);
    // The length sits in the fourth value of a row, so headDim must be at least 4.
    lenUnit[3] = 1.0f;
    writer.weight("lenUnit", lenUnit, {1, 1, 1, headDim}, BundleWriter::WeightType::float32);
    body += "{{lenUnit}}\n";
    body += let(f32({1, 1, kContext, 1}), "mask", "reshape(x = filled, shape = " + ints({1, 1, kContext, 1}) + ")");
    body += let(f32({1, 1, 1, headDim}), "lenRow", "mul(x = lenUnit, y = len)");
    const std::vector<std::int64_t> tiled{layers, heads, kContext, headDim};
    const std::string cacheType = script.halfCacheOutputs ? "fp16" : "fp32";
    // The sign keeps the halves apart: for layer 1 the key row starts 1, 2 and the value row 1,
    // -2, so swapped caches or layers give the decode the wrong sum.
    for (const bool key : {true, false}) {
        const std::string name = key ? "keys" : "values";
        std::vector<float> marks(static_cast<std::size_t>(layers * headDim), 0.0f);
        for (std::int64_t l = 0; l < layers; ++l) {
            marks[static_cast<std::size_t>(l * headDim)] = 1.0f;
            marks[static_cast<std::size_t>(l * headDim + 1)] = static_cast<float>(key ? l + 1 : -(l + 1));
        }
        writer.weight(name + "Marks", marks, {layers, 1, 1, headDim}, BundleWriter::WeightType::float32);
        body += "{{" + name + "Marks}}\n";
        // Broadcasting joins the per-layer marks with the shared length: layer 1 with L = 3
        // becomes [1, 2, 0, 3] for keys. The mask then repeats that row over the positions below L
        // and zeroes the rest.
        body += let(f32({layers, 1, 1, headDim}), name + "Rows", "add(x = " + name + "Marks, y = lenRow)");
        body += let(f32({layers, 1, kContext, headDim}), name + "Cells", "mul(x = mask, y = " + name + "Rows)");
        std::string cells = name + "Cells";
        // The cast comes before the tile, so only one head is converted. fp16 holds whole numbers
        // up to 2048 exactly, which covers a length within the 1,536 positions.
        if (script.halfCacheOutputs) {
            body += let(mil::f16({layers, 1, kContext, headDim}), name + "Half", cast(cells, "fp16"));
            cells = name + "Half";
        }
        // The context is spelled out as 1536 here and in the decode's cache shape, so a change of
        // kContext has to reach both strings.
        body += let("tensor<" + cacheType + ", [" + str(layers) + ", " + str(heads) + ", 1536, " + str(headDim) +
                        "]>",
                    key ? "kv_k" : "kv_v", "tile(x = " + cells + ", reps = " + ints({1, heads, 1, 1}) + ")");
    }
    // Summing the embeddings and multiplying by zero below makes the logits depend on both inputs
    // without changing their values.
    body += let(f32({1, 1, 1}), "seen",
                "reduce_sum(x = inputs_embeds, axes = " + ints({0, 1, 2}) + ", keep_dims = bool(true))");
    body += let(f32({1}), "seenFlat", "reshape(x = seen, shape = " + ints({1}) + ")");
    body += let(f32({1}), "lenSeen", "add(x = len, y = seenFlat)");
    // The text from transformerLayers has to bind layersNothing, which the next addition reads;
    // the other branch binds the same final name, nothing, without any layers.
    if (widths.feedForward > 0) {
        body += let(f32({1}), "textNothing", "mul(x = lenSeen, y = fp32(0))");
        body += transformerLayers(writer, widths, 1, kWindow, {});
        body += let(f32({1}), "nothing", "add(x = textNothing, y = layersNothing)");
    } else {
        body += let(f32({1}), "nothing", "mul(x = lenSeen, y = fp32(0))");
    }
    body += let(f32({1, 1, kVocab}), "logits", "add(x = steer, y = nothing)");

    writer.program(mil::program(f32({1, kWindow, widths.hidden}) + " inputs_embeds, " + i32({1}) + " input_len",
                                body, "logits, kv_k, kv_v"));
    writer.input({"inputs_embeds", "MultiArray", "Float32", {1, kWindow, widths.hidden}});
    writer.input({"input_len", "MultiArray", "Int32", {1}});
    writer.output({"logits", "MultiArray", "Float32", {1, 1, kVocab}});
    // Must follow the same switch as cacheType: the program text and the feature descriptions are
    // written separately and have to name the same element type.
    const char* cacheData = script.halfCacheOutputs ? "Float16" : "Float32";
    writer.output({"kv_k", "MultiArray", cacheData, tiled});
    writer.output({"kv_v", "MultiArray", cacheData, tiled});
    writer.write();
}

// Each run updates all the states first and judges them afterwards, so the row it has just written
// counts too. condRows matters only with stopAfterText, where it turns the prefill length into a
// text length.
void writeNanoDecode(const fs::path& bundle, const NanoScript& script, std::int64_t condRows,
                     const Widths& widths) {
    const std::int64_t heads = widths.heads, headDim = widths.headDim;
    const std::string cacheShape = "[" + str(heads) + ", 1536, " + str(headDim) + "]";
    // With one head of four values the state already has the shape [1, 1536, 4] that the checks
    // read, and the slice is left out.
    const bool wide = heads > 1 || headDim > 4;
    BundleWriter writer(bundle);
    writer.weight("positions", iota(kContext), {1, kContext, 1}, BundleWriter::WeightType::float32);
    writer.weight("vocabulary", iota(kVocab), {kVocab}, BundleWriter::WeightType::float32);
    std::vector<float> decoy(kVocab, 0.0f);
    if (script.decoy >= 0) decoy[static_cast<std::size_t>(script.decoy)] = script.decoyLogit;
    writer.weight("decoy", decoy, {kVocab}, BundleWriter::WeightType::float32);
    std::vector<float> tokens(kScriptLength);
    for (std::int64_t k = 0; k < kScriptLength; ++k)
        tokens[static_cast<std::size_t>(k)] = static_cast<float>(nanoScriptToken(script, k));
    writer.weight("script", tokens, {kScriptLength}, BundleWriter::WeightType::float32);

    std::string body = "{{positions}}\n{{vocabulary}}\n{{decoy}}\n{{script}}\n";
    body += let(i32({1}), "next", "add(x = cur_len, y = int32(1))");
    // begin and end frame one row of head 0: for cur_len = 7 they are [0, 7, 0] and [1, 8,
    // headDim]. The other heads are left as the prefill filled them.
    body += let(i32({3}), "begin",
                "concat(values = (" + ints({0}) + ", cur_len, " + ints({0}) + "), axis = int32(0))");
    body += let(i32({3}), "end",
                "concat(values = (" + ints({1}) + ", next, " + ints({headDim}) + "), axis = int32(0))");
    body += let(f32({1}), "cur", cast("cur_len", "fp32"));
    // Less or equal, because the row at cur_len has been written by the time the sums are taken.
    // For cur_len = 3 four rows are visible, matching expectedCount = 4.
    body += let(mil::boolean({1, kContext, 1}), "seen", "less_equal(x = positions, y = cur)");
    body += let(f32({1, kContext, 1}), "visible", cast("seen", "fp32"));
    body += let(f32({1}), "expectedCount", "add(x = cur, y = fp32(1))");
    std::string checks;
    std::string signature = f32({1, 1, widths.hidden}) + " inputs_embeds, " + i32({1}) + " cur_len";
    for (std::int64_t l = 0; l < widths.layers; ++l)
        for (const bool key : {true, false}) {
            const std::string state = std::string(key ? "kv_k_" : "kv_v_") + str(l);
            const std::string s = std::string(key ? "k" : "v") + str(l);
            const std::int64_t marker = key ? l + 1 : -(l + 1);
            signature += ", state<tensor<fp16, " + cacheShape + ">> " + state;
            writer.state({state, "State", "Float16", {heads, kContext, headDim}});
            body += let("tensor<fp16, " + cacheShape + ">", s + "old", "read_state(input = " + state + ")");
            // The third value is 1 only in rows written here (the prefill puts 0 there), so
            // summing that column counts the decode runs. The fourth stays 0, as the length is
            // read from position 0 alone.
            std::string row = "1, " + str(marker) + ", 1, 0";
            for (std::int64_t d = 4; d < headDim; ++d) row += ", 0";
            const std::string fresh = "tensor<fp16, [1, 1, " + str(headDim) + "]>([" + row + "])";
            body += let("tensor<fp16, " + cacheShape + ">", s + "upd",
                        "slice_update(x = " + s + "old, update = " + fresh + ", begin = begin, end = end)");
            // The checks below read the value returned by this update rather than the earlier
            // read, which would lack the new row.
            body += let("tensor<fp16, " + cacheShape + ">", s + "kept",
                        "coreml_update_state(state = " + state + ", value = " + s + "upd)");
            // The marks are the first four values of head 0.
            std::string marked = s + "kept";
            if (wide) {
                body += let(mil::f16({1, kContext, 4}), s + "head",
                            "slice_by_index(x = " + s + "kept, begin = " + ints({0, 0, 0}) +
                                ", end = " + ints({1, kContext, 4}) + ")");
                marked = s + "head";
            }
            // Widened before summing because fp16 is exact only up to 2048: 1,500 rows marked 2
            // already add up to 3,000.
            body += let(f32({1, kContext, 4}), s + "wide", cast(marked, "fp32"));
            body += let(f32({1, kContext, 4}), s + "vis", "mul(x = " + s + "wide, y = visible)");
            // Leaves one sum per column: row count, layer marks, decode rows and a length column
            // that goes unused.
            body += let(f32({4}), s + "sum",
                        "reduce_sum(x = " + s + "vis, axes = " + ints({0, 1}) + ", keep_dims = bool(false))");
            body +=
                let(f32({1}), s + "count",
                    "slice_by_index(x = " + s + "sum, begin = " + ints({0}) + ", end = " + ints({1}) + ")");
            body +=
                let(f32({1}), s + "marks",
                    "slice_by_index(x = " + s + "sum, begin = " + ints({1}) + ", end = " + ints({2}) + ")");
            // Every visible row should carry this layer's marker, so the marks must add up to
            // count times marker: four value rows of layer 1 give 4 × -2 = -8.
            body += let(f32({1}), s + "marked",
                        "mul(x = " + s + "count, y = " + mil::fp32(static_cast<float>(marker)) + ")");
            body += let(mil::boolean({1}), s + "full", "equal(x = " + s + "count, y = expectedCount)");
            body += let(mil::boolean({1}), s + "layer", "equal(x = " + s + "marks, y = " + s + "marked)");
            body += let(mil::boolean({1}), s + "ok", "logical_and(x = " + s + "full, y = " + s + "layer)");
            // The first check has no partner, so the chain starts with its name: two layers run
            // k0ok, v0all, k1all, v1all. At least one layer is needed, since the step and length
            // are read from k0.
            if (checks.empty()) {
                checks = s + "ok";
            } else {
                body += let(mil::boolean({1}), s + "all", "logical_and(x = " + checks + ", y = " + s + "ok)");
                checks = s + "all";
            }
        }
    // The step i (keys the decode wrote) and the prefill's length L from position 0.
    body += let(f32({1}), "step",
                "slice_by_index(x = k0sum, begin = " + ints({2}) + ", end = " + ints({3}) + ")");
    body += let(f32({1, 1, 1}), "lenCell",
                "slice_by_index(x = k0wide, begin = " + ints({0, 0, 3}) + ", end = " + ints({1, 1, 4}) + ")");
    body += let(f32({1}), "len", "reshape(x = lenCell, shape = " + ints({1}) + ")");
    body += let(f32({1}), "lenStep", "add(x = len, y = step)");
    // Run i belongs at L + i - 1: after a prefill of 3, the first run has step 1 and must write at
    // 3 + 1 - 1 = 3.
    body += let(f32({1}), "place", "sub(x = lenStep, y = fp32(1))");
    body += let(mil::boolean({1}), "placed", "equal(x = place, y = cur)");
    body += let(mil::boolean({1}), "ok", "logical_and(x = " + checks + ", y = placed)");
    // The first decode run has step 1 and so picks script token 1; token 0 was the prefill's
    // answer.
    body += let(i32({1}), "stepIndex", cast("step", "int32"));
    body += let(f32({1}), "scripted", "gather(x = script, indices = stepIndex, axis = int32(0))");
    std::string wanted = "scripted";
    // With condRows = 34 and L = 40 the text length is 40 - 35 = 5. Steps 0 to 4 give script
    // tokens and step 5 onwards gives the stop token, five speech tokens in all.
    if (script.stopAfterText) {
        body +=
            let(f32({1}), "textLen", "sub(x = len, y = " + mil::fp32(static_cast<float>(condRows + 1)) + ")");
        body += let(mil::boolean({1}), "spoken", "greater_equal(x = step, y = textLen)");
        body +=
            let(f32({1}), "toSpeak", "select(cond = spoken, a = tensor<fp32, [1]>([6562]), b = scripted)");
        wanted = "toSpeak";
    }
    body +=
        let(f32({1}), "target",
            "select(cond = ok, a = " + wanted + ", b = tensor<fp32, [1]>([" + str(script.wrongToken) + "]))");
    // One-hot by comparison: a target outside 0 ... 6562 matches no entry, which leaves only the
    // decoy standing.
    body += let(mil::boolean({kVocab}), "hit", "equal(x = vocabulary, y = target)");
    body += let(f32({kVocab}), "onehot", cast("hit", "fp32"));
    body += let(f32({kVocab}), "up", "mul(x = onehot, y = fp32(40))");
    body += let(f32({1, 1, 1}), "fed",
                "reduce_sum(x = inputs_embeds, axes = " + ints({0, 1, 2}) + ", keep_dims = bool(true))");
    body += let(f32({1}), "fedFlat", "reshape(x = fed, shape = " + ints({1}) + ")");
    if (widths.feedForward > 0) {
        body += let(f32({1}), "fedZero", "mul(x = fedFlat, y = fp32(0))");
        body += transformerLayers(writer, widths, 1, 1, {heads, kContext, headDim});
        body += let(f32({1}), "fedNothing", "add(x = fedZero, y = layersNothing)");
    } else {
        body += let(f32({1}), "fedNothing", "mul(x = fedFlat, y = fp32(0))");
    }
    body += let(f32({kVocab}), "upFed", "add(x = up, y = fedNothing)");
    body += let(f32({kVocab}), "row", "add(x = upFed, y = decoy)");
    // A count below kVocab gives a flat output, so 100 yields the shape [100]; kVocab or more
    // keeps [1, 1, 6563]. The declared output below has to follow the same choice.
    const bool cut = script.decodeLogitValues < kVocab;
    if (cut)
        body += let(f32({script.decodeLogitValues}), "logits",
                    "slice_by_index(x = row, begin = " + ints({0}) +
                        ", end = " + ints({script.decodeLogitValues}) + ")");
    else
        body += let(f32({1, 1, kVocab}), "logits", "reshape(x = row, shape = " + ints({1, 1, kVocab}) + ")");

    writer.program(mil::program(signature, body, "logits"));
    writer.input({"inputs_embeds", "MultiArray", "Float32", {1, 1, widths.hidden}});
    writer.input({"cur_len", "MultiArray", "Int32", {1}});
    writer.output({"logits", "MultiArray", "Float32",
                   cut ? std::vector<std::int64_t>{script.decodeLogitValues}
                       : std::vector<std::int64_t>{1, 1, kVocab}});
    writer.write();
}

// The JSON object sorts its keys, so the file is not in id order; the ids are the values, and the
// order carries no meaning.
std::string nanoVocabJson() {
    nlohmann::json vocab = nlohmann::json::object();
    const auto& chars = aurelon::ByteLevelBpe::byteChars();
    for (std::size_t b = 0; b < chars.size(); ++b) vocab[chars[b]] = b;
    vocab["<|endoftext|>"] = 50256;
    return vocab.dump();
}

std::string nanoMergesText() {
    return "#version: 0.2\n";
}

// The id has to equal the one nanoVocabJson gives the same token.
std::string nanoAddedTokensJson() {
    return R"({"<|endoftext|>": 50256})";
}

std::vector<std::string> writeNanoRepository(const fs::path& folder, const NanoRepositoryOptions& options) {
    std::vector<std::string> written{Names::prefillFile, Names::decodeFile};
    writeNanoPrefill(folder / Names::prefillFile, options.script, options.widths);
    // The voice's row count goes in here so that the decode subtracts the same conditioning rows
    // as the voice file holds.
    writeNanoDecode(folder / Names::decodeFile, options.script, options.voice.condRows, options.widths);
    // A capacity selects both the file names and the bucket sizes. An empty list writes no flow or
    // vocoder, and a repeated one is written and listed twice.
    for (const auto capacity : options.capacities) {
        const bool extended = capacity == aurelon::ChatterboxNanoOutputCapacity::extended;
        const std::string& flow = extended ? Names::flowFileExtended : Names::flowFile;
        const std::string& vocoder = extended ? Names::vocoderFileExtended : Names::vocoderFile;
        writeFlow(folder / flow, aurelon::flowTokenBucket(capacity), aurelon::melFrameBucket(capacity));
        writeVocoder(folder / vocoder, aurelon::melFrameBucket(capacity));
        written.push_back(flow);
        written.push_back(vocoder);
    }
    write(nanoTablesFile(options.widths.hidden, options.textRows, options.speechRows), folder / Names::tablesFile);
    write(voiceFile(options.voice), folder / Names::defaultVoiceFile);
    writeText(folder / Names::vocabFile, nanoVocabJson());
    writeText(folder / Names::mergesFile, nanoMergesText());
    writeText(folder / Names::addedTokensFile, nanoAddedTokensJson());
    // These names come from auxFiles, not from the writes above, so a change to that list needs a
    // matching write here.
    for (const auto& name : Names::auxFiles()) written.push_back(name);
    return written;
}

}  // namespace testing::chatterbox
