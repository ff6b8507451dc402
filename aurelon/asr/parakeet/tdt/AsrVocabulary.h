#pragma once

#include <string>
#include <unordered_map>

namespace aurelon {

// Token id to word piece, as a model set's vocabulary file gives it. A leading "▁" marks a word start.
using AsrVocabulary = std::unordered_map<int, std::string>;

}  // namespace aurelon
