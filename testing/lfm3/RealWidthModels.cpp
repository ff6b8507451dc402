/*
 * Writes benchmark models at real layer widths, filled with seeded random weights. For the
 * backbone, `configJson` describes the pack and `write` produces two stage bundles and a head;
 * both read the same fields and `functionNames`, so they agree only if called on equal layouts. A
 * stage passes a 2048-wide row through its layers, each of which updates its own caches before
 * attending over them. The helpers register weights in a bundle and return the text that refers to
 * them, and that text has to end up in the program of the same bundle. `writeRealWidthEncoder`
 * does the same for the audio encoder.
 */
#include "testing/lfm3/RealWidthModels.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/foundation/CompilerWarnings.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/lfm3/MilText.h"
#include "testing/lfm3/PackFiles.h"

namespace testing::lfm3 {

namespace {

using mil::f32;
using mil::ints;
using mil::n;
using mil::statement;

// The statements that declare an int8 stage weight and expand it (blocks of 32 columns).
std::string int8Weight(BundleWriter& bundle, const std::string& name, const Int8Weight& w) {
    // `columns` must be a multiple of 32, since each scale covers 32 codes of one row. A [512,
    // 2048] weight gets [512, 64] scales.
    bundle.weight(name + "_q", w.codes, {w.rows, w.columns}, BundleWriter::WeightType::int8);
    bundle.weight(name + "_s", w.scales, {w.rows, w.columns / 32});
    return "        {{" + name + "_q}}\n        {{" + name + "_s}}\n" +
           statement("tensor<fp16, [" + n(w.rows) + ", " + n(w.columns) + "]>", name,
                     "constexpr_blockwise_shift_scale(data = " + name + "_q, scale = " + name + "_s)");
}

// Registers a matrix of random values drawn from `seed` and returns the line that refers to it.
// Names must differ within a bundle.
std::string halfWeight(BundleWriter& bundle, const std::string& name, std::int64_t rows, std::int64_t columns,
                       unsigned seed) {
    std::mt19937 random(seed);
    // Within this limit the squares of a row sum to about 1 at most, so repeated layers do not
    // blow the values up. 1024 columns give 0.03125.
    const float limit = 1.0f / std::sqrt(static_cast<float>(columns));
    std::uniform_real_distribution<float> value(-limit, limit);
    std::vector<float> data(static_cast<std::size_t>(rows * columns));
    for (auto& v : data) v = value(random);
    bundle.weight(name, data, {rows, columns});
    return "        {{" + name + "}}\n";
}

}  // namespace

// Codes are drawn in row-major order from a generator seeded here, so equal arguments give an
// equal weight, and a caller can rebuild one instead of reading it from the bundle.
Int8Weight Int8Weight::random(std::int64_t rows, std::int64_t columns, unsigned seed) {
    Int8Weight w{rows, columns, {}, {}};
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(-127, 127);
    w.codes.resize(static_cast<std::size_t>(rows * columns));
    for (auto& v : w.codes) v = value(random);
    // Scales vary by block so that a block taken for another shows in the results.
    const float scale = 1.0f / (127.0f * std::sqrt(static_cast<float>(columns)));
    w.scales.resize(static_cast<std::size_t>(rows * (columns / 32)));
    // `b` runs on across rows. At 2048 columns a row has 64 blocks and 64 % 5 is 4, so the same
    // block of the next row gets a different factor as well.
    for (std::size_t b = 0; b < w.scales.size(); ++b)
        w.scales[b] = scale * (0.75f + 0.125f * static_cast<float>(b % 5));
    return w;
}

Int8Weight RealWidthBackbone::weight(int stage, int layer, const std::string& name) {
    // The position in this list is part of the seed, so reordering it changes the weights.
    static const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> shapes{
        {"wkv", 1024, 2048}, {"wq", 512, 2048}, {"wo", 2048, 512}, {"w1", 8192, 2048}, {"w2", 2048, 8192}};
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const auto& [which, rows, columns] = shapes[i];
        // Stage 1, layer 2, "wo" gets seed 100 + 20 + 2 + 1 = 123. Seeds stay distinct up to ten
        // layers a stage; layer 10 of stage 0 would repeat those of layer 0 of stage 1.
        if (which == name)
            return Int8Weight::random(rows, columns,
                                      100u * static_cast<unsigned>(stage) +
                                          10u * static_cast<unsigned>(layer) + static_cast<unsigned>(i) + 1u);
    }
    // An unknown name gives an empty weight of 0 x 0, not an error.
    return {};
}

