#include "aurelon/tts/kokoro/v3/KokoroAneV3Pipeline.h"

namespace aurelon {

bool KokoroAneV3Pipeline::usesFoldedGenerator(const KokoroAneComputeUnits& units,
                                              const std::optional<std::filesystem::path>& foldDirectory) {
    // The folded generator replaces the GPU tail; with the tail on the GPU the base chain stays.
    return foldDirectory.has_value() && units.tail != platform::coreml::MLComputeUnits::cpuAndGPU;
}

}  // namespace aurelon
