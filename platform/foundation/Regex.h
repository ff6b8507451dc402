#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::foundation {

// Regular expressions with ICU syntax, in UTF-8 terms: ranges are byte offsets into the subject.
// A compiled Regex is immutable and can be shared between threads. ICU counts in int32_t: a
// pattern, subject or template of 2^31 bytes or more throws std::length_error.
class Regex {
public:
    struct Options {
        bool caseInsensitive = false;
        bool multiline = false;        // ^ and $ match at line breaks
        bool dotMatchesLineSeparators = false;
        bool comments = false;         // allow white space and #comments in the pattern
        // For patterns from outside, which may backtrack without end: each search over a subject
        // (one call of any member below) may do work only in proportion to the subject, a fixed
        // allowance plus a generous amount per character, far above what a sane pattern needs.
        // A search that needs more, or more backtracking memory than the engine's limit, throws
        // LimitExceeded instead of running on or returning a partial result.
        bool bounded = false;
    };

    class LimitExceeded : public std::runtime_error {
    public:
        LimitExceeded() : std::runtime_error("a regular expression search needed too much work") {}
    };

    struct Range {
        std::size_t location = 0;
        std::size_t length = 0;
        bool operator==(const Range&) const = default;
    };

    struct Match {
        // ranges[0] is the whole match; ranges[n] the n-th group, nothing when it did not take part.
        std::vector<std::optional<Range>> ranges;
        std::string_view subject;

        Range range() const { return *ranges[0]; }
        std::string str(std::size_t group = 0) const;
    };

    // Throws std::invalid_argument with ICU's reason when the pattern is invalid.
    explicit Regex(std::string_view pattern);
    Regex(std::string_view pattern, Options options);
    ~Regex();
    Regex(const Regex&);
    Regex& operator=(const Regex&);

    std::vector<Match> matches(std::string_view subject) const;
    std::optional<Match> firstMatch(std::string_view subject) const;
    bool contains(std::string_view subject) const;
    // Whole-subject match.
    bool fullMatch(std::string_view subject) const;
    // Replaces every match; the template may name groups as $1 and $0 (ICU rules, "\\$" for a dollar).
    std::string replaceAll(std::string_view subject, std::string_view replacementTemplate) const;
    // Replaces every match with what `replacer` returns for it.
    std::string replaceAll(std::string_view subject, const std::function<std::string(const Match&)>& replacer) const;

    const std::string& pattern() const { return pattern_; }

private:
    struct Impl;
    std::string pattern_;
    Options options_;
    std::shared_ptr<const Impl> impl_;
};

}  // namespace platform::foundation