std::vector<std::string> RealWidthBackbone::functionNames() const {
    const std::vector<std::string> all{"decode", "prefill16", "prefill64", "prefill13"};
    // Clamps `functions` to 1 ... 4: 0 still gives "decode", and 9 gives all four names.
    return {all.begin(), all.begin() + std::min<std::size_t>(static_cast<std::size_t>(std::max(functions, 1)),
                                                             all.size())};
}

std::string RealWidthBackbone::configJson() const {
    using Json = nlohmann::ordered_json;
    Json list = Json::array();
    // The functions named "prefill..." are listed with q 1 and the role "score", because `write`
    // gives them the same one-row body as "decode".
    for (const auto& name : functionNames())
        list.push_back(
            {{"name", name}, {"q", 1}, {"span", span}, {"role", name == "decode" ? "decode" : "score"}});
    // `headRows` must be a multiple of `chunks`, as chunk_size is their quotient: 16384 / 16 =
    // 1024. The head in `write` reshapes its scores by the same quotient.
    Json config{
        {"hidden_size", 2048},
        {"vocab_size", headRows},
        {"head_dim", headDim},
        {"cache_len", span},
        {"fifo_len", fifoLen},
        {"sliding_window", slidingWindow},
        {"rope",
         {{"full", {{"theta", 1000000.0}, {"pairs", headDim / 2}}},
          {"sliding", {{"theta", 10000.0}, {"pairs", headDim / 2}}}}},
        {"embedding", {{"file", "embed_tokens.f16.bin"}, {"shape", {kEmbeddingRows, kHidden}}}},
        {"stages", Json::array({{{"package", "Stage0.mlpackage"}, {"functions", list}},
                                {{"package", "Stage1.mlpackage"}, {"functions", list}}})},
        {"prefill", {{"buckets", {1}}, {"pad_first", false}}},
        {"topk", {{"k", k}, {"chunks", chunks}, {"chunk_size", headRows / chunks}}},
        {"head", {{"package", "Head.mlpackage"}}},
    };
    return config.dump(2);
}

