/*
 * Builds synthetic weight tables, voice data and Core ML bundles for tests, with contents that can
 * be predicted from a name and an index. Table entries come from one formula, so a test can work
 * out an expected value without reading the file back. The bundle code assembles MIL text and
 * declares the matching states, inputs, outputs and weights on a BundleWriter, and the names in
 * both must agree. The transformer layers are there for their work alone: they end in a zero that
 * a caller can add to its own result.
 */
#include "testing/chatterbox/ChatterboxAssetFiles.h"

#include <cmath>
#include <fstream>
#include <vector>

#include "aurelon/shared/SplitMix64.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/MilText.h"
#include "testing/streaming/ScriptedStreaming.h"

namespace testing::chatterbox {
namespace {

using pockettts::SafetensorsFile;

// Fills the table by flat index, last dimension fastest, whatever its shape. Any dtype other than
// "F32" is encoded as half precision.
std::string valuesBytes(const std::string& name, std::int64_t count, const std::string& dtype) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) values[static_cast<std::size_t>(k)] = tableValue(name, k);
    return dtype == "F32" ? SafetensorsFile::floatBytes(values) : SafetensorsFile::halfBytes(values);
}

void addTable(SafetensorsFile& file, const std::string& name, std::vector<std::int64_t> shape,
              const std::string& dtype) {
    // The element count is taken before the shape is moved into the file.
    std::int64_t count = 1;
    for (const auto dimension : shape) count *= dimension;
    file.add(name, dtype, std::move(shape), valuesBytes(name, count, dtype));
}

}  // namespace

// The result runs from -128 to 127.875 in steps of 1/8. The factor 7 shares no divisor with 2048,
// so a value recurs only after 2048 entries. The name counts by its length alone: "text_emb" (8
// characters) starts at 8 / 8 - 128 = -127 and goes on with 15 / 8 - 128 = -126.125, while names
// of equal length give the same sequence.
float tableValue(const std::string& name, std::int64_t index) {
    // Multiples of 1/8 below 256 are exact in half precision.
    return static_cast<float>((index * 7 + static_cast<std::int64_t>(name.size())) % 2048) / 8.0f - 128.0f;
}

SafetensorsFile tablesFile(const TablesShape& shape) {
    SafetensorsFile file;
    file.metadata = R"({"format":"pt"})";
    addTable(file, "text_emb", {1, shape.textRows, shape.width}, shape.dtype);
    addTable(file, "speech_emb", {1, shape.speechRows, shape.width}, shape.dtype);
    addTable(file, "text_pos_emb", {1, shape.textPosRows, shape.width}, shape.dtype);
    addTable(file, "speech_pos_emb", {1, shape.speechPosRows, shape.width}, shape.dtype);
    return file;
}

// These tables have rank 2, without the leading 1 of the multilingual ones, and are half precision
// throughout.
SafetensorsFile nanoTablesFile(std::int64_t width, std::int64_t textRows, std::int64_t speechRows) {
    SafetensorsFile file;
    addTable(file, "text_emb", {textRows, width}, "F16");
    addTable(file, "speech_emb", {speechRows, width}, "F16");
    file.add("unused", "I64", {1}, SafetensorsFile::int64Bytes({7}));
    return file;
}

SafetensorsFile voiceFile(const VoiceShape& shape) {
    SafetensorsFile file;
    addTable(file, "t3_cond_emb", {1, shape.condRows, shape.width}, "F32");
    std::vector<std::int32_t> tokens;
    for (std::int64_t k = 0; k < shape.promptTokens; ++k)
        tokens.push_back(static_cast<std::int32_t>(100 + k));
    file.add("prompt_token", "I32", {1, shape.promptTokens}, SafetensorsFile::int32Bytes(tokens));
    addTable(file, "prompt_feat", {1, shape.promptFeatRows, 80}, "F32");
    addTable(file, "embedding", {1, shape.embedding}, "F32");
    return file;
}

