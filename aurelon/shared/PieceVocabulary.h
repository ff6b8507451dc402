#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace aurelon {

// Token id to piece.
using PieceVocabulary = std::unordered_map<int, std::string>;

// Reads a "vocab.json" that is either a JSON array of strings (the string at index i is the piece of
// id i) or a JSON object of strings whose keys are decimal ids, optionally signed ("7", "+7", "-1");
// other keys, and ids outside the range of int, are skipped. When two keys name one id ("7" and "+7"),
// the later one in the file wins.
//
// Anything else, including text that is not JSON, is ASRError::processingFailed "Failed to parse
// vocab.json (expected array or dict)". A file that cannot be read throws std::system_error.
PieceVocabulary readPieceVocabulary(const std::filesystem::path& file);
// The same for the file's text.
PieceVocabulary parsePieceVocabulary(std::string_view json);

}  // namespace aurelon
