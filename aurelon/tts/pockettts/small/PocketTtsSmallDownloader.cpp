/*
 * Decides whether a pack is already installed and fetches it when it is not. ensurePack derives
 * the local folder from the model, tests the required files there, looks for unfinished transfers,
 * and only then turns to the hub. shouldSkipAsset goes along as the hub's filter, so the files it
 * rejects never reach the pack folder. Nothing is kept between calls except the fixed file list
 * and the logger.
 */
#include "aurelon/tts/pockettts/small/PocketTtsSmallDownloader.h"

#include <system_error>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/shared/TtsCacheDirectory.h"

namespace aurelon::PocketTtsSmallDownloader {

namespace {

namespace fs = std::filesystem;

// The size test comes first because the subtraction would wrap around for a text shorter than the
// ending.
bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Empty parts are dropped: "a//b/" gives "a" and "b". The views point into the caller's text and
// must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// An error while asking counts as absent, so a folder that cannot be read leads to a fetch and not
// to an exception from here.
bool existsQuietly(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSmallDownloader");
    return instance;
}

const std::vector<std::string>& requiredFiles() {
    static const std::vector<std::string> files{
        "pocket_state.mlmodelc/coremldata.bin", "pocket_state.mlmodelc/model.mil",
        "mimi_decoder.mlmodelc/coremldata.bin", "mimi_decoder.mlmodelc/model.mil",
        "arch.json",                            "pocket_state.json",
        "constants_bin/tokenizer.model",        "constants_bin/text_embed_table.bin",
    };
    return files;
}

std::vector<std::string> requiredFiles(PocketTtsSmallModel model) {
    std::vector<std::string> files = requiredFiles();
    files.push_back("constants_bin/" + defaultVoice(model) + ".safetensors");
    return files;
}

bool shouldSkipAsset(std::string_view path) {
    const std::vector<std::string_view> parts = components(path);
    const std::string_view name = parts.empty() ? path : parts.back();
    if (name == ".DS_Store" || endsWith(name, ".wav")) return true;
    for (const std::string_view part : parts)
        if (endsWith(part, ".mlpackage")) return true;
    // The break accepts whatever lies inside one of the pack's own bundles: for
    // "mimi_decoder.mlmodelc/inner.mlmodelc/x" the inner bundle is not looked at.
    for (const std::string_view part : parts) {
        if (!endsWith(part, ".mlmodelc")) continue;
        if (part != "pocket_state.mlmodelc" && part != "mimi_decoder.mlmodelc") return true;
        break;
    }
    // Whole parts are compared, so "constants_bin" does not match.
    for (const std::string_view part : parts)
        if (part == "constants") return true;
    return name == "manifest.json";
}

fs::path ensurePack(PocketTtsSmallModel model, const std::optional<fs::path>& directory,
                    const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    const fs::path base = directory ? *directory : TtsCacheDirectory::ensure();
    const fs::path repoRoot = base / "Models" / Repo(Repo::pocketTts).folderName();
    const std::string subdirectory = repoSubdirectory(model);
    const fs::path pack = repoRoot / subdirectory;
    const std::string raw = rawValue(model);

    bool complete = true;
    for (const std::string& file : requiredFiles(model)) {
        if (existsQuietly(pack / file)) continue;
        complete = false;
        break;
    }
    // The list names no weight files, so a pack can satisfy it while its weights are still half
    // transferred.
    if (complete && ModelCache::holdsPartialDownload(pack)) complete = false;
    if (complete) {
        logger().info("PocketTTS " + raw + " pack found in cache");
        return pack;
    }
    logger().info("Downloading PocketTTS " + raw + " pack (" + subdirectory + ")...");
    // The hub gets repoRoot and not pack, because the subdirectory is itself part of the tree
    // written below that root.
    ModelHub::downloadSubdirectory(Repo::pocketTts, subdirectory, repoRoot, DownloadConfig(), progressHandler,
                                   [](const std::string& file) { return shouldSkipAsset(file); },
                                   std::nullopt, stop);
    return pack;
}

}  // namespace aurelon::PocketTtsSmallDownloader
