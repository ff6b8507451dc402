#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing::molvane {

// The Molvane grapheme-to-phoneme repository for tests: "molvane_g2p.json" built from small tables,
// and "MolvaneG2P.mlmodelc", a scripted model on the CPU runtime with the real features:
//
//   "chars", "pad": int32 [B, L] (B 1...64, L 1...65)  ->  "best": int32 [B, 3L]
//
// For every input position the model emits the input id (zeroed where "pad" is 1) twice and then the
// blank 0, so the greedy decoding of a row spells the row through the output vocabulary; the first
// output of every row is replaced by the batch size B, which decodes to "[B]". With the default
// tables a request (fr, "#", "Paris", "#") therefore decodes to "[1]fr#{paris}#" in a batch of one:
// the language tag spells its code, "<s1>" and "<s2>" spell "{" and "}", "<unk>" spells "?", and every
// other input spells itself.
//
//   namespace tm = testing::molvane;
//   tm::writeRepository(folder);                    // default tables, int32 output
//   auto data = aurelon::MolvaneG2PData::load(folder / "molvane_g2p.json");
//   auto model = platform::coreml::MLModel::load(folder / "MolvaneG2P.mlmodelc");
//
// Ids 1...64 of both vocabularies are reserved for the batch sizes (inputs "<b1>"..."<b64>", outputs
// "[1]"..."[64]"); "<pad>" is id 0, the other eight tags follow, then "#", the apostrophe, ASCII letters and
// digits, the accented letters of French and Spanish and the Devanagari block.

struct Lexicon {
    std::map<std::string, std::string> words;
    std::map<std::string, std::string> inContext;
};

struct Tables {
    std::vector<std::string> in;
    std::vector<std::string> out;
    // Language code -> key -> phonemes.
    std::map<std::string, std::map<std::string, std::string>> numbers;
    std::map<std::string, Lexicon> lexicon;
};

// The default tables: the vocabularies above; number tables for "hi", "fr" and "es" whose every key
// the number reading uses maps to an invented word (numberWord); lexicons for every language.
Tables defaultTables();
// The invented number word of `key` in `code`: "ˈ" + code initial + key, and for Spanish an "o" more
// ("ˈh7", "ˈf21", "ˈe21o", "ˈfthousand").
std::string numberWord(const std::string& code, const std::string& key);
// The last input id of `entry` (a tag or one scalar).
std::int32_t inputId(const Tables& tables, const std::string& entry);

// The JSON text of the data file.
std::string dataJson(const Tables& tables);
void writeDataFile(const std::filesystem::path& file, const Tables& tables);

// How the model hands out "best".
enum class Best { int32, float32, float16, short_, missing };
// Writes the scripted model bundle at `bundle` (…/MolvaneG2P.mlmodelc). Another `charsName` makes a
// model the runtime refuses to run with the real inputs.
void writeModel(const std::filesystem::path& bundle, Best best = Best::int32,
                const std::string& charsName = "chars");

// Both files into `folder`.
void writeRepository(const std::filesystem::path& folder, const Tables& tables = defaultTables(),
                     Best best = Best::int32);

// What the model spells for one request in a batch of `batch` rows, with the default tables:
// "[batch]" + code + before + "{" + lower-cased word + "}" + after.
std::string spelled(int batch, const std::string& code, const std::string& before, const std::string& word,
                    const std::string& after);

}  // namespace testing::molvane
