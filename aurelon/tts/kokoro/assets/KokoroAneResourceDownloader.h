#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/tts/kokoro/KokoroAneVariant.h"
#include "platform/net/URL.h"

namespace aurelon {

class AppLogger;

// Makes sure the files the Kokoro engine loads are in the synthesis cache: a variant's repository
// folder (stage bundles, vocabulary, default voice, the caller's extra names) and further voices,
// converting a voice the hub publishes only as JSON. It keeps no state: every call looks at the
// file system again.
//
// Every fetch takes the caller's `stop`: a stop requested before or during a transfer ends the call
// with platform::dispatch::CancellationError, never with the error of a missing or unusable asset
// (the optional assets included), and leaves nothing at the destination, so the next call fetches
// again.
//
// Models root: the caller's `directory`, else the synthesis cache root plus "Models"; it holds one
// folder per model repository (Repo::folderName of the variant's repository).
struct KokoroAneResourceDownloader {
    KokoroAneResourceDownloader() = delete;

    static inline const std::string modelsSubdirectory = "Models";

    // The variant's repository folder under the models root. Creates nothing but the cache root.
    static std::filesystem::path repositoryDirectory(KokoroAneVariant variant,
                                                     const std::optional<std::filesystem::path>& directory);

    // Repairs legacy stage bundles, then returns the repository folder once every required path of
    // the variant and every name of `additionalModelNames` is complete there, downloading the
    // repository when one is missing or incomplete. `clock` times the download's back-offs (nothing:
    // the system clock).
    static std::filesystem::path ensureModels(KokoroAneVariant variant,
                                              const std::optional<std::filesystem::path>& directory,
                                              const std::set<std::string>& additionalModelNames = {},
                                              const DownloadProgressHandler& progressHandler = {},
                                              platform::dispatch::Clock* clock = nullptr,
                                              std::stop_token stop = {});

    // The binary voice file of `voice` (as the caller gave it) in the variant's repository folder,
    // fetched when missing or not a whole voice: the binary file, else (english, spanish, french) the
    // JSON form converted. Throws downloadFailed for an id without a letter, number or "_",
    // voiceNotFound when the hub has no usable voice, the hub's error when offline, and the file
    // system's errors.
    static std::filesystem::path ensureVoicePack(const std::string& voice,
                                                 const std::filesystem::path& repoDirectory,
                                                 KokoroAneVariant variant, std::stop_token stop = {});

    // The models root: `directory`, else the synthesis cache root (made when missing) plus "Models".
    static std::filesystem::path modelsRoot(const std::optional<std::filesystem::path>& directory);
    // The hub's address of a file of the Kokoro hub repository (a path from its top), at the revision
    // the registry gives it. An address that does not parse is ModelRegistry::Error.
    static platform::net::URL hubFileURL(const std::string& path);

    // Front-end assets shared by every variant, in the models root's "kokoro" folder: the lexicons,
    // the English neural G2P and the multilingual one. A warm cache costs existence tests only.

    // The lexicon `fileName` (fetched from the repository's top level when missing); returns the file.
    // Every error propagates; a failed fetch leaves nothing at the destination.
    static std::filesystem::path ensureLexiconCache(const std::string& fileName,
                                                    const std::optional<std::filesystem::path>& directory,
                                                    std::stop_token stop = {});
    // The folder holding "us_lexicon_cache.json" ("gb_lexicon_cache.json" with `british`), fetched
    // when missing; nothing (after the warning "English lexicon cache unavailable (...) — falling
    // back to BART G2P only") on any failure but a stop, which is a CancellationError.
    static std::optional<std::filesystem::path> ensureEnglishLexicon(
        const std::optional<std::filesystem::path>& directory, bool british, std::stop_token stop = {});
    // The English G2P vocabulary and networks, through the hub download of the "kokoro" folder when
    // one of the three is missing or a network's bundle holds a ".partial" file (a transfer cut short,
    // which the download resumes).
    // `clock` times the download's back-offs (nothing: the system clock).
    static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                                const DownloadProgressHandler& progressHandler = {},
                                platform::dispatch::Clock* clock = nullptr, std::stop_token stop = {});
    // Each multilingual G2P bundle missing one of its five files is downloaded again as a sub-folder.
    static void ensureMultilingualG2PAssets(const std::optional<std::filesystem::path>& directory,
                                            const DownloadProgressHandler& progressHandler = {},
                                            platform::dispatch::Clock* clock = nullptr,
                                            std::stop_token stop = {});

    // Mandarin and Japanese front-end assets, in the variant's repository folder. Present files are
    // never fetched again.

    // "g2p" with the pinyin dictionaries; every error propagates. The progress handler is not called.
    static std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                                   const DownloadProgressHandler& progressHandler = {},
                                                   std::stop_token stop = {});
    // "g2p" with the jieba HMM tables, or nothing after a warning (segmentation is optional).
    static std::optional<std::filesystem::path> ensureMandarinJiebaHmm(
        const std::filesystem::path& repoDirectory, std::stop_token stop = {});
    // "g2pw" with "vocab.txt" and "POLYPHONIC_CHARS.txt", when the model bundle "g2pw.mlmodelc" is
    // there too; nothing after an info line otherwise (the polyphone model is optional).
    static std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory,
                                                                   std::stop_token stop = {});
    // Checks a Japanese asset by its file name; throws when it is not usable.
    using AssetCheck = std::function<void(const std::string& name, const std::filesystem::path& file)>;
    // "g2p" with the MeCab dictionary and "ja_words.txt". A cached file `check` rejects is removed
    // and fetched again; one still rejected after that is removed and fails with downloadFailed.
    static std::filesystem::path ensureJapaneseG2P(const std::filesystem::path& repoDirectory,
                                                   const AssetCheck& check, std::stop_token stop = {});

    // The "KokoroAneResourceDownloader" logger of every Kokoro asset download.
    static const AppLogger& logger();
};

}  // namespace aurelon
