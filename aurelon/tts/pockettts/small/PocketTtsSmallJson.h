#pragma once

// Typed reads of the small packs' JSON files, for the two records that decode them. Failures are
// PocketTtsSmallDecodingError naming the file and the key.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace aurelon::PocketTtsSmallJson {

class Reader {
public:
    // The whole text of `file` as a JSON object: malformed text, nesting deeper than the JSON helpers
    // allow, or another top-level value is dataCorrupted.
    Reader(std::string_view text, std::string file);

    // Required keys throw keyNotFound when absent and valueNotFound when null; optional ones give
    // nothing for either. A value of another kind is typeMismatch; a number outside the field's range
    // (or with a fraction, for integers) is dataCorrupted.
    std::int64_t integer(const std::string& key) const;
    std::optional<std::int64_t> optionalInteger(const std::string& key) const;
    double number(const std::string& key) const;
    std::optional<double> optionalNumber(const std::string& key) const;
    float float32(const std::string& key) const;  // finite numbers within the 32-bit range
    std::string string(const std::string& key) const;
    std::optional<std::string> optionalString(const std::string& key) const;
    bool boolean(const std::string& key) const;
    std::optional<bool> optionalBoolean(const std::string& key) const;
    std::vector<std::string> strings(const std::string& key) const;
    // An object whose members are lists of integers ("name": [1, 512, 6]).
    std::map<std::string, std::vector<std::int64_t>> integerLists(const std::string& key) const;

private:
    const nlohmann::json* present(const std::string& key) const;  // null for absent and null values
    const nlohmann::json& required(const std::string& key) const;
    std::int64_t integerOf(const nlohmann::json& value, const std::string& key) const;
    double numberOf(const nlohmann::json& value, const std::string& key) const;

    nlohmann::json object_;
    std::string file_;
};

}  // namespace aurelon::PocketTtsSmallJson
