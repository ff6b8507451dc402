#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallModel.h"

namespace aurelon {

class AppLogger;

// Puts a small pack's files into the local model cache. A pack lives at
// <base>/Models/<PocketTTS repository folder>/<repoSubdirectory>, the base being the caller's folder or
// the synthesis cache root; the local tree mirrors the repository's. Stateless.
namespace PocketTtsSmallDownloader {

// The eight files whose presence marks any pack as installed, relative to the pack folder.
const std::vector<std::string>& requiredFiles();
// Those eight, then "constants_bin/" + the pack's default voice + ".safetensors".
std::vector<std::string> requiredFiles(PocketTtsSmallModel model);

// Whether a repository file stays behind when a pack is fetched: ".DS_Store" and ".wav" files,
// anything inside a ".mlpackage", compiled bundles other than the pack's two (only the first
// ".mlmodelc" component is judged), anything under a folder named "constants", and "manifest.json".
bool shouldSkipAsset(std::string_view path);

// The pack folder, after fetching the pack's sub-folder of the repository when one of
// requiredFiles(model) is missing (checked in order, stopping at the first missing one) or when the
// pack holds a ".partial" file, which the hub leaves for a transfer it did not finish (resumed by the
// fetch). The files are not checked again after the fetch: a file the repository lacks surfaces when
// the pack loads.
// The cache root's and the hub's errors pass through unchanged (offline: DownloadError
// networkDisabled, before any request).
std::filesystem::path ensurePack(PocketTtsSmallModel model,
                                 const std::optional<std::filesystem::path>& directory = std::nullopt,
                                 const DownloadProgressHandler& progressHandler = {},
                                 std::stop_token stop = {});

const AppLogger& logger();

}  // namespace PocketTtsSmallDownloader
}  // namespace aurelon
