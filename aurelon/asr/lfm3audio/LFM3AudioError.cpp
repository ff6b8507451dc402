/*
 * Builds the texts and values of the model's errors. The factories funnel into one private
 * constructor, which has describe() compose the message for the base class and then stores the two
 * numbers under the fields that fit the kind. The decoding error stands apart and keeps nothing
 * but its text.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioError.h"

namespace aurelon {

// The base is initialised first, so describe() reads `detail` before it is moved into the member.
LFM3AudioError::LFM3AudioError(Kind kind, std::string detail, std::int64_t a, std::int64_t b)
    : Error(describe(kind, detail, a, b)), kind_(kind), detail_(std::move(detail)) {
    // `a` and `b` change meaning with the kind; for other kinds the number fields stay 0.
    if (kind == Kind::contextFull) {
        needed_ = a;
        available_ = b;
    } else if (kind == Kind::lowDiskSpace) {
        freeBytes_ = a;
    }
}

LFM3AudioError LFM3AudioError::contextFull(std::int64_t needed, std::int64_t available) {
    return LFM3AudioError(Kind::contextFull, {}, needed, available);
}

LFM3AudioError LFM3AudioError::lowDiskSpace(std::int64_t freeBytes, std::string underlying) {
    return LFM3AudioError(Kind::lowDiskSpace, std::move(underlying), freeBytes);
}

std::string LFM3AudioError::describe(Kind kind, const std::string& detail, std::int64_t a, std::int64_t b) {
    switch (kind) {
        case Kind::unsupportedPlatform:
            // The caller's message is the whole text, without a prefix.
            return detail;
        case Kind::modelNotFound:
            return "LFM3-Audio model not found: " + detail;
        case Kind::invalidModel:
            return "Invalid LFM3-Audio model: " + detail;
        case Kind::contextFull:
            return "LFM3-Audio context full: " + std::to_string(a) + " positions needed, " +
                   std::to_string(b) + " available";
        case Kind::processingFailed:
            return "LFM3-Audio processing failed: " + detail;
        // Decimal gigabytes: 31'900'000'000 bytes read as 31, and anything below 1'000'000'000 as
        // 0.
        case Kind::lowDiskSpace:
            // Whole gigabytes, rounded toward zero.
            return "LFM3-Audio failed to load with " + std::to_string(a / 1'000'000'000) +
                   " GB free disk; the system likely purged Core ML's compile cache mid-load. Free at least "
                   "30 GB and retry: " +
                   detail;
        case Kind::speechNotLoaded:
            return "LFM3-Audio speech models are not loaded (load with includeSpeech: true)";
        case Kind::liveSessionActive:
            return "A LFM3-Audio live transcription session is active; finish it first";
        case Kind::noLiveSession:
            return "No LFM3-Audio live transcription session; call startLiveTranscription() first";
    }
    // Reached only by a value outside the enumerators.
    return detail;
}

// Not an LFM3AudioError, so a handler for that type does not catch it.
LFM3AudioDecodingError::LFM3AudioDecodingError(const std::string& file, const std::string& reason)
    : Error("Cannot read " + file + ": " + reason) {}

}  // namespace aurelon
