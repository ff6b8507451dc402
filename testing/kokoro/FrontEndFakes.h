#pragma once

// The Kokoro front ends' assets on a local hub, and a table of fake converters, for the suites that
// link the speech library. Header-only, because only those suites know the converter table.
//
//   namespace tk = testing::kokoro;
//   tk::serveSharedFrontEnd(hub, staging.path());       // lexicons and both G2P model sets
//   tk::serveMandarinAssets(hub);                       // ANE-zh/assets and ANE-zh/g2pw
//   tk::serveJapaneseAssets(hub);                       // ANE-ja/assets
//   tk::serveFrontEndAssets(hub, staging.path());       // all three
//   tk::FakeConverters fakes;                           // pinyin and jieba real, the rest scripted
//   auto converters = fakes.table();
//
// The fakes answer deterministically from what they were given and record every call:
// - English spells each blank-separated word from the custom lexicon, the case-sensitive map, the
//   lower-case map, else asks the fallback with the lower-cased word (a word nothing knows is
//   dropped); words joined by one space.
// - The lexicon reader reads the JSON lexicon format ("lower", optional "caseSensitive" and
//   "hAspire", token arrays joined) and fails like the real reader on a file it cannot read.
// - French spells each word from the lexicon's "lower", else from the fallback, joined by spaces;
//   Spanish from the lexicon, else the word lower-cased.
// - Japanese is built from a folder that must hold "ja_words.txt"; it rejects empty text with the
//   real converter's message and answers "ja(" + text + ")". Folding turns half-width ｱ into ア.
//   The Japanese asset check only asks for a non-empty file.
// - g2pW compares the label count written in "g2pw.mlmodelc/labels" with the lines of
//   "POLYPHONIC_CHARS.txt" and fails with the real model's message when they differ.
// - Mandarin answers "zh(" + text + ")" with every "，" written as "," and recorded as its source.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/frontend/KokoroAneConverters.h"
#include "platform/foundation/BoundedJson.h"
#include "testing/g2p/G2PModelSet.h"
#include "testing/hub/LocalHub.h"
#include "testing/kokoro/EnglishLexiconFiles.h"
#include "testing/kokoro/KokoroHub.h"
#include "testing/kokoro/MandarinAssetFiles.h"

namespace testing::kokoro {

// The repository paths the hub was asked for with GET, in order ("ANE-zh/assets/pinyin_single.bin").
inline std::vector<std::string> fetchedPaths(const LocalHub& hub) {
    const std::string prefix = "/" + remotePath() + "/resolve/" + revision() + "/";
    std::vector<std::string> paths;
    for (const auto& request : hub.requests("/resolve/"))
        if (request.method == "GET" && request.path.rfind(prefix, 0) == 0)
            paths.push_back(request.path.substr(prefix.size()));
    return paths;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string frenchLexiconJson() {
    return R"({"lower": {"bonjour": ["b", "ɔ̃", "ʒ", "u", "ʁ"], "le": ["l", "ə"], "monde": ["m", "ɔ̃", "d"]},
              "caseSensitive": {}, "hAspire": ["haricot"]})";
}
inline std::string spanishLexiconJson() {
    return R"({"lower": {"bob": ["b", "ɔ", "b"], "hola": ["ˈ", "o", "l", "a"]}})";
}

inline const std::vector<std::string>& jiebaTableNames() {
    static const std::vector<std::string> names{"jieba_hmm_start.bin", "jieba_hmm_trans.bin",
                                                "jieba_hmm_emit.bin"};
    return names;
}
inline const std::vector<std::string>& japaneseAssetNames() {
    static const std::vector<std::string> names{"sys.dic", "unk.dic", "char.bin", "matrix.bin",
                                                "ja_words.txt"};
    return names;
}

// Publishes a file at the top of the Kokoro hub repository ("us_lexicon_cache.json",
// "ANE-zh/assets/pinyin_single.bin").
inline void serveTopLevelFile(LocalHub& hub, const std::string& path, const std::string& bytes) {
    hub.addFile(remotePath(), path, bytes, {}, revision());
}

