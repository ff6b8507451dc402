#pragma once

#include "aurelon/shared/AppLogger.h"

namespace aurelon {

// The one logger of every part of the Cohere recogniser (category "CoherePipeline").
inline const AppLogger& pipelineLogger() {
    static const AppLogger logger("CoherePipeline");
    return logger;
}

}  // namespace aurelon
