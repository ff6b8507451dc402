/*
 * Binds the language converters to a table of replaceable functions and calls them through it.
 * available() fills the table, and the const methods below look up an entry and forward their
 * arguments to it. An empty entry ends in modelNotLoaded, except for the MeCab asset check, which
 * has a simple substitute. English and Spanish convert directly on each call, whereas French,
 * Japanese and Mandarin first build a converter that the caller keeps and calls repeatedly.
 */
#include "aurelon/tts/kokoro/frontend/KokoroAneConverters.h"

#include <system_error>
#include <utility>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/g2p/french/FrenchG2P.h"
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseG2P.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinG2P.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinG2pwModel.h"
#include "aurelon/tts/kokoro/g2p/spanish/SpanishG2P.h"

namespace aurelon {

namespace fs = std::filesystem;

namespace {

// Returns the entry by reference, so the callable is not copied for each call. The name serves
// only to tell in the error which converter is absent.
template <class Entry>
const Entry& filled(const Entry& entry, const char* name) {
    if (!entry) throw KokoroAneError::modelNotLoaded(name);
    return entry;
}

}  // namespace

// Only stores the functions: no dictionary or model is read until an entry is called.
KokoroAneConverters KokoroAneConverters::available() {
    KokoroAneConverters converters;
    converters.englishPhonemizer = [](const KokoroAneEnglishPhonemizer& phonemizer, std::string_view text,
                                      const KokoroAneEnglishPhonemizer::Fallback& fallback) {
        return phonemizer.phonemize(text, fallback);
    };
    converters.lexiconReader = [](const fs::path& file) { return KokoroAneLexicon::load(file); };
    // The returned function owns the converter through a shared pointer, so copies of that
    // function use one FrenchG2P and its lexicon is not duplicated.
    converters.french = [](KokoroAneLexicon lexicon, WordFallback fallback) -> TextConverter {
        auto g2p = std::make_shared<FrenchG2P>(std::move(lexicon), std::move(fallback));
        return [g2p](std::string_view text, std::stop_token stop) {
            return g2p->phonemize(text, std::move(stop));
        };
    };
    // Keeps nothing between calls, so the caller supplies the lexicon each time.
    converters.spanish = [](std::string_view text, const KokoroAneLexicon& lexicon) {
        return SpanishG2P::phonemize(text, lexicon);
    };
    converters.pinyin = [](const fs::path& singles, const fs::path& phrases) {
        return MandarinPinyinDict::load(singles, phrases);
    };
    converters.jieba = [](const fs::path& folder) {
        return MandarinJiebaHmm(MandarinJiebaHmmTables::load(folder));
    };
    // The polyphone model travels as an opaque pointer from this entry to the Mandarin one.
    converters.g2pw = [](const fs::path& folder) -> PolyphoneModel {
        // The loaded model is const but the opaque pointer type is not, so constness is cast away
        // for the trip. The Mandarin entry restores it, and the model is not modified in between.
        // Ownership stays shared throughout.
        return std::const_pointer_cast<MandarinG2pwModel>(MandarinG2pwModel::load(folder));
    };
    converters.mandarin = [](MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                             PolyphoneModel g2pw) -> MandarinConverter {
        // This cast does not check the type: the pointer must really hold a MandarinG2pwModel.
        // Whoever replaces the g2pw entry with one that yields another type must replace this
        // entry too. A null pointer stays null through the cast.
        auto g2p = std::make_shared<const MandarinG2P>(std::move(dict), std::move(jiebaHmm),
                                                       std::static_pointer_cast<const MandarinG2pwModel>(g2pw));
        // The custom lexicon arrives with each call, so changing it needs no new converter.
        return [g2p](std::string_view text, const MandarinCustomLexicon& lexicon) {
            return g2p->phonemizeTracingPunctuation(text, lexicon);
        };
    };
    converters.japanese = [](const fs::path& folder) {
        // The converter is built here, once, so an exception from its constructor surfaces in
        // makeJapanese and not at the first conversion.
        auto g2p = std::make_shared<const JapaneseG2P>(folder);
        // The stop token is there to fit TextConverter and is not passed on, so a stop request
        // does not reach this conversion, unlike the French one.
        return TextConverter([g2p](std::string_view text, std::stop_token) { return g2p->phonemize(text); });
    };
    converters.halfWidthFolding = [](std::string_view text) { return JapaneseCutlet::foldingHalfWidthForms(text); };
    converters.mecabAssetCheck = [](const std::string& name, const fs::path& file) {
        JapaneseMecabDictionary::validateAsset(name, file);
    };
    return converters;
}

std::string KokoroAneConverters::phonemizeEnglish(
    const KokoroAneEnglishPhonemizer& phonemizer, std::string_view text,
    const KokoroAneEnglishPhonemizer::Fallback& fallback) const {
    return filled(englishPhonemizer, "KokoroAneEnglishPhonemizer")(phonemizer, text, fallback);
}

KokoroAneLexicon KokoroAneConverters::readLexicon(const fs::path& file) const {
    return filled(lexiconReader, "KokoroAneLexicon")(file);
}

// Takes both arguments by value and moves them on, because the converter it returns keeps them
// after this call ends.
KokoroAneConverters::TextConverter KokoroAneConverters::makeFrench(KokoroAneLexicon lexicon,
                                                                   WordFallback fallback) const {
    return filled(french, "FrenchG2P")(std::move(lexicon), std::move(fallback));
}

std::string KokoroAneConverters::phonemizeSpanish(std::string_view text,
                                                  const KokoroAneLexicon& lexicon) const {
    return filled(spanish, "SpanishG2P")(text, lexicon);
}

KokoroAneConverters::TextConverter KokoroAneConverters::makeJapanese(const fs::path& folder) const {
    return filled(japanese, "JapaneseG2P")(folder);
}

std::string KokoroAneConverters::foldHalfWidthForms(std::string_view text) const {
    return filled(halfWidthFolding, "JapaneseCutlet")(text);
}

// An installed check decides alone. Without one the file needs only a readable size above zero:
// one byte passes, an empty file throws modelNotLoaded.
void KokoroAneConverters::checkMecabAsset(const std::string& name, const fs::path& file) const {
    if (mecabAssetCheck) return mecabAssetCheck(name, file);
    const std::uintmax_t size = fs::file_size(file);  // a read error is the check's error
    if (size == 0) throw KokoroAneError::modelNotLoaded("Japanese G2P asset " + name + " is empty");
}

MandarinPinyinDict KokoroAneConverters::loadPinyin(const fs::path& singles, const fs::path& phrases) const {
    return filled(pinyin, "MandarinPinyinDict")(singles, phrases);
}

MandarinJiebaHmm KokoroAneConverters::loadJieba(const fs::path& folder) const {
    return filled(jieba, "MandarinJiebaHmm")(folder);
}

KokoroAneConverters::PolyphoneModel KokoroAneConverters::loadG2pw(const fs::path& folder) const {
    return filled(g2pw, "MandarinG2pwModel")(folder);
}

// The model should come from loadG2pw of a matching table, since its type is hidden from the
// compiler here. The segmenter is optional, and its absence is handed on unchanged.
KokoroAneConverters::MandarinConverter KokoroAneConverters::makeMandarin(
    MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm, PolyphoneModel model) const {
    return filled(mandarin, "MandarinG2P")(std::move(dict), std::move(jiebaHmm), std::move(model));
}

}  // namespace aurelon
