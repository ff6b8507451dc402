#pragma once

// The Kokoro model repository on a local hub, for suites that link the speech library: the three
// repository folders ("ANE", "ANE-zh", "ANE-ja") where the download code looks for them, single
// voices, and the JSON voices at the repository's top level ("voices/<id>.json"). Header-only,
// because only the speech library's tests know the repository catalogue.
//
//   namespace tk = testing::kokoro;
//   tk::serveRepository(hub, staging, tk::Repository::english);
//   tk::serveBinaryVoice(hub, tk::Repository::english, "af_bella.bin");
//   tk::serveJsonVoice(hub, "af_sky");

#include <filesystem>
#include <string>
#include <vector>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "testing/hub/LocalHub.h"
#include "testing/kokoro/KokoroFiles.h"
#include "testing/kokoro/KokoroModelSet.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace testing::kokoro {

inline aurelon::Repo repoOf(Repository repository) {
    switch (repository) {
        case Repository::english:
            return aurelon::Repo::kokoroAne;
        case Repository::mandarin:
            return aurelon::Repo::kokoroAneZh;
        case Repository::japanese:
            return aurelon::Repo::kokoroAneJa;
    }
    return aurelon::Repo::kokoroAne;
}

// The hub repository ("owner/name") all Kokoro folders belong to, and its effective revision.
inline std::string remotePath() {
    return aurelon::Repo(aurelon::Repo::kokoroAne).remotePath();
}
inline std::string revision() {
    return aurelon::ModelRegistry::mapRevision(remotePath(),
                                               aurelon::Repo(aurelon::Repo::kokoroAne).revision());
}

// A path of a repository folder as the hub names it: "ANE-zh/voices/zf_002.bin".
inline std::string hubPath(Repository repository, const std::string& relative) {
    return *repoOf(repository).subPath() + "/" + relative;
}

// Writes the repository folder under `staging` (never the models root the code under test fills)
// and publishes it in its hub folder. Returns the paths published, relative to the folder.
inline std::vector<std::string> serveRepository(LocalHub& hub, const std::filesystem::path& staging,
                                                Repository repository, const ModelSetOptions& options = {}) {
    const aurelon::Repo repo = repoOf(repository);
    const std::filesystem::path folder = staging / repo.folderName();
    std::filesystem::remove_all(folder);
    auto written = writeRepository(folder, repository, options);
    testing::parakeet::serveOnHub(hub, folder, repo.remotePath(), repo.subPath(), revision());
    return written;
}

// Publishes bytes at a path of a repository folder ("af_bella.bin", "voices/zf_002.bin").
inline void serveBinaryVoice(LocalHub& hub, Repository repository, const std::string& relative,
                             const std::string& bytes = binaryVoice()) {
    hub.addFile(remotePath(), hubPath(repository, relative), bytes, {}, revision());
}

// Publishes the JSON form of a voice at the repository's top level.
inline void serveJsonVoice(LocalHub& hub, const std::string& voice,
                           const std::string& text = JsonVoice().text()) {
    hub.addFile(remotePath(), "voices/" + voice + ".json", text, {}, revision());
}

}  // namespace testing::kokoro
