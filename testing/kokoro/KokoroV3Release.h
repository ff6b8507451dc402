#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "aurelon/tts/kokoro/v3/KokoroAneV3Release.h"
#include "testing/hub/LocalHub.h"

namespace testing::kokoro {

// A version-3 release of the Kokoro repository on a local hub, in the repository's layout:
//   at `release`:  "ANE-v3/manifest.json", "ANE-v3/zh/manifest.json", "ANE-v3/ja/manifest.json" and
//                  every manifest file below its prefix (packages of small files, native-source.json,
//                  a top-level "extra.bin", the zh and ja vocab.json, a JSON file the filter drops);
//   at `base`:     the base packages of "ANE" and "ANE-zh" (LFS weights, git-blob other members),
//                  "ANE/vocab.json", "ANE/af_heart.bin", "ANE-zh/voices/*.bin", "ANE-ja/voices/*.bin"
//                  and JSON voices under "voices/";
//   at `vocoder`:  "ANE/KokoroVocoder_v2.mlmodelc/" and "ANE-zh/KokoroVocoder_v2.mlmodelc/".
// publish() returns the pinned constants that describe it. Contents are made from the path and
// revision, so no two files are alike.
//
//   testing::kokoro::KokoroV3Release published(hub);
//   aurelon::KokoroAneV3PinnedAssets assets(published.publish());
class KokoroV3Release {
public:
    static inline const std::string release = std::string(40, 'a');
    static inline const std::string base = std::string(40, 'b');
    static inline const std::string vocoder = std::string(40, 'c');
    static inline const std::vector<std::string> earlier{std::string(40, 'd'), std::string(40, 'e')};

    // Other voices published besides the five defaults.
    static inline const std::vector<std::string> extraBinaryVoices{"zf_002", "jm_kumo"};
    static inline const std::vector<std::string> extraJsonVoices{"af_bella", "ef_santa"};

    // `repository` ("owner/name") and `folder` as the catalogue gives them for the Kokoro repository.
    KokoroV3Release(LocalHub& hub, std::string repository, std::string folder);

    // Publishes everything and returns the pinned value that describes it.
    aurelon::KokoroAneV3Release publish();
    // The same with real models: the English release set and the "ANE" base directory are the files of
    // `modelSet` (a KokoroV3ModelSet folder written with `releaseForms`): its fast/, decoder/ and fold/
    // under "ANE-v3" at `release`, base/ under "ANE" at `base` but for base/KokoroVocoder_v2.mlmodelc/ at
    // `vocoder`; `heartVoice` is the af_heart table. The other sets and voices are as above.
    aurelon::KokoroAneV3Release publish(const std::filesystem::path& modelSet, std::string heartVoice);

    // The manifest of "en", "zh" or "ja" as published (edit, then publishManifest, to publish another).
    std::string manifest(const std::string& language) const;
    void publishManifest(const std::string& language, const std::string& text);
    // The files of a release set, by path relative to the set's prefix.
    const std::map<std::string, std::string>& manifestFiles(const std::string& language) const;
    // The base files of a base directory ("ANE", "ANE-zh") at `base`, by repository path.
    const std::map<std::string, std::string>& baseFiles(const std::string& directory) const;
    // The float-32 vocoder files of a base directory at `vocoder`, by repository path.
    const std::map<std::string, std::string>& vocoderFiles(const std::string& directory) const;
    // "path size digest" lines sorted by path, hashed: the pinned form of a filtered listing.
    static std::string listingDigest(const std::map<std::string, std::string>& files, bool lfsWeights = true);

    // The bytes published for an English vocab and a voice table.
    static std::string vocab();
    static std::string voiceTable(const std::string& voice);

    static std::string languagePrefix(const std::string& language);

private:
    aurelon::KokoroAneV3Release publishAll();
    std::string publishedTable(const std::string& voice) const;
    std::string fileContent(const std::string& path, const std::string& revision) const;
    void add(const std::string& path, const std::string& content, const std::string& revision);

    LocalHub& hub_;
    std::string repository_, folder_;
    std::map<std::string, std::map<std::string, std::string>> manifestFiles_, baseFiles_, vocoderFiles_;
    std::map<std::string, std::string> manifests_;
    std::optional<std::filesystem::path> modelSet_;
    std::string heartVoice_;
};

}  // namespace testing::kokoro
