#pragma once

// Reading and writing the keyed stored forms of the diarization types. Internal to the coding
// sources: it brings in the whole JSON library.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace aurelon::storedform {

using Date = std::chrono::system_clock::time_point;

// Every reader throws nlohmann::json::exception naming the key when it is missing or holds a value
// of another kind: out_of_range 403 for a missing key, type_error 302 for a wrong kind.
const nlohmann::json& required(const nlohmann::json& object, const char* key);
std::string text(const nlohmann::json& object, const char* key);
// An integer, or a number with no fractional part, within the signed 64-bit range.
std::int64_t integer(const nlohmann::json& object, const char* key);
double number(const nlohmann::json& object, const char* key);
// A number within the range of 32-bit floats.
float number32(const nlohmann::json& object, const char* key);
bool boolean(const nlohmann::json& object, const char* key);
std::vector<float> floats(const nlohmann::json& object, const char* key);
std::vector<double> doubles(const nlohmann::json& object, const char* key);
// Seconds since 2001-01-01 00:00:00 UTC, within the range the system clock holds.
Date date(const nlohmann::json& object, const char* key);
// A UUID in its hyphenated text form, in either case; returned in upper case.
std::string uuid(const nlohmann::json& object, const char* key);

double secondsSinceReferenceDate(Date date);
// Throws a type error naming the key when a form is not an object.
void expectObject(const nlohmann::json& form, const char* typeName);

}  // namespace aurelon::storedform
