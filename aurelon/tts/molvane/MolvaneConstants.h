#pragma once

namespace aurelon {

// The fixed numbers of the Molvane engine. Time is counted in acoustic frames of 600 samples (25 ms
// at 24 kHz); a phoneme chunk is measured in Unicode scalars and framed by a zero id at both ends.
struct MolvaneConstants {
    MolvaneConstants() = delete;

    static constexpr int sampleRate = 24000;
    static constexpr int samplesPerFrame = 600;
    // 100 s of audio from one chunk.
    static constexpr int maxFrames = 4000;
    // With the two framing zeros a chunk has at most 512 token ids.
    static constexpr int maxPhonemeLength = 510;
    // Channels of the text model's "d" output and the acoustic model's "en" input.
    static constexpr int prosodyChannels = 224;
    // Channels of the text model's "asr_tok" output and the acoustic model's "asr" input.
    static constexpr int textChannels = 512;
    // Durations unchanged.
    static constexpr float defaultSpeed = 1.0f;
};

}  // namespace aurelon
