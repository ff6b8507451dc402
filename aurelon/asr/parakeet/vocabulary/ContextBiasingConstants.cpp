/*
 * Supplies tuning values for context biasing: a table chosen by vocabulary size, and defaults that
 * environment variables can override. The env helpers parse strictly and return nothing for an
 * unset or malformed value, and the default functions turn that into their built-in number. A
 * mistyped variable therefore acts like an unset one and reports no error.
 */
#include "aurelon/asr/parakeet/vocabulary/ContextBiasingConstants.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <locale.h>

#include "platform/foundation/ProcessInfo.h"

namespace aurelon {

namespace {

std::optional<std::string> environmentValue(const char* name) {
    return platform::foundation::ProcessInfo::environment(name);
}

}  // namespace

// Both thresholds are inclusive: a size equal to largeVocabThreshold still gets the first row.
// Only the first number changes between rows.
ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(std::int64_t vocabSize) {
    if (vocabSize <= largeVocabThreshold) return {0.5f, 4.5f};
    if (vocabSize <= extraLargeVocabThreshold) return {0.55f, 4.5f};
    return {0.6f, 4.5f};
}

// Accepts an optional sign followed by decimal digits only, so surrounding spaces, a lone sign or
// a value outside 64 bits gives nothing.
std::optional<std::int64_t> ContextBiasingConstants::envInt(const char* name) {
    const auto value = environmentValue(name);
    if (!value || value->empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if ((*value)[0] == '+' || (*value)[0] == '-') {
        negative = (*value)[0] == '-';
        i = 1;
    }
    if (i == value->size()) return std::nullopt;
    // Accumulate towards the sign so that the most negative value fits too.
    std::int64_t result = 0;
    for (; i < value->size(); ++i) {
        const char c = (*value)[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (negative) {
            // The test runs before the multiplication because signed overflow is undefined.
            // Division truncates towards zero, which makes the bound exact: after
            // -922337203685477580 a final digit 8 still fits and gives INT64_MIN, while 9 is
            // refused.
            if (result < (INT64_MIN + digit) / 10) return std::nullopt;
            result = result * 10 - digit;
        } else {
            if (result > (INT64_MAX - digit) / 10) return std::nullopt;
            result = result * 10 + digit;
        }
    }
    return result;
}

std::optional<float> ContextBiasingConstants::envFloat(const char* name) {
    const auto value = environmentValue(name);
    if (!value || value->empty()) return std::nullopt;
    const char first = (*value)[0];
    // strtof would skip leading white space; the whole value has to be the number.
    if (first == ' ' || first == '\t' || first == '\n' || first == '\v' || first == '\f' || first == '\r') {
        return std::nullopt;
    }
    // The C locale keeps the decimal separator a point whatever locale the process uses. It is
    // created on first use and kept for later calls.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    const float parsed = strtof_l(value->c_str(), &end, cLocale);
    // Parsing has to stop exactly at the end of the value, so "0.3x" is refused instead of read as
    // 0.3.
    if (end == value->c_str() || end != value->c_str() + value->size()) return std::nullopt;
    // A number beyond the float range reads as an infinity, as the standard conversion gives it.
    return parsed;
}

std::optional<bool> ContextBiasingConstants::envBool(const char* name) {
    const auto value = environmentValue(name);
    if (!value) return std::nullopt;
    std::string lower = *value;
    // Folds ASCII letters only, so "TRUE" and "On" match regardless of locale.
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
    return std::nullopt;
}

// The variable is looked up on each call, and a parsed value is returned as it stands, zero and
// negatives included.
std::int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot() {
    return envInt("AUREL_CBW_TAPER_PIVOT").value_or(1);
}

float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
    return envFloat("AUREL_CBW_TAPER_EXP").value_or(2.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() {
    return envFloat("AUREL_SPOTTER_MIN_SIM").value_or(0.3f);
}

float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
    return envFloat("AUREL_SPOTTER_MIN_SIM_MULTI").value_or(0.5f);
}

// Only a recognised off word disables this; "disabled", for example, matches neither list and
// leaves it true.
bool ContextBiasingConstants::defaultSpotterRescueEnabled() {
    return envBool("AUREL_SPOTTER_RESCUE").value_or(true);
}

}  // namespace aurelon
