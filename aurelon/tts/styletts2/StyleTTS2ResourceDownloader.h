#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

#include "aurelon/shared/download/DownloadTypes.h"

namespace aurelon {

// Makes sure what the StyleTTS2 engine needs is in the cache before it is loaded: the eight default
// bundles and the two bundles of a token bucket ("styletts2" under the models root), and the English
// grapheme-to-phoneme model and American lexicon it shares with Kokoro ("kokoro" under the root). Each
// operation looks first and fetches only what is missing or incomplete; a warm cache costs a few
// existence checks and no network. The models root is the caller's folder, or the synthesis cache's
// "Models" folder. Cadrel fetches its grapheme-to-phoneme assets and lexicon through it too.
struct StyleTTS2ResourceDownloader {
    StyleTTS2ResourceDownloader() = delete;

    // <root>/styletts2 holding the eight default bundles. A failed fetch is
    // StyleTTS2Error::downloadFailed with the underlying description.
    static std::filesystem::path ensureDefaultModels(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // Both bundles of bucket `t` (64, 128 or 256) in `repoFolder`; any other size is
    // noBucketAvailable(t) before the disk is touched; a failed fetch is downloadFailed("bucket T=...").
    static void ensureBucket(int t, const std::filesystem::path& repoFolder, std::stop_token stop = {});
    // "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc" and "g2p_vocab.json" in <root>/kokoro.
    static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                const DownloadProgressHandler& progressHandler = {},
                                std::stop_token stop = {});
    // <root>/kokoro holding "us_lexicon_cache.json", fetched alone from the Kokoro repository when missing.
    // A failed fetch is downloadFailed; one ended by `stop` is a CancellationError.
    static std::filesystem::path ensureLexiconCache(
        const std::optional<std::filesystem::path>& directory = std::nullopt, std::stop_token stop = {});
};

}  // namespace aurelon
