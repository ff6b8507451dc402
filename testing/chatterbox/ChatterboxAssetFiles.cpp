#include "testing/chatterbox/ChatterboxAssetFiles.h"

#include <fstream>
#include <vector>

#include "testing/coreml/BundleWriter.h"
#include "testing/streaming/ScriptedStreaming.h"

namespace testing::chatterbox {
namespace {

using pockettts::SafetensorsFile;

std::string valuesBytes(const std::string& name, std::int64_t count, const std::string& dtype) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) values[static_cast<std::size_t>(k)] = tableValue(name, k);
    return dtype == "F32" ? SafetensorsFile::floatBytes(values) : SafetensorsFile::halfBytes(values);
}

void addTable(SafetensorsFile& file, const std::string& name, std::vector<std::int64_t> shape,
              const std::string& dtype) {
    std::int64_t count = 1;
    for (const auto dimension : shape) count *= dimension;
    file.add(name, dtype, std::move(shape), valuesBytes(name, count, dtype));
}

}  // namespace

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
    std::ofstream out(path, std::ios::binary);
    const std::string bytes = file.bytes();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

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

}  // namespace testing::chatterbox
