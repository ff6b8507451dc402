#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace voxtil {

// A name or term the recogniser should listen for, with the forms it is heard as.
struct VocabTerm {
    std::string text;                  // as it should be written (spelling of its first occurrence)
    std::vector<std::string> aliases;  // spoken or misheard forms, in file order

    bool operator==(const VocabTerm&) const = default;
};

// A wrong spelling and what to write instead.
struct Replacement {
    std::string heard;
    std::string wanted;

    bool operator==(const Replacement&) const = default;
};

// The user's "dictionary.txt": terms to listen for and spellings to replace. Read again at every key
// press, so an edit applies to the next dictation.
struct UserDictionary {
    std::vector<VocabTerm> terms;           // unique by lower-cased text, in order of first occurrence
    std::vector<Replacement> replacements;  // every "=>" line with a heard part, in file order

    UserDictionary() = default;
    // Reads and parses the file; a missing, unreadable or non-UTF-8 file gives the empty dictionary.
    explicit UserDictionary(const std::filesystem::path& url);

    static UserDictionary parse(std::string_view text);

    // The built-in file written when none exists. Every line is a comment, so it yields nothing.
    static constexpr std::string_view templateText =
        "# Voxtil dictionary. Changes apply to the next dictation.\n"
        "#\n"
        "# A line with one word or phrase teaches the app to listen for it:\n"
        "#\n"
        "#   Kubernetes\n"
        "#   Lisinopril\n"
        "#\n"
        "# A line with => also replaces a wrong spelling whenever it is written:\n"
        "#\n"
        "#   yeeros => Gyros\n"
        "#\n"
        "# Keep it to names and jargon the app gets wrong, at least 4 letters each.\n"
        "# Lines starting with # are ignored.\n";

    bool operator==(const UserDictionary&) const = default;
};

}  // namespace voxtil
