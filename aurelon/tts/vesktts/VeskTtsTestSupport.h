#pragma once

// The VeskTts tests' fixture: the scripted repository published on a local hub, prompt files, and the
// audio the scripted models make.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/styletts2/StyleTTS2NoiseSource.h"
#include "platform/avfoundation/AVAudioFile.h"
#include "testing/audio/WavBuilder.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/vesktts/VeskTtsModelSet.h"

namespace aurelon::vesktts_test {

namespace tv = testing::vesktts;

class VeskTtsHubTest : public testing::HubTest {
protected:
    void publish(const tv::RepositoryOptions& options = {}) {
        tv::writeRepository(published.path(), options);
        const Repo repo(Repo::vesktts);
        hub.addTree(repo.remotePath(), published.path(), repo.subPath() ? *repo.subPath() : "", {},
                    ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    }
    std::filesystem::path repoFolder() const { return models.path() / Repo(Repo::vesktts).folderName(); }
    std::size_t downloadsOf(const std::string& fragment) const {
        std::size_t n = 0;
        for (const auto& request : hub.requests(fragment))
            if (request.method == "GET" && request.path.find("/tree/") == std::string::npos) ++n;
        return n;
    }
    // A 44.1 kHz stereo WAV file of a 220 Hz tone that reads back as about `samples24k` samples at
    // 24 kHz.
    std::filesystem::path promptFile(const std::string& name, std::int64_t samples24k, float amplitude = 0.3f) {
        const auto frames = static_cast<std::size_t>(std::llround(static_cast<double>(samples24k) * 44100.0 / 24000.0));
        std::vector<float> left(frames), right(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            left[i] = amplitude * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 44100.0f);
            right[i] = 0.5f * left[i];
        }
        const auto path = prompts.path() / name;
        testing::writeAudioFile(path, testing::interleave({left, right}), 44100, 2,
                                platform::avfoundation::AVAudioFile::FileType::wav,
                                platform::avfoundation::AVAudioFile::SampleFormat::int16);
        return path;
    }

    testing::TemporaryDirectory published{"vesktts-hub"};
    testing::TemporaryDirectory prompts{"vesktts-prompts"};
};

// Tokens of a letter, repeated.
inline std::vector<std::int32_t> letters(std::size_t count, const std::string& letter = "a") {
    return std::vector<std::int32_t>(count, tv::idOf(letter));
}

// The start noise of a pass, frame-major.
inline std::vector<float> startNoise(std::uint64_t seed, std::int64_t frames) {
    return StyleTTS2NoiseSource(seed).nextGaussianArray(frames * 100);
}

// Whether the scripted decoder silences the frames [first, first + count) of a pass: the mean of the
// start noise over them is positive.
inline bool silencedByNoise(std::uint64_t seed, std::int64_t features, std::int64_t first, std::int64_t count) {
    const auto noise = startNoise(seed, features);
    double sum = 0;
    for (std::int64_t i = first * 100; i < (first + count) * 100; ++i) sum += noise[static_cast<std::size_t>(i)];
    return sum > 0;
}

}  // namespace aurelon::vesktts_test
