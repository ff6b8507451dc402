#pragma once

// The Molvane tests' fixture: the scripted synthesis repositories, the converter's repository and the
// shared English front-end assets published on a local hub, and helpers that read the scripted audio.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/molvane/MolvaneError.h"
#include "aurelon/tts/molvane/MolvaneVoice.h"
#include "testing/g2p/G2PModelSet.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/molvane/MolvaneG2PFiles.h"
#include "testing/molvane/MolvaneModelSet.h"

namespace aurelon::molvane_test {

namespace tm = testing::molvane;

// Small lexicons whose tokens are all in the scripted vocabulary. "water" and "button" hold the flap
// and the glottal stop Molvane's alphabet writes as "T" and "t".
inline const std::string kUsLexicon = R"({
  "lower": {"hello": ["h", "ə", "l", "ˈ", "O"], "water": ["w", "ˈ", "ɔ", "ɾ", "ɚ"], "button": ["b", "ˈ", "ʌ", "ʔ", "n"]},
  "caseSensitive": {}
})";
inline const std::string kGbLexicon = R"({
  "lower": {"hello": ["h", "ə", "l", "ˈ", "Q"], "water": ["w", "ˈ", "ɔ", "ː", "t", "ə"]},
  "caseSensitive": {}
})";

inline tm::Version scripted(MolvaneVersion version) {
    switch (version.value()) {
        case MolvaneVersion::v10:
            return tm::Version::v10;
        case MolvaneVersion::v12:
            return tm::Version::v12;
        case MolvaneVersion::v13:
            break;
    }
    return tm::Version::v13;
}

class MolvaneHubTest : public testing::HubTest {
protected:
    // Publishes the scripted repository of a version and variant.
    void publish(MolvaneVersion version, MolvaneVariant variant = MolvaneVariant::int8,
                 const tm::RepositoryOptions& options = {}) {
        const Repo repo = variant.repo(version);
        const std::filesystem::path folder = published.path() / repo.folderName();
        std::filesystem::remove_all(folder);
        tm::writeSynthesisRepository(folder, scripted(version), options);
        serve(repo, folder);
    }
    // Publishes the converter's repository.
    void publishG2P() {
        const Repo repo(Repo::molvaneV13G2P);
        const std::filesystem::path folder = published.path() / repo.folderName();
        std::filesystem::remove_all(folder);
        tm::writeRepository(folder);
        serve(repo, folder);
    }
    // Publishes the English neural pair and the lexicons asked for (a lexicon left out answers 404).
    void publishFrontEnd(bool us = true, bool gb = true) {
        const Repo repo(Repo::kokoro);
        const std::filesystem::path folder = published.path() / "kokoro";
        testing::g2p::writeEnglishModelSet(folder);
        serve(repo, folder);
        if (us) hub.addFile(repo.remotePath(), "us_lexicon_cache.json", kUsLexicon, {}, "main");
        if (gb) hub.addFile(repo.remotePath(), "gb_lexicon_cache.json", kGbLexicon, {}, "main");
    }
    // Everything a version needs.
    void publishAll(MolvaneVersion version, MolvaneVariant variant = MolvaneVariant::int8) {
        publish(version, variant);
        if (version == MolvaneVersion::v13) publishG2P();
        publishFrontEnd();
    }
    void serve(const Repo& repo, const std::filesystem::path& folder) {
        hub.addTree(repo.remotePath(), folder, repo.subPath() ? *repo.subPath() : "", {},
                    ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    }
    std::filesystem::path repoFolder(MolvaneVersion version, MolvaneVariant variant = MolvaneVariant::int8) const {
        return models.path() / variant.repo(version).folderName();
    }
    std::filesystem::path kokoroFolder() const { return models.path() / "kokoro"; }
    // File transfers (listings aside) whose path contains `fragment`.
    std::size_t downloadsOf(const std::string& fragment = "/resolve/") const {
        std::size_t n = 0;
        for (const auto& request : hub.requests(fragment))
            if (request.method == "GET" && request.path.find("/tree/") == std::string::npos) ++n;
        return n;
    }

    testing::TemporaryDirectory published{"molvane-hub"};
};

// What the scripted models put into one frame of audio.
struct Frame {
    std::int64_t textToken;  // the id the text model's "d" named
    std::int64_t textVoice;  // the voice the text model got (−1: none)
    std::int64_t acousticToken;
    std::int64_t acousticVoice;  // −1: none
};

inline Frame frameAt(const std::vector<float>& audio, std::size_t frame) {
    const std::size_t at = frame * tm::kSamplesPerFrame;
    const auto en = static_cast<std::int64_t>(audio.at(at));
    const auto asr = static_cast<std::int64_t>(audio.at(at + 1));
    const std::int64_t rest = en - (en / tm::kIdScale) * tm::kIdScale;
    return {en / tm::kIdScale, rest / tm::kVoiceScale - 1, asr / tm::kIdScale,
            static_cast<std::int64_t>(audio.at(at + 2))};
}

// The token of every frame, in order.
inline std::vector<std::int64_t> frameTokens(const std::vector<float>& audio) {
    std::vector<std::int64_t> tokens;
    for (std::size_t f = 0; f * tm::kSamplesPerFrame < audio.size(); ++f) tokens.push_back(frameAt(audio, f).acousticToken);
    return tokens;
}

// The MolvaneError `run` throws (fails the test when it throws none).
inline MolvaneError caught(const std::function<void()>& run) {
    try {
        run();
    } catch (const MolvaneError& error) {
        return error;
    }
    ADD_FAILURE() << "no MolvaneError";
    return MolvaneError::notInitialized();
}

}  // namespace aurelon::molvane_test