// The four lexicons ("gb" is the American one again) and the English and multilingual G2P model
// sets, written under `staging` and published at the repository's top level.
inline void serveSharedFrontEnd(LocalHub& hub, const std::filesystem::path& staging,
                                const testing::g2p::MultilingualOptions& multilingual = {}) {
    serveTopLevelFile(hub, "us_lexicon_cache.json", englishLexiconJson());
    serveTopLevelFile(hub, "gb_lexicon_cache.json", englishLexiconJson());
    serveTopLevelFile(hub, "fr_lexicon_cache.json", frenchLexiconJson());
    serveTopLevelFile(hub, "es_lexicon_cache.json", spanishLexiconJson());
    const std::filesystem::path folder = staging / "kokoro-front-end";
    std::filesystem::remove_all(folder);
    testing::g2p::writeEnglishModelSet(folder);
    testing::g2p::writeMultilingualModelSet(folder, multilingual);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory())
            hub.addTree(remotePath(), entry.path(), name, {}, revision());
        else
            serveTopLevelFile(hub, name, readFile(entry.path()));
    }
}

inline std::string jiebaEmit() {
    return emitRecord(0x4E2D, {-1.0f, -2.0f, -3.0f, -4.0f}) +
           emitRecord(0x6587, {-2.0f, -3.0f, -1.0f, -4.0f});
}
inline std::string jiebaTable(const std::string& name) {
    if (name == "jieba_hmm_start.bin") return hmmStart(sampleStart());
    if (name == "jieba_hmm_trans.bin") return hmmTrans(sampleTrans());
    return jiebaEmit();
}
inline std::string polyphonicChars() {
    return "行\tㄏㄤˊ\n行\tㄒㄧㄥˊ\n得\tㄉㄜˊ\n";
}

// "ANE-zh/assets/" (pinyin dictionaries of the sample readings, jieba tables) and "ANE-zh/g2pw/"
// ("vocab.txt", "POLYPHONIC_CHARS.txt" of three labels).
inline void serveMandarinAssets(LocalHub& hub) {
    serveTopLevelFile(hub, "ANE-zh/assets/pinyin_single.bin", singlesFile(sampleSingles()));
    serveTopLevelFile(hub, "ANE-zh/assets/pinyin_phrases.bin", phrasesFile(samplePhrases()));
    for (const std::string& name : jiebaTableNames())
        serveTopLevelFile(hub, "ANE-zh/assets/" + name, jiebaTable(name));
    serveTopLevelFile(hub, "ANE-zh/g2pw/vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n行\n得\n");
    serveTopLevelFile(hub, "ANE-zh/g2pw/POLYPHONIC_CHARS.txt", polyphonicChars());
}

// The g2pW bundle the Mandarin model download places in the repository folder: here a placeholder
// that states the number of labels its model emits.
inline void writeG2pwBundle(const std::filesystem::path& repoFolder, int labels = 3) {
    std::filesystem::create_directories(repoFolder / "g2pw" / "g2pw.mlmodelc");
    std::ofstream(repoFolder / "g2pw" / "g2pw.mlmodelc" / "labels", std::ios::binary) << labels;
}

// "ANE-ja/assets/" with placeholder files of a few bytes each.
inline void serveJapaneseAssets(LocalHub& hub) {
    for (const std::string& name : japaneseAssetNames())
        serveTopLevelFile(hub, "ANE-ja/assets/" + name,
                          name == "ja_words.txt" ? "がっこう\n" : name + " bytes");
}

// Everything above: the shared folder, the Mandarin and the Japanese assets.
inline void serveFrontEndAssets(LocalHub& hub, const std::filesystem::path& staging) {
    serveSharedFrontEnd(hub, staging);
    serveMandarinAssets(hub);
    serveJapaneseAssets(hub);
}

class FakeConverters {
public:
    struct Calls {
        std::vector<std::string> english;
        std::vector<std::string> englishFallbacks;
        // The lower-case map each English call was given (its address, only for identity: a degraded
        // phonemizer's map is gone after its call) and its size, and the custom lexicon's size.
        std::vector<const aurelon::PronunciationMap*> englishMaps;
        std::vector<std::size_t> englishMapSizes;
        std::vector<std::size_t> englishCustomSizes;
        std::vector<std::filesystem::path> lexicons;
        int frenchBuilt = 0;
        std::vector<std::string> french;
        std::vector<std::string> spanish;
        std::vector<std::filesystem::path> japaneseFolders;
        std::vector<std::string> japanese;
        std::vector<std::string> folds;
        std::vector<std::filesystem::path> g2pwFolders;
        int mandarinBuilt = 0;
        std::vector<bool> mandarinJieba;
        std::vector<bool> mandarinG2pw;
        std::vector<std::string> mandarin;
        std::vector<aurelon::MandarinCustomLexicon> mandarinLexicons;
    };

