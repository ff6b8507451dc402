/*
 * Parses a JSON text once and then hands out its members by key as checked C++ values. The
 * constructor does all the parsing, so the getters work on a tree known to be an object. A getter
 * first looks its key up, either through the lookup that throws or through the one that gives a
 * null pointer, and then checks the kind and range of the value. Integers share one conversion,
 * whether they stand alone or in a list.
 */
#include "aurelon/tts/pockettts/small/PocketTtsSmallJson.h"

#include <cmath>
#include <limits>

#include "aurelon/tts/pockettts/small/PocketTtsSmallDecodingError.h"
#include "platform/foundation/BoundedJson.h"

namespace aurelon::PocketTtsSmallJson {

using Failure = PocketTtsSmallDecodingError;

// Depth is measured on the raw text before parsing, so a file nested too deeply gets its own
// message. The text is only needed during this call, because the parsed tree holds its own data.
// The key is left empty in these errors since they concern the whole file.
Reader::Reader(std::string_view text, std::string file) : file_(std::move(file)) {
    if (!platform::foundation::jsonDepthWithin(text))
        throw Failure::dataCorrupted(
            file_, {},
            "nested deeper than " + std::to_string(platform::foundation::kMaxJsonDepth) + " levels");
    try {
        object_ = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        throw Failure::dataCorrupted(file_, {}, std::string("malformed JSON: ") + error.what());
    }
    // Looking up a key in a list or a plain number finds nothing, so without this check such a
    // file would appear to be an object with missing keys.
    if (!object_.is_object()) throw Failure::dataCorrupted(file_, {}, "not a JSON object");
}

// The pointer leads into object_ and is valid only as long as the reader is.
const nlohmann::json* Reader::present(const std::string& key) const {
    const auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) return nullptr;
    return &*found;
}

const nlohmann::json& Reader::required(const std::string& key) const {
    const auto found = object_.find(key);
    if (found == object_.end()) throw Failure::keyNotFound(file_, key);
    if (found->is_null()) throw Failure::valueNotFound(file_, key);
    return *found;
}

// The library counts unsigned numbers as integers too and parses 5 as unsigned and -5 as signed,
// so both forms are handled. 24.0 gives 24. 24.5, 1e20 and 9223372036854775808 pass the kind test
// but reach the last throw as dataCorrupted, while the string "24" is a typeMismatch.
std::int64_t Reader::integerOf(const nlohmann::json& value, const std::string& key) const {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(largest)) return static_cast<std::int64_t>(number);
    } else if (value.is_number_float()) {
        // A whole number written with a fraction part ("24.0") is still that integer; 2^63 itself is
        // the first double beyond the range.
        const double number = value.get<double>();
        // The range is tested before the cast, since converting a double outside it is undefined.
        // The lower bound is included because -2^63 is itself a valid 64-bit integer.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
            number < 9223372036854775808.0)
            return static_cast<std::int64_t>(number);
    } else {
        throw Failure::typeMismatch(file_, key, "an integer");
    }
    throw Failure::dataCorrupted(file_, key, "number " + value.dump() + " does not fit in a 64-bit integer");
}

// Whole numbers are accepted as well; beyond 2^53 they may be rounded to the nearest double.
double Reader::numberOf(const nlohmann::json& value, const std::string& key) const {
    if (!value.is_number()) throw Failure::typeMismatch(file_, key, "a number");
    return value.get<double>();
}

std::int64_t Reader::integer(const std::string& key) const {
    return integerOf(required(key), key);
}

// Only an absent or null value gives nothing. A value of the wrong kind still throws, so a
// mistyped setting is not mistaken for one left out.
std::optional<std::int64_t> Reader::optionalInteger(const std::string& key) const {
    const nlohmann::json* value = present(key);
    if (!value) return std::nullopt;
    return integerOf(*value, key);
}

double Reader::number(const std::string& key) const {
    return numberOf(required(key), key);
}

std::optional<double> Reader::optionalNumber(const std::string& key) const {
    const nlohmann::json* value = present(key);
    if (!value) return std::nullopt;
    return numberOf(*value, key);
}

float Reader::float32(const std::string& key) const {
    const nlohmann::json& value = required(key);
    const double number = numberOf(value, key);
    // Checked before narrowing: 1e39 is a valid double but lies outside the float range. Lost
    // precision is not an error, so 0.1 becomes the nearest float.
    if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max()))
        throw Failure::dataCorrupted(file_, key,
                                     "number " + value.dump() + " does not fit in a 32-bit float");
    return static_cast<float>(number);
}

std::string Reader::string(const std::string& key) const {
    const nlohmann::json& value = required(key);
    if (!value.is_string()) throw Failure::typeMismatch(file_, key, "a string");
    return value.get<std::string>();
}

std::optional<std::string> Reader::optionalString(const std::string& key) const {
    const nlohmann::json* value = present(key);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw Failure::typeMismatch(file_, key, "a string");
    return value->get<std::string>();
}

bool Reader::boolean(const std::string& key) const {
    const nlohmann::json& value = required(key);
    if (!value.is_boolean()) throw Failure::typeMismatch(file_, key, "a boolean");
    return value.get<bool>();
}

std::optional<bool> Reader::optionalBoolean(const std::string& key) const {
    const nlohmann::json* value = present(key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) throw Failure::typeMismatch(file_, key, "a boolean");
    return value->get<bool>();
}

std::vector<std::string> Reader::strings(const std::string& key) const {
    const nlohmann::json& value = required(key);
    if (!value.is_array()) throw Failure::typeMismatch(file_, key, "a list of strings");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (std::size_t k = 0; k < value.size(); ++k) {
        // The index goes into the reported key, as in "names[2]". A null element is a typeMismatch
        // here, unlike in integerLists, which reports it as valueNotFound.
        if (!value[k].is_string())
            throw Failure::typeMismatch(file_, key + "[" + std::to_string(k) + "]", "a string");
        out.push_back(value[k].get<std::string>());
    }
    return out;
}

// Errors name the exact spot: a bad second number under "conv" in "shapes" is reported as
// "shapes.conv[1]". An empty object gives an empty map, and an empty list stays as an entry with
// no numbers.
std::map<std::string, std::vector<std::int64_t>> Reader::integerLists(const std::string& key) const {
    const nlohmann::json& value = required(key);
    if (!value.is_object()) throw Failure::typeMismatch(file_, key, "an object of integer lists");
    std::map<std::string, std::vector<std::int64_t>> out;
    for (const auto& [name, list] : value.items()) {
        const std::string member = key + "." + name;
        if (!list.is_array()) throw Failure::typeMismatch(file_, member, "a list of integers");
        std::vector<std::int64_t> numbers;
        numbers.reserve(list.size());
        for (std::size_t k = 0; k < list.size(); ++k) {
            const std::string element = member + "[" + std::to_string(k) + "]";
            if (list[k].is_null()) throw Failure::valueNotFound(file_, element);
            numbers.push_back(integerOf(list[k], element));
        }
        // Member names are unique in a parsed object, so emplace never meets an existing entry.
        out.emplace(name, std::move(numbers));
    }
    return out;
}

}  // namespace aurelon::PocketTtsSmallJson
