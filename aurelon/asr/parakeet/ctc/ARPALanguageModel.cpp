/*
 * Turns an ARPA text file into two in-memory tables and scores words against them with back-off.
 * Loading pulls trimmed lines one at a time from a chunked reader, remembers the last section
 * header, and stores unigram and bigram lines with their base-10 logarithms converted to natural
 * ones. A file that cannot be opened or a line that is not UTF-8 throws, while a line whose first
 * field is not a number is logged and skipped. Scoring only looks up the filled tables.
 */
#include "aurelon/asr/parakeet/ctc/ARPALanguageModel.h"

#include <charconv>
#include <system_error>

#include "aurelon/shared/AppLogger.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("ARPALanguageModel");
    return instance;
}

// Compares characters directly, so the result does not depend on the locale and bytes of 128 or
// more, negative where char is signed, are handled.
bool isTrimmed(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
    return text;
}

// The whole field as a float in the C locale's notation, no surrounding spaces.
std::optional<float> parseFloat(std::string_view field) {
    if (field.empty()) return std::nullopt;
    float value = 0;
    const char* first = field.data();
    const char* last = first + field.size();
    // from_chars rejects a leading "+", which the C notation allows.
    if (*first == '+') {
        // Without this check "+-1" would parse as -1, since from_chars accepts the minus itself.
        ++first;
        if (first == last || *first == '-' || *first == '+') return std::nullopt;
    }
    const auto [end, error] = std::from_chars(first, last, value);
    // Requiring `end == last` rejects a field with a numeric start, such as "1.5x".
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

// Returns at least one field, so callers may read the first unchecked; adjacent tabs give an empty
// field. The views point into the line's storage and die when it changes.
std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

}  // namespace

ARPAError ARPAError::cannotOpen(const std::string& path) {
    return ARPAError(Kind::cannotOpen, path, 0, "Cannot open ARPA file: " + path);
}

ARPAError ARPAError::invalidUTF8(const std::string& path, std::size_t line) {
    return ARPAError(Kind::invalidUTF8, path, line,
                     "Invalid UTF-8 in ARPA file " + path + " at line " + std::to_string(line));
}

std::optional<ARPALineReader> ARPALineReader::open(const std::filesystem::path& file) {
    std::error_code error;
    // On POSIX systems fopen can open a directory for reading, which would then look like an empty
    // file.
    if (std::filesystem::is_directory(file, error)) return std::nullopt;
    std::FILE* handle = std::fopen(file.c_str(), "rb");
    if (!handle) return std::nullopt;
    return ARPALineReader(handle);
}

ARPALineReader::ARPALineReader(ARPALineReader&& other) noexcept
    : file_(other.file_),
      buffer_(std::move(other.buffer_)),
      bufferStart_(other.bufferStart_),
      eof_(other.eof_) {
    // Leaves the handle with one owner, so the moved-from reader's destructor does not close it
    // too.
    other.file_ = nullptr;
}

ARPALineReader::~ARPALineReader() {
    if (file_) std::fclose(file_);
}

ARPALineReader::Status ARPALineReader::readLine(std::string& line) {
    std::string_view raw;
    std::string last;
    while (true) {
        const std::size_t feed = buffer_.find('\n', bufferStart_);
        if (feed != std::string::npos) {
            raw = std::string_view(buffer_).substr(bufferStart_, feed - bufferStart_);
            bufferStart_ = feed + 1;
            break;
        }
        if (eof_) {
            // A file that ends in a line feed yields no extra empty line here; text after the last
            // feed is still returned as a line.
            if (bufferStart_ >= buffer_.size()) {
                buffer_.clear();
                bufferStart_ = 0;
                return Status::end;
            }
            // Copied out first because `raw` must outlive the clearing of the buffer.
            last = buffer_.substr(bufferStart_);
            buffer_.clear();
            bufferStart_ = 0;
            raw = last;
            break;
        }
        // Drop what was already handed out before the buffer grows.
        if (bufferStart_ > 0) {
            buffer_.erase(0, bufferStart_);
            bufferStart_ = 0;
        }
        const std::size_t used = buffer_.size();
        buffer_.resize(used + chunkSize);
        const std::size_t count = std::fread(buffer_.data() + used, 1, chunkSize, file_);
        buffer_.resize(used + count);
        // A short read is not taken as the end; only a read of zero bytes is.
        if (count == 0) eof_ = true;
    }
    if (!platform::foundation::unicode::isValidUtf8(raw)) return Status::invalidUTF8;
    line.assign(trim(raw));
    return Status::line;
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
    auto reader = ARPALineReader::open(file);
    if (!reader) throw ARPAError::cannotOpen(file.string());

    ARPALanguageModel model;
    std::string section;
    std::string line;
    std::size_t lineNumber = 0;
    while (true) {
        const auto status = reader->readLine(line);
        if (status == ARPALineReader::Status::end) break;
        // Blank and skipped lines count too, so the number in an error matches the file.
        ++lineNumber;
        // A model cut short at a bad line would silently lose every word after it.
        if (status == ARPALineReader::Status::invalidUTF8)
            throw ARPAError::invalidUTF8(file.string(), lineNumber);
        if (line.empty() || line.rfind("\\data\\", 0) == 0) continue;
        // Must come before the general backslash test, which would take this marker for a section
        // name and read on.
        if (line == "\\end\\") break;
        if (line[0] == '\\') {
            section = line;
            continue;
        }
        if (line.rfind("ngram ", 0) == 0) continue;
        const auto fields = splitTabs(line);
        const auto logProb = parseFloat(fields[0]);
        if (!logProb) {
            logger().warning("Skipping malformed ARPA line: " + line);
            continue;
        }
        if (section == "\\1-grams:" && fields.size() >= 2) {
            // A missing or unreadable backoff becomes 0. For fields -1.0, a word and -0.5, the
            // entry holds about -2.3026 and -1.1513.
            const float backoff =
                fields.size() >= 3 ? parseFloat(fields[2]).value_or(0.0f) * log10ToNat : 0.0f;
            // A word listed twice keeps its last entry.
            model.unigrams[std::string(fields[1])] = {*logProb * log10ToNat, backoff};
        } else if (section == "\\2-grams:" && fields.size() >= 3) {
            const float backoff =
                fields.size() >= 4 ? parseFloat(fields[3]).value_or(0.0f) * log10ToNat : 0.0f;
            model.bigrams[std::string(fields[1])][std::string(fields[2])] = {*logProb * log10ToNat, backoff};
        }
    }
    return model;
}

float ARPALanguageModel::score(std::string_view word, const std::optional<std::string>& prev) const {
    const std::string key(word);
    float backoff = 0;
    if (prev) {
        if (auto outer = bigrams.find(*prev); outer != bigrams.end()) {
            // A listed bigram is the full answer, with no backoff added.
            if (auto inner = outer->second.find(key); inner != outer->second.end())
                return inner->second.logProb;
        }
        if (auto unigram = unigrams.find(*prev); unigram != unigrams.end()) backoff = unigram->second.backoff;
    }
    const auto unigram = unigrams.find(key);
    // With a backoff of -1.1513 for `prev` and an unlisted word, the result is about -24.177.
    return backoff + (unigram != unigrams.end() ? unigram->second.logProb : unkLogProb);
}

}  // namespace aurelon
