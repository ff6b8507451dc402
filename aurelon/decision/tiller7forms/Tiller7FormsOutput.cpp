/*
 * Checks one prediction's two output vectors and reduces them to the live options with a softmax
 * and a choice. The checks come before any member vector is filled, so the arithmetic after them
 * works on finite numbers and the known length of 32. Padding is cut away before the softmax,
 * which keeps it out of the sum and the choice.
 */
#include "aurelon/decision/tiller7forms/Tiller7FormsOutput.h"

#include <algorithm>
#include <cmath>

#include "aurelon/decision/tiller7forms/Tiller7FormsManager.h"
#include "aurelon/decision/tiller7forms/Tiller7FormsTypes.h"

namespace aurelon {

Tiller7FormsOutput::Tiller7FormsOutput(const std::vector<float>& modelLogits,
                                       const std::vector<float>& modelProbabilities, int optionCount) {
    constexpr auto slots = static_cast<std::size_t>(Tiller7FormsManager::maximumOptions);
    if (optionCount < 2 || optionCount > static_cast<int>(slots) || modelLogits.size() != slots ||
        modelProbabilities.size() != slots)
        throw Tiller7FormsError::invalidOutput("Unexpected output size");
    const auto finite = [](float v) { return std::isfinite(v); };
    if (!std::all_of(modelLogits.begin(), modelLogits.end(), finite) ||
        !std::all_of(modelProbabilities.begin(), modelProbabilities.end(), finite))
        throw Tiller7FormsError::invalidOutput("Model outputs contain a nonfinite value");
    if (!std::all_of(modelProbabilities.begin(), modelProbabilities.end(),
                     [](float p) { return p >= 0.0f && p <= 1.0f; }))
        throw Tiller7FormsError::invalidOutput("Probabilities must be between zero and one");
    const auto live = static_cast<std::size_t>(optionCount);
    // Only probabilities are tested here; a padding logit may hold any finite value.
    for (std::size_t i = live; i < slots; ++i)
        if (modelProbabilities[i] != 0.0f)  // -0.0 compares equal to zero
            throw Tiller7FormsError::invalidOutput("Padded options received probability mass");

    logits.assign(modelLogits.begin(), modelLogits.begin() + static_cast<std::ptrdiff_t>(live));
    if (logits.empty()) throw Tiller7FormsError::invalidOutput("No live logits");
    const double largest = *std::max_element(logits.begin(), logits.end());
    std::vector<double> exponentials(live);
    double sum = 0.0;
    for (std::size_t i = 0; i < live; ++i) {
        // Subtracting the largest keeps each exponent at or below 0, so nothing overflows and the
        // sum is at least 1. Logits 1, 2 and 0.5 give 0.368, 1 and 0.223, sum 1.591, so
        // probabilities of about 0.231, 0.629 and 0.140.
        exponentials[i] = std::exp(static_cast<double>(logits[i]) - largest);
        sum += exponentials[i];
    }
    probabilities.resize(live);
    // Rounded before the choice compares them, so two logits that differ very slightly can still
    // tie.
    for (std::size_t i = 0; i < live; ++i) probabilities[i] = static_cast<float>(exponentials[i] / sum);
    // Only a strictly larger probability replaces the best so far: ties keep the lower index.
    for (std::size_t i = 1; i < live; ++i)
        if (probabilities[i] > probabilities[static_cast<std::size_t>(selectedIndex)])
            selectedIndex = static_cast<int>(i);
    rawProbabilities.assign(modelProbabilities.begin(),
                            modelProbabilities.begin() + static_cast<std::ptrdiff_t>(live));
}

}  // namespace aurelon
