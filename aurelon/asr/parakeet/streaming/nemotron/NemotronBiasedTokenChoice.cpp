/*
 * Turns one decoder step's logits into a token id in two passes: a plain argmax, then a scan of
 * the bias's current candidates that can replace it. A view hides whether the logits are read in
 * place or from a widened copy, so both passes index them alike. Selection asks the bias for
 * candidates but does not report the chosen token back to it. The log line goes to whatever stream
 * the caller passes; the environment switch is not consulted during selection.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronBiasedTokenChoice.h"

#include <charconv>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualTokenizer.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronVocabularyBias.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/ArrayLayout.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// The logits in logical order: the array's own storage when it is contiguous float32, else a widened
// copy (a model's half-precision or padded output).
class LogitsView {
public:
    // On the contiguous float32 path the view borrows the array's storage, so the array must
    // outlive it.
    explicit LogitsView(const MLMultiArray& logits) {
        count_ = logits.count();
        if (logits.dataType() == MLMultiArrayDataType::float32 && logits.isContiguous()) {
            values_ = logits.data<float>();
            return;
        }
        copy_.reserve(static_cast<std::size_t>(count_));
        if (logits.dataType() == MLMultiArrayDataType::float32) {
            const float* data = logits.data<float>();
            platform::coreml::forEachStorageOffset(logits,
                                                   [&](std::int64_t at) { copy_.push_back(data[at]); });
        } else {
            // Whatever is not float32 is read here as 16-bit halves; selectNemotronToken lets only
            // the two float types get this far.
            const std::uint16_t* data = logits.data<std::uint16_t>();
            platform::coreml::forEachStorageOffset(logits, [&](std::int64_t at) {
                copy_.push_back(platform::accelerate::halfBitsToFloat(data[at]));
            });
        }
        // Taken after the last push_back, because a growing vector may move its storage.
        values_ = copy_.data();
    }
    std::int64_t count() const { return count_; }
    float operator[](std::int64_t i) const { return values_[i]; }

private:
    const float* values_ = nullptr;
    std::int64_t count_ = 0;
    std::vector<float> copy_;
};

std::string shortest(float value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminating zero, so the length comes from result.ptr: 5.0f gives "5",
    // 1.25f gives "1.25".
    return std::string(text, result.ptr);
}

std::string pieceOf(const NemotronMultilingualTokenizer* tokenizer, std::int64_t id) {
    if (tokenizer == nullptr) return "?";
    return tokenizer->rawToken(id).value_or("?");
}

}  // namespace

bool nemotronBiasLogSwitch(const char* value) {
    if (value == nullptr) return false;
    const std::string text(value);
    // Nothing is trimmed or parsed as a number, so " 0" and "00" both count as on.
    return !text.empty() && text != "0" && platform::foundation::unicode::lowercased(text) != "false";
}

bool nemotronBiasLogEnabled() {
    static const bool enabled = nemotronBiasLogSwitch(std::getenv("AURELON_BIAS_LOG"));
    return enabled;
}

std::int64_t selectNemotronToken(const MLMultiArray& logits, NemotronVocabularyBias* bias,
                                 const NemotronMultilingualTokenizer* tokenizer, std::int64_t blankIdx,
                                 std::ostream* flipLog) {
    const auto type = logits.dataType();
    // Must precede the scan, which starts from v[0] and so needs at least one readable value.
    if ((type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) ||
        logits.count() == 0)
        return blankIdx;
    const LogitsView v(logits);
    const std::int64_t n = v.count();
    std::int64_t argmax = 0;
    for (std::int64_t i = 1; i < n; ++i)
        if (v[i] > v[argmax]) argmax = i;
    if (bias == nullptr) return argmax;
    const auto& candidates = bias->candidates();
    if (candidates.empty()) return argmax;
    std::int64_t best = argmax;
    // The bar starts at the unboosted argmax. If the argmax is itself a candidate, its boost
    // raises the bar for the candidates after it: a logit of 9 with boost 4.5 makes it 13.5.
    float score = v[argmax];
    for (const auto& candidate : candidates) {
        if (candidate.tokenId < 0 || candidate.tokenId >= n) continue;
        const float s = v[candidate.tokenId] + candidate.boost;
        if (s > score) {
            best = candidate.tokenId;
            score = s;
        }
    }
    if (best == argmax) return argmax;
    if (flipLog != nullptr) {
        const std::string from = argmax == blankIdx ? "<blank>" : pieceOf(tokenizer, argmax);
        const std::string line = "bias-flip: '" + from + "'(" + shortest(v[argmax]) + ") -> '" +
                                 pieceOf(tokenizer, best) + "'(" + shortest(v[best]) + ")\n";
        *flipLog << line << std::flush;
    }
    return best;
}

}  // namespace aurelon
