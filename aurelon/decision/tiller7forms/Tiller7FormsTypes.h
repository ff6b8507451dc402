#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The error of the option scorer: bad requests, models that break the contract, outputs that fail
// their checks.
class Tiller7FormsError : public Error {
public:
    enum class Kind { invalidOptionCount, emptyOption, invalidModel, invalidOutput, emptyContext };

    // "TILLER-7-FORMS requires 2–32 options; received <count>." (with an en dash)
    static Tiller7FormsError invalidOptionCount(std::int64_t count) {
        return Tiller7FormsError(Kind::invalidOptionCount, count, {});
    }
    // "TILLER-7-FORMS option <index> is empty."
    static Tiller7FormsError emptyOption(std::int64_t index) {
        return Tiller7FormsError(Kind::emptyOption, index, {});
    }
    // "Invalid TILLER-7-FORMS model: " followed by the detail.
    static Tiller7FormsError invalidModel(std::string detail) {
        return Tiller7FormsError(Kind::invalidModel, 0, std::move(detail));
    }
    // "Invalid TILLER-7-FORMS output: " followed by the detail.
    static Tiller7FormsError invalidOutput(std::string detail) {
        return Tiller7FormsError(Kind::invalidOutput, 0, std::move(detail));
    }
    // "TILLER-7-FORMS requires a nonempty context."
    static Tiller7FormsError emptyContext() { return Tiller7FormsError(Kind::emptyContext, 0, {}); }

    Kind kind() const noexcept { return kind_; }
    // The count or index of the first two cases.
    std::int64_t value() const noexcept { return value_; }
    const std::string& detail() const noexcept { return detail_; }

    bool operator==(const Tiller7FormsError& other) const {
        return kind_ == other.kind_ && value_ == other.value_ && detail_ == other.detail_;
    }

private:
    Tiller7FormsError(Kind kind, std::int64_t value, std::string detail);
    static std::string describe(Kind kind, std::int64_t value, const std::string& detail);

    Kind kind_;
    std::int64_t value_;
    std::string detail_;
};

// What the scorer chose, with the scores of every option given (as many entries as options).
struct Tiller7FormsResult {
    int selectedIndex = 0;
    // The caller's option exactly as given, never the form cut for the model.
    std::string selectedOption;
    // Softmax over the live logits; the choice rests on these.
    std::vector<float> probabilities;
    // The model's own probabilities of the live options.
    std::vector<float> rawProbabilities;
    std::vector<float> logits;
    bool contextWasTruncated = false;
    std::vector<int> truncatedOptionIndices;

    bool operator==(const Tiller7FormsResult&) const = default;
};

}  // namespace aurelon
