#include "testing/pockettts/PocketTtsPack.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "aurelon/shared/download/Repo.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/hub/LocalHub.h"
#include "testing/lfm3/MilText.h"
#include "testing/pockettts/SafetensorsFile.h"

namespace testing::pockettts {

namespace fs = std::filesystem;
namespace mil = testing::lfm3::mil;
using mil::f16;
using mil::f32;
using mil::ints;
using mil::n;
using mil::num;
using mil::statement;

namespace {

const std::string kJointCache = "2, 1, 512, 16, 64";
const std::string kSplitCache = "1, 512, 16, 64";
constexpr int kFrames = 125;
constexpr int kFrameSize = 1920;

void writeBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string dims(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + n(shape[k]);
    return text;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t k = 0; k < names.size(); ++k) text += (k ? ", " : "") + names[k];
    return text;
}

// Outputs in an order unrelated to their layers, as the converted models return them.
std::vector<std::string> shuffled(std::vector<std::string> names, unsigned seed) {
    std::mt19937 generator(seed);
    for (std::size_t k = names.size(); k > 1; --k)
        std::swap(names[k - 1], names[static_cast<std::size_t>(generator() % k)]);
    return names;
}

std::string program(const std::string& functions) {
    return "program(1.3)\n{\n" + functions + "}\n";
}

std::string function(const std::string& name, const std::string& parameters, const std::string& body,
                     const std::vector<std::string>& outputs) {
    return "    func " + name + "<ios18>(" + parameters + ") {\n" + body + "    } -> (" + joined(outputs) +
           ");\n";
}

// The cache and position inputs of L layers, joint ("cache<i>") or split ("k_cache<i>", "v_cache<i>").
std::string cacheParameters(int layers, bool split) {
    std::string text;
    for (int i = 0; i < layers; ++i) {
        if (split)
            text += ", " + f32(kSplitCache) + " k_cache" + n(i) + ", " + f32(kSplitCache) + " v_cache" + n(i);
        else
            text += ", " + f32(kJointCache) + " cache" + n(i);
        text += ", " + f32("1") + " position" + n(i);
    }
    return text;
}

// Every cache output = `cacheExpression` of its input; every position output = position + `advance`.
void cacheOutputs(int layers, bool split, const std::string& cacheOp, const std::string& advance,
                  std::string& body, std::vector<std::string>& outputs) {
    for (int i = 0; i < layers; ++i) {
        const std::string index = n(i);
        const auto cache = [&](const std::string& out, const std::string& in, const std::string& shape) {
            body += statement(f32(shape), out,
                              cacheOp == "identity" ? "identity(x = " + in + ")"
                                                    : "add(x = " + in + ", y = " + cacheOp + ")");
            outputs.push_back(out);
        };
        if (split) {
            cache("new_k_cache" + index, "k_cache" + index, kSplitCache);
            cache("new_v_cache" + index, "v_cache" + index, kSplitCache);
        } else {
            cache(cacheOutputName(i), "cache" + index, kJointCache);
        }
        const std::string position = split ? "new_position" + index : positionOutputName(i);
        body += statement(f32("1"), position, "add(x = position" + index + ", y = " + advance + ")");
        outputs.push_back(position);
    }
}

void writeCondPrefill(const fs::path& bundle, int layers, bool split) {
    std::string body;
    std::vector<std::string> outputs;
    cacheOutputs(layers, split, "valid_len", "valid_len", body, outputs);
    const std::string parameters =
        f32("1, 256, 1024") + " conditioning, " + f32("1") + " valid_len" + cacheParameters(layers, split);
    BundleWriter writer(bundle);
    writer.program(
        program(function("main", parameters, body, shuffled(outputs, static_cast<unsigned>(layers)))));
    writer.write();
}

void writeFlowlmStep(const fs::path& bundle, int layers, bool split, bool int8, int eosPosition) {
    BundleWriter writer(bundle);
    std::vector<float> pattern(1024);
    for (int d = 0; d < 1024; ++d) pattern[static_cast<std::size_t>(d)] = transformerPattern(d);
    std::string body;
    if (int8) {
        // The pattern as int8 steps of 1/16 around zero point 0.
        std::vector<std::int32_t> quantized(1024);
        for (int d = 0; d < 1024; ++d)
            quantized[static_cast<std::size_t>(d)] =
                static_cast<std::int32_t>(std::lround(pattern[static_cast<std::size_t>(d)] * 16.0f));
        writer.weight("q", quantized, {1, 1, 1024}, BundleWriter::WeightType::int8);
        writer.weight("zero", std::vector<std::int32_t>{0}, {1}, BundleWriter::WeightType::int8);
        writer.weight("scale", std::vector<float>{1.0f / 16.0f}, {1});
        body += "        {{q}}\n        {{zero}}\n        {{scale}}\n";
        body += statement(f16("1, 1, 1024"), "pattern",
                          "constexpr_affine_dequantize(quantized_data = q, zero_point = zero, scale = scale, "
                          "axis = int32(0))");
    } else {
        writer.weight("pattern", pattern, {1, 1, 1024});
        body += "        {{pattern}}\n";
    }
    body += statement(f32("1, 1, 1024"), "pattern32", "cast(x = pattern, dtype = string(\"fp32\"))");
    const std::string transformer = split ? "transformer_out" : "var_417";
    const std::string eos = split ? "is_eos" : "var_422";
    body += statement(f32("1, 1, 1024"), transformer, "add(x = pattern32, y = position0)");
    body += statement(f32("1"), "eos1", "sub(x = position0, y = fp32(" + num(eosPosition) + "))");
    body += statement(f32("1, 1, 1"), eos, "reshape(x = eos1, shape = " + ints({1, 1, 1}) + ")");
    std::vector<std::string> outputs{transformer, eos};
    cacheOutputs(layers, split, "identity", "fp32(1)", body, outputs);
    std::string parameters = f32("1, 1, 32") + " sequence";
    if (!split) parameters += ", " + f32("32") + " bos_emb";
    parameters += cacheParameters(layers, split);
    writer.program(
        program(function("main", parameters, body, shuffled(outputs, static_cast<unsigned>(layers) + 1))));
    writer.write();
}

void writeFlowDecoder(const fs::path& bundle) {
    std::string body;
    body += statement(
        f32("1, 32"), "head",
        "slice_by_index(x = transformer_out, begin = " + ints({0, 0}) + ", end = " + ints({1, 32}) + ")");
    body += statement(f32("1, 32"), "latent_final", "add(x = latent_init, y = head)");
    BundleWriter writer(bundle);
    writer.program(
        program(function("main", f32("1, 1024") + " transformer_out, " + f32("1, 32") + " latent_init", body,
                         {"latent_final"})));
    writer.write();
}

void writeMimiDecoder(const fs::path& bundle) {
    std::string parameters = f32("1, 32") + " latent";
    std::string body;
    body += statement(f32("1, 1, 32"), "latent3", "reshape(x = latent, shape = " + ints({1, 1, 32}) + ")");
    body += statement(f32("1, 1, 1920"), "tiled", "tile(x = latent3, reps = " + ints({1, 1, 60}) + ")");
    body += statement(f32("1, 1, 1"), "carry",
                      "slice_by_index(x = upsample_partial, begin = " + ints({0, 0, 0}) +
                          ", end = " + ints({1, 1, 1}) + ")");
    body += statement(f32("1, 1, 1920"), "var_1941", "add(x = tiled, y = carry)");
    std::vector<std::string> outputs{"var_1941"};
    for (const MimiState& state : mimiStates()) {
        parameters += ", " + f32(dims(state.shape)) + " " + state.input;
        if (state.output != state.input)
            body += statement(f32(dims(state.shape)), state.output,
                              "add(x = " + state.input + ", y = fp32(" + num(state.step) + "))");
        outputs.push_back(state.output);
    }
    BundleWriter writer(bundle);
    writer.program(program(function("main", parameters, body, shuffled(outputs, 5))));
    writer.write();
}

void writePocketState(const fs::path& bundle, int layers, int eosPosition) {
    const std::string state = "state<" + f16(kSplitCache) + ">";
    std::string states;
    for (int i = 0; i < layers; ++i)
        states += ", " + state + " k_cache" + n(i) + ", " + state + " v_cache" + n(i);

    std::string prefill;
    prefill += statement(f32("1"), "new_position", "add(x = position, y = valid_len)");
    prefill += statement(f16(kSplitCache), "k0", "read_state(input = k_cache0)");
    prefill += statement(f32(kSplitCache), "k0w", "cast(x = k0, dtype = string(\"fp32\"))");
    prefill += statement(f32(kSplitCache), "k0n", "add(x = k0w, y = valid_len)");
    prefill += statement(f16(kSplitCache), "k0h", "cast(x = k0n, dtype = string(\"fp16\"))");
    prefill += statement(f16(kSplitCache), "k0s", "coreml_update_state(state = k_cache0, value = k0h)");

    std::string generate;
    generate += statement(f16(kSplitCache), "k0", "read_state(input = k_cache0)");
    generate += statement(
        f16("1, 1, 1, 1"), "k0e",
        "slice_by_index(x = k0, begin = " + ints({0, 0, 0, 0}) + ", end = " + ints({1, 1, 1, 1}) + ")");
    generate += statement(f32("1, 1, 1, 1"), "k0f", "cast(x = k0e, dtype = string(\"fp32\"))");
    generate += statement(f32("1, 1"), "k0r", "reshape(x = k0f, shape = " + ints({1, 1}) + ")");
    generate += statement(f32("1, 32"), "latent_final", "add(x = latent_init, y = k0r)");
    generate += statement(f32("1"), "eos1", "sub(x = position, y = fp32(" + num(eosPosition) + "))");
    generate += statement(f32("1, 1, 1"), "is_eos", "reshape(x = eos1, shape = " + ints({1, 1, 1}) + ")");

    BundleWriter writer(bundle);
    writer.program(program(function("prefill",
                                    f32("1, 256, 1024") + " conditioning, " + f32("1") + " valid_len, " +
                                        f32("1") + " position" + states,
                                    prefill, {"new_position"}) +
                           function("generate",
                                    f32("1, 1, 32") + " sequence, " + f32("1, 32") + " latent_init, " +
                                        f32("1") + " position" + states,
                                    generate, {"latent_final", "is_eos"})));
    writer.write();
}

void writeMimiInitialStates(const fs::path& constantsBin) {
    for (const MimiState& state : mimiStates()) {
        if (state.initial == 0) continue;
        std::int64_t count = 1;
        for (const auto dimension : state.shape) count *= dimension;
        writeBytes(constantsBin / "mimi_init_state" / (state.input + ".bin"),
                   floatFileBytes(std::vector<float>(static_cast<std::size_t>(count), state.initial)));
    }
}

std::vector<float> matrix(float base, float step) {
    std::vector<float> values(32768);
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = base + step * static_cast<float>(static_cast<int>(k % 61) - 30);
    return values;
}

}  // namespace

