#pragma once

// Audio that spells a scripted streaming model set's symbols, frame by frame, and the buffers the
// recognisers take. Header-only, because only the speech library's tests know the mel filterbank.

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include "aurelon/shared/AudioMelSpectrogram.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "testing/streaming/ScriptedStreaming.h"

namespace testing::streaming {

// The frequency of tone `tone`: the transform bin where the tone's mel band (128 bands, 512-point
// transform at 16 kHz) peaks.
inline double toneFrequency(int tone) {
    static const std::vector<double> frequencies = [] {
        const auto bank = aurelon::AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0.0f, 8000.0f);
        std::vector<double> out;
        for (int t = 0; t < kTones; ++t) {
            const auto& weights = bank[static_cast<std::size_t>(toneBand(t))];
            std::size_t best = 0;
            for (std::size_t k = 1; k < weights.size(); ++k)
                if (weights[k] > weights[best]) best = k;
            out.push_back(static_cast<double>(best) * 16000.0 / 512.0);
        }
        return out;
    }();
    return frequencies.at(static_cast<std::size_t>(tone));
}

// Audio whose frame n (`frameSamples` samples at 16 kHz) carries tone frames[n] (-1: silence).
inline std::vector<float> spellFrames(std::int64_t frameSamples, const std::vector<int>& frames,
                                      float amplitude = 0.5f) {
    std::vector<float> audio(frames.size() * static_cast<std::size_t>(frameSamples), 0.0f);
    for (std::size_t n = 0; n < frames.size(); ++n) {
        if (frames[n] < 0) continue;
        const double frequency = toneFrequency(frames[n]);
        for (std::int64_t k = 0; k < frameSamples; ++k) {
            const std::size_t at = n * static_cast<std::size_t>(frameSamples) + static_cast<std::size_t>(k);
            audio[at] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency *
                                                                static_cast<double>(at) / 16000.0));
        }
    }
    return audio;
}

// A mono 32-bit float buffer of the samples at `sampleRate`.
inline std::unique_ptr<platform::avfoundation::AVAudioPCMBuffer> pcmBuffer(std::span<const float> samples,
                                                                           double sampleRate = 16000) {
    auto buffer = platform::avfoundation::AVAudioPCMBuffer::make(
        *platform::avfoundation::AVAudioFormat::standard(sampleRate, 1),
        static_cast<std::uint32_t>(samples.size()));
    if (!samples.empty())
        std::memcpy(buffer->floatChannelData()[0], samples.data(), samples.size() * sizeof(float));
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    return buffer;
}

}  // namespace testing::streaming
