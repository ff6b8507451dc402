/*
 * Formats measured figures and texts into lines for scripts, and reads the JSON files that hold
 * test cases. The formatting helpers return strings, and the Print functions write a finished line
 * and flush it. Reading is all or nothing: one element of the wrong kind rejects the whole file.
 */
#include "voxtil/diagnostics/DiagnosticOutput.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/foundation/BoundedJson.h"

namespace voxtil {

DiagnosticOutput::Print DiagnosticOutput::standardOutput() {
    return [](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

DiagnosticOutput::Print DiagnosticOutput::standardError() {
    return [](const std::string& line) {
        // Flushes the figures first, so that a problem appears after the lines printed before it
        // when both streams go to the same place.
        std::fflush(stdout);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    };
}

// Returns a reference to one of its arguments, so both must outlive the use of the result.
const DiagnosticOutput::Print& DiagnosticOutput::problemOr(const Print& problem, const Print& print) {
    return problem ? problem : print;
}

std::int64_t DiagnosticOutput::ms(double milliseconds) {
    // Must come first: NaN fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (!std::isfinite(milliseconds)) return 0;
    // A value outside the integer's range (a clock that jumped, a hand-made figure) cannot be
    // converted; it is written as the nearest end of the range instead.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // The largest integer, 2^63 - 1, has no exact double, so the bound is 2^63 with `>=`. The
    // lower end, -2^63, is exact and fits, hence the strict `<` below.
    if (milliseconds >= limit) return std::numeric_limits<std::int64_t>::max();
    if (milliseconds < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(milliseconds));
}

const char* DiagnosticOutput::boolean(bool value) {
    return value ? "true" : "false";
}

std::string DiagnosticOutput::quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Plain `char` may be signed; the bytes of "ë" would then be negative, count as below 0x20
        // and be escaped. As unsigned they pass through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string DiagnosticOutput::list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(texts[i]);
    }
    return out + "]";
}

std::string DiagnosticOutput::list(const std::vector<std::int64_t>& numbers) {
    std::string out = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(numbers[i]);
    }
    return out + "]";
}

// Takes a copy, so sorting leaves the caller's order alone. Six values give index 3, the fourth
// smallest.
double DiagnosticOutput::upperMedian(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::optional<std::vector<DiagnosticCase>> DiagnosticCases::read(const std::filesystem::path& path) {
    std::string contents;
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file) return std::nullopt;
        contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (file.bad()) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // a folder, or a read error on the way
    }
    const nlohmann::json document = platform::foundation::parseBoundedJson(contents);
    if (document.is_discarded() || !document.is_array()) return std::nullopt;
    std::vector<DiagnosticCase> cases;
    cases.reserve(document.size());
    for (const auto& object : document) {
        if (!object.is_object()) return std::nullopt;
        DiagnosticCase one;
        for (const auto& [key, value] : object.items()) {
            // Checked before the key is looked at, so even an unused key with a null or a number
            // rejects the file.
            if (!value.is_string()) return std::nullopt;
            if (key == "id") one.id = value.get<std::string>();
            if (key == "text") one.text = value.get<std::string>();
        }
        cases.push_back(std::move(one));
    }
    return cases;
}

}  // namespace voxtil
