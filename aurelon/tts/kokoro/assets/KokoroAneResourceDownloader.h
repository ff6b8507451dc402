#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/tts/kokoro/KokoroAneVariant.h"

namespace aurelon {

class AppLogger;

// Makes sure the files the Kokoro engine loads are in the synthesis cache: a variant's repository
// folder (stage bundles, vocabulary, default voice, the caller's extra names) and further voices,
// converting a voice the hub publishes only as JSON. It keeps no state: every call looks at the
// file system again.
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
                                                 KokoroAneVariant variant);

    // The "KokoroAneResourceDownloader" logger of every Kokoro asset download.
    static const AppLogger& logger();
};

}  // namespace aurelon
