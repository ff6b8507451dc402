#pragma once

#include <string_view>

namespace aurelon {

// The fixed numbers of the Nemotron 3.5 Transcribe Lite recogniser: its mel front end, the windows long
// recordings are cut into for the encoder (mel frames) and the CTC head (encoder frames), the frame
// durations, the blank token and the thresholds of speaker attribution.
struct NemotronTranscribeLiteConfig {
    static constexpr int sampleRate = 16000;
    static constexpr int hopLength = 160;
    static constexpr int nFFT = 512;
    static constexpr int winLength = 400;
    static constexpr int nMels = 128;
    // Mel frames per encoder frame; speaker attribution averages 10 ms diarizer frames in groups of
    // the same size.
    static constexpr int stack = 8;
    static constexpr int coreMelFrames = 4000;
    static constexpr int contextMelFrames = 400;
    static constexpr int windowMelFrames = 4800;
    static constexpr int coreEncoderFrames = 500;
    static constexpr int contextEncoderFrames = 50;
    static constexpr int windowEncoderFrames = 600;
    static constexpr int encoderChannels = 1280;
    static constexpr double encoderFrameSeconds = 0.08;
    static constexpr double ctcFrameSeconds = 0.04;
    // Equal to the vocabulary size: the blank has no piece.
    static constexpr int blankId = 23862;
    // U+2581, the mark at the front of a piece that begins a word.
    static constexpr std::string_view wordStart = "\xE2\x96\x81";
    static constexpr float speakerActivityThreshold = 0.5f;
    static constexpr int minSpeakerFrames = 25;
    static constexpr int speakerSearchFrames = 12;
    // The diarizer's speaker slots.
    static constexpr int speakerSlots = 8;
    // The analysis window and the filter bank of the front end hold exactly this many values.
    static constexpr int melWindowCount = winLength;
    static constexpr int melFilterbankCount = nMels * (nFFT / 2 + 1);
};

}  // namespace aurelon
