#pragma once

#include <nlohmann/json_fwd.hpp>

#include "aurelon/diarizer/core/DiarizerTypes.h"

namespace aurelon {

// The stored forms of ChunkEmbedding and PipelineTimings: JSON objects keyed by the field names.
// Every key is required when reading; a missing key or a value of another kind throws
// nlohmann::json::exception naming the key. PipelineTimings reads its totals as stored.
void to_json(nlohmann::json& json, const ChunkEmbedding& embedding);
void from_json(const nlohmann::json& json, ChunkEmbedding& embedding);
void to_json(nlohmann::json& json, const PipelineTimings& timings);
void from_json(const nlohmann::json& json, PipelineTimings& timings);

}  // namespace aurelon
