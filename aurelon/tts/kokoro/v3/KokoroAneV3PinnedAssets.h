#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/tts/kokoro/KokoroAneVariant.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Pipeline.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Release.h"

namespace platform::dispatch {
class Clock;
}

namespace aurelon {

class AppLogger;

// The version-3 release of the Kokoro repository in the local cache, verified file by file against
// one pinned release. The variant folder is <models root>/<repository folder>/ANE-v3/<release>/<code>
// with "manifest.json" (written last), the cached base listings, "vocab.json", the manifest's
// "fast/", "decoder/" and "fold/" packages, "base/" and "voices/". Every call re-checks what is on disk
// (memory-mapped) and fetches only files that are missing or fail their size and digest; a complete
// folder is accepted without a request. Nothing that fails a check is written, every write is atomic,
// and a failed call leaves the accepted files for the next one.
//
//   KokoroAneV3PinnedAssets assets;                     // the compiled-in release
//   auto folder = assets.ensure(KokoroAneVariant::english, std::nullopt, false, true, false, stop);
//   auto voice = assets.ensureVoice("af_bella", KokoroAneVariant::english, folder, stop);
//
// Every failure of the checks is KokoroAneError::downloadFailed (voices: invalidVoicePack); hub,
// file-system, JSON and cancellation errors pass through unchanged.
class KokoroAneV3PinnedAssets final : public KokoroAneV3Assets {
public:
    using File = KokoroAneV3File;

    struct Manifest {
        struct Base {
            std::string repoId, revision, directory;
            std::vector<std::string> models;
        };
        std::int64_t schemaVersion = 0;
        std::string language;
        Base base;
        std::vector<File> files;
    };

    // One entry of the hub's tree listing.
    struct TreeFile {
        std::string type;  // "file", "directory", ...
        std::string path;  // from the repository's top, beginning with the base directory
        std::optional<std::int64_t> size;
        std::optional<std::string> oid;     // git blob SHA-1
        std::optional<std::string> lfsOid;  // SHA-256 of an LFS file
        bool operator==(const TreeFile&) const = default;
    };

    explicit KokoroAneV3PinnedAssets(KokoroAneV3Release release = KokoroAneV3Release::pinned());
    // `clock` paces the retries of file fetches.
    KokoroAneV3PinnedAssets(KokoroAneV3Release release, platform::dispatch::Clock& clock);

    std::filesystem::path cacheDirectory(KokoroAneVariant variant,
                                         const std::optional<std::filesystem::path>& directory) override;
    std::filesystem::path ensure(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory,
                                 bool fastVocoder, bool foldedGenerator, bool fp32Vocoder,
                                 std::stop_token stop) override;
    std::filesystem::path ensureVoice(const std::string& voice, KokoroAneVariant variant,
                                      const std::filesystem::path& root, std::stop_token stop) override;

    // `directory` (or the synthesis cache's "Models") / repository folder / "ANE-v3".
    std::filesystem::path releasesDirectory(const std::optional<std::filesystem::path>& directory) const;
    // Moves the first earlier release folder present to the pinned release's name when that name is
    // free; the identifier moved, or nothing. A failed move is logged, never thrown.
    std::optional<std::string> adoptEarlierRelease(const std::optional<std::filesystem::path>& directory) const;

    // Fails with "Unexpected v3 checkpoint dependencies" unless the manifest belongs to the variant's
    // release set, this repository, the pinned base revision, the base directory and the seven models.
    void checkManifest(const Manifest& manifest, KokoroAneVariant variant) const;
    // The download URL of a repository path at a revision ("Unsafe asset path: ...", "Invalid asset URL").
    std::string remoteURL(const std::string& path, const std::string& revision) const;
    // The bytes of a repository path, at most `maxBytes` of them.
    std::string fetch(const std::string& path, const std::string& revision, std::int64_t maxBytes,
                      std::stop_token stop) const;
    // Streams a repository path into `partial` (resuming what an earlier call left there), stopping once
    // it passes `bytes` (the size-class ceiling when 0); the body must be exactly `bytes` long when given.
    void download(const std::string& path, const std::string& revision, std::int64_t bytes,
                  const std::filesystem::path& partial, std::stop_token stop) const;

    // "ANE-v3", "ANE-v3/zh" or "ANE-v3/ja" (spanish and french: the english one).
    static std::string prefix(KokoroAneVariant variant);
    // "en" for english, spanish and french; "zh"; "ja".
    static std::string folderCode(KokoroAneVariant variant);
    // "ANE-zh" for mandarin, "ANE" otherwise.
    static std::string baseDirectory(KokoroAneVariant variant);
    static std::string defaultVoice(KokoroAneVariant variant);

    // The manifest's JSON (too deep, mistyped or malformed: the decoder's error).
    static Manifest decodeManifest(std::string_view json);
    static std::vector<File> selectedFiles(const Manifest& manifest, bool fastVocoder, bool foldedGenerator);
    static std::vector<std::string> requiredPackages(const std::string& language);
    static const std::vector<std::string>& foldPackages();
    static const std::set<std::string>& originalBaseModels();
    static std::vector<std::string> basePackagePrefixes(const Manifest& manifest);
    static bool isCompiledBundle(const std::filesystem::path& url);
    // "Unsafe asset path: <path>" for an empty or absolute path, "\", "?", "#", "%", an empty, "." or
    // ".." component.
    static void validatePath(std::string_view path);

    static bool matches(std::span<const std::uint8_t> bytes, const File& file);
    static bool matches(std::span<const std::uint8_t> bytes, const TreeFile& treeFile);

    // A JSON array of tree entries, and back.
    static std::vector<TreeFile> decodeListing(std::string_view json);
    static std::string encodeListing(const std::vector<TreeFile>& entries);
    // SHA-256 of the entries sorted by path, one "path size digest\n" line each (an absent size or
    // digest is left empty; the digest is the LFS one when there is one, else the git one).
    static std::string listingDigest(const std::vector<TreeFile>& entries);

    // "Voice '<name>' does not belong to <variant>" unless the name is one of the variant's prefixes
    // followed by "a"-"z", "0"-"9" and "_" only.
    static void validateVoice(const std::string& voice, KokoroAneVariant variant);
    // The 522,240-byte table of a JSON voice (rows "1" to "510"); "Invalid voice row <n>" for the first
    // row that is missing, not 256 long or holds a value beyond the half-precision range.
    static std::string decodeVoiceRows(std::string_view json);
    // 510 rows of 256 float32 values, each at most 65504 in magnitude (no infinity, no NaN).
    static bool isValidVoiceTable(std::span<const std::uint8_t> bytes);

    static const AppLogger& logger();

    static constexpr std::int64_t kVoiceTableBytes = 510 * 256 * 4;

private:
    void requireConfigured() const;
    std::vector<TreeFile> pinnedIndex(const std::string& directory, const std::string& revision,
                                      const std::vector<std::string>& prefixes, const std::string& expectedDigest,
                                      const std::string& cache, const std::filesystem::path& root,
                                      std::stop_token stop) const;
    std::vector<TreeFile> listFromHub(const std::string& directory, const std::string& revision,
                                      std::stop_token stop) const;

    KokoroAneV3Release release_;
    platform::dispatch::Clock* clock_;
};

}  // namespace aurelon