void write(const SafetensorsFile& file, const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps the bytes from newline translation, which would shift the tensor data. An
    // existing file is replaced.
    std::ofstream out(path, std::ios::binary);
    const std::string bytes = file.bytes();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One pass over the layers builds the parameters, the statements, the return list and the writer's
// declarations together, so that their names and order match: k0, v0, k1, v1 and so on. The input
// "x" is declared, but no statement reads it.
void writeCacheEchoBundle(const std::filesystem::path& bundle, std::int64_t layers,
                          std::int64_t layerElements) {
    namespace ts = testing::streaming;
    BundleWriter writer(bundle);
    const std::string half = "tensor<fp16, [" + ts::number(layerElements) + "]>";
    std::string parameters = ts::fp32({1}) + " x";
    std::string body;
    std::string outputs;
    for (std::int64_t layer = 0; layer < layers; ++layer)
        for (const std::string kind : {"k", "v"}) {
            const std::string state = "kv_" + kind + "_" + ts::number(layer);
            const std::string output = kind + ts::number(layer);
            parameters += ", state<" + half + "> " + state;
            body += ts::statement(half, output + "_half", "read_state(input = " + state + ")");
            // The state is half precision and the declared output is Float32, so the value is cast
            // on its way out.
            body += ts::statement(ts::fp32({layerElements}), output,
                                  "cast(x = " + output + "_half, dtype = string(\"fp32\"))");
            outputs += (outputs.empty() ? "" : ", ") + output;
            writer.state({state, "State", "Float16", {layerElements}});
            writer.output({output, "MultiArray", "Float32", {layerElements}});
        }
    writer.input({"x", "MultiArray", "Float32", {1}});
    writer.program(ts::milHeader() + "    func main<ios18>(" + parameters + ") {\n" + body + "    } -> (" +
                   outputs + ");\n}\n");
    writer.write();
}

namespace {

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string list;
    for (const auto v : shape) list += (list.empty() ? "" : ", ") + std::to_string(v);
    return "[" + list + "]";
}

std::string tensorOf(const char* dtype, const std::vector<std::int64_t>& shape) {
    return std::string("tensor<") + dtype + ", " + shapeText(shape) + ">";
}

// Gives a typed MIL constant: {0, 2, 1, 3} becomes "tensor<int32, [4]>([0, 2, 1, 3])".
std::string intsOf(const std::vector<std::int64_t>& values) {
    return "tensor<int32, [" + std::to_string(values.size()) + "]>(" + shapeText(values) + ")";
}

}  // namespace

