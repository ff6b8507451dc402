#pragma once

#include <nlohmann/json_fwd.hpp>

#include "aurelon/diarizer/clustering/Speaker.h"

// The stored forms of Speaker and RawEmbedding: JSON objects keyed by the field names, dates as
// seconds since 2001-01-01 00:00:00 UTC, segment ids as UUID texts. Every key is required when
// reading; a missing key or a value of another kind throws nlohmann::json::exception naming the key.
// Reading takes every value as stored: nothing is normalised, capped or recalculated.
template <>
struct nlohmann::adl_serializer<aurelon::RawEmbedding> {
    static void to_json(nlohmann::json& json, const aurelon::RawEmbedding& raw);
    static aurelon::RawEmbedding from_json(const nlohmann::json& json);
};

template <>
struct nlohmann::adl_serializer<aurelon::Speaker> {
    static void to_json(nlohmann::json& json, const aurelon::Speaker& speaker);
    static aurelon::Speaker from_json(const nlohmann::json& json);
};
