#include "testing/neutts/NeuTtsModelSet.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "aurelon/shared/SplitMix64.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/neutts/NeuTtsConstants.h"
#include "platform/accelerate/Float16.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/hub/LocalHub.h"
#include "testing/lfm3/MilText.h"

namespace testing::neutts {

namespace fs = std::filesystem;
namespace mil = testing::lfm3::mil;
using mil::f16;
using mil::f32;
using mil::i32;
using mil::ints;
using mil::n;
using mil::statement;
using Names = aurelon::ModelNames::NeuTts;

namespace {

constexpr std::int64_t kWindow = aurelon::NeuTtsConstants::prefillLength;
constexpr std::int64_t kContext = aurelon::NeuTtsConstants::maxContext;
// The favoured token has to beat the echo for the script to decide a greedy choice. Both values
// pass through an integer cast in logits(), so a fraction would be lost.
constexpr float kFavoured = 30.0f;
constexpr float kEcho = 15.0f;

// Replaces an existing file and creates its folders. A failed open leaves the stream in a failed
// state, so the one check after the write covers it as well.
void writeBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The body must already define each name listed in `outputs`. Its {{name}} lines carry the names
// under which the weights were given to the writer.
std::string program(const std::string& signature, const std::string& body, const std::string& outputs) {
    return "program(1.3)\n{\n    func main<ios18>(" + signature + ") {\n" + body + "    } -> (" + outputs +
           ");\n}\n";
}

// script[q] = the favoured token for position q (0 … 2048); script[2049] = the misfit token.
std::vector<std::int32_t> script(const SetOptions& options) {
    // The table has one entry for each count from 0 to kContext, and one more that the decode
    // model selects when its caches disagree.
    std::vector<std::int32_t> table(static_cast<std::size_t>(kContext + 2));
    for (std::int64_t q = 0; q <= kContext; ++q)
        table[static_cast<std::size_t>(q)] = scriptedToken(options, q);
    // Entry 0 is overwritten after the loop, so position 0 gives the misfit token whatever the
    // options say; a tokenAt callback is still asked for it.
    table[0] = misfitToken;
    table.back() = misfitToken;
    return table;
}

// Logits [1, 1, V]: kFavoured at `favoured`, kEcho at `echoOf` + 1 (both int32 [1]), 0 elsewhere: two
// updates scattered into zeros, which costs a decode step little more than the copy.
void logits(const std::string& favoured, const std::string& echoOf, const std::string& name,
            std::string& body) {
    const std::string V = n(vocabSize);
    // The echo shows which token was fed without changing the winner. The modulo brings the last
    // id of the vocabulary back to 0, so the index stays in range.
    body += statement(i32("1"), "echo1", "add(x = " + echoOf + ", y = int32(1))");
    body += statement(i32("1"), "echo", "mod(x = echo1, y = int32(" + V + "))");
    // Multiplying by zero yields a 0 of shape [1], the shape the other parts of the concat have.
    body += statement(i32("1"), "origin", "mul(x = echo, y = int32(0))");
    body += statement(
        i32("6"), "at",
        "concat(values = (origin, origin, " + favoured + ", origin, origin, echo), axis = int32(0))");
    // Each row is one full index into [1, 1, V]. With favoured 7 and echoOf 4 the rows are (0, 0,
    // 7) and (0, 0, 5), giving 30 at id 7 and 15 at id 5. When both rows name the same id, the add
    // mode makes it 45, so the favoured token still wins.
    body += statement(i32("2, 3"), "rows", "reshape(x = at, shape = " + ints({2, 3}) + ")");
    body += statement(
        f32("2"), "peaks",
        "cast(x = " + ints({static_cast<std::int64_t>(kFavoured), static_cast<std::int64_t>(kEcho)}) +
            ", dtype = string(\"fp32\"))");
    body += statement(f32("1, 1, " + V), "zeros",
                      "fill(shape = " + ints({1, 1, vocabSize}) + ", value = fp32(0))");
    body += statement(f32("1, 1, " + V), name,
                      "scatter_nd(data = zeros, indices = rows, updates = peaks, mode = string(\"add\"))");
}

// Emits caches for all layers stacked in one tensor, [L, H, kContext, W] in fp32, while the decode
// model keeps a separate fp16 state for each layer and half. Whoever joins the two has to split by
// layer and convert.
void writePrefill(const fs::path& bundle, const SetOptions& options) {
    const std::int64_t L = options.layers, H = options.heads, W = options.width;
    BundleWriter writer(bundle);
    writer.weight("script", script(options), {kContext + 2}, BundleWriter::WeightType::int32);
    std::vector<float> marks;
    // Marks start at 1 so that a filled row of the first layer differs from an empty row of zeros.
    // Each layer has its own number, which exposes rows that land in another layer's state.
    for (std::int64_t l = 0; l < L; ++l) marks.push_back(static_cast<float>(l + 1));
    writer.weight("marks", marks, {L, 1, 1, 1}, BundleWriter::WeightType::float32);
    const std::string cache = n(L) + ", " + n(H) + ", " + n(kContext) + ", " + n(W);
    std::string body = "        {{script}}\n        {{marks}}\n";
    body += statement(f32(n(kContext)), "slots",
                      "range_1d(start = fp32(0), end = fp32(" + n(kContext) + "), step = fp32(1))");
    body += statement(f32("1"), "lenf", "cast(x = input_len, dtype = string(\"fp32\"))");
    // Strictly less: an input_len of 10 fills rows 0 to 9 and leaves row 10 for the first decode
    // step.
    body += statement("tensor<bool, [" + n(kContext) + "]>", "before", "less(x = slots, y = lenf)");
    body += statement(f32(n(kContext)), "mask", "cast(x = before, dtype = string(\"fp32\"))");
    body += statement(f32("1, 1, " + n(kContext) + ", 1"), "mask4",
                      "reshape(x = mask, shape = " + ints({1, 1, kContext, 1}) + ")");
    // Broadcasting [1, 1, kContext, 1] against [L, 1, 1, 1] gives a column for each layer, which
    // the tile then spreads over heads and width.
    body += statement(f32(n(L) + ", 1, " + n(kContext) + ", 1"), "marked", "mul(x = mask4, y = marks)");
    body += statement(f32(cache), "kv_k", "tile(x = marked, reps = " + ints({1, H, 1, W}) + ")");
    // Values are the negated keys, so swapped key and value caches do not match the marks the
    // decode model looks for.
    body += statement(f32(cache), "kv_v", "mul(x = kv_k, y = fp32(-1))");
    // The prompt occupies positions 0 to input_len - 1, so the next token is the one scripted for
    // position input_len.
    body += statement(i32("1"), "favoured", "gather(x = script, indices = input_len, axis = int32(0))");
    body += statement(i32(n(kWindow)), "flat", "reshape(x = input_ids, shape = " + ints({kWindow}) + ")");
    // The window may be padded beyond the prompt; the echo follows the last real token, at
    // input_len - 1, and not the end of the window.
    body += statement(i32("1"), "lastAt", "sub(x = input_len, y = int32(1))");
    body += statement(i32("1"), "last", "gather(x = flat, indices = lastAt, axis = int32(0))");
    logits("favoured", "last", "logits_last", body);
    writer.program(program(i32("1, " + n(kWindow)) + " input_ids, " + i32("1") + " input_len", body,
                           "logits_last, kv_k, kv_v"));
    writer.write();
}

// Takes the position from the contents of the states and not from cur_len. After a prefill of 10
// and a step at cur_len 10, each state should hold 11 rows with its mark, which selects
// script[11]. If one state lost its prefill rows it counts 1 against 11, and the misfit token
// comes out. Needs at least one layer, since the first count supplies the position.
void writeDecode(const fs::path& bundle, const SetOptions& options) {
    const std::int64_t L = options.layers, H = options.heads, W = options.width;
    BundleWriter writer(bundle);
    writer.weight("script", script(options), {kContext + 2}, BundleWriter::WeightType::int32);
    const std::string cache = "1, " + n(H) + ", " + n(kContext) + ", " + n(W);
    std::string signature = i32("1, 1") + " input_ids, " + i32("1") + " cur_len";
    std::string body = "        {{script}}\n";
    body += statement(i32("1"), "zero1", "mul(x = cur_len, y = int32(0))");
    // The update box covers all heads and columns of the single slot cur_len, which therefore has
    // to be below kContext.
    body += statement(i32("4"), "wbegin", "concat(values = (zero1, zero1, cur_len, zero1), axis = int32(0))");
    body += statement(i32("4"), "wend", "add(x = wbegin, y = " + ints({1, H, 1, W}) + ")");
    std::string agree, first;
    for (std::int64_t l = 0; l < L; ++l)
        for (const char* half : {"k", "v"}) {
            const std::string id = std::string(half) + n(l);
            const std::string state = "kv_" + std::string(half) + "_" + n(l);
            // Must agree with the prefill's marks: l + 1 for keys and its negative for values.
            // Small whole numbers survive the conversion to fp16, which the equality test below
            // depends on.
            const float mark = (half[0] == 'k' ? 1.0f : -1.0f) * static_cast<float>(l + 1);
            // States are declared in the order k0, v0, k1, v1 and so on, under the names kv_k_0,
            // kv_v_0 and onwards.
            signature += ", state<" + f16(cache) + "> " + state;
            body += statement(f16(cache), id + "_old", "read_state(input = " + state + ")");
            body +=
                statement(f32("1, " + n(H) + ", 1, " + n(W)), id + "_row32",
                          "fill(shape = " + ints({1, H, 1, W}) + ", value = fp32(" + mil::num(mark) + "))");
            body += statement(f16("1, " + n(H) + ", 1, " + n(W)), id + "_row",
                              "cast(x = " + id + "_row32, dtype = string(\"fp16\"))");
            body += statement(
                f16(cache), id + "_new",
                "slice_update(x = " + id + "_old, update = " + id + "_row, begin = wbegin, end = wend)");
            body += statement(f16(cache), id + "_stored",
                              "coreml_update_state(state = " + state + ", value = " + id + "_new)");
            // One column of head 0 is enough to count rows, because prefill and decode fill a row
            // with the same mark across heads and width. The lane is cut from the stored value, so
            // the row written in this step is included.
            body += statement(f16("1, 1, " + n(kContext) + ", 1"), id + "_lane",
                              "slice_by_index(x = " + id + "_stored, begin = " + ints({0, 0, 0, 0}) +
                                  ", end = " + ints({1, 1, kContext, 1}) + ")");
            body += statement(f32("1, 1, " + n(kContext) + ", 1"), id + "_lane32",
                              "cast(x = " + id + "_lane, dtype = string(\"fp32\"))");
            body += statement("tensor<bool, [1, 1, " + n(kContext) + ", 1]>", id + "_hit",
                              "equal(x = " + id + "_lane32, y = fp32(" + mil::num(mark) + "))");
            body += statement(f32("1, 1, " + n(kContext) + ", 1"), id + "_hits",
                              "cast(x = " + id + "_hit, dtype = string(\"fp32\"))");
            body += statement(
                f32("1, 1, 1, 1"), id + "_sum",
                "reduce_sum(x = " + id + "_hits, axes = " + ints({0, 1, 2, 3}) + ", keep_dims = bool(true))");
            body +=
                statement(f32("1"), id + "_count", "reshape(x = " + id + "_sum, shape = " + ints({1}) + ")");
            // The first count, that of k0, is the reference for the others, so it has no
            // comparison of its own.
            if (first.empty()) {
                first = id + "_count";
                continue;
            }
            // Each later count is compared with the reference and joined to the running result: v0
            // alone at first, then v0 and k1, and so on. In the end `agree` names the one flag
            // that covers all of them.
            body += statement("tensor<bool, [1]>", id + "_same",
                              "equal(x = " + id + "_count, y = " + first + ")");
            if (agree.empty()) {
                agree = id + "_same";
            } else {
                body += statement("tensor<bool, [1]>", id + "_agree",
                                  "logical_and(x = " + agree + ", y = " + id + "_same)");
                agree = id + "_agree";
            }
        }
    std::string position = first;
    // On disagreement the position becomes kContext + 1, the index of the misfit entry at the end
    // of the script table.
    if (!agree.empty()) {
        body +=
            statement(f32("1"), "position",
                      "select(cond = " + agree + ", a = " + first + ", b = fp32(" + n(kContext + 1) + "))");
        position = "position";
    }
    body += statement(i32("1"), "row", "cast(x = " + position + ", dtype = string(\"int32\"))");
    body += statement(i32("1"), "favoured", "gather(x = script, indices = row, axis = int32(0))");
    body += statement(i32("1"), "fed", "reshape(x = input_ids, shape = " + ints({1}) + ")");
    logits("favoured", "fed", options.decodeLogits, body);
    writer.program(program(signature, body, options.decodeLogits));
    writer.write();
}

}  // namespace

// Since 37 is odd, positions less than 65,536 apart get different codes, so a code identifies its
// position. Position 0 gives 11, position 1 gives 48, and position 1771 wraps round to 2. Expects
// q not to be negative.
std::int32_t codeAt(std::int64_t q) {
    return static_cast<std::int32_t>((q * 37 + 11) % 65536);
}

// A tokenAt callback takes precedence over endAt. With endAt set, the end token is given at that
// position and at all later ones, so decoding past the end keeps meeting it.
std::int32_t scriptedToken(const SetOptions& options, std::int64_t q) {
    if (options.tokenAt) return options.tokenAt(q);
    if (options.endAt && q >= *options.endAt) return speechEndId;
    return speechZero + codeAt(q);
}

// Each code becomes 480 equal samples of code / 65536, so N codes give 480 N samples and code
// 32768 sounds as 0.5. The input length is flexible, from 1 to maxCodecCodes.
void writeCodec(const fs::path& bundle, bool halfAudio) {
    BundleWriter writer(bundle);
    std::string body;
    body += statement(f32("1, ?"), "values", "cast(x = codes, dtype = string(\"fp32\"))");
    body += statement(f32("1, ?"), "scaled", "mul(x = values, y = fp32(" + mil::num(1.0 / 65536.0) + "))");
    body += statement(f32("1, ?, 1"), "column", "expand_dims(x = scaled, axes = " + ints({-1}) + ")");
    body += statement(f32("1, ?, 480"), "hops", "tile(x = column, reps = " + ints({1, 1, 480}) + ")");
    if (halfAudio) {
        body += statement(f32("1, ?"), "wave", "reshape(x = hops, shape = " + ints({1, -1}) + ")");
        // Half precision rounds the samples: code 65535 becomes 1.0 here, while fp32 can tell it
        // from 1. Tests that recover codes from half audio need a tolerance.
        body += statement(f16("1, ?"), "audio", "cast(x = wave, dtype = string(\"fp16\"))");
    } else {
        body += statement(f32("1, ?"), "audio", "reshape(x = hops, shape = " + ints({1, -1}) + ")");
    }
    writer.program(program(i32("1, ?") + " codes", body, "audio"));
    BundleWriter::Feature codes{"codes", "MultiArray", "Int32", {}};
    // The batch is held at 1 and only the number of codes varies.
    codes.ranges = {{1, 1}, {1, aurelon::NeuTtsConstants::maxCodecCodes}};
    writer.input(codes);
    writer.write();
}

// Writes one decoder layer for a single token: attention over an fp16 key and value cache, then a
// gated feed-forward block, each with a residual addition. There is no normalisation or position
// encoding, and the output is the hidden state, not logits. queryHeads must be a multiple of
// kvHeads, and cur_len, which the whole batch shares, must stay below `context`.
void writeRealSizeDecodeLayer(const fs::path& bundle, std::int64_t hidden, std::int64_t feedForward,
                              std::int64_t kvHeads, std::int64_t headDim, std::int64_t queryHeads,
                              std::int64_t context, std::int64_t batch, LayerWeights weights,
                              LayerAttention attention) {
    const std::int64_t KV = kvHeads, HD = headDim, Q = queryHeads, S = context, B = batch;
    const std::int64_t D = hidden, F = feedForward;
    // The fixed seed makes the weights repeatable. The generator is shared by successive calls of
    // `pattern`, so reordering the weights below changes their values.
    aurelon::SplitMix64 generator{0x5EED};
    const auto pattern = [&](std::int64_t rows, std::int64_t columns, float scale) {
        std::vector<float> values(static_cast<std::size_t>(rows * columns));
        if (weights == LayerWeights::trained) {
            generator.fillGaussians(values);
            // With a deviation of 1 / sqrt(columns), a sum over that many independent inputs keeps
            // roughly the inputs' variance, so activations neither blow up nor fade. The `scale`
            // argument plays no part in this case.
            const float deviation = 1.0f / std::sqrt(static_cast<float>(columns));
            for (float& value : values) value *= deviation;
            std::vector<std::uint16_t> halves(values.size());
            // The trip through half precision leaves only values that fp16 can represent, although
            // the weights are still stored as 32-bit floats.
            platform::accelerate::convertFloatToHalf(values.data(), halves.data(), values.size());
            platform::accelerate::convertHalfToFloat(halves.data(), values.data(), values.size());
            return values;
        }
        // The plain pattern repeats the 29 steps from -14 to 14, so with a scale of 1/1024 no
        // weight exceeds about 0.014 in size.
        for (std::size_t k = 0; k < values.size(); ++k)
            values[k] = scale * static_cast<float>(static_cast<std::int64_t>(k % 29) - 14);
        return values;
    };
    BundleWriter writer(bundle);
    const float scale = 1.0f / 1024.0f;
    // Shapes are output width by input width, the layout `linear` takes.
    writer.weight("wq", pattern(Q * HD, D, scale), {Q * HD, D}, BundleWriter::WeightType::float32);
    writer.weight("wk", pattern(KV * HD, D, scale), {KV * HD, D}, BundleWriter::WeightType::float32);
    writer.weight("wv", pattern(KV * HD, D, scale), {KV * HD, D}, BundleWriter::WeightType::float32);
    writer.weight("wo", pattern(D, Q * HD, scale), {D, Q * HD}, BundleWriter::WeightType::float32);
    writer.weight("wg", pattern(F, D, scale), {F, D}, BundleWriter::WeightType::float32);
    writer.weight("wu", pattern(F, D, scale), {F, D}, BundleWriter::WeightType::float32);
    writer.weight("wd", pattern(D, F, scale), {D, F}, BundleWriter::WeightType::float32);
    const std::string cache = n(B) + ", " + n(KV) + ", " + n(S) + ", " + n(HD);
    std::string body;
    for (const char* w : {"wq", "wk", "wv", "wo", "wg", "wu", "wd"})
        body += "        {{" + std::string(w) + "}}\n";
    body += statement(f32(n(B) + ", 1, " + n(Q * HD)), "q", "linear(x = x, weight = wq)");
    body += statement(f32(n(B) + ", 1, " + n(KV * HD)), "k", "linear(x = x, weight = wk)");
    body += statement(f32(n(B) + ", 1, " + n(KV * HD)), "v", "linear(x = x, weight = wv)");
    body += statement(i32("1"), "zero1", "mul(x = cur_len, y = int32(0))");
    body += statement(i32("4"), "wbegin", "concat(values = (zero1, zero1, cur_len, zero1), axis = int32(0))");
    body += statement(i32("4"), "wend", "add(x = wbegin, y = " + ints({B, KV, 1, HD}) + ")");
    for (const char* half : {"k", "v"}) {
        const std::string h(half);
        const std::string state = "kv_" + h + "_0";
        // With only one token, the heads can be split off by a reshape alone; a longer sequence
        // would need a transpose as well.
        body += statement(f32(n(B) + ", " + n(KV) + ", 1, " + n(HD)), h + "rows",
                          "reshape(x = " + h + ", shape = " + ints({B, KV, 1, HD}) + ")");
        body += statement(f16(n(B) + ", " + n(KV) + ", 1, " + n(HD)), h + "half",
                          "cast(x = " + h + "rows, dtype = string(\"fp16\"))");
        body += statement(f16(cache), h + "old", "read_state(input = " + state + ")");
        body +=
            statement(f16(cache), h + "new",
                      "slice_update(x = " + h + "old, update = " + h + "half, begin = wbegin, end = wend)");
        body += statement(f16(cache), h + "stored",
                          "coreml_update_state(state = " + state + ", value = " + h + "new)");
    }
    body +=
        statement(f32(n(S)), "slots", "range_1d(start = fp32(0), end = fp32(" + n(S) + "), step = fp32(1))");
    body += statement(f32("1"), "lenf", "cast(x = cur_len, dtype = string(\"fp32\"))");
    // Less or equal, unlike the prefill's mask: the row at cur_len has just been stored and the
    // token attends to itself. A cur_len of 3 opens slots 0 to 3.
    body += statement("tensor<bool, [" + n(S) + "]>", "seen", "less_equal(x = slots, y = lenf)");
    body += statement("tensor<bool, [1, 1, 1, " + n(S) + "]>", "mask",
                      "reshape(x = seen, shape = " + ints({1, 1, 1, S}) + ")");
    // The queries that share a key head take the place of the sequence axis. With 8 query heads
    // and 2 key heads the shape is [B, 2, 4, HD], so the cache need not be repeated for each query
    // head.
    body += statement(f32(n(B) + ", " + n(KV) + ", " + n(Q / KV) + ", " + n(HD)), "queries",
                      "reshape(x = q, shape = " + ints({B, KV, Q / KV, HD}) + ")");
    const std::string heads = n(B) + ", " + n(KV) + ", " + n(Q / KV);
    // Both branches end in an fp32 tensor named `attended` of the same shape, so the rest of the
    // layer does not depend on the choice.
    if (attention == LayerAttention::fused) {
        // Queries, cache and result in half precision, as half-precision exports write the op: it
        // reads the state where it lies.
        body += statement(f16(heads + ", " + n(HD)), "queriesHalf",
                          "cast(x = queries, dtype = string(\"fp16\"))");
        body += statement(f16(heads + ", " + n(HD)), "attendedHalf",
                          "scaled_dot_product_attention(query = queriesHalf, key = kstored, value = vstored, "
                          "attn_mask = mask)");
        body += statement(f32(heads + ", " + n(HD)), "attended",
                          "cast(x = attendedHalf, dtype = string(\"fp32\"))");
    } else {
        // In half precision, as the cache is: the products read the state where it lies.
        body += statement(f16("1, 1, 1, " + n(S)), "bias",
                          "select(cond = mask, a = fp16(0), b = fp16(-30000))");
        body += statement(f16(heads + ", " + n(HD)), "queriesHalf",
                          "cast(x = queries, dtype = string(\"fp16\"))");
        body += statement(f16(heads + ", " + n(S)), "scores",
                          "matmul(x = queriesHalf, y = kstored, transpose_y = bool(true))");
        // The usual 1 / sqrt(HD) scaling, written out here because the products are spelled out by
        // hand; the fused op applies it itself.
        body += statement(f16(heads + ", " + n(S)), "scaled",
                          "mul(x = scores, y = fp16(" + mil::num(1.0 / std::sqrt(static_cast<double>(HD))) +
                              "))");
        body += statement(f16(heads + ", " + n(S)), "masked", "add(x = scaled, y = bias)");
        body += statement(f16(heads + ", " + n(S)), "weights", "softmax(x = masked, axis = int32(-1))");
        body += statement(f16(heads + ", " + n(HD)), "attendedHalf", "matmul(x = weights, y = vstored)");
        body += statement(f32(heads + ", " + n(HD)), "attended",
                          "cast(x = attendedHalf, dtype = string(\"fp32\"))");
    }
    // Key head and query within its group are adjacent axes, so the reshape restores the query
    // heads in the order in which they were split.
    body += statement(f32(n(B) + ", 1, " + n(Q * HD)), "merged",
                      "reshape(x = attended, shape = " + ints({B, 1, Q * HD}) + ")");
    body += statement(f32(n(B) + ", 1, " + n(D)), "projected", "linear(x = merged, weight = wo)");
    body += statement(f32(n(B) + ", 1, " + n(D)), "h", "add(x = x, y = projected)");
    body += statement(f32(n(B) + ", 1, " + n(F)), "gate", "linear(x = h, weight = wg)");
    body += statement(f32(n(B) + ", 1, " + n(F)), "up", "linear(x = h, weight = wu)");
    // Only the gate branch passes through the activation; it then scales the `up` branch element
    // by element.
    body += statement(f32(n(B) + ", 1, " + n(F)), "act", "silu(x = gate)");
    body += statement(f32(n(B) + ", 1, " + n(F)), "gated", "mul(x = act, y = up)");
    body += statement(f32(n(B) + ", 1, " + n(D)), "down", "linear(x = gated, weight = wd)");
    body += statement(f32(n(B) + ", 1, " + n(D)), "y", "add(x = h, y = down)");
    writer.program(program(f32(n(B) + ", 1, " + n(D)) + " x, " + i32("1") + " cur_len, state<" + f16(cache) +
                               "> kv_k_0, state<" + f16(cache) + "> kv_v_0",
                           body, "y"));
    writer.write();
}

void writeLanguageModels(const fs::path& repo, const SetOptions& options) {
    writePrefill(repo / Names::prefillFile, options);
    writeDecode(repo / Names::decodeFile, options);
}

// Holds just enough of a byte-level BPE tokenizer for the tests: printable ASCII, the space and
// two merges. The text " the" ends as the two ids spaceT and he. Other bytes have no entry in the
// vocabulary.
std::string tokenizerJson(const SetOptions& options) {
    using Json = nlohmann::json;
    Json vocab = Json::object();
    for (unsigned b = 0x21; b < 0x7F; ++b) vocab[std::string(1, static_cast<char>(b))] = b;
    vocab["\xC4\xA0"] = 0x20;  // the space's byte character, U+0120
    vocab["\xC4\xA0t"] = spaceT;
    vocab["he"] = he;
    Json added = Json::array();
    // Tokens may sit in the added list or in the plain vocabulary, and a reader has to look in
    // both. Names in missingTokens are left out of either.
    const auto put = [&](const std::string& token, std::int32_t id, bool inAdded) {
        if (options.missingTokens.count(token)) return;
        if (inAdded)
            added.push_back(Json{{"id", id}, {"content", token}, {"special", true}});
        else
            vocab[token] = id;
    };
    put(std::string(aurelon::NeuTtsPrompt::textStart), textStartId, true);
    put(std::string(aurelon::NeuTtsPrompt::textEnd), textEndId, true);
    put(std::string(aurelon::NeuTtsPrompt::speechStart), speechStartId, false);
    // Gives the same text a second id in the added list while the vocabulary keeps speechStartId,
    // so a test can tell which of the two a reader prefers.
    if (options.shadowedSpeechStart &&
        !options.missingTokens.count(std::string(aurelon::NeuTtsPrompt::speechStart)))
        added.push_back(Json{{"id", speechStartId + 4}, {"content", aurelon::NeuTtsPrompt::speechStart}});
    put(std::string(aurelon::NeuTtsPrompt::speechEnd), speechEndId, false);
    std::int32_t tag = firstEmotionId;
    for (const auto emotion : aurelon::NeuTtsConstants::emotions) {
        // The default emotion gets no token and uses up no id.
        if (emotion == aurelon::NeuTtsConstants::defaultEmotion) continue;
        std::string upper(emotion);
        // Correct for the letters a to z only; an emotion name with a digit or an underscore would
        // be garbled.
        for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
        // Even ids go to the added list and odd ones to the vocabulary. The id advances even when
        // the token is left out, so a missing tag does not shift those after it.
        put("<|" + upper + "|>", tag, tag % 2 == 0);
        ++tag;
    }
    // Only the first two speech tokens are listed by name; the ids of higher codes follow by
    // adding the code to speechZero.
    put(std::string(aurelon::NeuTtsPrompt::speechZero), speechZero, true);
    put("<|speech_1|>", speechZero + 1, true);
    Json root{
        {"version", "1.0"},
        {"added_tokens", added},
        {"pre_tokenizer", Json{{"type", "ByteLevel"}, {"add_prefix_space", false}}},
        {"model", Json{{"type", "BPE"}, {"vocab", vocab}, {"merges", Json::array({"\xC4\xA0 t", "h e"})}}}};
    return root.dump();
}

void writeSpeaker(const fs::path& repo, const std::string& speaker,
                  const aurelon::NeuTtsPrompt::SpeakerReference& reference) {
    writeBytes(repo / "samples" / (speaker + ".json"), reference.encode());
}

void writeRepository(const fs::path& repo, const std::vector<std::string>& speakers,
                     const SetOptions& options,
                     const std::map<std::string, aurelon::NeuTtsPrompt::SpeakerReference>& references) {
    writeLanguageModels(repo, options);
    writeCodec(repo / Names::codecFile, options.halfAudio);
    writeBytes(repo / Names::tokenizerFile, tokenizerJson(options));
    // The speaker list decides which samples are written: a speaker without a reference gets a
    // short default one, and a reference for an unlisted name is ignored.
    for (const auto& speaker : speakers) {
        const auto found = references.find(speaker);
        writeSpeaker(repo, speaker,
                     found != references.end()
                         ? found->second
                         : aurelon::NeuTtsPrompt::SpeakerReference{{5, 6, 7}, "Hi there"});
    }
}

// Takes the repository as it is on disk at this moment, so it has to be complete before the call.
// Top-level folders, such as the samples, are added as trees, and plain files are read whole in
// binary mode.
void publish(LocalHub& hub, const fs::path& repo) {
    const std::string remote = aurelon::Repo(aurelon::Repo::neuTts).remotePath();
    for (const auto& entry : fs::directory_iterator(repo)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory()) {
            hub.addTree(remote, entry.path(), name);
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            hub.addFile(remote, name, std::string(std::istreambuf_iterator<char>(in), {}));
        }
    }
}

// The speaker list is shared state, so the old one is saved before it is replaced. Nested scopes
// must end in reverse order, or an outer list would be restored too early.
ScopedSpeakers::ScopedSpeakers(std::vector<std::string> ascending)
    : previous_(aurelon::NeuTtsConstants::speakers()) {
    aurelon::NeuTtsConstants::replaceSpeakers(std::move(ascending));
}

ScopedSpeakers::~ScopedSpeakers() {
    aurelon::NeuTtsConstants::replaceSpeakers(previous_);
}

}  // namespace testing::neutts