std::string remotePath() {
    return aurelon::Repo(aurelon::Repo::pocketTts).remotePath();
}

float transformerPattern(int d) {
    return static_cast<float>(d % 17) * 0.125f - 1.0f;
}

std::string cacheOutputName(int layer) {
    return "new_cache_" + n(2 * layer + 1) + "_internal_tensor_assign_2";
}

std::string positionOutputName(int layer) {
    return "var_" + n(9 + 40 * layer);
}

const std::vector<MimiState>& mimiStates() {
    // Same-shaped states are paired with outputs by rank: the first in the fixed order gets the output
    // with the lowest trailing number, which text order would give to another.
    static const std::vector<MimiState> states{
        {"upsample_partial", {1, 16, 4}, "var_88", 1.0f, 0.5f},
        {"attn0_cache", {2, 1, 4, 8, 4}, "attn0_cache", 0.0f, 0.0f},
        {"attn0_offset", {1}, "attn0_offset", 0.0f, 0.0f},
        {"attn1_cache", {2, 1, 4, 8, 4}, "var_140", 1.0f, 0.0f},
        {"attn1_offset", {1}, "var_60", 1.0f, 0.0f},
        {"conv0_prev", {1, 32, 2}, "var_7", 1.0f, 0.25f},
        {"conv0_first", {1}, "var_141", 4.0f, 1.0f},
        {"res0_conv0_prev", {1, 32, 2}, "var_31", 2.0f, 0.0f},
        {"res0_conv1_prev", {1, 32, 2}, "var_112", 3.0f, 0.0f},
        {"conv_final_prev", {1, 8, 3}, "var_1001", 5.0f, 0.0f},
    };
    return states;
}

