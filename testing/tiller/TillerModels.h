#pragma once

#include <filesystem>
#include <string>

namespace testing::tiller {

// A scripted Tiller7Forms option scorer in the real bundle (or package) format, with the exact
// contract: "context_ids" int32 [1, 224], "option_ids" int32 [1, 32, 96], "option_mask" int32
// [1, 32] in; "logits" and "probabilities" fp32 [1, 32] out.
//
// The logit of a live option is the sum of its byte ids divided by 256 (so the option whose bytes
// sum highest wins: "b" beats "a", "aa" beats "b"); padding slots get -10000. The probabilities are
// the softmax of the logits times the mask, so padding slots hold exactly zero.
struct TillerModelOptions {
    enum class Form { bundle, milPackage, protobufPackage };
    Form form = Form::bundle;

    // Contract-breaking or contract-stretching shapes.
    bool fourthInput = false;        // an extra input "language" int32 [1]
    bool extraOutput = false;        // an extra output "option_sums" fp32 [1, 32]
    bool optionIdsFloat = false;     // "option_ids" declared fp32
    bool narrowOptionIds = false;    // "option_ids" declared [1, 32, 64]
    bool flatProbabilities = false;  // "probabilities" declared (and produced) as [32]
    // "probabilities" declared [1, 32] but produced as [32]: only a prediction shows it.
    bool undeclaredFlatProbabilities = false;

    // Outputs that break their checks.
    enum class Fault { none, infiniteLogits, probabilitiesDoubled, paddingMass };
    Fault fault = Fault::none;
};

// Writes the model at `path` (a ".mlmodelc" bundle, or a package in the form the options name).
void writeTillerModel(const std::filesystem::path& path, const TillerModelOptions& options = {});

// The logit the scripted model gives an option text (its first 96 bytes).
float scriptedLogit(const std::string& option);

}  // namespace testing::tiller
