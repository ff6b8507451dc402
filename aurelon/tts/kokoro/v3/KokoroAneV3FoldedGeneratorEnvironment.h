#pragma once

namespace aurelon {

// The process-wide switch of the version-3 folded generator.
struct KokoroAneV3FoldedGeneratorEnvironment {
    KokoroAneV3FoldedGeneratorEnvironment() = delete;

    // True unless AURELON_KOKORO_FOLDED_GENERATOR, trimmed of white space and lower-cased, is "0",
    // "false", "off" or "no". Read at every call.
    static bool isEnabledByEnvironment();
};

}  // namespace aurelon
