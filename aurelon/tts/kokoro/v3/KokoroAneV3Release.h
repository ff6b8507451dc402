#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace aurelon {

// One file of a release: its exact size and the lowercase hexadecimal SHA-256 of its content.
struct KokoroAneV3File {
    std::string path;
    std::int64_t bytes = 0;
    std::string sha256;
    bool operator==(const KokoroAneV3File&) const = default;
};

// The integrity constants of one published version-3 release of the Kokoro repository. Every file the
// runtime keeps is checked against a size and digest that come from here, directly or through a
// manifest whose digest is pinned here. The compiled-in value is pinned(); tests publish their own
// release and hand its value to the assets.
struct KokoroAneV3Release {
    // Commit of the release: the release folder's name and the revision of the manifests and their files.
    std::string release;
    // The revision the manifests' base packages, the English vocabulary and the voices come from.
    std::string baseRevision;
    // The revision of the float-32 vocoder bundle.
    std::string vocoderRevision;
    // The repository ("owner/name") and its folder in the models root.
    std::string repository;
    std::string folder;
    // SHA-256 of the whole manifest.json by manifest language: "en", "zh", "ja".
    std::map<std::string, std::string> manifestDigests;
    // The English vocab.json (its path is not used).
    KokoroAneV3File englishVocab;
    // Release folders that may be adopted under the name `release`, in order of preference.
    std::vector<std::string> earlierReleases;
    // SHA-256 of each filtered base listing, by base directory ("ANE", "ANE-zh"), and of the float-32
    // vocoder listing by base directory: entries sorted by path, one "path size digest\n" line each.
    std::map<std::string, std::string> baseListingDigests;
    std::map<std::string, std::string> vocoderListingDigests;
    // SHA-256 of the 522,240-byte table of each default voice, by voice name.
    std::map<std::string, std::string> voiceDigests;

    // Whether the identifiers and the manifest digests are filled in with well-formed values; the
    // assets fetch nothing for a release that is not.
    bool configured() const;

    // The release this build was made for.
    static const KokoroAneV3Release& pinned();
};

}  // namespace aurelon
