/*
 * Picks the what() text, fixed for notInitialized and otherwise the message itself, before the
 * constructor moves that message into its own field.
 */
#include "aurelon/diarizer/lseend/LSEENDError.h"

namespace aurelon {

namespace {

std::string describe(LSEENDError::Kind kind, const std::string& message) {
    if (kind == LSEENDError::Kind::notInitialized) return "The LS-EEND diarizer has no model loaded.";
    return message;
}

}  // namespace

LSEENDError::LSEENDError(Kind kind, std::string message)
    : Error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

}  // namespace aurelon
