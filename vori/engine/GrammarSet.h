#pragma once

// The eight grammar languages, each a classify and a verbalize grammar (English and Hindi also a
// post-process grammar) with the separator their spoken tokens are joined by. Each grammar is
// decoded on first use, once per process, and only read afterwards.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vori/engine/GrammarLoader.h"

namespace vori::fst {

enum class GrammarRole { classify, verbalize, post };

struct GrammarBlob {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// Where the gzip bytes of a language's grammar come from; nothing when no such grammar ships.
using GrammarSource = std::function<std::optional<GrammarBlob>(std::string_view language, GrammarRole role)>;

// One grammar static: loaded by the first call that needs it. A grammar that fails to load stays
// failed, and every call that needs it throws the same GrammarError.
class GrammarStatic {
public:
    GrammarStatic() = default;
    GrammarStatic(const GrammarStatic&) = delete;
    GrammarStatic& operator=(const GrammarStatic&) = delete;

    // Null when no grammar of this role ships.
    const Grammar* get(const GrammarSource& source, std::string_view language, GrammarRole role,
                       std::atomic<std::size_t>& loads);

private:
    std::once_flag once_;
    std::shared_ptr<const Grammar> grammar_;
    std::optional<GrammarError::Kind> failure_;
};

class GrammarLibrary {
public:
    explicit GrammarLibrary(GrammarSource source);

    // The process-wide library over the grammars embedded in the build.
    static GrammarLibrary& embedded();

    // Nothing when the code is not one of "en", "de", "es", "fr", "hi", "it", "ja", "zh" (exactly,
    // case-sensitive). A language whose grammars do not ship gives the text back unchanged, as a
    // grammar that cannot tag the text does. Throws GrammarError when a grammar fails to load.
    std::optional<std::string> normalize_lang(std::string_view text, std::string_view code);

    // The driver run for one language, its statics forced in the order classify, verbalize, post.
    std::string normalize(std::size_t languageIndex, std::string_view text);

    // How many grammars have been decoded so far.
    std::size_t loads() const { return loads_.load(); }

    static std::optional<std::size_t> language_index(std::string_view code);

private:
    struct Language {
        GrammarStatic CLASSIFY;
        GrammarStatic VERBALIZE;
        GrammarStatic POST;
    };

    GrammarSource source_;
    std::array<Language, 8> languages_;
    std::atomic<std::size_t> loads_{0};
};

// The grammar path over the embedded grammars.
std::optional<std::string> normalize_lang(std::string_view text, std::string_view code);

namespace en {
std::string normalize(std::string_view text);
}
namespace de {
std::string normalize(std::string_view text);
}
namespace hi {
std::string normalize(std::string_view text);
}
namespace it {
std::string normalize(std::string_view text);
}

}  // namespace vori::fst
