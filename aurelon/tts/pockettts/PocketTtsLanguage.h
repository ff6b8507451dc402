#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// The PocketTTS language packs. Six packs have a flow model of 6 transformer layers, the five "24l"
// packs one of 24.
enum class PocketTtsLanguage {
    english,
    english2026Apr,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L,
};

// "english", "english_2026-04", "french_24l", "german", ... "spanish_24l".
const char* rawValue(PocketTtsLanguage language);
// The pack whose raw value is exactly this text (case-sensitive); folder names such as
// "english_2026-10" are not raw values.
std::optional<PocketTtsLanguage> pocketTtsLanguage(std::string_view rawValue);
// The eleven packs in declaration order.
const std::vector<PocketTtsLanguage>& allPocketTtsLanguages();

// The pack's folder in the model repository. The two English packs swap names: `english` lives in
// "v2.1/english_2026-10" and `english2026Apr` in "v2.1/english"; every other pack in "v2.1/" + raw value.
std::string repoSubdirectory(PocketTtsLanguage language);
// Layers of the flow model, which is also the number of key/value cache layers of its voices.
int transformerLayers(PocketTtsLanguage language);
// Sampling temperature when the caller gives none: 0.3 for `english`, 0.7 for every other pack.
float defaultTemperature(PocketTtsLanguage language);
bool isEnglish(PocketTtsLanguage language);

}  // namespace aurelon