float encoderPattern(int d, float scale) {
    return scale * (0.5f + 0.25f * static_cast<float>(d % 9));
}

std::vector<double> encoderRows(std::span<const float> input, const EncoderOptions& options) {
    std::vector<double> rows(static_cast<std::size_t>(kFrames) * static_cast<std::size_t>(options.width));
    for (int f = 0; f < kFrames; ++f) {
        double sum = 0;
        for (int s = 0; s < kFrameSize; ++s) sum += input[static_cast<std::size_t>(f * kFrameSize + s)];
        const double mean = sum / kFrameSize;
        for (int d = 0; d < options.width; ++d)
            rows[static_cast<std::size_t>(f) * static_cast<std::size_t>(options.width) +
                 static_cast<std::size_t>(d)] = mean * encoderPattern(d, options.scale);
    }
    return rows;
}

fs::path writeMimiEncoder(const fs::path& bundle, const EncoderOptions& options) {
    BundleWriter writer(bundle);
    std::vector<float> pattern(static_cast<std::size_t>(options.width));
    for (int d = 0; d < options.width; ++d)
        pattern[static_cast<std::size_t>(d)] = encoderPattern(d, options.scale);
    writer.weight("pattern", pattern, {1, options.width}, BundleWriter::WeightType::float32);
    const std::string W = n(options.width);
    std::string body = "        {{pattern}}\n";
    body += statement(f32("125, 1920"), "frames", "reshape(x = audio, shape = " + ints({125, 1920}) + ")");
    body += statement(f32("125, 1"), "means",
                      "reduce_mean(x = frames, axes = " + ints({1}) + ", keep_dims = bool(true))");
    body += statement(f32("125, " + W), "rows", "mul(x = means, y = pattern)");
    std::string shape = "125, " + W;
    std::string last = "rows";
    if (options.rank3) {
        shape = "1, 125, " + W;
        body += statement(f32(shape), "rows3",
                          "reshape(x = rows, shape = " + ints({1, 125, options.width}) + ")");
        last = "rows3";
    }
    if (options.halfPrecision)
        body += statement(f16(shape), "conditioning", "cast(x = " + last + ", dtype = string(\"fp16\"))");
    else
        body += statement(f32(shape), "conditioning", "identity(x = " + last + ")");
    writer.program(program(function("main", f32("1, 1, 240000") + " audio", body, {"conditioning"})));
    writer.write();
    return writer.path();
}

