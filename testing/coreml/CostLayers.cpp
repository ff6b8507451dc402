#include "testing/coreml/CostLayers.h"

#include <cmath>

#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/MilText.h"

namespace testing::mil {

std::vector<float> seeded(std::size_t count, std::mt19937& generator, float scale) {
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(count);
    for (auto& v : values) v = distribution(generator);
    return values;
}

std::string powerSpectrumFrames(BundleWriter& writer, std::mt19937& generator, const std::string& input,
                                std::int64_t paddedSamples, std::int64_t frames, std::int64_t bands) {
    std::vector<float> hann(400);
    for (std::size_t k = 0; k < hann.size(); ++k)
        hann[k] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265f * static_cast<float>(k) / 400.0f);
    std::uniform_real_distribution<float> band(0.0f, 0.01f);
    std::vector<float> bank(static_cast<std::size_t>(bands) * 257);
    for (auto& v : bank) v = band(generator);
    writer.weight("hann", hann, {400}, BundleWriter::WeightType::float32);
    writer.weight("melBank", bank, {bands, 257});
    return "        {{hann}}\n        {{melBank}}\n" +
           let(f32({1, paddedSamples}), "centered",
               "pad(x = " + input + ", pad = " + ints({0, 0, 256, 256}) +
                   ", mode = string(\"constant\"), constant_val = fp32(0))") +
           let("tensor<complex64, " + dims({1, 257, frames}) + ">", "spectrum",
               "stft(input = centered, n_fft = int32(512), hop_length = int32(160), win_length = int32(400), "
               "window = hann, normalized = false, onesided = true)") +
           let(f32({1, 257, frames}), "magnitude", "complex_abs(x = spectrum)") +
           let(f32({1, 257, frames}), "power", "mul(x = magnitude, y = magnitude)") +
           let(f32({1, frames, 257}), "powerFrames", "transpose(x = power, perm = " + ints({0, 2, 1}) + ")");
}

std::string residualFeedForward(BundleWriter& writer, std::mt19937& generator, const std::string& source,
                                std::int64_t inputWidth, std::int64_t width) {
    constexpr std::int64_t kAny = -1;
    const auto W = static_cast<std::size_t>(width);
    writer.weight("input", seeded(W * static_cast<std::size_t>(inputWidth), generator, 0.03f),
                  {width, inputWidth});
    writer.weight("up1", seeded(2048 * W, generator, 0.03f), {2048, width});
    writer.weight("down1", seeded(W * 2048, generator, 0.03f), {width, 2048});
    writer.weight("up2", seeded(2048 * W, generator, 0.03f), {2048, width});
    writer.weight("down2", seeded(W * 2048, generator, 0.03f), {width, 2048});
    return "        {{input}}\n        {{up1}}\n        {{down1}}\n        {{up2}}\n        {{down2}}\n" +
           let(f32({1, kAny, width}), "h0", "linear(x = " + source + ", weight = input)") +
           let(f32({1, kAny, 2048}), "u1", "linear(x = h0, weight = up1)") +
           let(f32({1, kAny, 2048}), "a1", "relu(x = u1)") +
           let(f32({1, kAny, width}), "d1", "linear(x = a1, weight = down1)") +
           let(f32({1, kAny, width}), "h1", "add(x = h0, y = d1)") +
           let(f32({1, kAny, 2048}), "u2", "linear(x = h1, weight = up2)") +
           let(f32({1, kAny, 2048}), "a2", "relu(x = u2)") +
           let(f32({1, kAny, width}), "d2", "linear(x = a2, weight = down2)") +
           let(f32({1, kAny, width}), "h2", "add(x = h1, y = d2)");
}

std::string sharedFeedForward(BundleWriter& writer, std::mt19937& generator, const std::string& prefix,
                              const std::string& source, std::int64_t inputWidth, std::int64_t width,
                              std::int64_t hidden, int repeats) {
    constexpr std::int64_t kAny = -1;
    const auto W = static_cast<std::size_t>(width), H = static_cast<std::size_t>(hidden);
    writer.weight(prefix + "In", seeded(W * static_cast<std::size_t>(inputWidth), generator, 0.03f),
                  {width, inputWidth});
    writer.weight(prefix + "Up", seeded(H * W, generator, 0.03f), {hidden, width});
    writer.weight(prefix + "Down", seeded(W * H, generator, 0.03f), {width, hidden});
    std::string text = "        {{" + prefix + "In}}\n        {{" + prefix + "Up}}\n        {{" + prefix + "Down}}\n" +
                       let(f32({1, kAny, width}), prefix + "H0", "linear(x = " + source + ", weight = " + prefix + "In)");
    for (int r = 0; r < repeats; ++r) {
        const std::string n = prefix + std::to_string(r), h = prefix + "H" + std::to_string(r),
                          next = prefix + "H" + std::to_string(r + 1);
        text += let(f32({1, kAny, hidden}), n + "u", "linear(x = " + h + ", weight = " + prefix + "Up)") +
                let(f32({1, kAny, hidden}), n + "a", "relu(x = " + n + "u)") +
                let(f32({1, kAny, width}), n + "d", "linear(x = " + n + "a, weight = " + prefix + "Down)") +
                // Scaled down so that values stay finite through many passes.
                let(f32({1, kAny, width}), n + "s", "mul(x = " + n + "d, y = fp32(0.25))") +
                let(f32({1, kAny, width}), next, "add(x = " + h + ", y = " + n + "s)");
    }
    const std::string last = prefix + "H" + std::to_string(repeats);
    return text + let(f32({1, kAny, width}), prefix + "Out", "identity(x = " + last + ")") +
           let(f32({1, 1, 1}), prefix + "Sum",
               "reduce_sum(x = " + prefix + "Out, axes = " + ints({1, 2}) + ", keep_dims = bool(true))") +
           let(f32({1, 1, 1}), prefix + "Nothing", "mul(x = " + prefix + "Sum, y = fp32(0))");
}

}  // namespace testing::mil
