#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aurelon/shared/Error.h"

namespace aurelon {

// Failures of reading an ARPA file.
class ARPAError : public Error {
public:
    enum class Kind { cannotOpen, invalidUTF8 };

    // "Cannot open ARPA file: <path>"
    static ARPAError cannotOpen(const std::string& path);
    // "Invalid UTF-8 in ARPA file <path> at line <n>"
    static ARPAError invalidUTF8(const std::string& path, std::size_t line);

    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }
    // The 1-based line of invalidUTF8, else 0.
    std::size_t line() const noexcept { return line_; }

private:
    ARPAError(Kind kind, std::string path, std::size_t line, const std::string& message)
        : Error(message), kind_(kind), path_(std::move(path)), line_(line) {}
    Kind kind_;
    std::string path_;
    std::size_t line_;
};

// A word bigram back-off language model read from an ARPA file. Scores are natural logarithms. Higher
// orders in the file are read past and dropped.
struct ARPALanguageModel {
    struct Entry {
        float logProb = 0;
        float backoff = 0;
        bool operator==(const Entry&) const = default;
    };

    // The float nearest to ln 10: the file holds base-10 logarithms.
    static constexpr float log10ToNat = 2.3025851f;
    // The log probability of a word that is not a listed unigram.
    static constexpr float unkLogProb = -23.026f;

    std::unordered_map<std::string, Entry> unigrams;
    std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;

    // Reads the file in chunks. Throws ARPAError::cannotOpen when the file cannot be opened and
    // ARPAError::invalidUTF8 when a line is not valid UTF-8.
    static ARPALanguageModel load(const std::filesystem::path& file);

    // The bigram's log probability when (prev, word) is listed; else prev's backoff (0 when absent)
    // plus the word's unigram log probability (unkLogProb when unlisted).
    float score(std::string_view word, const std::optional<std::string>& prev = std::nullopt) const;
};

// Reads a file line by line in chunks of 64 KiB, never holding it whole. Lines are split at line
// feeds and trimmed of spaces, tabs and line-break characters.
class ARPALineReader {
public:
    // Nothing when the file cannot be opened for reading.
    static std::optional<ARPALineReader> open(const std::filesystem::path& file);
    ARPALineReader(ARPALineReader&& other) noexcept;
    ARPALineReader& operator=(ARPALineReader&&) = delete;
    ARPALineReader(const ARPALineReader&) = delete;
    ~ARPALineReader();

    enum class Status { line, end, invalidUTF8 };
    // The next line into `line`; `end` when the file is exhausted; `invalidUTF8` when the line's bytes
    // are not UTF-8 (`line` then holds nothing meaningful).
    Status readLine(std::string& line);

    static constexpr std::size_t chunkSize = 65536;

private:
    explicit ARPALineReader(std::FILE* file) : file_(file) {}
    std::FILE* file_;
    std::string buffer_;
    std::size_t bufferStart_ = 0;
    bool eof_ = false;
};

}  // namespace aurelon