std::vector<float> encoderRecoverPinv() {
    return matrix(0.001f, 0.0005f);
}

std::vector<float> speakerProjWeight() {
    return matrix(-0.002f, 0.00025f);
}

std::string floatFileBytes(const std::vector<float>& values) {
    return SafetensorsFile::floatBytes(values);
}

void writeSharedFiles(const fs::path& repo) {
    writeMimiEncoder(repo / "mimi_encoderv2.mlmodelc", {false, 1024, true, sharedEncoderScale});
    writeBytes(repo / "encoder_recover_pinv.bin", floatFileBytes(encoderRecoverPinv()));
}

fs::path writePack(const fs::path& repo, const PackOptions& options) {
    const fs::path root = repo / aurelon::repoSubdirectory(options.language);
    const int layers = aurelon::transformerLayers(options.language);
    fs::create_directories(root);
    if (options.gpu) {
        writeCondPrefill(root / "cond_prefill.mlmodelc", layers, false);
        writeFlowlmStep(root / "flowlm_step.mlmodelc", layers, false, false, options.eosPosition);
        writeFlowlmStep(root / "flowlm_stepv2.mlmodelc", layers, false, true, options.eosPosition);
    }
    if (options.ane) {
        writeCondPrefill(root / "cond_prefill_ane.mlmodelc", layers, true);
        writeFlowlmStep(root / "flowlm_step_ane.mlmodelc", layers, true, false, options.eosPosition);
    }
    if (options.gpu || options.ane) writeFlowDecoder(root / "flow_decoder_fused.mlmodelc");
    if (options.aneState) writePocketState(root / "pocket_state.mlmodelc", layers, options.eosPosition);
    writeMimiDecoder(root / "mimi_decoder.mlmodelc");
    if (options.packEncoder)
        writeMimiEncoder(root / "mimi_encoderv3.mlmodelc", {false, 1024, true, packEncoderScale});

    ConstantsBin constants = ConstantsBin::standard();
    std::vector<int> voiceLayers(static_cast<std::size_t>(layers));
    for (int i = 0; i < layers; ++i) voiceLayers[static_cast<std::size_t>(i)] = i;
    constants.voices["alba"] = voiceSnapshotFile(voiceLayers, 3).bytes();
    if (!options.bosBeforeVoice) constants.bosBeforeVoice.reset();
    const fs::path constantsBin = constants.write(root);
    writeMimiInitialStates(constantsBin);
    if (options.speakerProjection)
        writeBytes(constantsBin / "speaker_proj_weight.bin", floatFileBytes(speakerProjWeight()));
    if (options.extras) {
        writeBytes(root / "verify.wav", "RIFF");
        writeBytes(root / "flowlm_step.mlpackage" / "Manifest.json", "{}");
        writeBytes(root / "constants" / "bos_emb.npy", "old");
    }
    return root;
}

void publish(LocalHub& hub, const fs::path& repo) {
    for (const auto& entry : fs::directory_iterator(repo)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory()) {
            hub.addTree(remotePath(), entry.path(), name);
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            hub.addFile(remotePath(), name, std::string(std::istreambuf_iterator<char>(in), {}));
        }
    }
}

}  // namespace testing::pockettts
