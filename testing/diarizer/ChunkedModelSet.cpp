/*
 * Builds a pair of Core ML bundles for diarizer tests without training: the weights are computed
 * from the level codes and the embedding network is assembled as program text.
 * writeChunkedModelSet creates the folder, has writeSegmentationModel produce one bundle and
 * writeWespeakerModel the other. The latter registers weights with a BundleWriter, grows the text
 * that uses them in body, then declares inputs and output before the closing write(). Shapes
 * appear both in the weights and in the text, so a change to one needs the same change in the
 * other.
 */
#include "testing/diarizer/ChunkedModelSet.h"

#include <cmath>

#include "testing/coreml/BundleWriter.h"
#include "testing/diarizer/OfflineModelSet.h"

namespace testing::diarizer {

namespace {

using W = BundleWriter::WeightType;

std::string str(std::int64_t v) {
    return std::to_string(v);
}

// Small deterministic weights for the work that only costs time.
std::vector<float> filler(std::size_t count, std::uint32_t seed) {
    std::vector<float> out(count);
    // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same weights on every run.
    std::uint32_t state = seed * 2654435761u + 7u;
    for (auto& v : out) {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly and scale to [0, 1), which leaves weights within
        // 0.025 of zero.
        v = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.05f;
    }
    return out;
}

}  // namespace

void writeWespeakerModel(const std::filesystem::path& bundle, const ChunkedModelSetOptions& options) {
    const auto& codes = levelCodes();
    const auto J = static_cast<std::int64_t>(codes.size());
    std::vector<float> codeWeight, codeBias, speech,
        directions(static_cast<std::size_t>(kEmbeddingDimension * J), 0.0f);
    for (std::int64_t j = 0; j < J; ++j) {
        const auto& code = codes[static_cast<std::size_t>(j)];
        // With sharpness S, weight and bias give S(2Lx - L^2) = Sx^2 - S(x - L)^2. The Sx^2 term
        // is the same for each code and cancels in the softmax, so the level nearest to x wins.
        // For x = 0.5, level 0.5 scores 0.25 S and level 0.4 scores 0.24 S.
        codeWeight.push_back(2.0f * kCodeSharpness * code.level);
        codeBias.push_back(-kCodeSharpness * code.level * code.level);
        // A negative speaker marks a code without a single speaker. It gets 0 here and a zero
        // column in directions, so it drops out of both the sum and the divisor of the mean.
        speech.push_back(code.speaker >= 0 ? 1.0f : 0.0f);
        if (code.speaker >= 0) {
            const auto d = speakerDirection(code.speaker);
            // Row-major [256, J]: each code's direction is a column, because linear expects its
            // weight as [outputs, inputs].
            for (std::int64_t k = 0; k < kEmbeddingDimension; ++k)
                directions[static_cast<std::size_t>(k * J + j)] = d[static_cast<std::size_t>(k)];
        }
    }
    std::vector<std::int32_t> centres(static_cast<std::size_t>(kSegmentationFrames));
    for (std::int64_t f = 0; f < kSegmentationFrames; ++f)
        centres[static_cast<std::size_t>(f)] = static_cast<std::int32_t>(frameCentre(f));

    BundleWriter writer(bundle);
    writer.weight("centres", centres, {kSegmentationFrames}, W::int32);
    writer.weight("codeWeight", codeWeight, {J, 1}, W::float32);
    writer.weight("codeBias", codeBias, {J}, W::float32);
    writer.weight("speechCodes", speech, {1, J}, W::float32);
    writer.weight("directions", directions, {kEmbeddingDimension, J}, W::float32);
    const std::string F = str(kSegmentationFrames), j = str(J), w = str(kWindowSamples);
    const std::string out = options.embeddingOutputName;
    // The names in double braces repeat those given to writer.weight, and the operations below
    // refer to the weights by them.
    std::string body =
        "        {{centres}}\n        {{codeWeight}}\n        {{codeBias}}\n        {{speechCodes}}\n"
        "        {{directions}}\n";
    body +=
        "        tensor<fp32, [3, " + F +
        "]> picked = gather(x = waveform, indices = centres, axis = int32(1))[name = string(\"picked\")];\n";
    body += "        tensor<fp32, [3, " + F +
            ", 1]> column = reshape(x = picked, shape = tensor<int32, [3]>([3, " + F +
            ", 1]))[name = string(\"column\")];\n";
    body +=
        "        tensor<fp32, [3, " + F + ", " + j +
        "]> scores = linear(x = column, weight = codeWeight, bias = codeBias)[name = string(\"scores\")];\n";
    body += "        tensor<fp32, [3, " + F + ", " + j +
            "]> share = softmax(x = scores, axis = int32(-1))[name = string(\"share\")];\n";
    body += "        tensor<fp32, [3, 1, " + F +
            "]> rowMask = reshape(x = mask, shape = tensor<int32, [3]>([3, 1, " + F +
            "]))[name = string(\"rowMask\")];\n";
    // [3, 1, F] times [3, F, J] sums the code shares over the frames the mask selects, leaving one
    // weight per code and row.
    body += "        tensor<fp32, [3, 1, " + j +
            "]> codeWeights = matmul(x = rowMask, y = share)[name = string(\"codeWeights\")];\n";
    body +=
        "        tensor<fp32, [3, 1, 256]> total = linear(x = codeWeights, weight = directions)[name = "
        "string(\"total\")];\n";
    body +=
        "        tensor<fp32, [3, 1, 1]> speech = linear(x = codeWeights, weight = speechCodes)[name = "
        "string(\"speech\")];\n";
    // Keeps the division defined for a row whose mask selects no speech: 0 / 0.000001 gives a zero
    // embedding instead of NaN.
    body +=
        "        tensor<fp32, [3, 1, 1]> guarded = add(x = speech, y = fp32(0.000001))[name = "
        "string(\"guarded\")];\n";
    body +=
        "        tensor<fp32, [3, 1, 256]> mean = real_div(x = total, y = guarded)[name = "
        "string(\"mean\")];\n";
    // Names the tensor that the final reshape reads; the optional work below redirects it.
    std::string result = "mean";
    if (options.realSized) {
        // 41k + 6.55 M weights over the whole waveform; multiplied by zero before it joins the output.
        writer.weight("frameWeight", filler(256 * 160, 11u), {256, 160}, W::float16);
        writer.weight("poolWeight", filler(25600 * 256, 12u), {25600, 256}, W::float16);
        body += "        {{frameWeight}}\n        {{poolWeight}}\n";
        // 3 x 160000 samples equal 3000 x 160, so each row supplies 1000 consecutive frames, which
        // the later reshape groups by row again.
        body +=
            "        tensor<fp32, [3000, 160]> frames = reshape(x = waveform, shape = tensor<int32, "
            "[2]>([3000, "
            "160]))[name = string(\"frames\")];\n";
        body +=
            "        tensor<fp32, [3000, 256]> hidden = linear(x = frames, weight = frameWeight)[name = "
            "string(\"hidden\")];\n";
        body += "        tensor<fp32, [3000, 256]> active = relu(x = hidden)[name = string(\"active\")];\n";
        body +=
            "        tensor<fp32, [3, 1000, 256]> grouped = reshape(x = active, shape = tensor<int32, "
            "[3]>([3, "
            "1000, 256]))[name = string(\"grouped\")];\n";
        body +=
            "        tensor<fp32, [3, 256]> pooled = reduce_mean(x = grouped, axes = tensor<int32, "
            "[1]>([1]), "
            "keep_dims = bool(false))[name = string(\"pooled\")];\n";
        body +=
            "        tensor<fp32, [3, 25600]> wide = linear(x = pooled, weight = poolWeight)[name = "
            "string(\"wide\")];\n";
        body +=
            "        tensor<fp32, [3, 1]> wideSum = reduce_sum(x = wide, axes = tensor<int32, [1]>([1]), "
            "keep_dims = bool(true))[name = string(\"wideSum\")];\n";
        // The small filler weights keep the sum finite for ordinary audio; an infinite or NaN sum
        // times zero would be NaN and spoil the embedding.
        body +=
            "        tensor<fp32, [3, 1]> zeroed = mul(x = wideSum, y = fp32(0.0))[name = "
            "string(\"zeroed\")];\n";
        body +=
            "        tensor<fp32, [3, 1, 1]> nothing = reshape(x = zeroed, shape = tensor<int32, [3]>([3, 1, "
            "1]))[name = "
            "string(\"nothing\")];\n";
        // Adding the result makes the output depend on the extra work; the [3, 1, 1] zeros
        // broadcast over the 256 values.
        body +=
            "        tensor<fp32, [3, 1, 256]> withWork = add(x = mean, y = nothing)[name = "
            "string(\"withWork\")];\n";
        result = "withWork";
    }
    // Drops the middle dimension. The configured name becomes a variable in the program, so it
    // must be a valid identifier that differs from the tensor names used above.
    body += "        tensor<fp32, [3, 256]> " + out + " = reshape(x = " + result +
            ", shape = tensor<int32, [2]>([3, 256]))[name = string(\"" + out + "\")];\n";
    // The signature and the input and output descriptions below state the same names and shapes
    // and have to stay in step.
    writer.program("program(1.3)\n{\n    func main<ios17>(tensor<fp32, [3, " + w +
                   "]> waveform, tensor<fp32, [3, " + F + "]> mask) {\n" + body + "    } -> (" + out +
                   ");\n}\n");
    writer.input({"waveform", "MultiArray", "Float32", {3, kWindowSamples}});
    writer.input({"mask", "MultiArray", "Float32", {3, kSegmentationFrames}});
    writer.output({out, "MultiArray", "Float32", {3, kEmbeddingDimension}});
    writer.author("Aurelon test fixtures");
    writer.write();
}

std::vector<std::filesystem::path> writeChunkedModelSet(const std::filesystem::path& folder,
                                                        const ChunkedModelSetOptions& options) {
    std::filesystem::create_directories(folder);
    const auto segmentation = folder / kChunkedSegmentationFile;
    const auto embedding = folder / kChunkedEmbeddingFile;
    writeSegmentationModel(segmentation, options.segmentation);
    writeWespeakerModel(embedding, options);
    // Callers index this result: segmentation is element 0 and embedding element 1.
    return {segmentation, embedding};
}

}  // namespace testing::diarizer