void RealWidthBackbone::write(const std::filesystem::path& folder) const {
    const std::string S = n(span), D = n(headDim), F1 = n(fifoLen + 1);
    // Each stage has its own bundle and weights. The body `b` and the state parameters are built
    // once per stage and then reused for each function.
    for (int stage = 0; stage < 2; ++stage) {
        BundleWriter bundle(folder / ("Stage" + n(stage) + ".mlmodelc"));
        std::string b;
        b += statement(f32("1, 1, 2048"), "xf", "cast(x = x, dtype = string(\"fp32\"))");
        b += statement(f32("1, 2048"), "a0", "reshape(x = xf, shape = " + ints({1, 2048}) + ")");
        // Multiplying by 0 yields a zero of shape [1] to pair with the position. With write_pos 7,
        // begin is [7, 0] and end is [8, 512], which is exactly cache row 7; write_pos must stay
        // below `span`.
        b += statement("tensor<int32, [1]>", "zero1", "mul(x = write_pos, y = int32(0))");
        b += statement("tensor<int32, [2]>", "begin", "concat(values = (write_pos, zero1), axis = int32(0))");
        b += statement("tensor<int32, [2]>", "end", "add(x = begin, y = " + ints({1, 512}) + ")");
        b += statement(f32("1, 1, 1, " + S), "mask4", "cast(x = mask_g, dtype = string(\"fp32\"))");
        // Drops the two extra axes so that the mask lines up with the [1, span] scores it is added
        // to.
        b += statement(f32("1, " + S), "mask", "reshape(x = mask4, shape = " + ints({1, span}) + ")");
        std::string states;
        for (int layer = 0; layer < std::max(layers, 1); ++layer) {
            // Layer l reads a{l} and writes a{l+1}; its weights and caches carry its number.
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            const std::string l = n(layer), in = "a" + l, out = "a" + n(layer + 1);
            VOXTIL_GCC12_WARNINGS_END
            for (const std::string w : {"wkv", "wq", "wo", "w1", "w2"})
                b += int8Weight(bundle, w + "_" + l, weight(stage, layer, w));
            // One projection yields 1024 values: the first 512 are the key, the last 512 the
            // value.
            b += statement(f32("1, 1024"), "kv" + l, "linear(x = " + in + ", weight = wkv_" + l + ")");
            b += statement(f32("1, 512"), "k" + l,
                           "slice_by_index(x = kv" + l + ", begin = " + ints({0, 0}) +
                               ", end = " + ints({1, 512}) + ")");
            b += statement(f32("1, 512"), "v" + l,
                           "slice_by_index(x = kv" + l + ", begin = " + ints({0, 512}) +
                               ", end = " + ints({1, 1024}) + ")");
            // Both caches go through the same steps: read the state, replace the row at write_pos,
            // store the result. `states` collects the matching parameters for the function
            // signatures, so each state read here is also declared there.
            for (const std::string cache : {"k", "v"}) {
                const std::string state = cache + "_cache" + l;
                states += ", state<tensor<fp16, [" + S + ", 512]>> " + state;
                b += statement("tensor<fp16, [" + S + ", 512]>", cache + "old" + l,
                               "read_state(input = " + state + ")");
                b += statement(f32(S + ", 512"), cache + "new" + l,
                               "slice_update(x = " + cache + "old" + l + ", update = " + cache + l +
                                   ", begin = begin, end = end)");
                // Attention below uses this result, "ks" or "vs", and not the old cache, so the
                // current row can attend to itself and the update is part of the computation.
                b += statement(
                    f32(S + ", 512"), cache + "s" + l,
                    "coreml_update_state(state = " + state + ", value = " + cache + "new" + l + ")");
            }
            b += statement(f32("1, 512"), "q" + l, "linear(x = " + in + ", weight = wq_" + l + ")");
            b += statement(f32("1, " + S), "scores" + l,
                           "matmul(x = q" + l + ", y = ks" + l + ", transpose_y = bool(true))");
            b += statement(f32("1, " + S), "scaled" + l, "mul(x = scores" + l + ", y = fp32(0.044194173))");
            // The mask has to be added before the softmax: a large negative entry then gets a
            // weight near 0 while the remaining weights still sum to 1.
            b += statement(f32("1, " + S), "masked" + l, "add(x = scaled" + l + ", y = mask)");
            b += statement(f32("1, " + S), "weights" + l, "softmax(x = masked" + l + ", axis = int32(-1))");
            b += statement(f32("1, 512"), "ctx" + l, "matmul(x = weights" + l + ", y = vs" + l + ")");
            b += statement(f32("1, 2048"), "o" + l, "linear(x = ctx" + l + ", weight = wo_" + l + ")");
            // First of two residual sums. The feed-forward starts from this one and is added to it
            // again to form the input of the next layer.
            b += statement(f32("1, 2048"), "r" + l, "add(x = " + in + ", y = o" + l + ")");
            b += statement(f32("1, 8192"), "up" + l, "linear(x = r" + l + ", weight = w1_" + l + ")");
            b += statement(f32("1, 8192"), "act" + l, "gelu(x = up" + l + ")");
            b += statement(f32("1, 2048"), "down" + l, "linear(x = act" + l + ", weight = w2_" + l + ")");
            b += statement(f32("1, 2048"), out, "add(x = r" + l + ", y = down" + l + ")");
        }
        // Uses the same lower bound as the loop, so with `layers` at 0 or 1 the result is "a1".
        const std::string last = "a" + n(std::max(layers, 1));
        b += statement(f32("1, 1, 2048"), "out3",
                       "reshape(x = " + last + ", shape = " + ints({1, 1, 2048}) + ")");
        b += statement("tensor<fp16, [1, 1, 2048]>", "h", "cast(x = out3, dtype = string(\"fp16\"))");
        std::string program = "program(1.3)\n{\n";
        const std::string half = "tensor<fp16, [1, 1, " + D + "]>";
        // The functions differ only in name. Their bodies refer to the same registered weights and
        // the same state names, so further functions add program text but no weight data.
        for (const auto& name : functionNames()) {
            program += "    func " + name + "<ios18>(tensor<fp16, [1, 1, 2048]> x, " + half + " cos_g, " +
                       half + " sin_g, " + half + " cos_s, " + half + " sin_s, tensor<fp16, [1, 1, 1, " + S +
                       "]> mask_g, tensor<fp16, [1, 1, 1, " + F1 +
                       "]> mask_s, tensor<int32, [1]> write_pos, tensor<fp16, [" + S + "]> onehot" + states +
                       ") {\n" + b + "    } -> (h);\n";
        }
        // The program goes in last, after the layer loop has registered the weights its text
        // refers to.
        bundle.program(program + "}\n").write();
    }

    BundleWriter head(folder / "Head.mlmodelc");
    // Seed 7 does not occur among the layer weights, whose seeds end in 1 to 5.
    std::string b = int8Weight(head, "proj", Int8Weight::random(headRows, 2048, 7));
    b += statement(f32("1, 1, 2048"), "hf", "cast(x = h, dtype = string(\"fp32\"))");
    b += statement(f32("1, 2048"), "h2", "reshape(x = hf, shape = " + ints({1, 2048}) + ")");
    b += statement(f32("1, " + n(headRows)), "logits", "linear(x = h2, weight = proj)");
    // Splits the scores into consecutive runs, so chunk c starts at score c * (headRows / chunks).
    b += statement(f32("1, " + n(chunks) + ", " + n(headRows / chunks)), "chunked",
                   "reshape(x = logits, shape = " + ints({1, chunks, headRows / chunks}) + ")");
    // Spelled out by hand because `statement` handles a single result and topk has two. The
    // indices count within a chunk: with chunks of 1024, index 5 of chunk 3 is score 3 * 1024 + 5
    // = 3077. `k` must not exceed the chunk size.
    b += "        (" + f32("1, " + n(chunks) + ", " + n(k)) + " tv, tensor<int32, [1, " + n(chunks) + ", " +
         n(k) + "]> topk_i) = topk(x = chunked, k = int32(" + n(k) +
         "), axis = int32(-1))[name = string(\"top\")];\n";
    b += statement("tensor<fp16, [1, " + n(chunks) + ", " + n(k) + "]>", "topk_v",
                   "cast(x = tv, dtype = string(\"fp16\"))");
    head.program("program(1.3)\n{\n    func main<ios18>(tensor<fp16, [1, 1, 2048]> h, tensor<fp16, [1, 1, " +
                 n(headRows) + "]> pp) {\n" + b + "    } -> (topk_v, topk_i);\n}\n")
        .write();
}

