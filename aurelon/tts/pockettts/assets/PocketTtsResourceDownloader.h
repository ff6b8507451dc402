#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/FamilyTypes.h"
#include "aurelon/tts/pockettts/PocketTtsLanguage.h"
#include "aurelon/tts/pockettts/assets/PocketTtsVoiceData.h"

// Brings PocketTTS language packs, the Mimi encoders of voice cloning and single voices into the local
// model cache, fetching only what is missing from the hub's PocketTTS repository, and owns the cache's
// folder layout:
//
//   <base>/Models/<repository folder>/                 the repository folder
//       encoder_recover_pinv.bin, mimi_encoderv2.mlmodelc  shared by every pack
//       v2.1/<pack>/                                   a language root: the placement's compiled
//           models, constants_bin/ (constants, voices, projection), mimi_encoderv3.mlmodelc
//
// <base> is the caller's `directory`, or the speech-synthesis cache root when none is given. Stateless:
// what lies on disk is its state, and every operation returns at once (without network access) once its
// files are present. Hub, download and file-system errors reach the caller unchanged except where an
// operation says otherwise. Blocking; `stop` cancels a transfer.
namespace aurelon::PocketTtsResourceDownloader {

// The speech-synthesis cache root (~/.cache/aurelon), created when missing.
std::filesystem::path defaultBaseDirectory();
// <base>/Models/<repository folder>.
std::filesystem::path repositoryDirectory(const std::optional<std::filesystem::path>& directory);
// The repository folder + the pack's folder ("v2.1/english_2026-10" for english).
std::filesystem::path languageRoot(PocketTtsLanguage language,
                                   const std::optional<std::filesystem::path>& directory);

// The language root with every model the placement and precision need: a cached pack is used as it
// is (when complete: a bundle still holding a partial file is fetched again), otherwise the pack's
// folder is downloaded without other placements' models. Removes the flow-LM step variant the
// precision does not use; on a cache hit backfills "bos_before_voice.bin" and, for the packs that use
// them, the speaker projection files (failures there are logged, never thrown).
std::filesystem::path ensureModels(PocketTtsLanguage language,
                                   const std::optional<std::filesystem::path>& directory,
                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                   const DownloadProgressHandler& progressHandler = {},
                                   const DownloadConfig& config = DownloadConfig(),
                                   std::stop_token stop = {});

// The shared "mimi_encoderv2.mlmodelc" of the repository folder, downloaded when missing or
// incomplete (a transfer cut short leaves a partial file in it; the download resumes it).
std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory,
                                        const DownloadConfig& config = DownloadConfig(),
                                        std::stop_token stop = {});

// The pack's own "mimi_encoderv3.mlmodelc", downloaded (resumed, then once more from scratch) until
// complete; nothing, with a warning, when it cannot be had, so the caller uses the shared encoder.
// Fails only with a cancellation.
std::optional<std::filesystem::path> ensurePackMimiEncoder(
    PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory,
    const DownloadConfig& config = DownloadConfig(), std::stop_token stop = {});

// The named voice of the pack at `languageRoot`, its file fetched first when missing. The name keeps
// its letters, numbers and "_" ("a-b" is stored as "ab"); nothing left fails with
// PocketTTSError::processingFailed("Invalid voice name: " + name).
PocketTtsVoiceData ensureVoice(std::string_view name, PocketTtsLanguage language,
                               const std::filesystem::path& languageRoot, std::stop_token stop = {});

// Whether a pack download leaves out this repository path: Finder litter, check recordings, model
// sources (".mlpackage"), compiled models not in `required`, and anything in a "constants" folder.
bool shouldSkipAsset(std::string_view path, const std::set<std::string>& required);

}  // namespace aurelon::PocketTtsResourceDownloader
