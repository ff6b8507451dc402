/*
 * Assembles a scorer's program text and, separately, the feature declarations stored beside it,
 * then writes both as a bundle or a package. The options change names, types and shapes in the two
 * places, so an edit to one usually needs its twin in the other. scriptedLogit repeats the
 * program's arithmetic in C++ so a test can predict a logit without running the model.
 */
#include "testing/tiller/TillerModels.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/MilText.h"

namespace testing::tiller {

void writeTillerModel(const std::filesystem::path& path, const TillerModelOptions& options) {
    const std::string optionType = std::string("tensor<") + (options.optionIdsFloat ? "fp32" : "int32") +
                                   ", [1, 32, " + (options.narrowOptionIds ? "64" : "96") + "]>";
    std::string params = "tensor<int32, [1, 224]> context_ids, " + optionType +
                         " option_ids, tensor<int32, [1, 32]> option_mask";
    // The extra input is declared here and on the writer, but the body never reads it, and
    // context_ids is not read either.
    if (options.fourthInput) params += ", tensor<int32, [1]> language";

    const std::string row = "tensor<fp32, [1, 32]>";
    std::string body;
    // Both branches bind fp32 values to "ids", so the lines below need not know the declared input
    // type.
    body += mil::let(options.optionIdsFloat ? optionType
                                            : std::string("tensor<fp32, [1, 32, ") +
                                                  (options.narrowOptionIds ? "64" : "96") + "]>",
                     "ids",
                     options.optionIdsFloat ? "identity(x = option_ids)"
                                            : "cast(x = option_ids, dtype = string(\"fp32\"))");
    // Sums over the id axis, leaving one value per option slot. Ids of zero add nothing, so a
    // short option is not affected by its padding.
    body +=
        mil::let(row, "sums", "reduce_sum(x = ids, axes = tensor<int32, [1]>([2]), keep_dims = bool(false))");
    body += mil::let(row, "scaled", "real_div(x = sums, y = fp32(256))");
    body += mil::let(row, "mask", "cast(x = option_mask, dtype = string(\"fp32\"))");
    body += mil::let(row, "live", "mul(x = scaled, y = mask)");
    // The mask minus one is 0 for a live slot and -1 for a padding slot, so the next line gives 0
    // or -10000. Adding that to the masked score leaves live logits untouched and puts padding at
    // exactly -10000.
    body += mil::let(row, "dead", "sub(x = mask, y = fp32(1))");
    body += mil::let(row, "floor", "mul(x = dead, y = fp32(10000))");
    const bool infinite = options.fault == TillerModelOptions::Fault::infiniteLogits;
    body += mil::let(row, infinite ? "finite" : "logits", "add(x = live, y = floor)");
    // Two multiplications are needed because a single factor of 3e39 does not fit in fp32. A logit
    // of 0.38 becomes about 1.1e38 and then overflows to infinity, while one of exactly 0 stays 0.
    if (infinite) {
        body += mil::let(row, "huge", "mul(x = finite, y = fp32(3e38))");
        body += mil::let(row, "logits", "mul(x = huge, y = fp32(10))");
    }
    body += mil::let(row, "softmaxed", "softmax(x = logits, axis = int32(1))");
    // Forces padding slots to exactly zero, whatever tiny share the softmax left them.
    body += mil::let(row, "masked", "mul(x = softmaxed, y = mask)");
    std::string probabilities = "identity(x = masked)";
    if (options.fault == TillerModelOptions::Fault::probabilitiesDoubled)
        probabilities = "mul(x = masked, y = fp32(2))";
    // Adds to all 32 slots, live ones included, so the total also rises by about 3.2e-5.
    if (options.fault == TillerModelOptions::Fault::paddingMass)
        probabilities = "add(x = masked, y = fp32(1e-6))";
    // Both options reshape the result, but only flatProbabilities also changes the declared shape
    // further down. With both set, the declaration is [32] and agrees with the program.
    if (options.flatProbabilities || options.undeclaredFlatProbabilities) {
        body += mil::let(row, "probabilities_row", probabilities);
        body += mil::let("tensor<fp32, [32]>", "probabilities",
                         "reshape(x = probabilities_row, shape = tensor<int32, [1]>([32]))");
    } else {
        body += mil::let(row, "probabilities", probabilities);
    }
    std::string outputs = "logits, probabilities";
    // Exposes the sums before the division by 256 and before masking.
    if (options.extraOutput) {
        body += mil::let(row, "option_sums", "identity(x = sums)");
        outputs += ", option_sums";
    }

    BundleWriter writer(path);
    writer.program(mil::program(params, body, outputs));
    writer.input({"context_ids", "MultiArray", "Int32", {1, 224}});
    writer.input({"option_ids",
                  "MultiArray",
                  options.optionIdsFloat ? "Float32" : "Int32",
                  {1, 32, options.narrowOptionIds ? 64 : 96}});
    writer.input({"option_mask", "MultiArray", "Int32", {1, 32}});
    if (options.fourthInput) writer.input({"language", "MultiArray", "Int32", {1}});
    writer.output({"logits", "MultiArray", "Float32", {1, 32}});
    writer.output(
        {"probabilities", "MultiArray", "Float32",
         options.flatProbabilities ? std::vector<std::int64_t>{32} : std::vector<std::int64_t>{1, 32}});
    if (options.extraOutput) writer.output({"option_sums", "MultiArray", "Float32", {1, 32}});
    writer.author("Aurelon test fixtures");

    // There is no default case, so a new Form value needs its own case here or nothing is written.
    switch (options.form) {
        case TillerModelOptions::Form::bundle:
            writer.write();
            break;
        case TillerModelOptions::Form::milPackage:
            writer.writePackage(path, BundleWriter::PackageForm::milText);
            break;
        case TillerModelOptions::Form::protobufPackage:
            writer.writePackage(path, BundleWriter::PackageForm::protobuf);
            break;
    }
}

// Each byte counts as its value plus one, so "a" gives 98 / 256 = 0.3828125 and an empty text
// gives 0. The unsigned cast keeps bytes of 128 and above positive where char is signed. The cut
// stays at 96 bytes even for a model written with narrowOptionIds.
float scriptedLogit(const std::string& option) {
    float sum = 0;
    const std::size_t kept = std::min<std::size_t>(option.size(), 96);
    for (std::size_t i = 0; i < kept; ++i)
        sum += static_cast<float>(static_cast<unsigned char>(option[i]) + 1);
    return sum / 256.0f;
}

}  // namespace testing::tiller
