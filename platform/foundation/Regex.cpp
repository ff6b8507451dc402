#include "platform/foundation/Regex.h"

#include <cstdint>
#include <stdexcept>

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace platform::foundation {

struct Regex::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

// ICU counts in int32_t: a longer text would be cut to its length modulo 2^32, or read as
// zero-terminated or not at all when that comes out negative, so it is refused instead.
int32_t icuLength(std::size_t size) {
    if (size > static_cast<std::size_t>(INT32_MAX))
        throw std::length_error("text too long for a regular expression");
    return static_cast<int32_t>(size);
}

struct Subject {
    icu::UnicodeString text;
    std::vector<std::size_t> byteOfUnit;  // UTF-16 index -> byte offset, one past the end included

    explicit Subject(std::string_view utf8) {
        const int32_t length = icuLength(utf8.size());
        text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), length));
        byteOfUnit.assign(static_cast<std::size_t>(text.length()) + 1, utf8.size());
        std::size_t byte = 0;
        int32_t unit = 0;
        // Walk the UTF-8 in step with the UTF-16 so offsets map both ways even over bad bytes.
        while (byte < utf8.size() && unit < text.length()) {
            byteOfUnit[static_cast<std::size_t>(unit)] = byte;
            UChar32 c = 0;
            int32_t index = static_cast<int32_t>(byte);
            U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), index, length, c);
            const int32_t units = (c >= 0x10000) ? 2 : 1;
            if (units == 2 && unit + 1 < text.length()) byteOfUnit[static_cast<std::size_t>(unit) + 1] = byte;
            unit += units;
            byte = static_cast<std::size_t>(index);
        }
    }
};

// The work allowance of a bounded search, in the engine's time units (each about 10,000 steps of
// its matcher, well under a millisecond): ordinary patterns need about one unit per two thousand
// characters, so this leaves room for any sane pattern while keeping a runaway one to a small,
// linear cost.
int32_t workLimit(const icu::UnicodeString& subject) {
    return 100 + subject.length() / 16;
}

// A matcher over the subject, bounded when the options ask for it.
std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::RegexPattern& pattern, const Subject& subject,
                                              bool bounded, UErrorCode& status) {
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(subject.text, status));
    if (U_SUCCESS(status) && bounded) matcher->setTimeLimit(workLimit(subject.text), status);
    return matcher;
}

// A bounded search that ran out of its allowance (work or backtracking memory) reports it instead
// of returning a partial result.
void throwIfOverLimit(UErrorCode status, bool bounded) {
    if (bounded && (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW))
        throw Regex::LimitExceeded();
}

uint32_t flagsFor(const Regex::Options& options) {
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.multiline) flags |= UREGEX_MULTILINE;
    if (options.dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
    if (options.comments) flags |= UREGEX_COMMENTS;
    return flags;
}

}  // namespace

std::string Regex::Match::str(std::size_t group) const {
    if (group >= ranges.size() || !ranges[group]) return {};
    return std::string(subject.substr(ranges[group]->location, ranges[group]->length));
}

Regex::Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

Regex::Regex(std::string_view pattern, Options options) : pattern_(pattern), options_(options) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    auto impl = std::make_shared<Impl>();
    impl->pattern.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), icuLength(pattern.size()))),
        flagsFor(options), parseError, status));
    if (U_FAILURE(status) || !impl->pattern) {
        throw std::invalid_argument("invalid regular expression \"" + pattern_ + "\": " + u_errorName(status));
    }
    impl_ = std::move(impl);
}

Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;

std::vector<Regex::Match> Regex::matches(std::string_view subject) const {
    std::vector<Match> out;
    Subject s(subject);
    UErrorCode status = U_ZERO_ERROR;
    auto matcher = matcherFor(*impl_->pattern, s, options_.bounded, status);
    if (U_FAILURE(status)) return out;
    const int32_t groups = matcher->groupCount();
    while (matcher->find(status) && U_SUCCESS(status)) {
        Match match;
        match.subject = subject;
        match.ranges.resize(static_cast<std::size_t>(groups) + 1);
        for (int32_t g = 0; g <= groups; ++g) {
            const int32_t start = matcher->start(g, status);
            const int32_t end = matcher->end(g, status);
            if (start < 0 || U_FAILURE(status)) continue;
            const std::size_t b0 = s.byteOfUnit[static_cast<std::size_t>(start)];
            const std::size_t b1 = s.byteOfUnit[static_cast<std::size_t>(end)];
            match.ranges[static_cast<std::size_t>(g)] = Range{b0, b1 - b0};
        }
        out.push_back(std::move(match));
    }
    throwIfOverLimit(status, options_.bounded);
    return out;
}

std::optional<Regex::Match> Regex::firstMatch(std::string_view subject) const {
    auto all = matches(subject);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

bool Regex::contains(std::string_view subject) const {
    Subject s(subject);
    UErrorCode status = U_ZERO_ERROR;
    auto matcher = matcherFor(*impl_->pattern, s, options_.bounded, status);
    if (U_FAILURE(status)) return false;
    const bool found = matcher->find(status);
    throwIfOverLimit(status, options_.bounded);
    return found && U_SUCCESS(status);
}

bool Regex::fullMatch(std::string_view subject) const {
    Subject s(subject);
    UErrorCode status = U_ZERO_ERROR;
    auto matcher = matcherFor(*impl_->pattern, s, options_.bounded, status);
    if (U_FAILURE(status)) return false;
    const bool matched = matcher->matches(status);
    throwIfOverLimit(status, options_.bounded);
    return matched && U_SUCCESS(status);
}

std::string Regex::replaceAll(std::string_view subject, std::string_view replacementTemplate) const {
    Subject s(subject);
    UErrorCode status = U_ZERO_ERROR;
    auto matcher = matcherFor(*impl_->pattern, s, options_.bounded, status);
    if (U_FAILURE(status)) return std::string(subject);
    const icu::UnicodeString replacement = icu::UnicodeString::fromUTF8(
        icu::StringPiece(replacementTemplate.data(), icuLength(replacementTemplate.size())));
    // The matcher's own replaceAll drops the status of its searches, so a search that runs out of
    // its allowance would look like the end of the matches; each step is checked here instead.
    icu::UnicodeString result;
    while (matcher->find(status) && U_SUCCESS(status)) {
        matcher->appendReplacement(result, replacement, status);
        if (U_FAILURE(status)) break;
    }
    throwIfOverLimit(status, options_.bounded);
    if (U_FAILURE(status)) return std::string(subject);
    matcher->appendTail(result);
    std::string out;
    result.toUTF8String(out);
    return out;
}

std::string Regex::replaceAll(std::string_view subject,
                              const std::function<std::string(const Match&)>& replacer) const {
    std::string out;
    std::size_t last = 0;
    for (const auto& match : matches(subject)) {
        const Range r = match.range();
        out.append(subject.substr(last, r.location - last));
        out += replacer(match);
        last = r.location + r.length;
    }
    out.append(subject.substr(last));
    return out;
}

}  // namespace platform::foundation