    FakeConverters() : state_(std::make_shared<State>()) {}

    Calls calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }

    // The table: pinyin and jieba real (available()), the rest fakes over this object's record.
    std::shared_ptr<aurelon::KokoroAneConverters> table() const {
        using aurelon::KokoroAneConverters;
        auto table = std::make_shared<KokoroAneConverters>(KokoroAneConverters::available());
        const std::shared_ptr<State> state = state_;
        table->englishPhonemizer = [state](const aurelon::KokoroAneEnglishPhonemizer& phonemizer,
                                           std::string_view text,
                                           const aurelon::KokoroAneEnglishPhonemizer::Fallback& fallback) {
            {
                std::lock_guard lock(state->mutex);
                state->calls.english.emplace_back(text);
                state->calls.englishMaps.push_back(&phonemizer.wordToPhonemes());
                state->calls.englishMapSizes.push_back(phonemizer.wordToPhonemes().size());
                state->calls.englishCustomSizes.push_back(phonemizer.customLexicon().size());
            }
            std::vector<std::string> spelled;
            for (const std::string& word : words(text)) {
                const std::string key = lower(word);
                if (auto custom = phonemizer.customLexicon().find(word);
                    custom != phonemizer.customLexicon().end()) {
                    spelled.push_back(custom->second);
                } else if (auto exact = phonemizer.caseSensitiveWordToPhonemes().find(word);
                           exact != phonemizer.caseSensitiveWordToPhonemes().end()) {
                    spelled.push_back(join(exact->second));
                } else if (auto known = phonemizer.wordToPhonemes().find(key);
                           known != phonemizer.wordToPhonemes().end()) {
                    spelled.push_back(join(known->second));
                } else {
                    {
                        std::lock_guard lock(state->mutex);
                        state->calls.englishFallbacks.push_back(key);
                    }
                    if (auto tokens = fallback ? fallback(key) : std::nullopt)
                        spelled.push_back(join(*tokens));
                }
            }
            return join(spelled, " ");
        };
        table->lexiconReader = [state](const std::filesystem::path& file) {
            {
                std::lock_guard lock(state->mutex);
                state->calls.lexicons.push_back(file);
            }
            aurelon::KokoroAneLexicon lexicon;
            try {
                const auto json = platform::foundation::parseBoundedJsonOrThrow(readFile(file));
                for (const auto& [word, tokens] : json.at("lower").items())
                    lexicon.lower[word] = join(tokens.get<std::vector<std::string>>());
                if (json.contains("caseSensitive"))
                    for (const auto& [word, tokens] : json.at("caseSensitive").items())
                        lexicon.caseSensitive[word] = join(tokens.get<std::vector<std::string>>());
                if (json.contains("hAspire"))
                    for (const auto& word : json.at("hAspire"))
                        lexicon.hAspireWords.insert(word.get<std::string>());
            } catch (const std::exception& error) {
                throw aurelon::KokoroAneError::inputProcessingFailed(
                    "Failed to load lexicon cache " + file.filename().string() + ": " + error.what());
            }
            return lexicon;
        };
        table->french = [state](aurelon::KokoroAneLexicon lexicon,
                                KokoroAneConverters::WordFallback fallback) {
            {
                std::lock_guard lock(state->mutex);
                ++state->calls.frenchBuilt;
            }
            return KokoroAneConverters::TextConverter(
                [state, lexicon = std::move(lexicon), fallback = std::move(fallback)](std::string_view text,
                                                                                      std::stop_token stop) {
                    {
                        std::lock_guard lock(state->mutex);
                        state->calls.french.emplace_back(text);
                    }
                    std::vector<std::string> spelled;
                    for (const std::string& word : words(text)) {
                        if (auto known = lexicon.lower.find(lower(word)); known != lexicon.lower.end())
                            spelled.push_back(known->second);
                        else if (auto answer = fallback(word, stop))
                            spelled.push_back(*answer);
                    }
                    return join(spelled, " ");
                });
        };
        table->spanish = [state](std::string_view text, const aurelon::KokoroAneLexicon& lexicon) {
            {
                std::lock_guard lock(state->mutex);
                state->calls.spanish.emplace_back(text);
            }
            std::vector<std::string> spelled;
            for (const std::string& word : words(text)) {
                auto known = lexicon.lower.find(lower(word));
                spelled.push_back(known != lexicon.lower.end() ? known->second : lower(word));
            }
            return join(spelled, " ");
        };
        table->japanese = [state](const std::filesystem::path& folder) {
            readFile(folder / "ja_words.txt");  // the real converter reads it at construction
            {
                std::lock_guard lock(state->mutex);
                state->calls.japaneseFolders.push_back(folder);
            }
            return KokoroAneConverters::TextConverter([state](std::string_view text, std::stop_token) {
                {
                    std::lock_guard lock(state->mutex);
                    state->calls.japanese.emplace_back(text);
                }
                if (text.empty())
                    throw aurelon::KokoroAneError::inputProcessingFailed("Japanese G2P received empty text.");
                return "ja(" + std::string(text) + ")";
            });
        };
        // The placeholder Japanese files are checked only for being non-empty (the unfilled check).
        table->mecabAssetCheck = nullptr;
        table->halfWidthFolding = [state](std::string_view text) {
            {
                std::lock_guard lock(state->mutex);
                state->calls.folds.emplace_back(text);
            }
            std::string folded(text);
            for (auto at = folded.find("ｱ"); at != std::string::npos; at = folded.find("ｱ"))
                folded.replace(at, std::string("ｱ").size(), "ア");
            return folded;
        };
        table->g2pw = [state](const std::filesystem::path& folder) -> KokoroAneConverters::PolyphoneModel {
            {
                std::lock_guard lock(state->mutex);
                state->calls.g2pwFolders.push_back(folder);
            }
            const int labels = std::stoi(readFile(folder / "g2pw.mlmodelc" / "labels"));
            const std::string catalogue = readFile(folder / "POLYPHONIC_CHARS.txt");
            const auto lines = static_cast<int>(std::count(catalogue.begin(), catalogue.end(), '\n'));
            if (labels != lines)
                throw std::runtime_error("g2pW model signature mismatch: model emits " +
                                         std::to_string(labels) +
                                         " labels but POLYPHONIC_CHARS.txt defines " + std::to_string(lines));
            return std::make_shared<int>(labels);
        };
        table->mandarin = [state](aurelon::MandarinPinyinDict, std::optional<aurelon::MandarinJiebaHmm> jieba,
                                  KokoroAneConverters::PolyphoneModel g2pw) {
            {
                std::lock_guard lock(state->mutex);
                ++state->calls.mandarinBuilt;
                state->calls.mandarinJieba.push_back(jieba.has_value());
                state->calls.mandarinG2pw.push_back(g2pw != nullptr);
            }
            return KokoroAneConverters::MandarinConverter([state](
                                                              std::string_view text,
                                                              const aurelon::MandarinCustomLexicon& lexicon) {
                {
                    std::lock_guard lock(state->mutex);
                    state->calls.mandarin.emplace_back(text);
                    state->calls.mandarinLexicons.push_back(lexicon);
                }
                aurelon::KokoroAnePhonemeChunk chunk{"zh(", aurelon::KokoroAnePunctuationSources{}};
                const std::string comma = "，";
                std::size_t scalars = 3;
                for (std::size_t at = 0; at < text.size();) {
                    if (text.compare(at, comma.size(), comma) == 0) {
                        chunk.sources->emplace(static_cast<std::int64_t>(scalars), comma);
                        chunk.phonemes += ",";
                        at += comma.size();
                    } else {
                        const auto lead = static_cast<unsigned char>(text[at]);
                        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
                        chunk.phonemes.append(text.substr(at, length));
                        at += length;
                    }
                    ++scalars;
                }
                chunk.phonemes += ")";
                return chunk;
            });
        };
        return table;
    }

    static std::vector<std::string> words(std::string_view text) {
        std::vector<std::string> out;
        std::string current;
        for (const char c : text) {
            if (c == ' ' || c == '\n' || c == '\t') {
                if (!current.empty()) out.push_back(std::move(current));
                current.clear();
            } else {
                current += c;
            }
        }
        if (!current.empty()) out.push_back(std::move(current));
        return out;
    }
    static std::string lower(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
    static std::string join(const std::vector<std::string>& parts, const std::string& separator = "") {
        std::string out;
        for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : separator) + parts[i];
        return out;
    }

private:
    struct State {
        std::mutex mutex;
        Calls calls;
    };
    std::shared_ptr<State> state_;
};

}  // namespace testing::kokoro
