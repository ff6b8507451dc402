/*
 * Builds model program text as strings while writing the weights that text refers to. A layer
 * function draws its values from the caller's generator, hands them to the BundleWriter, and
 * returns placeholders and statements for the caller to splice into a program. Statements are
 * joined by name alone: a result named by one is the operand of a later one, so text must stay in
 * dependency order and names must be unique within a program. The generator is shared state, so
 * adding, dropping or reordering a draw changes the weights drawn after it.
 */
#include "testing/coreml/CostLayers.h"

#include <cmath>

#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/MilText.h"

namespace testing::mil {

// Advances the caller's generator, so successive calls give different values. The distribution is
// rebuilt on each call and carries nothing over. `scale` must not be negative, since the lower
// bound may not exceed the upper. A count of zero gives an empty vector and draws nothing.
std::vector<float> seeded(std::size_t count, std::mt19937& generator, float scale) {
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(count);
    for (auto& v : values) v = distribution(generator);
    return values;
}

// The names written here are fixed, so a program can hold this front end once. `frames` is only
// declared in the types, not computed: it has to agree with what a hop of 160 yields from
// `paddedSamples`.
std::string powerSpectrumFrames(BundleWriter& writer, std::mt19937& generator, const std::string& input,
                                std::int64_t paddedSamples, std::int64_t frames, std::int64_t bands) {
    // The periodic form of the window: the divisor is 400, not 399, so the value is 0 at k = 0,
    // peaks at 1 at k = 200, and does not return to 0 at the last sample.
    std::vector<float> hann(400);
    for (std::size_t k = 0; k < hann.size(); ++k)
        hann[k] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265f * static_cast<float>(k) / 400.0f);
    // Drawn here rather than with seeded(), whose range is symmetric: these values are never
    // negative, so a projection of the power through them isn't negative either. 257 is 512 / 2 +
    // 1, the bins of a one-sided transform.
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
    // Stands in the declared types for the row count, which isn't known when the text is written.
    constexpr std::int64_t kAny = -1;
    const auto W = static_cast<std::size_t>(width);
    // Weights are [output width, input width], the layout linear takes. Unlike sharedFeedForward,
    // the names carry no prefix, so a second call for the same bundle would reuse them.
    writer.weight("input", seeded(W * static_cast<std::size_t>(inputWidth), generator, 0.03f),
                  {width, inputWidth});
    writer.weight("up1", seeded(2048 * W, generator, 0.03f), {2048, width});
    writer.weight("down1", seeded(W * 2048, generator, 0.03f), {width, 2048});
    writer.weight("up2", seeded(2048 * W, generator, 0.03f), {2048, width});
    writer.weight("down2", seeded(W * 2048, generator, 0.03f), {width, 2048});
    // The second layer reads h1, the sum of the first layer's input and output, and h2 adds its
    // own output to that same h1.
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

std::string transformerLayer(BundleWriter& writer, std::mt19937& generator, const TransformerShape& shape,
                             const std::string& name, const std::string& x, const std::string& mask,
                             const std::string& memory) {
    constexpr std::int64_t kAny = -1;
    // `heads` must be at least 1 and divide `width` evenly, because the split into H × D and the
    // merge back to W assume H · D = W. Width 256 with 4 heads gives D = 64, weights drawn within
    // 1/16 and scores multiplied by 1/8.
    const std::int64_t W = shape.width, H = shape.heads, D = shape.width / shape.heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(W));
    // One head scores over the whole width (and keeps the program the narrow sets have always had);
    // several split it and score at 1/sqrt(head width).
    const float scoreScale = H > 1 ? 1.0f / std::sqrt(static_cast<float>(D)) : scale;
    std::string body;
    // Draws, stores and declares a weight in one step. Since it appends to `body`, it must be
    // called before the statements that use the weight are appended.
    const auto weight = [&](const std::string& weightName, std::int64_t rows, std::int64_t columns) {
        writer.weight(weightName, seeded(static_cast<std::size_t>(rows * columns), generator, scale),
                      {rows, columns});
        body += "        {{" + weightName + "}}\n";
    };
    // Appends one attention sublayer and returns the name of its normalised result. Queries come
    // from `query`, keys and values from `source`, so the two may differ in length. An empty
    // `attentionMask` leaves the masking step out.
    const auto attention = [&](const std::string& tag, const std::string& query, const std::string& source,
                               const std::string& attentionMask) {
        const std::string p = name + tag;
        // Upper-case suffixes name weights and lower-case ones the values computed with them, so
        // the two differ by case only.
        for (const char* part : {"Q", "K", "V", "O"}) weight(p + part, W, W);
        body += let(f32({1, kAny, W}), p + "q", "linear(x = " + query + ", weight = " + p + "Q)") +
                let(f32({1, kAny, W}), p + "k", "linear(x = " + source + ", weight = " + p + "K)") +
                let(f32({1, kAny, W}), p + "v", "linear(x = " + source + ", weight = " + p + "V)");
        std::string q = p + "q", k = p + "k", v = p + "v";
        if (H > 1) {
            // [1, T, W] becomes [1, T, H, D], then [1, H, T, D], so that the matrix products below
            // treat the heads as a batch.
            for (const std::string part : {"q", "k", "v"}) {
                body += let(f32({1, kAny, H, D}), p + part + "Split",
                            "reshape(x = " + p + part + ", shape = " + ints({1, -1, H, D}) + ")") +
                        let(f32({1, H, kAny, D}), p + part + "Heads",
                            "transpose(x = " + p + part + "Split, perm = " + ints({0, 2, 1, 3}) + ")");
            }
            q = p + "qHeads";
            k = p + "kHeads";
            v = p + "vHeads";
        }
        const auto scoresType = H > 1 ? f32({1, H, kAny, kAny}) : f32({1, kAny, kAny});
        const auto contextType = H > 1 ? f32({1, H, kAny, D}) : f32({1, kAny, W});
        body +=
            let(scoresType, p + "s",
                "matmul(x = " + q + ", y = " + k + ", transpose_x = bool(false), transpose_y = bool(true))") +
            let(scoresType, p + "scaled", "mul(x = " + p + "s, y = " + fp32(scoreScale) + ")");
        std::string scores = p + "scaled";
        // The mask is added before the softmax, so a large negative entry drives its position's
        // share towards zero. A [1, ?, ?] mask broadcasts over the head axis.
        if (!attentionMask.empty()) {
            body += let(scoresType, p + "masked", "add(x = " + scores + ", y = " + attentionMask + ")");
            scores = p + "masked";
        }
        // Normalises over the last axis, the source positions, so that the shares of each query
        // position sum to one.
        body += let(scoresType, p + "p", "softmax(x = " + scores + ", axis = int32(-1))") +
                let(contextType, p + "c",
                    "matmul(x = " + p + "p, y = " + v +
                        ", transpose_x = bool(false), transpose_y = bool(false))");
        std::string context = p + "c";
        if (H > 1) {
            // The head axis has to move back beside D before the reshape; merging directly would
            // mix values of different positions in a row.
            body += let(f32({1, kAny, H, D}), p + "cTokens",
                        "transpose(x = " + p + "c, perm = " + ints({0, 2, 1, 3}) + ")") +
                    let(f32({1, kAny, W}), p + "cMerged",
                        "reshape(x = " + p + "cTokens, shape = " + ints({1, -1, W}) + ")");
            context = p + "cMerged";
        }
        // The residual adds the sublayer's own query, and normalisation follows the sum.
        body += let(f32({1, kAny, W}), p + "o", "linear(x = " + context + ", weight = " + p + "O)") +
                let(f32({1, kAny, W}), p + "r", "add(x = " + query + ", y = " + p + "o)") +
                let(f32({1, kAny, W}), p + "Out",
                    "layer_norm(x = " + p + "r, axes = " + ints({-1}) + ", epsilon = fp32(0.00001))");
        return p + "Out";
    };
    std::string current = attention("Self", x, x, mask);
    // Cross attention takes its queries from the self-attention result and runs unmasked. Leaving
    // `memory` empty also skips four weight draws, which shifts the values of the feed-forward
    // weights below.
    if (!memory.empty()) current = attention("Cross", current, memory, "");
    const std::int64_t F = shape.feedForward;
    weight(name + "Up", F, W);
    weight(name + "Down", W, F);
    body += let(f32({1, kAny, F}), name + "up", "linear(x = " + current + ", weight = " + name + "Up)") +
            let(f32({1, kAny, F}), name + "act", "gelu(x = " + name + "up, mode = string(\"EXACT\"))") +
            let(f32({1, kAny, W}), name + "down", "linear(x = " + name + "act, weight = " + name + "Down)") +
            let(f32({1, kAny, W}), name + "res", "add(x = " + current + ", y = " + name + "down)") +
            let(f32({1, kAny, W}), name + "Out",
                "layer_norm(x = " + name + "res, axes = " + ints({-1}) + ", epsilon = fp32(0.00001))");
    return body;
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
    // Pass r reads H<r> and writes H<r + 1>: with two repeats the chain is H0, H1, H2. The weights
    // were written once above, so further passes add statements but no weight data.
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
    // With zero repeats this is H0, the bare projection. The identity gives the result a name that
    // doesn't depend on the number of passes.
    const std::string last = prefix + "H" + std::to_string(repeats);
    return text + let(f32({1, kAny, width}), prefix + "Out", "identity(x = " + last + ")") +
           let(f32({1, 1, 1}), prefix + "Sum",
               "reduce_sum(x = " + prefix + "Out, axes = " + ints({1, 2}) + ", keep_dims = bool(true))") +
           let(f32({1, 1, 1}), prefix + "Nothing", "mul(x = " + prefix + "Sum, y = fp32(0))");
}

}  // namespace testing::mil
