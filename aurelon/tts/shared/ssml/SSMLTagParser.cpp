#include "aurelon/tts/shared/ssml/SSMLTagParser.h"

#include <algorithm>
#include <cstddef>

#include "platform/foundation/Regex.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace unicode = platform::foundation::unicode;
using platform::foundation::Regex;

// The byte offsets of one element "<name\s+(attributes)>(content)</name>".
struct ElementSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t attributesBegin = 0;
    std::size_t attributesEnd = 0;
    std::size_t contentBegin = 0;
    std::size_t contentEnd = 0;
};

// The end of `name` (lower-case ASCII letters and "-") at `at`, matched case-blind as a regular
// expression does: "ſ" (long s) folds to "s" as well.
std::optional<std::size_t> matchNameAt(std::string_view text, std::size_t at, std::string_view name) {
    for (const char expected : name) {
        if (at >= text.size()) return std::nullopt;
        const char c = text[at];
        if (c == expected || (expected >= 'a' && expected <= 'z' && c == expected - 'a' + 'A')) {
            ++at;
        } else if (expected == 's' && text.substr(at, 2) == "\xC5\xBF") {
            at += 2;
        } else {
            return std::nullopt;
        }
    }
    return at;
}

// The first position of `c` at or after `from`, for calls whose `from` never decreases: a search is
// never repeated over the same bytes, which keeps the scan linear.
class ForwardFinder {
public:
    ForwardFinder(std::string_view text, char c) : text_(text), c_(c) {}
    std::size_t find(std::size_t from) {
        if (!searched_ || found_ < from) {
            found_ = text_.find(c_, from);
            searched_ = true;
        }
        return found_;
    }

private:
    std::string_view text_;
    char c_;
    std::size_t found_ = 0;
    bool searched_ = false;
};

// Every match of "<name\s+([^>]+)>([^<]*)</name>" (case-blind), leftmost first and without overlap,
// as a regular-expression search finds them, but in one pass: searching element by element with a
// backtracking matcher reads to the end of the text from every "<name " that is never closed.
std::vector<ElementSpan> findElements(std::string_view text, std::string_view name) {
    std::vector<ElementSpan> out;
    ForwardFinder closingBracket(text, '>');
    ForwardFinder openingBracket(text, '<');
    std::size_t position = 0;
    while (true) {
        const std::size_t begin = text.find('<', position);
        if (begin == std::string_view::npos) break;
        position = begin + 1;
        const auto nameEnd = matchNameAt(text, begin + 1, name);
        if (!nameEnd) continue;
        // \s+ takes every white-space scalar; [^>]+ then takes the rest up to ">", or, when nothing is
        // left, the last white-space scalar if \s+ can give one up.
        std::size_t at = *nameEnd;
        std::size_t spaces = 0;
        std::size_t lastSpace = at;
        while (at < text.size()) {
            std::size_t next = at;
            if (!unicode::isWhitespace(unicode::nextCodePoint(text, next))) break;
            lastSpace = at;
            at = next;
            ++spaces;
        }
        if (spaces == 0) continue;
        const std::size_t gt = closingBracket.find(at);
        if (gt == std::string_view::npos) break;  // no later element can close its opening tag either
        std::size_t attributesBegin = at;
        if (gt == at) {
            if (spaces < 2) continue;
            attributesBegin = lastSpace;
        }
        const std::size_t contentEnd = openingBracket.find(gt + 1);
        if (contentEnd == std::string_view::npos) break;  // nor end its content
        if (text.substr(contentEnd, 2) != "</") continue;
        const auto closeName = matchNameAt(text, contentEnd + 2, name);
        if (!closeName || *closeName >= text.size() || text[*closeName] != '>') continue;
        out.push_back(ElementSpan{begin, *closeName + 1, attributesBegin, gt, gt + 1, contentEnd});
        position = *closeName + 1;
    }
    return out;
}

struct AttributePatterns {
    static Regex make(std::string_view name) {
        return Regex("\\b" + std::string(name) + "\\s*=\\s*[\"']([^\"']*)[\"']",
                     Regex::Options{.caseInsensitive = true});
    }
    Regex ph = make("ph");
    Regex alphabet = make("alphabet");
    Regex alias = make("alias");
    Regex interpretAs = make("interpret-as");
    Regex format = make("format");
};

const AttributePatterns& attributePatterns() {
    static const AttributePatterns patterns;
    return patterns;
}

std::optional<std::string> attribute(const Regex& pattern, std::string_view attributes) {
    const auto match = pattern.firstMatch(attributes);
    if (!match) return std::nullopt;
    return match->str(1);
}

}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view text) {
    const AttributePatterns& patterns = attributePatterns();
    std::vector<SSMLParsedTag> tags;
    auto spanOf = [&text](const ElementSpan& e) {
        return std::pair{text.substr(e.attributesBegin, e.attributesEnd - e.attributesBegin),
                         std::string(text.substr(e.contentBegin, e.contentEnd - e.contentBegin))};
    };
    auto rangeOf = [](const ElementSpan& e) {
        return HalfOpenRange{static_cast<std::int64_t>(e.begin), static_cast<std::int64_t>(e.end)};
    };
    for (const ElementSpan& e : findElements(text, "phoneme")) {
        auto [attributes, content] = spanOf(e);
        auto ph = attribute(patterns.ph, attributes);
        if (!ph) continue;
        auto alphabet = attribute(patterns.alphabet, attributes).value_or("ipa");
        tags.push_back(
            {SSMLParsedTag::Phoneme{std::move(alphabet), std::move(*ph), std::move(content)}, rangeOf(e)});
    }
    for (const ElementSpan& e : findElements(text, "sub")) {
        auto [attributes, content] = spanOf(e);
        auto alias = attribute(patterns.alias, attributes);
        if (!alias) continue;
        tags.push_back({SSMLParsedTag::Sub{std::move(*alias), std::move(content)}, rangeOf(e)});
    }
    for (const ElementSpan& e : findElements(text, "say-as")) {
        auto [attributes, content] = spanOf(e);
        auto interpretAs = attribute(patterns.interpretAs, attributes);
        if (!interpretAs) continue;
        auto format = attribute(patterns.format, attributes);
        tags.push_back({SSMLParsedTag::SayAs{std::move(*interpretAs), std::move(format), std::move(content)},
                        rangeOf(e)});
    }
    std::stable_sort(tags.begin(), tags.end(), [](const SSMLParsedTag& a, const SSMLParsedTag& b) {
        return a.range.lowerBound > b.range.lowerBound;
    });
    return tags;
}

}  // namespace aurelon
