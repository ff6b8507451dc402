/*
 * Defines an exception that carries a machine-readable kind and the raw detail next to the
 * finished message. Callers create one through the static factory named after the kind and throw
 * the result; handlers branch on kind() or print what().
 */
#pragma once

#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The error of both Sortformer diarizers (streaming and whole-file). what() is the case's fixed
// message with its detail appended where the case carries one.
class SortformerError : public Error {
public:
    // A new kind needs a factory below and a case in describe, otherwise its message falls back to
    // the generic text.
    enum class Kind {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    static SortformerError modelLoadFailed(std::string detail) {
        return {Kind::modelLoadFailed, std::move(detail)};
    }
    static SortformerError preprocessorFailed(std::string detail) {
        return {Kind::preprocessorFailed, std::move(detail)};
    }
    static SortformerError inferenceFailed(std::string detail) {
        return {Kind::inferenceFailed, std::move(detail)};
    }
    static SortformerError invalidState(std::string detail) {
        return {Kind::invalidState, std::move(detail)};
    }
    static SortformerError configurationError(std::string detail) {
        return {Kind::configurationError, std::move(detail)};
    }
    static SortformerError insufficientChunkLength(std::string detail) {
        return {Kind::insufficientChunkLength, std::move(detail)};
    }
    static SortformerError insufficientPredsLength(std::string detail) {
        return {Kind::insufficientPredsLength, std::move(detail)};
    }
    // Takes no detail, so detail() is empty for this kind and for invalidAudioData.
    static SortformerError notInitialized() { return {Kind::notInitialized, {}}; }
    static SortformerError invalidAudioData() { return {Kind::invalidAudioData, {}}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    std::string errorDescription() const { return what(); }

private:
    // Private, so code outside the class has to use the factories, which pair each kind with the
    // arguments it needs.
    SortformerError(Kind kind, std::string detail);
    // Static because it runs while the base class is being constructed, before kind_ and detail_
    // exist.
    static std::string describe(Kind kind, const std::string& detail);

    Kind kind_;
    std::string detail_;
};

}  // namespace aurelon
