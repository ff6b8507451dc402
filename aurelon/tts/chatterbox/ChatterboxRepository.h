#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/shared/download/Repo.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

class AppLogger;

// The cache handling both Chatterbox model sets share: the presence check, the one-by-one fetch of
// the auxiliary files (tables, voice, tokenizer) that the hub's repository download does not bring,
// and the single re-fetch of auxiliary files that fail to load.
namespace chatterbox {

// True when every name exists below `repoDir` (a bare existence test: a bundle folder counts).
bool allPresent(const std::filesystem::path& repoDir, const std::vector<std::string>& names);

// Fetches each missing file of `files`, in order, with a plain GET of
// <hub>/<repository>/resolve/main/<name>, logging "Fetching <label> from <address>" at debug level
// (label: `labelPrefix` + name) and writing the body atomically. An answer outside 200 to 299 fails
// with AssetDownloader::Error::invalidResponse naming the label; the files fetched before it stay.
// `largeFile` may hold up to 1 GiB, every other file 256 MiB.
void fetchAuxFiles(Repo repo, const std::vector<std::string>& files, const std::string& labelPrefix,
                   const std::string& largeFile, const std::filesystem::path& repoDir,
                   const AppLogger& logger, std::stop_token stop);

// Runs `loadAux`. When it fails: offline, a warning and the error (files kept); after a cancellation
// or a stop request, the error (files kept); otherwise the warning "Aux assets failed to load (...);
// re-fetching", every file of `files` removed, `refetch` and one more `loadAux`, whose failure ends it.
void loadAuxWithRefetch(const AppLogger& logger, const std::vector<std::string>& files,
                        const std::filesystem::path& repoDir, std::stop_token stop,
                        const std::function<void()>& refetch, const std::function<void()>& loadAux);

// A compiled bundle loaded for CPU and GPU.
std::shared_ptr<platform::coreml::MLModel> loadModel(const std::filesystem::path& bundle);

}  // namespace chatterbox
}  // namespace aurelon
