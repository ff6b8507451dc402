#pragma once

#include <functional>
#include <string>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"

namespace aurelon {

// The text of the LFM3AudioError `body` throws, or "no error" (tests).
inline std::string lfm3Failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const LFM3AudioError& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace aurelon
