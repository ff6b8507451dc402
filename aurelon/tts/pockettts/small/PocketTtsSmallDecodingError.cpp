/*
 * Builds the exceptions raised when a pack's JSON cannot be read. Each factory words its own
 * message, then hands kind, file and key to the private constructor, which puts the file name in
 * front. The parts are stored beside the text, so a caller can branch on them without parsing
 * what().
 */
#include "aurelon/tts/pockettts/small/PocketTtsSmallDecodingError.h"

#include <utility>

namespace aurelon {

// The base is initialized before the members, so file is still whole when it goes into the message
// and is moved only afterwards.
PocketTtsSmallDecodingError::PocketTtsSmallDecodingError(Kind kind, std::string file, std::string key,
                                                         const std::string& message)
    : Error(file + ": " + message), kind_(kind), file_(std::move(file)), key_(std::move(key)) {}

PocketTtsSmallDecodingError PocketTtsSmallDecodingError::keyNotFound(std::string file, std::string key) {
    const std::string message = "key \"" + key + "\" not found";
    return {Kind::keyNotFound, std::move(file), std::move(key), message};
}

PocketTtsSmallDecodingError PocketTtsSmallDecodingError::valueNotFound(std::string file, std::string key) {
    const std::string message = "key \"" + key + "\" is null";
    return {Kind::valueNotFound, std::move(file), std::move(key), message};
}

PocketTtsSmallDecodingError PocketTtsSmallDecodingError::typeMismatch(std::string file, std::string key,
                                                                      const std::string& expected) {
    const std::string message = "key \"" + key + "\" is not " + expected;
    return {Kind::typeMismatch, std::move(file), std::move(key), message};
}

PocketTtsSmallDecodingError PocketTtsSmallDecodingError::dataCorrupted(std::string file, std::string key,
                                                                       const std::string& detail) {
    // Without a key the detail stands alone: file "arch.json" with detail "bad" reads "arch.json:
    // bad".
    const std::string message = key.empty() ? detail : "key \"" + key + "\": " + detail;
    return {Kind::dataCorrupted, std::move(file), std::move(key), message};
}

}  // namespace aurelon
