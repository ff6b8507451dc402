/*
 * Builds the offline diarizer's model set out of small Core ML programs whose outputs can be
 * worked out by hand. Control enters at writeOfflineModelSet, which calls one writer per bundle
 * and then writes the psi file. The FBank and embedding writers are a pair: the second undoes the
 * alternating sign of the first and relies on the same frame centres and on bin 0 being unscaled,
 * so a change to one needs the matching change in the other. Speaker directions and the PLDA
 * projection come from a seeded generator, and the same functions supply both the model weights
 * and the values tests compare with.
 */
#include "testing/diarizer/OfflineModelSet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "testing/coreml/BundleWriter.h"

namespace testing::diarizer {

namespace {

using W = BundleWriter::WeightType;
namespace fs = std::filesystem;

std::string str(std::int64_t v) {
    return std::to_string(v);
}

// Deterministic values in [-0.5, 0.5).
std::vector<float> seeded(std::size_t count, std::uint32_t seed) {
    std::vector<float> out(count);
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same values on every run. Callers
    // keep their seeds apart: 7 for the projection, 101 and up for the speakers.
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (auto& v : out) {
        state = state * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which a float holds exactly, so the quotient cannot
        // round up to 1 and the upper bound stays open. A state of 0x80000000 gives 8388608 /
        // 16777216 - 0.5 = 0.
        v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    return out;
}

// With MissingFeature::none every name stays as it is. Callers put the result into both the
// program text and the feature description, so the two agree even when the name is changed.
std::string named(MissingFeature missing, MissingFeature which, const std::string& name,
                  const std::string& other) {
    return missing == which ? other : name;
}

}  // namespace

// Scales a seeded vector to length 1, so the dot product of two directions is their cosine. An
// index outside 0 to kMaxSpeakers - 1 throws.
std::vector<float> speakerDirection(int speaker) {
    if (speaker < 0 || speaker >= kMaxSpeakers) throw std::invalid_argument("no such scripted speaker");
    auto v = seeded(kEmbeddingDimension, 101u + static_cast<std::uint32_t>(speaker));
    double norm = 0;
    for (float x : v) norm += static_cast<double>(x) * x;
    const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (auto& x : v) x *= scale;
    return v;
}

std::vector<std::vector<float>> pldaProjection() {
    // Entries in [-4, 4): the rho vectors of two speakers' unit embeddings lie as far apart as in a
    // PLDA space, so VBx at its default Fa and Fb keeps scripted speakers apart (entries in
    // [-0.5, 0.5) left them so close that it merged every speaker into one).
    auto values = seeded(kRhoDimension * kEmbeddingDimension, 7u);
    for (auto& v : values) v *= 8.0f;
    std::vector<std::vector<float>> rows(kRhoDimension);
    // Row r takes values 256 r to 256 r + 255 of one stream of 32768, so a new kEmbeddingDimension
    // would change every row after the first, not just lengthen them.
    for (std::int64_t r = 0; r < kRhoDimension; ++r)
        rows[static_cast<std::size_t>(r)].assign(values.begin() + r * kEmbeddingDimension,
                                                 values.begin() + (r + 1) * kEmbeddingDimension);
    return rows;
}

// Repeats the PldaRho model's linear step outside the model. An embedding shorter than a row
// counts as zero in the remaining places, and the tail of a longer one is ignored. The projection
// is rebuilt on each call.
std::vector<double> expectedRho(const std::vector<float>& embedding) {
    std::vector<double> rho;
    for (const auto& row : pldaProjection()) {
        double sum = 0;
        for (std::size_t k = 0; k < row.size() && k < embedding.size(); ++k)
            sum += static_cast<double>(row[k]) * embedding[k];
        rho.push_back(sum);
    }
    return rho;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
        dot += static_cast<double>(a[k]) * b[k];
        na += static_cast<double>(a[k]) * a[k];
        nb += static_cast<double>(b[k]) * b[k];
    }
    return dot / std::sqrt(na * nb);
}

std::vector<float> defaultPsi() {
    std::vector<float> psi(kRhoDimension);
    // The last value is 0.5 + 0.01 * 127 = 1.77, so all are positive and no two are equal, which
    // lets a comparison notice a wrong order.
    for (std::size_t k = 0; k < psi.size(); ++k) psi[k] = 0.5f + 0.01f * static_cast<float>(k);
    return psi;
}

// Packs three bytes into 24 bits and emits them as four 6-bit characters, highest bits first. The
// four bytes 00 00 80 3F become "AACAPw==", and empty input gives an empty string.
std::string base64(const std::vector<std::uint8_t>& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t a = bytes[i];
        const std::uint32_t b = i + 1 < bytes.size() ? bytes[i + 1] : 0;
        const std::uint32_t c = i + 2 < bytes.size() ? bytes[i + 2] : 0;
        const std::uint32_t group = (a << 16) | (b << 8) | c;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        // The third character carries bits of the second byte and the fourth those of the third,
        // so each turns into padding when its byte is absent. The zeros put in for absent bytes
        // above still fill the low bits of the last real character.
        out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return out;
}

std::string pldaParametersJsonOfBytes(const std::vector<std::uint8_t>& bytes, bool lineBreaks) {
    std::string text = base64(bytes);
    if (lineBreaks) {
        std::string broken;
        // Appends a backslash and the letter n, the JSON escape, because a raw line break is not
        // allowed inside a JSON string. Every chunk gets one, the last included: 128 floats are
        // 512 bytes or 684 characters, which makes nine chunks of 76.
        for (std::size_t i = 0; i < text.size(); i += 76) broken += text.substr(i, 76) + "\\n";
        text = broken;
    }
    // The shape is the number of whole floats, by integer division: 512 bytes give 128, and 510
    // bytes give 127. Taking raw bytes lets a caller supply data that does not end on a float
    // boundary.
    return "{\"version\": 1, \"tensors\": {\"psi\": {\"dtype\": \"float32\", \"shape\": [" +
           std::to_string(bytes.size() / 4) + "], \"data_base64\": \"" + text + "\"}}}";
}

std::string pldaParametersJson(const std::vector<float>& psi, bool lineBreaks) {
    std::vector<std::uint8_t> bytes(psi.size() * 4);
    for (std::size_t k = 0; k < psi.size(); ++k) {
        std::uint32_t bits;
        std::memcpy(&bits, &psi[k], 4);
        // Shifting the bits out lowest byte first gives little-endian data whatever the host's
        // byte order. 1.0f has the bits 0x3F800000 and is stored as 00 00 80 3F.
        for (int b = 0; b < 4; ++b)
            bytes[4 * k + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    return pldaParametersJsonOfBytes(bytes, lineBreaks);
}

void writeFbankModel(const fs::path& bundle, const OfflineModelSetOptions& options) {
    const std::string audio = named(options.missing, MissingFeature::fbankAudio, "audio", "waveform");
    const std::string output =
        named(options.missing, MissingFeature::fbankOutput, "fbank_features", "features");
    std::vector<std::int32_t> centres(kFbankFrames);
    std::vector<float> signs(kFbankFrames);
    for (std::int64_t t = 0; t < kFbankFrames; ++t) {
        // The last centre is 160 * 997 + 200 = 159720, still inside the 160000-sample window, so
        // the gather below never indexes past the audio.
        centres[static_cast<std::size_t>(t)] = static_cast<std::int32_t>(160 * t + 200);
        signs[static_cast<std::size_t>(t)] = t % 2 == 0 ? 1.0f : -1.0f;
    }
    std::vector<float> binScales(kFbankBins);
    // Bin 0 gets exactly 1, which the embedding model needs since it reads that bin without
    // dividing by a scale. Bin 40 gets 1.5 and bin 79 gets 1.9875.
    for (std::int64_t b = 0; b < kFbankBins; ++b)
        binScales[static_cast<std::size_t>(b)] = 1.0f + static_cast<float>(b) / 80.0f;

    BundleWriter writer(bundle);
    writer.weight("centres", centres, {kFbankFrames}, W::int32);
    writer.weight("signs", signs, {kFbankFrames}, W::float32);
    const std::string T = str(kFbankFrames), B = str(kFbankBins);
    std::string featureType, rowType, rowShape;
    std::vector<std::int64_t> featureShape;
    // The two layouts differ by one leading dimension of 1. In both, the row has size 1 on the bin
    // axis and binScales has size 1 on the frame axis, so their product broadcasts to bins by
    // frames. All four type strings and shapes have to change together.
    if (options.fbank3D) {
        writer.weight("binScales", binScales, {1, kFbankBins, 1}, W::float32);
        featureType = "[1, " + B + ", " + T + "]";
        rowType = "[1, 1, " + T + "]";
        rowShape = "tensor<int32, [3]>([1, 1, " + T + "])";
        featureShape = {1, kFbankBins, kFbankFrames};
    } else {
        writer.weight("binScales", binScales, {1, 1, kFbankBins, 1}, W::float32);
        featureType = "[1, 1, " + B + ", " + T + "]";
        rowType = "[1, 1, 1, " + T + "]";
        rowShape = "tensor<int32, [4]>([1, 1, 1, " + T + "])";
        featureShape = {1, 1, kFbankBins, kFbankFrames};
    }
    // Picks one sample per frame, applies the sign, reshapes to a single row and spreads it over
    // the bins. The names in double braces match the weights registered above, and the operations
    // refer to them by the same names.
    writer.program("program(1.3)\n{\n    func main<ios17>(tensor<fp32, [1, 1, " + str(kWindowSamples) +
                   "]> " + audio +
                   ") {\n        {{centres}}\n        {{signs}}\n        {{binScales}}\n"
                   "        tensor<fp32, [1, 1, " +
                   T + "]> picked = gather(x = " + audio +
                   ", indices = centres, axis = int32(2))[name = string(\"picked\")];\n"
                   "        tensor<fp32, [1, 1, " +
                   T +
                   "]> signed = mul(x = picked, y = signs)[name = string(\"signed\")];\n"
                   "        tensor<fp32, " +
                   rowType + "> row = reshape(x = signed, shape = " + rowShape +
                   ")[name = string(\"row\")];\n"
                   "        tensor<fp32, " +
                   featureType + "> " + output + " = mul(x = row, y = binScales)[name = string(\"" + output +
                   "\")];\n    } -> (" + output + ");\n}\n");
    BundleWriter::Feature input{audio, "MultiArray", "Float32", {1, 1, kWindowSamples}};
    // Just the described input changes here; the program above keeps its fixed [1, 1, 160000] type
    // in all three cases.
    if (options.fbankAudio == OfflineModelSetOptions::AudioShape::enumerated) {
        input.enumeratedShapes = {{1, 1, kWindowSamples}, {1, 1, kWindowSamples / 2}};
    } else if (options.fbankAudio == OfflineModelSetOptions::AudioShape::range) {
        // Clearing the shape leaves the description without a default, so a reader has to take the
        // window length from the lower bounds of the ranges.
        input.shape = {};
        input.ranges = {{1, 1}, {1, 1}, {kWindowSamples, 2 * kWindowSamples}};
    }
    writer.input(input);
    writer.output({output, "MultiArray", "Float32", featureShape});
    writer.author("Aurelon test fixtures");
    writer.write();
}

void writeEmbeddingModel(const fs::path& bundle, const OfflineModelSetOptions& options) {
    const std::string features =
        named(options.missing, MissingFeature::embeddingFeatures, "fbank_features", "features");
    const std::string weights = named(options.missing, MissingFeature::embeddingWeights, "weights", "mask");
    const std::string output = named(options.missing, MissingFeature::embeddingOutput, "embedding", "vector");
    const auto& codes = levelCodes();
    const auto J = static_cast<std::int64_t>(codes.size());
    std::vector<float> codeWeight, codeBias, speech,
        directions(static_cast<std::size_t>(kEmbeddingDimension * J), 0.0f);
    for (std::int64_t j = 0; j < J; ++j) {
        const auto& code = codes[static_cast<std::size_t>(j)];
        // The score S (2 L x - L^2) equals S x^2 - S (x - L)^2, and the first term is the same for
        // every code, so softmax favours the nearest level. For x = 0.3, levels 0.25 and 0.5 score
        // 0.0875 and 0.05 before the factor S, and 0.25 wins.
        codeWeight.push_back(2.0f * kCodeSharpness * code.level);
        codeBias.push_back(-kCodeSharpness * code.level * code.level);
        speech.push_back(code.speaker >= 0 ? 1.0f : 0.0f);
        // Column j holds the direction of code j. Codes without a single speaker keep a column of
        // zeros and a 0 in `speech`, so they add to neither the sum nor its divisor.
        if (code.speaker >= 0) {
            const auto d = speakerDirection(code.speaker);
            for (std::int64_t k = 0; k < kEmbeddingDimension; ++k)
                directions[static_cast<std::size_t>(k * J + j)] = d[static_cast<std::size_t>(k)];
        }
    }
    // Differences of neighbouring frames number one fewer than the frames. Entry t of the arrays
    // below belongs to frame t + 1, hence the t + 1 in both the sign and the centre.
    const std::int64_t steps = kFbankFrames - 1;
    std::vector<float> halfSigns(static_cast<std::size_t>(steps));
    std::vector<std::int32_t> frameOf(static_cast<std::size_t>(steps));
    for (std::int64_t t = 0; t < steps; ++t) {
        // Since the signs alternate, the halved difference is the mean of two neighbouring
        // samples. At a constant level of 0.5, frames 0 and 1 hold 0.5 and -0.5, and (-0.5 - 0.5)
        // * -0.5 gives 0.5 back. Across a change of level it gives a value in between.
        halfSigns[static_cast<std::size_t>(t)] = (t + 1) % 2 == 0 ? 0.5f : -0.5f;
        const std::int64_t centre = 160 * (t + 1) + 200;
        // Maps a sample position to its segmentation frame, rounding down: centre 360 falls in
        // frame 1 and centre 159720 in frame 587. The cap keeps the index within the weights.
        frameOf[static_cast<std::size_t>(t)] = static_cast<std::int32_t>(
            std::min<std::int64_t>(kSegmentationFrames - 1, centre * kSegmentationFrames / kWindowSamples));
    }
    BundleWriter writer(bundle);
    writer.weight("codeWeight", codeWeight, {J, 1}, W::float32);
    writer.weight("codeBias", codeBias, {J}, W::float32);
    writer.weight("speechCodes", speech, {1, J}, W::float32);
    writer.weight("directions", directions, {kEmbeddingDimension, J}, W::float32);
    writer.weight("halfSigns", halfSigns, {steps}, W::float32);
    writer.weight("frameOf", frameOf, {steps}, W::int32);
    const std::string T = str(kFbankFrames), S = str(steps), j = str(J), F = str(kSegmentationFrames);
    const std::string featureType = options.fbank3D ? "[1, " + str(kFbankBins) + ", " + T + "]"
                                                    : "[1, 1, " + str(kFbankBins) + ", " + T + "]";
    // Cuts out bin 0 over all frames; the number of begin and end indices has to follow the rank
    // of the features.
    const std::string slice =
        options.fbank3D
            ? "tensor<fp32, [1, 1, " + T + "]> bin0 = slice_by_index(x = " + features +
                  ", begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 1, " + T + "]))"
            : "tensor<fp32, [1, 1, 1, " + T + "]> bin0 = slice_by_index(x = " + features +
                  ", begin = tensor<int32, [4]>([0, 0, 0, 0]), end = tensor<int32, [4]>([1, 1, 1, " + T +
                  "]))";
    // Turns the differences into levels, the levels into a share per code, and sums the shares
    // under the frame weights. Dividing by the speech share makes the result a mean, and the added
    // 0.000001 turns all-zero weights into a zero embedding instead of 0 / 0. The width 256 is
    // spelled out in the text and must match kEmbeddingDimension.
    writer.program(
        "program(1.3)\n{\n    func main<ios17>(tensor<fp32, " + featureType + "> " + features +
        ", tensor<fp32, [1, " + F + "]> " + weights +
        ") {\n"
        "        {{codeWeight}}\n        {{codeBias}}\n        {{speechCodes}}\n        {{directions}}\n     "
        "   {{halfSigns}}\n        {{frameOf}}\n"
        "        " +
        slice +
        "[name = string(\"bin0\")];\n"
        "        tensor<fp32, [1, " +
        T + "]> row = reshape(x = bin0, shape = tensor<int32, [2]>([1, " + T +
        "]))[name = string(\"row\")];\n"
        "        tensor<fp32, [1, " +
        S +
        "]> later = slice_by_index(x = row, begin = tensor<int32, [2]>([0, 1]), end = tensor<int32, "
        "[2]>([1, " +
        T +
        "]))[name = string(\"later\")];\n"
        "        tensor<fp32, [1, " +
        S +
        "]> earlier = slice_by_index(x = row, begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, "
        "[2]>([1, " +
        S +
        "]))[name = string(\"earlier\")];\n"
        "        tensor<fp32, [1, " +
        S +
        "]> step = sub(x = later, y = earlier)[name = string(\"step\")];\n"
        "        tensor<fp32, [1, " +
        S +
        "]> levels = mul(x = step, y = halfSigns)[name = string(\"levels\")];\n"
        "        tensor<fp32, [" +
        S + ", 1]> column = reshape(x = levels, shape = tensor<int32, [2]>([" + S +
        ", 1]))[name = string(\"column\")];\n"
        "        tensor<fp32, [" +
        S + ", " + j +
        "]> scores = linear(x = column, weight = codeWeight, bias = codeBias)[name = string(\"scores\")];\n"
        "        tensor<fp32, [" +
        S + ", " + j +
        "]> share = softmax(x = scores, axis = int32(-1))[name = string(\"share\")];\n"
        "        tensor<fp32, [1, " +
        S + "]> frameWeights = gather(x = " + weights +
        ", indices = frameOf, axis = int32(1))[name = string(\"frameWeights\")];\n"
        "        tensor<fp32, [1, " +
        j +
        "]> codeWeights = matmul(x = frameWeights, y = share)[name = string(\"codeWeights\")];\n"
        "        tensor<fp32, [1, 256]> total = linear(x = codeWeights, weight = directions)[name = "
        "string(\"total\")];\n"
        "        tensor<fp32, [1, 1]> speech = linear(x = codeWeights, weight = speechCodes)[name = "
        "string(\"speech\")];\n"
        "        tensor<fp32, [1, 1]> guarded = add(x = speech, y = fp32(0.000001))[name = "
        "string(\"guarded\")];\n"
        "        tensor<fp32, [1, 256]> " +
        output + " = real_div(x = total, y = guarded)[name = string(\"" + output +
        "\")];\n"
        "    } -> (" +
        output + ");\n}\n");
    std::vector<std::int64_t> featureShape = options.fbank3D
                                                 ? std::vector<std::int64_t>{1, kFbankBins, kFbankFrames}
                                                 : std::vector<std::int64_t>{1, 1, kFbankBins, kFbankFrames};
    writer.input({features, "MultiArray", "Float32", featureShape});
    writer.input({weights, "MultiArray", "Float32", {1, kSegmentationFrames}});
    writer.output({output, "MultiArray", "Float32", {1, kEmbeddingDimension}});
    writer.author("Aurelon test fixtures");
    writer.write();
}

void writePldaRhoModel(const fs::path& bundle) {
    std::vector<float> projection;
    // Joins the rows end to end, giving the row-major [128, 256] layout in which the weight is
    // declared.
    for (const auto& row : pldaProjection()) projection.insert(projection.end(), row.begin(), row.end());
    BundleWriter writer(bundle);
    writer.weight("projection", projection, {kRhoDimension, kEmbeddingDimension}, W::float32);
    writer.program(
        "program(1.3)\n{\n    func main<ios17>(tensor<fp32, [?, 256]> embeddings) {\n"
        "        {{projection}}\n"
        "        tensor<fp32, [?, 128]> rho = linear(x = embeddings, weight = projection)[name = "
        "string(\"rho\")];\n"
        "    } -> (rho);\n}\n");
    BundleWriter::Feature input{"embeddings", "MultiArray", "Float32", {1, kEmbeddingDimension}};
    // The first dimension may run from 1 to 32, matching the open dimension in the program, while
    // the second is pinned to 256.
    input.ranges = {{1, 32}, {kEmbeddingDimension, kEmbeddingDimension}};
    writer.input(input);
    writer.output({"rho", "MultiArray", "Float32", {1, kRhoDimension}});
    writer.author("Aurelon test fixtures");
    writer.write();
}

WrittenOfflineModelSet writeOfflineModelSet(const fs::path& folder, const OfflineModelSetOptions& options) {
    fs::create_directories(folder);
    writeSegmentationModel(folder / "Segmentation.mlmodelc", options.segmentation);
    writeFbankModel(folder / "FBank.mlmodelc", options);
    writeEmbeddingModel(folder / "Embedding.mlmodelc", options);
    writePldaRhoModel(folder / "PldaRho.mlmodelc");
    // An explicit text replaces the generated one whole, even if psi is set too. The generated
    // text is still built in that case, as value_or evaluates its argument first.
    const std::string text = options.pldaParametersText.value_or(
        pldaParametersJson(options.psi.empty() ? defaultPsi() : options.psi));
    // Binary mode keeps the text byte for byte, and the temporary stream closes at the end of the
    // statement, so the file is complete before the function returns.
    std::ofstream(folder / "plda-parameters.json", std::ios::binary) << text;
    return {folder,
            {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc",
             "plda-parameters.json"}};
}

}  // namespace testing::diarizer
