/*
 * Builds the Kokoro engine's errors, one static factory per kind. A factory first formats the full
 * message from its arguments, passes it with the kind to the private constructor, and then moves
 * the arguments into the fields that the accessors read. That order matters, because an argument
 * moved before formatting would be missing from the message. The factories check nothing
 * themselves: the caller has already decided that the failure happened.
 */
#include "aurelon/tts/kokoro/KokoroAneError.h"

#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/tts/kokoro/KokoroAneConstants.h"

namespace aurelon {

// Sets only the message and the kind. The other fields keep their defaults (empty strings, zero
// counts, no variant, null exception) until a factory fills them, so kind() tells which accessors
// carry a value.
KokoroAneError::KokoroAneError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}

KokoroAneError KokoroAneError::modelNotLoaded(std::string name) {
    KokoroAneError error(Kind::modelNotLoaded,
                         "KokoroAne model '" + name + "' not loaded. Call initialize() first.");
    error.text_ = std::move(name);
    return error;
}

KokoroAneError KokoroAneError::downloadFailed(std::string reason) {
    KokoroAneError error(Kind::downloadFailed, "KokoroAne download failed: " + reason);
    error.text_ = std::move(reason);
    return error;
}

KokoroAneError KokoroAneError::vocabMissing(std::filesystem::path url) {
    // The path goes into the message as text and into url_ as a path, so a handler can use the
    // file without parsing what().
    KokoroAneError error(Kind::vocabMissing, "KokoroAne vocab.json not found at " + url.string() + ".");
    error.url_ = std::move(url);
    return error;
}

KokoroAneError KokoroAneError::vocabParseFailed(std::filesystem::path url, std::string reason) {
    KokoroAneError error(Kind::vocabParseFailed,
                         "KokoroAne vocab.json at " + url.string() + " is malformed: " + reason);
    error.url_ = std::move(url);
    error.text_ = std::move(reason);
    return error;
}

KokoroAneError KokoroAneError::voicePackMissing(std::filesystem::path url) {
    KokoroAneError error(Kind::voicePackMissing, "KokoroAne voice pack not found at " + url.string() + ".");
    error.url_ = std::move(url);
    return error;
}

KokoroAneError KokoroAneError::voiceNotFound(std::string voice, KokoroAneVariant variant,
                                             std::vector<std::string> available) {
    std::string message = "KokoroAne voice '" + voice + "' is not available for the " +
                          std::string(variant.rawValue()) + " variant. Available: ";
    // The separator goes before each entry except the first, so {"a", "b"} gives "a, b". An empty
    // list leaves the message ending right after "Available: ".
    for (std::size_t i = 0; i < available.size(); ++i) message += (i ? ", " : "") + available[i];
    KokoroAneError error(Kind::voiceNotFound, message);
    error.text_ = std::move(voice);
    error.variant_ = variant;
    // Moved only now, since the loop above still had to read the names.
    error.available_ = std::move(available);
    return error;
}

KokoroAneError KokoroAneError::invalidVoicePack(std::string reason) {
    KokoroAneError error(Kind::invalidVoicePack, "KokoroAne voice pack is invalid: " + reason);
    error.text_ = std::move(reason);
    return error;
}

KokoroAneError KokoroAneError::phonemeSequenceTooLong(std::int64_t length) {
    // The limit comes from the constants, 512 - 2 = 510, so the text follows a change of
    // maxInputTokens. A length of 600 reads "has 600 characters (max 510)".
    KokoroAneError error(Kind::phonemeSequenceTooLong,
                         "KokoroAne phoneme sequence has " + std::to_string(length) + " characters (max " +
                             std::to_string(KokoroAneConstants::maxPhonemeLength) + ").");
    error.count_ = length;
    return error;
}

KokoroAneError KokoroAneError::inputProcessingFailed(std::string reason) {
    KokoroAneError error(Kind::inputProcessingFailed, "KokoroAne input processing failed: " + reason);
    error.text_ = std::move(reason);
    return error;
}

KokoroAneError KokoroAneError::acousticFramesExceedCap(std::int64_t have, std::int64_t cap) {
    // Unlike the phoneme limit, the cap is the caller's argument, so message and cap() show the
    // limit that was actually applied.
    KokoroAneError error(Kind::acousticFramesExceedCap,
                         "KokoroAne PostAlbert produced T_a=" + std::to_string(have) +
                             " frames > MAX_FRAMES=" + std::to_string(cap) + ". Chunk the input.");
    error.count_ = have;
    error.cap_ = cap;
    return error;
}

KokoroAneError KokoroAneError::predictionFailed(std::string stage, std::exception_ptr underlying) {
    // The namespace qualifier is required: inside the class, the plain name finds the member
    // errorDescription(), which takes no argument and hides the free function.
    KokoroAneError error(Kind::predictionFailed,
                         "KokoroAne stage '" + stage + "' failed: " + aurelon::errorDescription(underlying));
    error.text_ = std::move(stage);
    // Keeping the exception itself, beyond its text, lets a handler rethrow it and catch it by its
    // own type.
    error.underlying_ = std::move(underlying);
    return error;
}

KokoroAneError KokoroAneError::unexpectedOutputShape(std::string stage, std::string expected,
                                                     std::string got) {
    KokoroAneError error(Kind::unexpectedOutputShape, "KokoroAne stage '" + stage +
                                                          "' returned unexpected shape (expected " +
                                                          expected + ", got " + got + ").");
    // Here text_ is the stage, second_ the expected shape and third_ the actual one. The shapes
    // are ready-made strings, so they are printed as given.
    error.text_ = std::move(stage);
    error.second_ = std::move(expected);
    error.third_ = std::move(got);
    return error;
}

KokoroAneError KokoroAneError::nonFiniteModelOutput(std::string stage, std::string output) {
    KokoroAneError error(
        Kind::nonFiniteModelOutput,
        "KokoroAne stage '" + stage + "' returned non-finite values in '" + output +
            "'. The CoreML runtime mis-executed the model on this OS (seen on iOS 27 betas).");
    error.text_ = std::move(stage);
    // This is the same field that expected() reads, so that accessor would return the output's
    // name on this error.
    error.second_ = std::move(output);
    return error;
}

KokoroAneError KokoroAneError::audioConversionFailed(std::string reason) {
    KokoroAneError error(Kind::audioConversionFailed, "KokoroAne audio conversion failed: " + reason);
    error.text_ = std::move(reason);
    return error;
}

}  // namespace aurelon
