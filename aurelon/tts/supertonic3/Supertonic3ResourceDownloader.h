#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/tts/supertonic3/Supertonic3Types.h"

namespace aurelon {

struct Supertonic3VoiceStyle;

// Fetches the engine's repository ("supertonic-3" under the models root) and single voice styles.
// The models root is the caller's folder, or the synthesis cache root + "Models".
struct Supertonic3ResourceDownloader {
    // The repository folder, complete for `veVariant` ("dyn-int8", "ane-int6", none for the 16-bit float
    // estimator): when a required file is missing or incomplete the model hub fetches what is missing;
    // a download error becomes Supertonic3Error::downloadFailed.
    static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                              const std::optional<std::string>& veVariant,
                                              const DownloadProgressHandler& progressHandler = {},
                                              std::stop_token stop = {});
    // The voice's file "voice_styles/<voice>.json", fetched alone when it is not there.
    static std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice,
                                                    const std::optional<std::filesystem::path>& directory,
                                                    const DownloadProgressHandler& progressHandler = {},
                                                    std::stop_token stop = {});
    static Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice,
                                                const std::optional<std::filesystem::path>& directory,
                                                const DownloadProgressHandler& progressHandler = {},
                                                std::stop_token stop = {});
    // directory + the repository's folder name, or the default root's.
    static std::filesystem::path repositoryFolder(const std::optional<std::filesystem::path>& directory);
};

}  // namespace aurelon
