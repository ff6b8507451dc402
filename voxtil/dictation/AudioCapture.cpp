/*
 * Gives CaptureError its text: the constructor passes a fixed sentence for the kind to the base
 * class and keeps the kind for callers to tell the cases apart.
 */
#include "voxtil/dictation/AudioCapture.h"

namespace voxtil {
namespace {

const char* describe(CaptureError::Kind kind) {
    switch (kind) {
        case CaptureError::Kind::noInputDevice:
            return "No microphone is available.";
        case CaptureError::Kind::converterUnavailable:
            return "The microphone format could not be converted.";
    }
    // Reached only by a value outside the enumerators.
    return "No microphone is available.";
}

}  // namespace

CaptureError::CaptureError(Kind kind) : aurelon::Error(describe(kind)), kind_(kind) {}

}  // namespace voxtil
