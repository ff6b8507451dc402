#pragma once

// The Cadrel tests' fixture: the scripted repositories of both variants and the shared English
// front end published on a local hub, a reference of what the scripted set makes of a chunk, and
// helpers.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/cadrel/BoxMullerNoiseSource.h"
#include "aurelon/tts/cadrel/CadrelError.h"
#include "aurelon/tts/cadrel/CadrelVariant.h"
#include "testing/cadrel/CadrelModelSet.h"
#include "testing/g2p/G2PModelSet.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon::cadrel_test {

namespace tc = testing::cadrel;

// A small American lexicon whose tokens are all Cadrel symbols: "hello" is "həlˈoʊ".
inline const std::string kLexicon = R"({
  "lower": {
    "hello": ["h", "ə", "l", "ˈ", "O"], "world": ["w", "ˈ", "ɜ", "ː", "l", "d"], "cat": ["k", "ˈ", "æ", "t"]
  },
  "caseSensitive": {"A": ["ˈ", "A"]}
})";

inline std::int64_t channelsOf(CadrelVariant variant) {
    return variant == CadrelVariant::nano ? 128 : 192;
}

class CadrelHubTest : public testing::HubTest {
protected:
    // Publishes a variant's scripted repository.
    void publish(CadrelVariant variant, tc::ModelSetOptions options = {}) {
        options.channels = channelsOf(variant);
        const Repo repo(variant.repo());
        const std::filesystem::path folder = published.path() / std::string(variant.rawValue());
        std::filesystem::remove_all(folder);
        tc::writeRepository(folder, options);
        hub.addTree(repo.remotePath(), folder, repo.subPath() ? *repo.subPath() : "", {},
                    ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    }
    // Publishes the grapheme-to-phoneme pair and the lexicon.
    void publishFrontEnd() {
        const Repo repo(Repo::kokoro);
        const std::filesystem::path folder = published.path() / "kokoro";
        testing::g2p::writeEnglishModelSet(folder);
        hub.addTree(repo.remotePath(), folder, repo.subPath() ? *repo.subPath() : "", {},
                    ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
        hub.addFile(repo.remotePath(), "us_lexicon_cache.json", kLexicon, {}, "main");
    }
    // Writes a variant's repository straight into the cache.
    std::filesystem::path writeCached(CadrelVariant variant, tc::ModelSetOptions options = {}) {
        options.channels = channelsOf(variant);
        const auto folder = repoFolder(variant);
        tc::writeRepository(folder, options);
        return folder;
    }
    std::filesystem::path repoFolder(CadrelVariant variant) const {
        return models.path() / Repo(variant.repo()).folderName();
    }
    // File transfers (listings aside) whose path contains `fragment`.
    std::size_t downloadsOf(const std::string& fragment = "/resolve/") const {
        std::size_t n = 0;
        for (const auto& request : hub.requests(fragment))
            if (request.method == "GET" && request.path.find("/tree/") == std::string::npos) ++n;
        return n;
    }

    testing::TemporaryDirectory published{"cadrel-hub"};
};

// What the scripted set gives for one chunk, computed here step by step without the engine's code.
struct Reference {
    std::vector<std::int64_t> durations;
    std::int64_t total = 0;
    std::int64_t bucket = 0;
    std::vector<float> zp;        // [C, bucket]
    std::vector<float> rawAudio;  // the decoder's samples, cut to total × 256
    std::vector<float> audio;     // faded and clamped
};

inline Reference reference(const std::vector<std::int32_t>& tokens, const tc::ModelSetOptions& options,
                           float noiseScale, float speed, std::uint64_t seed) {
    const std::int64_t C = options.channels;
    Reference r;
    for (const auto id : tokens) {
        const float frames = std::ceil(std::exp(tc::logwOf(id, options)) * (1.0f / speed));
        r.durations.push_back(frames > 0 ? static_cast<std::int64_t>(frames) : 0);
        r.total += r.durations.back();
    }
    for (const std::int64_t size : {256, 384, 512, 640, 768, 896, 1024, 2048})
        if (size >= r.total) {
            r.bucket = size;
            break;
        }
    r.zp.assign(static_cast<std::size_t>(C * r.bucket), 0.0f);
    // Frame by frame, channel by channel, one value at a time from one source.
    BoxMullerNoiseSource source(seed);
    std::int64_t t = 0;
    for (std::size_t j = 0; j < tokens.size(); ++j)
        for (std::int64_t f = 0; f < r.durations[j]; ++f, ++t)
            for (std::int64_t k = 0; k < C; ++k) {
                const float e = source.nextGaussian();
                r.zp[static_cast<std::size_t>(k * r.bucket + t)] =
                    tc::meanOf(tokens[j], k) + noiseScale * (e * std::exp(tc::logDeviationOf(tokens[j], k)));
            }
    for (std::int64_t frame = 0; frame < r.total; ++frame)
        for (std::int64_t i = 0; i < tc::kHop; ++i) {
            const float value = i < C ? r.zp[static_cast<std::size_t>(i * r.bucket + frame)] : 1.0f;
            r.rawAudio.push_back(value * options.gain);
        }
    r.audio = r.rawAudio;
    const std::size_t L = r.audio.size();
    const std::size_t m = std::min<std::size_t>(L / 2, 120);
    for (std::size_t i = 0; i < m; ++i) {
        const float g = static_cast<float>(i) / static_cast<float>(m);
        r.audio[i] *= g;
        r.audio[L - 1 - i] *= g;
    }
    for (auto& v : r.audio) v = std::isnan(v) ? -1.0f : std::clamp(v, -1.0f, 1.0f);
    return r;
}

// The CadrelError `run` throws (fails the test when it throws none).
inline CadrelError caught(const std::function<void()>& run) {
    try {
        run();
    } catch (const CadrelError& error) {
        return error;
    }
    ADD_FAILURE() << "no CadrelError";
    return CadrelError::notInitialized();
}

}  // namespace aurelon::cadrel_test
