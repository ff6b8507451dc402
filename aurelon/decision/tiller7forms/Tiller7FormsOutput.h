#pragma once

#include <vector>

namespace aurelon {

// The model's two outputs checked and turned into a choice. Checks, in order, each failing with
// Tiller7FormsError::invalidOutput: the sizes (32 each, 2 to 32 options), every value finite, every
// probability within [0, 1], no probability mass on a padding slot (exactly zero; -0.0 counts). The
// choice is the largest softmax of the live logits (computed in double precision, rounded to float);
// ties go to the lower index. The model's own probabilities are returned but never decide.
struct Tiller7FormsOutput {
    int selectedIndex = 0;
    std::vector<float> logits;            // the live options'
    std::vector<float> probabilities;     // softmax of `logits`
    std::vector<float> rawProbabilities;  // the model's, live options only

    Tiller7FormsOutput(const std::vector<float>& logits, const std::vector<float>& rawProbabilities,
                       int optionCount);
};

}  // namespace aurelon
