/*
 * Builds the errors of the sliding-window recogniser. The named factories share one private
 * constructor, which composes the full text once, hands it to the Error base and keeps the kind,
 * detail, source and wrapped exception beside it. Factories that wrap an exception first let
 * describe() turn it into text, which becomes both the detail and the tail of the message.
 */
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrError.h"

#include <utility>

namespace aurelon {

std::string_view audioSourceName(AudioSource source) {
    switch (source) {
        case AudioSource::microphone:
            return "microphone";
        case AudioSource::system:
            return "system";
    }
    // Reached only by a value outside the enumerators, such as a cast integer; such a source reads
    // as the microphone.
    return "microphone";
}

// The base is initialised before the members, so message() reads detail while it is still whole;
// only afterwards is it moved into detail_.
SlidingWindowAsrError::SlidingWindowAsrError(Kind kind, std::string detail, std::optional<AudioSource> source,
                                             std::exception_ptr underlying)
    : Error(message(kind, detail, source)),
      kind_(kind),
      detail_(std::move(detail)),
      source_(source),
      underlying_(std::move(underlying)) {}

std::string SlidingWindowAsrError::message(Kind kind, const std::string& detail,
                                           std::optional<AudioSource> source) {
    switch (kind) {
        case Kind::streamAlreadyExists:
            return "A stream already exists for source: " +
                   std::string(audioSourceName(source.value_or(AudioSource::microphone)));
        case Kind::audioBufferProcessingFailed:
            return "Audio buffer processing failed: " + detail;
        case Kind::audioConversionFailed:
            return "Audio conversion failed: " + detail;
        case Kind::modelProcessingFailed:
            return "Model processing failed: " + detail;
        case Kind::invalidConfiguration:
            return "Invalid configuration: " + detail;
        case Kind::modelsNotLoaded:
            return "ASR models have not been loaded";
        case Kind::bufferOverflow:
            return "Audio buffer overflow occurred";
    }
    return detail;
}

// Rethrowing is how the type behind an exception_ptr is found. The text is returned as a string of
// its own, so it does not depend on the exception's lifetime.
std::string SlidingWindowAsrError::describe(const std::exception_ptr& error) {
    if (!error) return "Unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    return {Kind::streamAlreadyExists, {}, source, nullptr};
}
SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr error) {
    // Elements of a braced list are evaluated from left to right, so describe() reads the
    // exception before it is moved. Parentheses would not promise that order.
    return {Kind::audioBufferProcessingFailed, describe(error), std::nullopt, std::move(error)};
}
SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr error) {
    return {Kind::audioConversionFailed, describe(error), std::nullopt, std::move(error)};
}
SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr error) {
    return {Kind::modelProcessingFailed, describe(error), std::nullopt, std::move(error)};
}
SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string message) {
    // The detail stays without the prefix that what() puts before it.
    return {Kind::invalidConfiguration, std::move(message), std::nullopt, nullptr};
}
SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return {Kind::modelsNotLoaded, {}, std::nullopt, nullptr};
}
SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Kind::bufferOverflow, {}, std::nullopt, nullptr};
}

}  // namespace aurelon
