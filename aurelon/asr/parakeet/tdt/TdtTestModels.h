#pragma once

// Small scripted models for the recogniser's tests, written with the real bundle writer.
//
// Decoder ("targets", "target_length", "h_in", "c_in" -> "decoder", "h_out", "c_out"): "decoder" is
// the fed token id in all 640 values; "h_out" is "h_in" + 1, so the hidden state counts the
// prediction-network steps; "c_out" passes "c_in" through.
//
// Joint ("encoder_step", "decoder_step" -> "token_id", "token_prob", "duration"): an encoder frame
// scripts its decision in its first four values (token, probability, duration class, second token):
// the joint answers the token unless the token last fed to the decoder is that same token, in which
// case it answers the second token. A blank frame is (blank, p, class, blank).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/coreml/MLMultiArray.h"
#include "testing/coreml/BundleWriter.h"

namespace testing {

inline void writeScriptedDecoder(const std::filesystem::path& bundle, std::int64_t layers) {
    BundleWriter writer(bundle);
    writer.weight("ones", std::vector<float>(640, 1.0f), {1, 640, 1}, BundleWriter::WeightType::float32);
    const std::string state = "tensor<fp32, [" + std::to_string(layers) + ", 1, 640]>";
    writer.program(R"(program(1.3)
{
    func main<ios18>(tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, )" +
                   state + " h_in, " + state + R"( c_in) {
        {{ones}}
        tensor<fp32, [1, 1]> t = cast(x = targets, dtype = string("fp32"))[name = string("t")];
        tensor<fp32, [1, 1, 1]> t3 = reshape(x = t, shape = tensor<int32, [3]>([1, 1, 1]))[name = string("t3")];
        tensor<fp32, [1, 640, 1]> decoder = mul(x = t3, y = ones)[name = string("decoder")];
        )" + state +
                   R"( h_out = add(x = h_in, y = fp32(1.0))[name = string("h_out")];
        )" + state +
                   R"( c_out = identity(x = c_in)[name = string("c_out")];
    } -> (decoder, h_out, c_out);
})");
    writer.write();
}

inline void writeScriptedJoint(const std::filesystem::path& bundle, std::int64_t hidden) {
    BundleWriter writer(bundle);
    const std::string h = std::to_string(hidden);
    auto slice = [](const std::string& name, const std::string& from, int index) {
        return "        tensor<fp32, [1, 1, 1]> " + name + " = slice_by_index(x = " + from +
               ", begin = tensor<int32, [3]>([0, " + std::to_string(index) +
               ", 0]), end = tensor<int32, [3]>([1, " + std::to_string(index + 1) +
               ", 1]))[name = string(\"" + name + "\")];\n";
    };
    writer.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, )" +
                   h + R"(, 1]> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step) {
)" + slice("e0", "encoder_step", 0) +
                   slice("e1", "encoder_step", 1) + slice("e2", "encoder_step", 2) +
                   slice("e3", "encoder_step", 3) + slice("d0", "decoder_step", 0) + R"(
        tensor<bool, [1, 1, 1]> same = equal(x = e0, y = d0)[name = string("same")];
        tensor<fp32, [1, 1, 1]> chosen = select(cond = same, a = e3, b = e0)[name = string("chosen")];
        tensor<int32, [1, 1, 1]> token_id = cast(x = chosen, dtype = string("int32"))[name = string("token_id")];
        tensor<fp32, [1, 1, 1]> token_prob = identity(x = e1)[name = string("token_prob")];
        tensor<int32, [1, 1, 1]> duration = cast(x = e2, dtype = string("int32"))[name = string("duration")];
    } -> (token_id, token_prob, duration);
})");
    writer.write();
}

// One scripted encoder frame.
struct ScriptedFrame {
    float token;
    float probability;
    float durationClass;
    float secondToken;
};

// Encoder output [1, hidden, frames] holding the script in the first four values of each frame.
inline std::shared_ptr<platform::coreml::MLMultiArray> scriptedEncoderOutput(
    const std::vector<ScriptedFrame>& frames, std::int64_t hidden) {
    const auto count = static_cast<std::int64_t>(frames.size());
    auto array = platform::coreml::MLMultiArray::create({1, hidden, count},
                                                        platform::coreml::MLMultiArrayDataType::float32);
    float* data = static_cast<float*>(array->dataPointer());
    std::fill(data, data + hidden * count, 0.0f);
    for (std::int64_t f = 0; f < count; ++f) {
        const auto& s = frames[static_cast<std::size_t>(f)];
        data[0 * count + f] = s.token;
        data[1 * count + f] = s.probability;
        data[2 * count + f] = s.durationClass;
        data[3 * count + f] = s.secondToken;
    }
    return array;
}

}  // namespace testing
