#include "testing/lfm3/RealWidthModels.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <nlohmann/json.hpp>

#include "testing/coreml/BundleWriter.h"
#include "testing/lfm3/MilText.h"
#include "testing/lfm3/PackFiles.h"

namespace testing::lfm3 {

namespace {

using mil::f32;
using mil::ints;
using mil::n;
using mil::statement;

// An int8 weight [rows, columns] with one scale per block of 32 columns, and the statement that expands it.
std::string int8Weight(BundleWriter& bundle, const std::string& name, std::int64_t rows, std::int64_t columns,
                       unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(-127, 127);
    std::vector<std::int32_t> data(static_cast<std::size_t>(rows * columns));
    for (auto& v : data) v = value(random);
    const float scale = 1.0f / (127.0f * std::sqrt(static_cast<float>(columns)));
    std::vector<float> scales(static_cast<std::size_t>(rows * (columns / 32)), scale);
    bundle.weight(name + "_q", data, {rows, columns}, BundleWriter::WeightType::int8);
    bundle.weight(name + "_s", scales, {rows, columns / 32});
    return "        {{" + name + "_q}}\n        {{" + name + "_s}}\n" +
           statement("tensor<fp16, [" + n(rows) + ", " + n(columns) + "]>", name,
                     "constexpr_blockwise_shift_scale(data = " + name + "_q, scale = " + name + "_s)");
}

std::string halfWeight(BundleWriter& bundle, const std::string& name, std::int64_t rows, std::int64_t columns,
                       unsigned seed) {
    std::mt19937 random(seed);
    const float limit = 1.0f / std::sqrt(static_cast<float>(columns));
    std::uniform_real_distribution<float> value(-limit, limit);
    std::vector<float> data(static_cast<std::size_t>(rows * columns));
    for (auto& v : data) v = value(random);
    bundle.weight(name, data, {rows, columns});
    return "        {{" + name + "}}\n";
}

}  // namespace

std::vector<std::string> RealWidthBackbone::functionNames() const {
    const std::vector<std::string> all{"decode", "prefill16", "prefill64", "prefill13"};
    return {all.begin(), all.begin() + std::min<std::size_t>(static_cast<std::size_t>(std::max(functions, 1)),
                                                             all.size())};
}

std::string RealWidthBackbone::configJson() const {
    using Json = nlohmann::ordered_json;
    Json list = Json::array();
    for (const auto& name : functionNames())
        list.push_back(
            {{"name", name}, {"q", 1}, {"span", span}, {"role", name == "decode" ? "decode" : "score"}});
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
    for (int stage = 0; stage < 2; ++stage) {
        BundleWriter bundle(folder / ("Stage" + n(stage) + ".mlmodelc"));
        const unsigned seed = 100u * static_cast<unsigned>(stage);
        std::string weights;
        weights += int8Weight(bundle, "wkv", 1024, 2048, seed + 1);
        weights += int8Weight(bundle, "wq", 512, 2048, seed + 2);
        weights += int8Weight(bundle, "wo", 2048, 512, seed + 3);
        weights += int8Weight(bundle, "w1", 8192, 2048, seed + 4);
        weights += int8Weight(bundle, "w2", 2048, 8192, seed + 5);
        std::string b = weights;
        b += statement(f32("1, 1, 2048"), "xf", "cast(x = x, dtype = string(\"fp32\"))");
        b += statement(f32("1, 2048"), "x2", "reshape(x = xf, shape = " + ints({1, 2048}) + ")");
        b += statement(f32("1, 1024"), "kv", "linear(x = x2, weight = wkv)");
        b += statement(f32("1, 512"), "k",
                       "slice_by_index(x = kv, begin = " + ints({0, 0}) + ", end = " + ints({1, 512}) + ")");
        b += statement(
            f32("1, 512"), "v",
            "slice_by_index(x = kv, begin = " + ints({0, 512}) + ", end = " + ints({1, 1024}) + ")");
        b += statement("tensor<int32, [1]>", "zero1", "mul(x = write_pos, y = int32(0))");
        b += statement("tensor<int32, [2]>", "begin", "concat(values = (write_pos, zero1), axis = int32(0))");
        b += statement("tensor<int32, [2]>", "end", "add(x = begin, y = " + ints({1, 512}) + ")");
        for (const std::string cache : {"k", "v"}) {
            b += statement("tensor<fp16, [" + S + ", 512]>", cache + "old",
                           "read_state(input = " + cache + "_cache)");
            b += statement(
                f32(S + ", 512"), cache + "new",
                "slice_update(x = " + cache + "old, update = " + cache + ", begin = begin, end = end)");
            b += statement(f32(S + ", 512"), cache + "s",
                           "coreml_update_state(state = " + cache + "_cache, value = " + cache + "new)");
        }
        b += statement(f32("1, 512"), "q", "linear(x = x2, weight = wq)");
        b += statement(f32("1, " + S), "scores", "matmul(x = q, y = ks, transpose_y = bool(true))");
        b += statement(f32("1, " + S), "scaled", "mul(x = scores, y = fp32(0.044194173))");
        b += statement(f32("1, 1, 1, " + S), "mask4", "cast(x = mask_g, dtype = string(\"fp32\"))");
        b += statement(f32("1, " + S), "mask", "reshape(x = mask4, shape = " + ints({1, span}) + ")");
        b += statement(f32("1, " + S), "masked", "add(x = scaled, y = mask)");
        b += statement(f32("1, " + S), "weights", "softmax(x = masked, axis = int32(-1))");
        b += statement(f32("1, 512"), "ctx", "matmul(x = weights, y = vs)");
        b += statement(f32("1, 2048"), "o", "linear(x = ctx, weight = wo)");
        b += statement(f32("1, 2048"), "x1", "add(x = x2, y = o)");
        b += statement(f32("1, 8192"), "up", "linear(x = x1, weight = w1)");
        b += statement(f32("1, 8192"), "act", "gelu(x = up)");
        b += statement(f32("1, 2048"), "down", "linear(x = act, weight = w2)");
        b += statement(f32("1, 2048"), "out", "add(x = x1, y = down)");
        b += statement(f32("1, 1, 2048"), "out3", "reshape(x = out, shape = " + ints({1, 1, 2048}) + ")");
        b += statement("tensor<fp16, [1, 1, 2048]>", "h", "cast(x = out3, dtype = string(\"fp16\"))");
        std::string program = "program(1.3)\n{\n";
        const std::string half = "tensor<fp16, [1, 1, " + D + "]>";
        for (const auto& name : functionNames()) {
            program += "    func " + name + "<ios18>(tensor<fp16, [1, 1, 2048]> x, " + half + " cos_g, " +
                       half + " sin_g, " + half + " cos_s, " + half + " sin_s, tensor<fp16, [1, 1, 1, " + S +
                       "]> mask_g, tensor<fp16, [1, 1, 1, " + F1 +
                       "]> mask_s, tensor<int32, [1]> write_pos, tensor<fp16, [" + S +
                       "]> onehot, state<tensor<fp16, [" + S + ", 512]>> k_cache, state<tensor<fp16, [" + S +
                       ", 512]>> v_cache) {\n" + b + "    } -> (h);\n";
        }
        bundle.program(program + "}\n").write();
    }

    BundleWriter head(folder / "Head.mlmodelc");
    std::string b = int8Weight(head, "proj", headRows, 2048, 7);
    b += statement(f32("1, 1, 2048"), "hf", "cast(x = h, dtype = string(\"fp32\"))");
    b += statement(f32("1, 2048"), "h2", "reshape(x = hf, shape = " + ints({1, 2048}) + ")");
    b += statement(f32("1, " + n(headRows)), "logits", "linear(x = h2, weight = proj)");
    b += statement(f32("1, " + n(chunks) + ", " + n(headRows / chunks)), "chunked",
                   "reshape(x = logits, shape = " + ints({1, chunks, headRows / chunks}) + ")");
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
    std::string weights = halfWeight(bundle, "win", 512, 1024, 1);
    for (int block = 0; block < 4; ++block) {
        weights += halfWeight(bundle, "up" + n(block), 2048, 512, 10u + static_cast<unsigned>(block));
        weights += halfWeight(bundle, "down" + n(block), 512, 2048, 20u + static_cast<unsigned>(block));
    }
    weights += halfWeight(bundle, "wout", 2048, 512, 30);
    std::string program = "program(1.3)\n{\n";
    for (const std::int64_t size : {12, 375}) {
        const std::string N = n(size), M = n(8 * size + 8);
        std::string b = weights;
        b += statement(f32("1, 128, " + M), "melf", "cast(x = mel, dtype = string(\"fp32\"))");
        b += statement(f32("1, 128, " + n(8 * size)), "frames",
                       "slice_by_index(x = melf, begin = " + ints({0, 0, 8}) +
                           ", end = " + ints({1, 128, 8 * size + 8}) + ")");
        b += statement(f32("128, " + N + ", 8"), "split",
                       "reshape(x = frames, shape = " + ints({128, size, 8}) + ")");
        b += statement(f32(N + ", 128, 8"), "rowsfirst",
                       "transpose(x = split, perm = " + ints({1, 0, 2}) + ")");
        b += statement(f32(N + ", 1024"), "rows",
                       "reshape(x = rowsfirst, shape = " + ints({size, 1024}) + ")");
        b += statement(f32(N + ", 512"), "a0", "linear(x = rows, weight = win)");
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
        b += statement("tensor<fp16, [1, 2, 8]>", "conv_out", "mul(x = conv, y = fp16(1))");
        b += statement("tensor<fp16, [1, 31, 4]>", "k_out", "mul(x = k, y = fp16(1))");
        b += statement("tensor<fp16, [1, 31, 4]>", "v_out", "mul(x = v, y = fp16(1))");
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