void writeRealWidthEncoder(const std::filesystem::path& folder) {
    BundleWriter bundle(folder / "AudioEncoder.mlmodelc");
    // The weights are registered once, and their declarations are copied into the body of both
    // functions. Linear weights are [outputs, inputs], so "win" takes 1024 values to 512.
    std::string weights = halfWeight(bundle, "win", 512, 1024, 1);
    for (int block = 0; block < 4; ++block) {
        // Seeds 10 to 13 and 20 to 23 keep the two matrices of a block, and the blocks themselves,
        // different.
        weights += halfWeight(bundle, "up" + n(block), 2048, 512, 10u + static_cast<unsigned>(block));
        weights += halfWeight(bundle, "down" + n(block), 512, 2048, 20u + static_cast<unsigned>(block));
    }
    weights += halfWeight(bundle, "wout", 2048, 512, 30);
    std::string program = "program(1.3)\n{\n";
    for (const std::int64_t size : {12, 375}) {
        const std::string N = n(size), M = n(8 * size + 8);
        std::string b = weights;
        b += statement(f32("1, 128, " + M), "melf", "cast(x = mel, dtype = string(\"fp32\"))");
        // Skips the 8 context columns; size 12 keeps columns 8 to 103 of 104.
        b += statement(f32("1, 128, " + n(8 * size)), "frames",
                       "slice_by_index(x = melf, begin = " + ints({0, 0, 8}) +
                           ", end = " + ints({1, 128, 8 * size + 8}) + ")");
        b += statement(f32("128, " + N + ", 8"), "split",
                       "reshape(x = frames, shape = " + ints({128, size, 8}) + ")");
        // Rows must come before bands prior to flattening, or a row would mix frames of other
        // rows. Band b, frame f of a row lands at column 8b + f, so band 2, frame 3 is column 19.
        b += statement(f32(N + ", 128, 8"), "rowsfirst",
                       "transpose(x = split, perm = " + ints({1, 0, 2}) + ")");
        b += statement(f32(N + ", 1024"), "rows",
                       "reshape(x = rowsfirst, shape = " + ints({size, 1024}) + ")");
        b += statement(f32(N + ", 512"), "a0", "linear(x = rows, weight = win)");
        // Block i reads a{i} and writes a{i+1}. The final projection reads "a4" by name, so the
        // block count here, the weight loop above and that name have to change together.
        for (int block = 0; block < 4; ++block) {
            const std::string i = n(block), next = n(block + 1);
            b += statement(f32(N + ", 2048"), "u" + i, "linear(x = a" + i + ", weight = up" + i + ")");
            b += statement(f32(N + ", 2048"), "g" + i, "gelu(x = u" + i + ")");
            b += statement(f32(N + ", 512"), "d" + i, "linear(x = g" + i + ", weight = down" + i + ")");
            b += statement(f32(N + ", 512"), "a" + next, "add(x = a" + i + ", y = d" + i + ")");
        }
        b += statement(f32(N + ", 2048"), "e", "linear(x = a4, weight = wout)");
        b += statement(f32("1, " + N + ", 2048"), "e3",
                       "reshape(x = e, shape = " + ints({1, size, 2048}) + ")");
        b += statement("tensor<fp16, [1, " + N + ", 2048]>", "emb", "cast(x = e3, dtype = string(\"fp16\"))");
        // Multiplying by 1 keeps the values and gives each state tensor the separate name under
        // which it is returned.
        b += statement("tensor<fp16, [1, 2, 8]>", "conv_out", "mul(x = conv, y = fp16(1))");
        b += statement("tensor<fp16, [1, 31, 4]>", "k_out", "mul(x = k, y = fp16(1))");
        b += statement("tensor<fp16, [1, 31, 4]>", "v_out", "mul(x = v, y = fp16(1))");
        // Names, order and shapes match the scripted encoder of `writeEncoder` at its default
        // layout, so the same calling code can drive either one.
        program += "    func n" + N + "<ios18>(tensor<fp16, [1, 128, " + M + "]> mel, tensor<fp16, [1, " +
                   n(4 * size + 4) + "]> m1, tensor<fp16, [1, " + n(2 * size + 2) +
                   "]> m2, tensor<fp16, [1, " + N + ", " + n(size + 31) +
                   "]> mask, tensor<fp16, [1, 2, 8]> conv, tensor<fp16, [1, 31, 4]> k, tensor<fp16, [1, 31, "
                   "4]> v) {\n" +
                   b + "    } -> (conv_out, k_out, v_out, emb);\n";
    }
    bundle.program(program + "}\n").write();
}

}  // namespace testing::lfm3
