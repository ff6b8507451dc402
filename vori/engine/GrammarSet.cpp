/*
 * Maps a language code to a row of a fixed table, fetches that language's grammars and hands them
 * to the driver with the row's separator. The row index ties everything together: it selects both
 * the table row and the library's matching set of lazily loaded grammars. A grammar is decoded
 * under a once-flag on first need, and its outcome, whether loaded, absent or failed, is kept for
 * later calls.
 */
#include "vori/engine/GrammarSet.h"

#include <cstring>

#include "vori/engine/GrammarDriver.h"
#include "vori/grammars/EmbeddedGrammars.h"

namespace vori::fst {
namespace {

// Row order matters: a row's position is also its index into languages_, and the per-language
// functions at the end pass fixed positions, so moving "hi" from 4 would make hi::normalize run
// another language.
struct LanguageRow {
    const char* code;
    bool hasPost;
    const char* separator;
};

// The language table: which grammars each language runs and how its spoken tokens are joined.
constexpr std::array<LanguageRow, 8> kLanguages{{
    {"en", true, " "},
    {"de", false, " "},
    {"es", false, " "},
    {"fr", false, " "},
    {"hi", true, " "},
    {"it", false, " "},
    {"ja", false, ""},
    {"zh", false, ""},
}};

// These strings must equal the role text stored with the embedded grammars, because embeddedSource
// compares them exactly; note that post is spelled "postprocess".
const char* roleName(GrammarRole role) {
    switch (role) {
        case GrammarRole::classify:
            return "classify";
        case GrammarRole::verbalize:
            return "verbalize";
        case GrammarRole::post:
            return "postprocess";
    }
    return "";
}

std::optional<GrammarBlob> embeddedSource(std::string_view language, GrammarRole role) {
    for (const auto& grammar : grammars::embedded_grammars()) {
        if (language == grammar.language && std::strcmp(grammar.role, roleName(role)) == 0) {
            return GrammarBlob{grammar.data, grammar.size};
        }
    }
    return std::nullopt;
}

}  // namespace

// Threads arriving during the first load wait in call_once, which also makes the members written
// inside it visible to them, so the reads below need no lock.
const Grammar* GrammarStatic::get(const GrammarSource& source, std::string_view language, GrammarRole role,
                                  std::atomic<std::size_t>& loads) {
    std::call_once(once_, [&] {
        // The source is called outside the try block, so an exception from it leaves the once-flag
        // unset and the next call tries again. An empty result is final: later calls return null
        // without asking again.
        const auto blob = source ? source(language, role) : std::nullopt;
        if (!blob) return;
        // Counted before decoding, so a grammar that fails to load still adds one, while an absent
        // one adds nothing.
        ++loads;
        try {
            grammar_ = load_gz(blob->data, blob->size);
        } catch (const GrammarError& error) {
            failure_ = error.kind();
        } catch (const std::exception&) {
            // Running out of memory while decoding counts as a grammar that cannot be read.
            failure_ = GrammarError::Kind::invalidBinary;
        }
    });
    if (failure_) {
        throw *failure_ == GrammarError::Kind::invalidGzip ? GrammarError::invalidGzip()
                                                           : GrammarError::invalidBinary();
    }
    return grammar_.get();
}

GrammarLibrary::GrammarLibrary(GrammarSource source) : source_(std::move(source)) {}

GrammarLibrary& GrammarLibrary::embedded() {
    // Never destroyed: grammars stay loaded for the life of the process, and calls made while the
    // process exits still find them.
    static GrammarLibrary* library = new GrammarLibrary(embeddedSource);
    return *library;
}

std::optional<std::size_t> GrammarLibrary::language_index(std::string_view code) {
    if (code.size() != 2) return std::nullopt;
    for (std::size_t i = 0; i < kLanguages.size(); ++i) {
        if (code == kLanguages[i].code) return i;
    }
    return std::nullopt;
}

std::string GrammarLibrary::normalize(std::size_t languageIndex, std::string_view text) {
    // at() throws std::out_of_range on a bad index before the unchecked languages_ access below.
    const LanguageRow& row = kLanguages.at(languageIndex);
    Language& language = languages_[languageIndex];
    const Grammar* classify = language.CLASSIFY.get(source_, row.code, GrammarRole::classify, loads_);
    const Grammar* verbalize = language.VERBALIZE.get(source_, row.code, GrammarRole::verbalize, loads_);
    const Grammar* post =
        row.hasPost ? language.POST.get(source_, row.code, GrammarRole::post, loads_) : nullptr;
    // A language whose grammars are not shipped behaves like a grammar that cannot tag the text.
    if (classify == nullptr || verbalize == nullptr) return std::string(text);
    return driver::normalize(*classify, *verbalize, post, text, row.separator);
}

std::optional<std::string> GrammarLibrary::normalize_lang(std::string_view text, std::string_view code) {
    // An unknown code returns here, before any grammar is loaded.
    const auto index = language_index(code);
    if (!index) return std::nullopt;
    return normalize(*index, text);
}

std::optional<std::string> normalize_lang(std::string_view text, std::string_view code) {
    return GrammarLibrary::embedded().normalize_lang(text, code);
}

namespace en {
std::string normalize(std::string_view text) {
    return GrammarLibrary::embedded().normalize(0, text);
}
}  // namespace en
namespace de {
std::string normalize(std::string_view text) {
    return GrammarLibrary::embedded().normalize(1, text);
}
}  // namespace de
namespace hi {
std::string normalize(std::string_view text) {
    return GrammarLibrary::embedded().normalize(4, text);
}
}  // namespace hi
namespace it {
std::string normalize(std::string_view text) {
    return GrammarLibrary::embedded().normalize(5, text);
}
}  // namespace it

}  // namespace vori::fst
