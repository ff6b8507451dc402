#pragma once

#include <string_view>

namespace aurelon {

// The speech-synthesis engines of the library. A name only: nothing inside the library switches on it.
enum class TtsBackend {
    pocketTts,
    pocketTtsSmall,
    kokoroAne,
    styletts2,
    supertonic3,
    vesktts,
    neuTts,
    cadrel,
    chatterbox,
    chatterboxNano,
    molvane,
};

// Values every synthesis engine may offer its callers.
struct TtsConstants {
    TtsConstants() = delete;

    // A Kokoro voice that suits most English text.
    static constexpr std::string_view recommendedVoice = "af_heart";
};

}  // namespace aurelon
