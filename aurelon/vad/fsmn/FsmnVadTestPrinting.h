#pragma once

// Readable segments in test failures.

#include <ostream>

#include "aurelon/vad/fsmn/FsmnVadManager.h"

namespace aurelon {

inline void PrintTo(const FsmnVadSegment& segment, std::ostream* out) {
    *out << "(" << segment.startMs << " ms, " << segment.endMs << " ms)";
}

}  // namespace aurelon
