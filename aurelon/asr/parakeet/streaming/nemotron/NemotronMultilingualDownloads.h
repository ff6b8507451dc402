#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "aurelon/shared/download/DownloadTypes.h"
#include "platform/net/URLSession.h"

namespace aurelon {

// The pieces of the multilingual Nemotron downloads that the recogniser's public download calls are
// built from (StreamingNemotronMultilingualAsrManager::downloadVariant and friends).
//
//   if (NemotronMultilingualDownloads::tokenizerHasCorruptBlankEntry(folder / "tokenizer.json",
//                                                                    folder / "metadata.json"))
//       ...;  // fetch the tokenizer again
struct NemotronMultilingualDownloads {
    NemotronMultilingualDownloads() = delete;

    // Whether a repository path names a file of the single encoder: one of its "/"-separated pieces is
    // "encoder.mlmodelc".
    static bool isSingleEncoderPath(const std::string& path);
    // The files a variant download leaves out: every path with ".mlpackage" in it, and the single
    // encoder unless it is wanted (includeEncoder at a chunk size without an encoder_v2).
    static std::function<bool(const std::string&)> variantSkipRule(bool includeEncoder, int chunkMs);

    // Whether "tokenizer.json" (an object of decimal ids to pieces) has the piece "<blank>" at an id
    // other than the blank id of "metadata.json". An id may carry a sign ("+7" is 7); keys that are not
    // whole numbers are passed over. Any read or parse problem, and any other shape, gives false.
    static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                              const std::filesystem::path& metadataPath);

    // Downloads the repository's "encoder-v2/<chunkMs>ms" into `into` and puts its
    // "encoder_v2.mlmodelc" in place of `into`/encoder_v2.mlmodelc. The variant is never without an
    // encoder_v2 it had: the old bundle is set aside, the new one moved in, then the old one deleted
    // (or put back when the move fails, and the error thrown). A download without a complete bundle
    // replaces nothing (DownloadError::modelMissing). The staging folder "encoder-v2" is removed.
    static void downloadEncoderV2(
        int chunkMs, const std::filesystem::path& into, const DownloadProgressHandler& progressHandler = {},
        const std::optional<platform::net::URLSessionConfiguration>& configuration = std::nullopt,
        std::stop_token stop = {});

    // Every rename the downloads make on disk goes through this: std::filesystem::rename unless a test
    // replaced it (tests run with rights that no folder permission stops). Null restores the default.
    using Move = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
    static void setMoveForTesting(Move move);
    static void move(const std::filesystem::path& from, const std::filesystem::path& to);
};

}  // namespace aurelon
