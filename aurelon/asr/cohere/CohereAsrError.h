#pragma once

#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The error of the Cohere Transcribe recogniser: a fixed prefix per case followed by the detail.
class CohereAsrError : public Error {
public:
    enum class Kind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

    static CohereAsrError modelNotFound(std::string detail) {
        return {Kind::modelNotFound, std::move(detail)};
    }
    static CohereAsrError encodingFailed(std::string detail) {
        return {Kind::encodingFailed, std::move(detail)};
    }
    static CohereAsrError decodingFailed(std::string detail) {
        return {Kind::decodingFailed, std::move(detail)};
    }
    static CohereAsrError invalidInput(std::string detail) { return {Kind::invalidInput, std::move(detail)}; }
    static CohereAsrError generationFailed(std::string detail) {
        return {Kind::generationFailed, std::move(detail)};
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

    // "Model not found: ", "Encoding failed: ", "Decoding failed: ", "Invalid input: ",
    // "Generation failed: ".
    static const char* prefix(Kind kind);

private:
    CohereAsrError(Kind kind, std::string detail);

    Kind kind_;
    std::string detail_;
};

}  // namespace aurelon
