/*
 * Writes two small Core ML models whose outputs can be worked out with plain arithmetic: a
 * preprocessor that turns a waveform into 80 band values per sample, and a model that turns such
 * features into a 192-value embedding. Both are MIL text handed to a BundleWriter along with
 * weights and feature descriptions, and `finish` stores the result as a compiled bundle or a
 * package. The embedding weights come from a fixed integer generator through embeddingBias and
 * embeddingProjection, so a caller can fetch the same numbers and compute the expected embedding.
 * writeCampPlusSet writes the chosen models under their file names.
 */
#include "testing/speaker/CampPlusModelSet.h"

#include "testing/coreml/BundleWriter.h"

namespace testing::speaker {

namespace {

using W = BundleWriter::WeightType;
using Form = CampPlusSetOptions::Form;

// A linear congruential generator in uint32_t, whose overflow wraps by definition, so a seed gives
// the same sequence on each run. The top 24 bits divided by 2^24 lie in [0, 1) and fit a float
// exactly; subtracting 0.5 gives [-0.5, 0.5). A shifted state of 12582912, for example, becomes
// 0.75 and then 0.25.
std::vector<float> seeded(std::size_t count, std::uint32_t seed) {
    std::vector<float> out(count);
    std::uint32_t state = seed * 2654435761u + 99u;
    for (auto& v : out) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    return out;
}

// `path` matters for the package forms; a compiled bundle goes where the writer was constructed,
// so callers pass the same path to both.
void finish(const BundleWriter& writer, const std::filesystem::path& path, Form form) {
    if (form == Form::bundle)
        writer.write();
    else
        writer.writePackage(path, form == Form::milPackage ? BundleWriter::PackageForm::milText
                                                           : BundleWriter::PackageForm::protobuf);
}

}  // namespace

std::vector<float> embeddingBias() {
    return seeded(kCampPlusDimension, 5u);
}

// Cuts one run of values into rows: row r holds the values from r * kCampPlusBands up to, but not
// including, (r + 1) * kCampPlusBands. writeCampPlusModel joins the rows in the same order, so
// both sides agree on which weight belongs to which band.
std::vector<std::vector<float>> embeddingProjection() {
    const auto values = seeded(kCampPlusDimension * kCampPlusBands, 6u);
    std::vector<std::vector<float>> rows;
    for (std::int64_t r = 0; r < kCampPlusDimension; ++r)
        rows.emplace_back(values.begin() + r * kCampPlusBands, values.begin() + (r + 1) * kCampPlusBands);
    return rows;
}

void writeCampPlusPreprocessor(const std::filesystem::path& path, const CampPlusSetOptions& options,
                               Form form) {
    std::vector<float> thresholds(kCampPlusBands);
    // Band b passes whatever exceeds 400 * b. A sample of 1000 gives 1000, 600, 200 and then
    // zeros; a sample of 0 or less gives zeros in each band.
    for (std::int64_t b = 0; b < kCampPlusBands; ++b)
        thresholds[static_cast<std::size_t>(b)] = 400.0f * static_cast<float>(b);
    BundleWriter writer(path);
    writer.weight("thresholds", thresholds, {1, 1, kCampPlusBands}, W::float32);
    const std::string out = options.featuresName;
    // The waveform becomes a column and the thresholds broadcast against it, so there is one
    // output frame per sample and no windowing. The output name appears as the tensor, its name
    // attribute and the returned value, and must also match the output description below. The 80
    // in the text has to equal kCampPlusBands.
    writer.program(
        "program(1.3)\n{\n    func main<ios17>(tensor<fp32, [1, ?]> waveform) {\n"
        "        {{thresholds}}\n"
        "        tensor<fp32, [1, ?, 1]> column = expand_dims(x = waveform, axes = tensor<int32, "
        "[1]>([-1]))[name = "
        "string(\"column\")];\n"
        "        tensor<fp32, [1, ?, 80]> shifted = sub(x = column, y = thresholds)[name = "
        "string(\"shifted\")];\n"
        "        tensor<fp32, [1, ?, 80]> " +
        out + " = relu(x = shifted)[name = string(\"" + out + "\")];\n    } -> (" + out + ");\n}\n");
    BundleWriter::Feature input{"waveform", "MultiArray", "Float32", {1, 16000}};
    input.ranges = {{1, 1}, {1, kCampPlusMaxSamples}};
    writer.input(input);
    writer.output({out, "MultiArray", "Float32", {1, 16000, kCampPlusBands}});
    writer.author("Aurelon test fixtures");
    finish(writer, path, form);
}

void writeCampPlusModel(const std::filesystem::path& path, const CampPlusSetOptions& options, Form form) {
    std::vector<float> projection, bias = embeddingBias();
    for (const auto& row : embeddingProjection()) projection.insert(projection.end(), row.begin(), row.end());
    // Both weights are cleared, because the bias alone would still give a non-zero embedding.
    if (options.zeroEmbedding) {
        std::fill(projection.begin(), projection.end(), 0.0f);
        std::fill(bias.begin(), bias.end(), 0.0f);
    }
    BundleWriter writer(path);
    writer.weight("projection", projection, {kCampPlusDimension, kCampPlusBands}, W::float32);
    writer.weight("bias", bias, {kCampPlusDimension}, W::float32);
    const std::string out = options.embeddingName;
    // Squares the features, averages them over the frames and applies the linear layer, so the
    // order of the frames does not matter. A band with values 2 and 4 in two frames has power (4 +
    // 16) / 2 = 10. The 80 and 192 in the text have to equal kCampPlusBands and
    // kCampPlusDimension.
    writer.program(
        "program(1.3)\n{\n    func main<ios17>(tensor<fp32, [1, ?, 80]> feats) {\n"
        "        {{projection}}\n        {{bias}}\n"
        "        tensor<fp32, [1, ?, 80]> squares = mul(x = feats, y = feats)[name = string(\"squares\")];\n"
        "        tensor<fp32, [1, 80]> power = reduce_mean(x = squares, axes = tensor<int32, [1]>([1]), "
        "keep_dims = "
        "bool(false))[name = string(\"power\")];\n"
        "        tensor<fp32, [1, 192]> " +
        out + " = linear(x = power, weight = projection, bias = bias)[name = string(\"" + out +
        "\")];\n    } -> (" + out + ");\n}\n");
    BundleWriter::Feature input{"feats", "MultiArray", "Float32", {1, 100, kCampPlusBands}};
    // The frame limit is the sample limit, because the preprocessor emits one frame per sample.
    input.ranges = {{1, 1}, {1, kCampPlusMaxSamples}, {kCampPlusBands, kCampPlusBands}};
    writer.input(input);
    writer.output({out, "MultiArray", "Float32", {1, kCampPlusDimension}});
    writer.author("Aurelon test fixtures");
    finish(writer, path, form);
}

// Returns the file names written, without the folder, preprocessor first; with both models
// switched off the list is empty and just the folder is created. Both package forms share the
// .mlpackage extension, so a name does not tell them apart.
std::vector<std::string> writeCampPlusSet(const std::filesystem::path& folder,
                                          const CampPlusSetOptions& options) {
    std::filesystem::create_directories(folder);
    auto extension = [](Form form) {
        return form == Form::bundle ? std::string(".mlmodelc") : std::string(".mlpackage");
    };
    std::vector<std::string> written;
    if (options.writePreprocessor) {
        const std::string name = "CamPlusPreprocessor_v2" + extension(options.preprocessorForm);
        writeCampPlusPreprocessor(folder / name, options, options.preprocessorForm);
        written.push_back(name);
    }
    if (options.writeModel) {
        const std::string name = "CamPlusPlus_v2" + extension(options.modelForm);
        writeCampPlusModel(folder / name, options, options.modelForm);
        written.push_back(name);
    }
    return written;
}

}  // namespace testing::speaker
