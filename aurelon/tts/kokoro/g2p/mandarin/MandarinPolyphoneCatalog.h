#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The catalogue of characters with several readings and the labels the polyphone model chooses
// among, read from "POLYPHONIC_CHARS.txt" (one line per reading: the character, tabs or spaces, the
// bopomofo label). The model was trained with labels and characters in code-point order, so both
// orders come from sorting, never from the file. Immutable once built.
class MandarinPolyphoneCatalog {
public:
    class LoadError : public Error {
    public:
        // "POLYPHONIC_CHARS.txt parse error: <message>"
        static LoadError malformed(const std::string& message);
        const std::string& message() const noexcept { return message_; }

    private:
        explicit LoadError(std::string message);
        std::string message_;
    };

    // An empty catalogue.
    MandarinPolyphoneCatalog() = default;
    // Parses the file's text: lines end at CR, LF or both; blank lines and lines beginning "#" (after
    // trimming) are skipped. The first bad line fails with LoadError.
    static MandarinPolyphoneCatalog fromText(std::string_view text);
    // Reads the file (std::system_error passes through; invalid UTF-8 reads as U+FFFD) and parses it.
    static MandarinPolyphoneCatalog load(const std::filesystem::path& file);

    // Every character, sorted by scalar values: the position is the model's char id.
    const std::vector<std::string>& chars() const { return chars_; }
    // Every label, sorted by scalar values: the position is the index of its score.
    const std::vector<std::string>& labels() const { return labels_; }
    // Per character, its labels' indices in the order of first appearance in the file.
    const std::map<std::string, std::vector<std::int64_t>>& candidatesByChar() const { return candidates_; }
    const std::map<std::string, std::int64_t>& charIndex() const { return charIndex_; }

    const std::vector<std::int64_t>* candidates(std::string_view character) const;
    std::optional<std::string> bopomofo(std::int64_t label) const;
    std::optional<std::string> bopomofoDigitForm(std::int64_t label) const;

    // A trailing tone mark written as a digit: ˊ ˇ ˋ ˙ become 2 3 4 5; a text already ending in a
    // digit 1 to 5 is returned as it is; any other ending (no mark: the first tone) gets "1".
    // ㄇㄚ gives ㄇㄚ1, ㄇㄚˇ gives ㄇㄚ3; the empty text stays empty.
    static std::string toneDigitForm(std::string_view bopomofo);

private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    std::map<std::string, std::vector<std::int64_t>> candidates_;
    std::map<std::string, std::int64_t> charIndex_;
};

}  // namespace aurelon
