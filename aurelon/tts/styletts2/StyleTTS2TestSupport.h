#pragma once

// The StyleTTS2 tests' fixture: the scripted repository and the shared English front-end assets
// published on a local hub, reference recordings, and helpers.
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/styletts2/StyleTTS2Error.h"
#include "testing/audio/WavBuilder.h"
#include "testing/g2p/G2PModelSet.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/styletts2/StyleTTS2ModelSet.h"

namespace aurelon::styletts2_test {

// A small American lexicon whose tokens are all symbols of the text cleaner: "hello" is "həlˈoʊ".
inline const std::string kLexicon = R"({
  "lower": {
    "hello": ["h", "ə", "l", "ˈ", "O"], "world": ["w", "ˈ", "ɜ", "ː", "l", "d"], "cat": ["k", "ˈ", "æ", "t"]
  },
  "caseSensitive": {"A": ["ˈ", "A"]}
})";

class StyleTTS2HubTest : public testing::HubTest {
protected:
    // Publishes the scripted StyleTTS2 repository.
    void publish(const testing::styletts2::ModelSetOptions& options = {}) {
        const Repo repo(Repo::styletts2);
        const std::filesystem::path folder = published.path() / "styletts2";
        std::filesystem::remove_all(folder);
        testing::styletts2::writeRepository(folder, options);
        hub.addTree(repo.remotePath(), folder, repo.subPath() ? *repo.subPath() : "", {},
                    ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    }
    // Publishes the grapheme-to-phoneme pair and, unless told otherwise, the lexicon.
    void publishFrontEnd(bool lexicon = true) {
        const Repo repo(Repo::kokoro);
        const std::filesystem::path folder = published.path() / "kokoro";
        testing::g2p::writeEnglishModelSet(folder);
        hub.addTree(repo.remotePath(), folder, repo.subPath() ? *repo.subPath() : "", {},
                    ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
        if (lexicon) hub.addFile(repo.remotePath(), "us_lexicon_cache.json", kLexicon, {}, "main");
    }
    std::filesystem::path repoFolder() const { return models.path() / Repo(Repo::styletts2).folderName(); }
    // File transfers (listings aside) whose path contains `fragment`.
    std::size_t downloadsOf(const std::string& fragment = "/resolve/") const {
        std::size_t n = 0;
        for (const auto& request : hub.requests(fragment))
            if (request.method == "GET" && request.path.find("/tree/") == std::string::npos) ++n;
        return n;
    }
    // A reference recording as a real 44.1 kHz stereo WAV file: a tone of `seconds`.
    std::filesystem::path writeReference(const std::string& name = "reference.wav", double seconds = 0.5) {
        const auto frames = static_cast<std::size_t>(44100 * seconds);
        std::vector<float> left(frames), right(frames);
        for (std::size_t k = 0; k < frames; ++k) {
            left[k] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * k / 44100.0));
            right[k] = 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * 330.0 * k / 44100.0));
        }
        const auto path = published.path() / name;
        testing::writeAudioFile(path, testing::interleave({left, right}), 44100, 2,
                                platform::avfoundation::AVAudioFile::FileType::wav,
                                platform::avfoundation::AVAudioFile::SampleFormat::int16);
        return path;
    }

    testing::TemporaryDirectory published{"styletts2-hub"};
};

// The kind of StyleTTS2Error `run` throws (fails the test when it throws none).
inline StyleTTS2Error caught(const std::function<void()>& run) {
    try {
        run();
    } catch (const StyleTTS2Error& error) {
        return error;
    }
    ADD_FAILURE() << "no StyleTTS2Error";
    return StyleTTS2Error::notInitialized();
}

}  // namespace aurelon::styletts2_test
