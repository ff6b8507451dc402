#pragma once

// The multilingual Nemotron repository on a local hub, laid out as the download code expects it:
// variant folders "<family>/<ms>ms/", "encoder-v2/<ms>ms/encoder_v2.mlmodelc" and
// "encoder-split/2240ms/". Header-only, because only the speech library's tests know the repository
// catalogue.
//
//   tn::MultilingualHub repository(hub, staging.path());
//   repository.publishVariant("latin/1120ms", directory);       // with ".mlpackage" copies beside
//   repository.publishEncoderV2(1120, directory);

#include <filesystem>
#include <string>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "testing/hub/LocalHub.h"
#include "testing/nemotron/NemotronMultilingualSet.h"

namespace testing::nemotron {

class MultilingualHub {
public:
    MultilingualHub(LocalHub& hub, std::filesystem::path staging)
        : hub_(hub),
          staging_(std::move(staging)),
          remote_(aurelon::Repo(aurelon::Repo::nemotronMultilingual).remotePath()),
          revision_(aurelon::ModelRegistry::mapRevision(
              remote_, aurelon::Repo(aurelon::Repo::nemotronMultilingual).revision())) {}

    const std::string& remotePath() const { return remote_; }

    // Publishes the directory as `variant`. With packageCopies, every model of it (the encoder too) is
    // published a second time as "<name>.mlpackage", as the repository holds the sources beside the
    // compiled bundles. Returns the published folder.
    std::filesystem::path publishVariant(const std::string& variant, const MultilingualDirectory& directory,
                                         bool packageCopies = true) {
        const std::filesystem::path folder = staging_ / "variants" / variant;
        writeMultilingualDirectory(folder, directory);
        if (packageCopies) {
            MultilingualDirectory packages = directory;
            packages.packages = directory.models;
            packages.packages.insert("encoder");
            if (packages.encoder != MultilingualDirectory::Encoder::whole)
                packages.encoder = MultilingualDirectory::Encoder::none;
            const std::filesystem::path sources = staging_ / "packages" / variant;
            writeMultilingualDirectory(sources, packages);
            for (const auto& entry : std::filesystem::directory_iterator(sources))
                if (entry.path().extension() == ".mlpackage")
                    std::filesystem::copy(entry.path(), folder / entry.path().filename(),
                                          std::filesystem::copy_options::recursive);
        }
        hub_.addTree(remote_, folder, variant, {}, revision_);
        return folder;
    }

    // "encoder-v2/<chunkMs>ms/encoder_v2.mlmodelc": the whole encoder of the directory's script and
    // numbers.
    void publishEncoderV2(int chunkMs, MultilingualDirectory directory) {
        const std::filesystem::path folder = staging_ / "encoder-v2" / std::to_string(chunkMs);
        directory.encoder = MultilingualDirectory::Encoder::v2;
        directory.models.clear();
        directory.packages.clear();
        writeMultilingualDirectory(folder, directory);
        hub_.addTree(remote_, folder / "encoder_v2.mlmodelc",
                     "encoder-v2/" + std::to_string(chunkMs) + "ms/encoder_v2.mlmodelc", {}, revision_);
    }

    // "encoder-split/2240ms/": the three pieces, and a package source beside them.
    void publishSplitEncoder(const ModelSetScript& script, const MultilingualEncoderOptions& options = {}) {
        const std::filesystem::path folder = staging_ / "encoder-split";
        writeSplitEncoder(folder, script, options);
        hub_.addTree(remote_, folder, "encoder-split/2240ms", {}, revision_);
        hub_.addFile(remote_, "encoder-split/2240ms/encoder_frontend.mlpackage/Manifest.json", "{}", {},
                     revision_);
    }

    void addFile(const std::string& path, const std::string& content) {
        hub_.addFile(remote_, path, content, {}, revision_);
    }

private:
    LocalHub& hub_;
    std::filesystem::path staging_;
    std::string remote_;
    std::string revision_;
};

}  // namespace testing::nemotron