// The returned text refers to names the caller must define ahead of it: "inputs_embeds", and for a
// decode also "cur" and each layer's kept views. The weights are added to the writer once, and all
// layers share them.
std::string transformerLayers(BundleWriter& writer, const Widths& widths, std::int64_t rows, std::int64_t length,
                              const std::vector<std::int64_t>& cacheShape) {
    const std::int64_t D = widths.hidden, H = widths.heads, E = widths.headDim, F = widths.feedForward;
    const std::int64_t HE = H * E;
    const bool prefill = cacheShape.empty();
    // The fixed seed repeats the weights from run to run, and one generator runs on through all
    // the matrices, so they do not start from the same numbers.
    aurelon::SplitMix64 generator{0x5EED};
    const auto spread = [&](const char* name, std::int64_t outputs, std::int64_t inputs) {
        std::vector<float> values(static_cast<std::size_t>(outputs * inputs));
        generator.fillGaussians(values);
        // Scaling by 1 / sqrt(inputs) keeps a product's spread near that of its input. With 16
        // inputs the deviation is 0.25; unscaled, each product would be about four times as wide
        // as what went in.
        const float deviation = 1.0f / std::sqrt(static_cast<float>(inputs));
        for (float& value : values) value *= deviation;
        writer.weight(name, values, {outputs, inputs});
        return "{{" + std::string(name) + "}}\n";
    };
    std::string body = spread("layerWq", HE, D) + spread("layerWo", D, HE) + spread("layerWg", F, D) +
                       spread("layerWu", F, D) + spread("layerWd", D, F);
    // A decode takes its keys and values from the cache, so only a prefill needs these two
    // matrices.
    if (prefill) body += spread("layerWk", HE, D) + spread("layerWv", HE, D);
    const auto f32 = [](const std::vector<std::int64_t>& shape) { return tensorOf("fp32", shape); };
    const std::vector<std::int64_t> rowsOf{rows, length, D}, headsOf{rows, length, HE}, wideOf{rows, length, F};
    const std::vector<std::int64_t> split{rows, length, H, E}, perHead{rows, H, length, E};
    // The second-to-last dimension of the cache counts its slots. A cache of [1, 8, 512, 64] gives
    // a query of [1, 8, 1, 64] and a mask of [1, 1, 1, 512], which broadcasts over the heads. The
    // query has room for a single position, so a decode needs a length of 1.
    std::vector<std::int64_t> queryShape = cacheShape, maskShape;
    if (!prefill) {
        const auto slots = cacheShape[cacheShape.size() - 2];
        queryShape[queryShape.size() - 2] = 1;
        maskShape.assign(cacheShape.size() - 1, 1);
        maskShape.push_back(slots);
        body += mil::let(f32({slots}), "layerSlots",
                         "range_1d(start = fp32(0), end = " + mil::fp32(static_cast<float>(slots)) +
                             ", step = fp32(1))");
        // True marks a slot that may be attended to. The comparison includes "cur" itself: at cur
        // = 5, slots 0 to 5 are seen and the later ones stay hidden.
        body += mil::let(tensorOf("bool", {slots}), "layerSeen", "less_equal(x = layerSlots, y = cur)");
        body += mil::let(tensorOf("bool", maskShape), "layerMask",
                         "reshape(x = layerSeen, shape = " + intsOf(maskShape) + ")");
    }
    // Names the tensor the next layer reads; each layer sets it to its own output at the end.
    std::string in = "inputs_embeds";
    for (std::int64_t l = 0; l < widths.layers; ++l) {
        const std::string p = "layer" + std::to_string(l);
        const auto let = [&](const std::vector<std::int64_t>& shape, const std::string& name,
                             const std::string& expression, const char* dtype = "fp32") {
            // The layer's prefix is put on the result name only, so operands inside an expression
            // have to carry it themselves.
            body += mil::let(tensorOf(dtype, shape), p + name, expression);
        };
        let(rowsOf, "norm", "layer_norm(x = " + in + ", axes = " + intsOf({-1}) + ")");
        let(headsOf, "q", "linear(x = " + p + "norm, weight = layerWq)");
        if (prefill) {
            // Self-attention over the window: queries, keys and values per head.
            for (const std::string part : {"q", "k", "v"}) {
                // The query projection was already made above for both kinds of attention.
                if (part != "q") let(headsOf, part, "linear(x = " + p + "norm, weight = layerW" + part + ")");
                let(split, part + "split", "reshape(x = " + p + part + ", shape = " + intsOf(split) + ")");
                // Attention works on the last two axes, so heads move ahead of positions. Swapping
                // axes 1 and 2 undoes itself, which is why the same permutation brings the result
                // back below.
                let(perHead, part + "heads",
                    "transpose(x = " + p + part + "split, perm = " + intsOf({0, 2, 1, 3}) + ")");
            }
            let(perHead, "attended",
                "scaled_dot_product_attention(query = " + p + "qheads, key = " + p + "kheads, value = " + p +
                    "vheads)");
            let(split, "back", "transpose(x = " + p + "attended, perm = " + intsOf({0, 2, 1, 3}) + ")");
            let(headsOf, "merged", "reshape(x = " + p + "back, shape = " + intsOf(headsOf) + ")");
        } else {
            // One new position attending over the cache in half precision, where it lies.
            const std::string keys = "k" + std::to_string(l) + "kept", values = "v" + std::to_string(l) + "kept";
            let(queryShape, "query", "reshape(x = " + p + "q, shape = " + intsOf(queryShape) + ")");
            // Attention needs query, keys and values of one type. Casting the single query avoids
            // converting the whole cache, and the result is cast back for the single-precision
            // weights that follow.
            let(queryShape, "queryHalf", "cast(x = " + p + "query, dtype = string(\"fp16\"))", "fp16");
            let(queryShape, "attendedHalf",
                "scaled_dot_product_attention(query = " + p + "queryHalf, key = " + keys + ", value = " + values +
                    ", attn_mask = layerMask)",
                "fp16");
            let(queryShape, "attended", "cast(x = " + p + "attendedHalf, dtype = string(\"fp32\"))");
            let(headsOf, "merged", "reshape(x = " + p + "attended, shape = " + intsOf(headsOf) + ")");
        }
        let(rowsOf, "projected", "linear(x = " + p + "merged, weight = layerWo)");
        // The residual adds the layer's input from before the norm, so only the attention branch
        // sees normalised values.
        let(rowsOf, "h", "add(x = " + in + ", y = " + p + "projected)");
        let(rowsOf, "hnorm", "layer_norm(x = " + p + "h, axes = " + intsOf({-1}) + ")");
        let(wideOf, "gate", "linear(x = " + p + "hnorm, weight = layerWg)");
        let(wideOf, "up", "linear(x = " + p + "hnorm, weight = layerWu)");
        let(wideOf, "act", "silu(x = " + p + "gate)");
        // The product is taken element by element, so gate and up must both have the feed-forward
        // width.
        let(wideOf, "gated", "mul(x = " + p + "act, y = " + p + "up)");
        let(rowsOf, "down", "linear(x = " + p + "gated, weight = layerWd)");
        let(rowsOf, "out", "add(x = " + p + "h, y = " + p + "down)");
        in = p + "out";
    }
    // The product still depends on the last layer, yet is zero for all finite values. Summing over
    // all three axes and reshaping leaves a single element, which can be added to a tensor of
    // another shape by broadcasting.
    body += mil::let(f32(rowsOf), "layersZero", "mul(x = " + in + ", y = fp32(0))");
    body += mil::let(f32({1, 1, 1}), "layersSum",
                     "reduce_sum(x = layersZero, axes = " + intsOf({0, 1, 2}) + ", keep_dims = bool(true))");
    body += mil::let(f32({1}), "layersNothing", "reshape(x = layersSum, shape = " + intsOf({1}) + ")");
    return body;
}

}  // namespace testing::chatterbox
