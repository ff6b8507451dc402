#pragma once

// Audio that spells an end-of-utterance model set's script, and the sets' repositories on a local
// hub. Header-only, because only the speech library's tests know the mel filterbank and the
// repository catalogue.

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numbers>
#include <vector>

#include "aurelon/shared/AudioMelSpectrogram.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "testing/eou/EouModelSet.h"
#include "testing/hub/LocalHub.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace testing::eou {

// The frequency of tone `tone`: the transform bin where the tone's mel band peaks.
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

// Audio whose stream frame n carries tone frames[n] (-1: silence), frameSamples per frame.
inline std::vector<float> spell(ChunkSize size, const std::vector<int>& frames, float amplitude = 0.5f) {
    const std::int64_t frameSamples = geometryOf(size).frameSamples;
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

// `count` frames of silence.
inline std::vector<int> silence(std::size_t count) {
    return std::vector<int>(count, -1);
}

// A mono 32-bit float buffer of the samples at `sampleRate`.
inline std::unique_ptr<platform::avfoundation::AVAudioPCMBuffer> pcmBuffer(const std::vector<float>& samples,
                                                                           double sampleRate = 16000) {
    auto buffer = platform::avfoundation::AVAudioPCMBuffer::make(
        *platform::avfoundation::AVAudioFormat::standard(sampleRate, 1),
        static_cast<std::uint32_t>(samples.size()));
    if (!samples.empty())
        std::memcpy(buffer->floatChannelData()[0], samples.data(), samples.size() * sizeof(float));
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    return buffer;
}

inline aurelon::Repo repoOf(ChunkSize size) {
    switch (size) {
        case ChunkSize::ms160:
            return aurelon::Repo::parakeetEou160;
        case ChunkSize::ms320:
            return aurelon::Repo::parakeetEou320;
        case ChunkSize::ms1280:
            return aurelon::Repo::parakeetEou1280;
    }
    return aurelon::Repo::parakeetEou160;
}

// Writes the set under `staging` (never the models root the code under test downloads into) and
// publishes it on the hub where the download code looks for the chunk size's repository.
inline WrittenModelSet serveModelSet(LocalHub& hub, const std::filesystem::path& staging,
                                     const ModelSetScript& script, const ModelSetOptions& options = {}) {
    const aurelon::Repo repo = repoOf(options.chunkSize);
    WrittenModelSet written = writeModelSet(staging / repo.folderName(), script, options);
    testing::parakeet::serveOnHub(hub, written.folder, repo.remotePath(), repo.subPath(),
                                  aurelon::ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    return written;
}

}  // namespace testing::eou
