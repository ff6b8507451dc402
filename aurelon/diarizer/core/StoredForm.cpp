/*
 * Reads typed values out of keyed JSON objects and converts dates in both directions. A reader
 * finds its value through required, checks the JSON kind, and only then converts, so a missing key
 * and a wrong kind stay distinct errors. Kind and range failures end in wrongKind, which puts the
 * key into the message. The functions share no state, but required hands back a reference into the
 * caller's object, which must outlive it.
 */
#include "aurelon/diarizer/core/StoredForm.h"

#include <cmath>
#include <limits>

namespace aurelon::storedform {
namespace {

// 2001-01-01 00:00:00 UTC on the Unix time line.
constexpr std::int64_t referenceDateUnixSeconds = 978'307'200;

// integer has no return after its call to this function, so it must never come back normally.
[[noreturn]] void wrongKind(const nlohmann::json& value, const std::string& key, const char* expected) {
    throw nlohmann::json::type_error::create(
        302, "value of key '" + key + "' must be " + expected + ", but is " + value.type_name(), &value);
}

double readNumber(const nlohmann::json& value, const std::string& key) {
    if (!value.is_number()) wrongKind(value, key, "a number");
    return value.get<double>();
}

float readNumber32(const nlohmann::json& value, const std::string& key) {
    // The range is tested on the double because converting one beyond float range is undefined
    // behaviour. For example 3.5e38 is refused, while 1e-50 passes and becomes 0. Infinities and
    // NaN skip the test and convert as they are.
    const double number = readNumber(value, key);
    if (std::isfinite(number) && std::fabs(number) > std::numeric_limits<float>::max())
        wrongKind(value, key, "a number within the range of 32-bit floats");
    return static_cast<float>(number);
}

const nlohmann::json& array(const nlohmann::json& object, const char* key) {
    const auto& value = required(object, key);
    if (!value.is_array()) wrongKind(value, key, "an array");
    return value;
}

}  // namespace

void expectObject(const nlohmann::json& form, const char* typeName) {
    if (!form.is_object()) wrongKind(form, typeName, "an object");
}

const nlohmann::json& required(const nlohmann::json& object, const char* key) {
    // On a non-object, find would just return end, and the caller would be told of a missing key
    // instead of a wrong kind.
    if (!object.is_object()) wrongKind(object, key, "inside an object");
    const auto it = object.find(key);
    if (it == object.end())
        throw nlohmann::json::out_of_range::create(403, std::string("key '") + key + "' not found", &object);
    return *it;
}

std::string text(const nlohmann::json& object, const char* key) {
    const auto& value = required(object, key);
    if (!value.is_string()) wrongKind(value, key, "a string");
    return value.get<std::string>();
}

std::int64_t integer(const nlohmann::json& object, const char* key) {
    const auto& value = required(object, key);
    // is_number_integer is also true for unsigned values, so those are excluded here and get their
    // own range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        // Without this test 9223372036854775808 would wrap to a negative number.
        if (unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(unsignedValue);
    } else if (value.is_number_float()) {
        // 3.0 reads as 3 and 3.5 is refused. NaN fails the equality with its own truncation; an
        // infinity passes that and is stopped by the range bounds.
        const double number = value.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (std::trunc(number) == number && number >= -9223372036854775808.0 &&
            number < 9223372036854775808.0)
            return static_cast<std::int64_t>(number);
    }
    wrongKind(value, key, "an integer within the signed 64-bit range");
}

double number(const nlohmann::json& object, const char* key) {
    return readNumber(required(object, key), key);
}

float number32(const nlohmann::json& object, const char* key) {
    return readNumber32(required(object, key), key);
}

bool boolean(const nlohmann::json& object, const char* key) {
    const auto& value = required(object, key);
    if (!value.is_boolean()) wrongKind(value, key, "a boolean");
    return value.get<bool>();
}

std::vector<float> floats(const nlohmann::json& object, const char* key) {
    const auto& values = array(object, key);
    std::vector<float> out;
    out.reserve(values.size());
    // An error in an element names the array's key, not the element's position. An empty array
    // gives an empty vector.
    for (const auto& value : values) out.push_back(readNumber32(value, key));
    return out;
}

std::vector<double> doubles(const nlohmann::json& object, const char* key) {
    const auto& values = array(object, key);
    std::vector<double> out;
    out.reserve(values.size());
    for (const auto& value : values) out.push_back(readNumber(value, key));
    return out;
}

Date date(const nlohmann::json& object, const char* key) {
    const auto& value = required(object, key);
    const double seconds = readNumber(value, key);
    // The system clock counts 64-bit nanoseconds from 1970, about 292 years either way; leave a year
    // of margin so the sum below cannot overflow.
    constexpr double limit = 290.0 * 365.25 * 86400.0;
    // The limit is measured from 1970, not 2001, because that is where the clock's own count
    // starts: a stored -978307200 is 0 here.
    const double unixSeconds = seconds + static_cast<double>(referenceDateUnixSeconds);
    // NaN compares false with the limit, so without the finiteness test it would reach the
    // conversion below.
    if (!std::isfinite(seconds) || std::fabs(unixSeconds) > limit)
        wrongKind(value, key, "a date within the range of the system clock");
    // Whole microseconds: a double holds today's dates to about a tenth of a microsecond, so a time
    // written from whole microseconds reads back exactly.
    const auto since = std::chrono::duration_cast<Date::duration>(
        std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(seconds)));
    return Date(std::chrono::seconds(referenceDateUnixSeconds)) + since;
}

std::string uuid(const nlohmann::json& object, const char* key) {
    const auto& value = required(object, key);
    if (!value.is_string()) wrongKind(value, key, "a UUID string");
    std::string text = value.get<std::string>();
    bool valid = text.size() == 36;
    for (std::size_t i = 0; valid && i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        char& c = text[i];
        // Folding to upper case before the test lets the test accept only A to F and leaves the
        // returned text in one form. Hyphens are required at 8, 13, 18 and 23, which gives groups
        // of 8, 4, 4, 4 and 12 digits.
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        valid = hyphen ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    }
    if (!valid) wrongKind(value, key, "a UUID string");
    return text;
}

// Inverse of date; a moment before 2001 gives a negative result, one second before it -1.0.
double secondsSinceReferenceDate(Date date) {
    const auto since = date - Date(std::chrono::seconds(referenceDateUnixSeconds));
    return std::chrono::duration<double>(since).count();
}

}  // namespace aurelon::storedform
