/*
 * Describes a failure as a kind plus up to three strings whose meaning depends on that kind.
 * Errors are made through the named factories, because the constructor is private, so each kind is
 * paired with the values its message expects. A catcher can show what() as it stands, or branch on
 * kind() and read the separate values through the accessors.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The error of the Supertonic3 engine. what() is the case's fixed English message with its values
// inserted; integer lists are written "[1, 50, 256]".
class Supertonic3Error : public Error {
public:
    // A new kind needs a factory here and a case in describe(), or its message comes out empty.
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedLanguage,
        voiceStyleLoadFailed,
        voiceStyleShapeMismatch,
        unicodeIndexerLoadFailed,
        configLoadFailed,
        textTooLong,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        emptyText,
    };

    static Supertonic3Error modelFileNotFound(std::string fileName) {
        return Supertonic3Error(Kind::modelFileNotFound, std::move(fileName));
    }
    static Supertonic3Error corruptedModel(std::string fileName, std::string underlying) {
        return Supertonic3Error(Kind::corruptedModel, std::move(fileName), std::move(underlying));
    }
    static Supertonic3Error downloadFailed(std::string text) {
        return Supertonic3Error(Kind::downloadFailed, std::move(text));
    }
    static Supertonic3Error unsupportedLanguage(std::string code) {
        return Supertonic3Error(Kind::unsupportedLanguage, std::move(code));
    }
    static Supertonic3Error voiceStyleLoadFailed(std::string path, std::string underlying) {
        return Supertonic3Error(Kind::voiceStyleLoadFailed, std::move(path), std::move(underlying));
    }
    static Supertonic3Error voiceStyleShapeMismatch(std::string component, std::vector<std::int64_t> expected,
                                                    std::vector<std::int64_t> got);
    static Supertonic3Error unicodeIndexerLoadFailed(std::string text) {
        return Supertonic3Error(Kind::unicodeIndexerLoadFailed, std::move(text));
    }
    static Supertonic3Error configLoadFailed(std::string text) {
        return Supertonic3Error(Kind::configLoadFailed, std::move(text));
    }
    // Both arguments are integers, so the compiler cannot catch a swap. For 120 characters against
    // a limit of 110, text() is "120" and underlying() is "110".
    static Supertonic3Error textTooLong(std::int64_t charCount, std::int64_t maxLength);
    static Supertonic3Error inferenceFailed(std::string stage, std::string underlying) {
        return Supertonic3Error(Kind::inferenceFailed, std::move(stage), std::move(underlying));
    }
    // Takes shapes already written as text, unlike voiceStyleShapeMismatch, which formats its
    // vectors itself; listText() gives the same notation.
    static Supertonic3Error invalidTensorShape(std::string stage, std::string expected, std::string got) {
        return Supertonic3Error(Kind::invalidTensorShape, std::move(stage), std::move(expected),
                                std::move(got));
    }
    // The braces become an empty first string, so text() is empty and the message is a fixed
    // sentence.
    static Supertonic3Error notInitialized() { return Supertonic3Error(Kind::notInitialized, {}); }
    static Supertonic3Error emptyText() { return Supertonic3Error(Kind::emptyText, {}); }

    Kind kind() const noexcept { return kind_; }
    // The first value: file name, text, code, path, component or stage; empty for the cases without.
    const std::string& text() const noexcept { return first_; }
    // Returns the same string as text(), so it names a stage only for inferenceFailed and
    // invalidTensorShape; for a missing model file it is the file name.
    const std::string& stage() const noexcept { return first_; }
    // The second value: underlying text, or the expected shape text.
    const std::string& underlying() const noexcept { return second_; }
    // Filled only by the two shape mismatch kinds and empty for the others.
    const std::string& got() const noexcept { return third_; }
    std::string errorDescription() const { return what(); }

    // "[1, 50, 256]".
    static std::string listText(const std::vector<std::int64_t>& values);

private:
    // Values a kind does not use default to empty strings, so the accessors can be called for any
    // kind.
    Supertonic3Error(Kind kind, std::string first, std::string second = {}, std::string third = {});
    static std::string describe(Kind kind, const std::string& first, const std::string& second,
                                const std::string& third);

    // Kept beside the finished message so that callers need not parse it. The accessors return
    // references into this object, so copy a string that must outlive the error.
    Kind kind_;
    std::string first_;
    std::string second_;
    std::string third_;
};

}  // namespace aurelon
