#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "aurelon/tts/kokoro/g2p/KokoroAneLexicon.h"
#include "aurelon/tts/kokoro/g2p/english/KokoroAneEnglishPhonemizer.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinCustomLexicon.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinJiebaHmm.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinDict.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAnePhonemeChunk.h"

namespace aurelon {

// The grapheme-to-phoneme converters the Kokoro front ends call, as one table of entry points, so the
// front ends and their loaders never depend on how a language is converted. available() fills the
// entries whose converters this library has; a converter still missing leaves its entry empty, and
// calling it through the table fails with KokoroAneError::modelNotLoaded naming the converter (the
// MeCab asset check then only asks that the file is not empty). Tests fill the table with fakes.
//
// Every entry may be called from any thread; the converters they build are immutable or serialise
// their own calls.
struct KokoroAneConverters {
    // A built converter of one language's normalised text into a Kokoro phoneme string. `stop` ends a
    // conversion that waits on a download (French fetches its word model at the first unknown word)
    // with dispatch::CancellationError.
    using TextConverter = std::function<std::string(std::string_view text, std::stop_token stop)>;
    // The French converter's question for a word its lexicon lacks: a pronunciation, nothing, or an
    // exception (which ends that conversion). `stop` is the conversion's.
    using WordFallback =
        std::function<std::optional<std::string>(const std::string& word, std::stop_token stop)>;
    // The g2pW polyphone model, as the Mandarin converter's pieces build and read it; the loaders only
    // carry it from one entry to the other (null: no model).
    using PolyphoneModel = std::shared_ptr<void>;
    // A built Mandarin converter: the text's phonemes with the source of every pause mark, reading the
    // user's words from `lexicon` first.
    using MandarinConverter =
        std::function<KokoroAnePhonemeChunk(std::string_view text, const MandarinCustomLexicon& lexicon)>;

    // English: the phonemizer's phoneme string for a normalised text.
    std::function<std::string(const KokoroAneEnglishPhonemizer& phonemizer, std::string_view text,
                              const KokoroAneEnglishPhonemizer::Fallback& fallback)>
        englishPhonemizer;
    // French and Spanish lexicon files ("fr_lexicon_cache.json", "es_lexicon_cache.json").
    std::function<KokoroAneLexicon(const std::filesystem::path& file)> lexiconReader;
    std::function<TextConverter(KokoroAneLexicon lexicon, WordFallback fallback)> french;
    // Spanish is pure rules over a lexicon of exceptions; the result may hold no letter.
    std::function<std::string(std::string_view text, const KokoroAneLexicon& lexicon)> spanish;
    // Japanese, built from the folder of the MeCab dictionary and "ja_words.txt".
    std::function<TextConverter(const std::filesystem::path& folder)> japanese;
    // Half-width katakana folded into full-width forms (and "～" before a digit into "〜").
    std::function<std::string(std::string_view text)> halfWidthFolding;
    // Throws when a downloaded Japanese file (by its name) is not what its reader expects.
    std::function<void(const std::string& name, const std::filesystem::path& file)> mecabAssetCheck;
    // Mandarin: the pinyin dictionaries, the jieba segmenter (from the folder of its three tables),
    // the g2pW model (from its folder) and the converter over them.
    std::function<MandarinPinyinDict(const std::filesystem::path& singles,
                                     const std::filesystem::path& phrases)>
        pinyin;
    std::function<MandarinJiebaHmm(const std::filesystem::path& folder)> jieba;
    std::function<PolyphoneModel(const std::filesystem::path& folder)> g2pw;
    std::function<MandarinConverter(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                                    PolyphoneModel g2pw)>
        mandarin;

    // The entries of the converters this library holds: English phonemizer, pinyin, jieba, g2pW (a
    // MandarinG2pwModel read from "g2pw.mlmodelc", "vocab.txt" and "POLYPHONIC_CHARS.txt"), the
    // Mandarin converter (a MandarinG2P over them; `g2pw` must come from the g2pw entry or be null),
    // and Japanese with its half-width folding and MeCab asset check.
    static KokoroAneConverters available();

    // The entries called by name: an empty one throws modelNotLoaded with the converter's name
    // ("KokoroAneEnglishPhonemizer", "KokoroAneLexicon", "FrenchG2P", "SpanishG2P", "JapaneseG2P",
    // "JapaneseCutlet", "MandarinPinyinDict", "MandarinJiebaHmm", "MandarinG2pwModel", "MandarinG2P").
    std::string phonemizeEnglish(const KokoroAneEnglishPhonemizer& phonemizer, std::string_view text,
                                 const KokoroAneEnglishPhonemizer::Fallback& fallback) const;
    KokoroAneLexicon readLexicon(const std::filesystem::path& file) const;
    TextConverter makeFrench(KokoroAneLexicon lexicon, WordFallback fallback) const;
    std::string phonemizeSpanish(std::string_view text, const KokoroAneLexicon& lexicon) const;
    TextConverter makeJapanese(const std::filesystem::path& folder) const;
    std::string foldHalfWidthForms(std::string_view text) const;
    // Unfilled: a file without bytes fails with modelNotLoaded("Japanese G2P asset <name> is empty").
    void checkMecabAsset(const std::string& name, const std::filesystem::path& file) const;
    MandarinPinyinDict loadPinyin(const std::filesystem::path& singles,
                                  const std::filesystem::path& phrases) const;
    MandarinJiebaHmm loadJieba(const std::filesystem::path& folder) const;
    PolyphoneModel loadG2pw(const std::filesystem::path& folder) const;
    MandarinConverter makeMandarin(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                                   PolyphoneModel g2pw) const;
};

}  // namespace aurelon
