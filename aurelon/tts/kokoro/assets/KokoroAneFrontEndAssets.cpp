// The front-end assets of KokoroAneResourceDownloader: the shared "kokoro" folder (lexicons, English
// and multilingual G2P) and the Mandarin and Japanese files of a repository folder.

#include <algorithm>
#include <array>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/AssetDownloader.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"
#include "aurelon/tts/shared/LexiconAssetCache.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace fs = std::filesystem;
using Downloader = KokoroAneResourceDownloader;

namespace {

// Lies directly under the models root, beside the repository folders, and holds the lexicons and
// both G2P model sets.
const std::string kSharedFolder = "kokoro";

// Looks at the entry itself without following a symbolic link, so a link counts as present
// whatever its target. The error code overload keeps a failed lookup from throwing. Existence is
// the whole test: an empty or damaged file passes, so callers that care about contents need a
// check of their own.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Shared by the English and the multilingual hub download. The config keeps the caller's pointer,
// so the clock has to outlive the download.
DownloadConfig frontEndDownloadConfig(platform::dispatch::Clock* clock) {
    DownloadConfig config(1800, 1'048'576, 120, 4);
    config.clock = clock;
    return config;
}

// The hub repository as log lines name it.
std::string repositoryIdentifier() {
    // Names the kokoroAne repository for Mandarin and Japanese files too. That holds as long as
    // the kokoroAne repositories share one remote path, which KokoroAneVariantTest.cpp checks.
    return ModelRegistry::mapRepoPath(Repo(Repo::kokoroAne).remotePath());
}

// One row of the Mandarin table: where the files go, where they come from, and what a failure does.
struct MandarinRow {
    std::string localFolder;
    // Fetched in this order, which firstMissing relies on to name the file that failed.
    std::vector<std::string> files;
    // Ends in a slash, because the file name is appended as it is: "ANE-zh/assets/" +
    // "pinyin_single.bin".
    std::string remoteFolder;
    std::string description;  // "... asset " before the file name
    // Governs the line before a fetch; the "Cached ..." line after it is written either way.
    bool logsDownload;
    // Not read when logsDownload is false, so such a row can leave it empty.
    std::string downloadingPrefix;
};

// Fetches every missing file of the row into repoDirectory / localFolder; the first error propagates.
fs::path fetchMandarinRow(const fs::path& repoDirectory, const MandarinRow& row,
                          const std::stop_token& stop) {
    const fs::path folder = repoDirectory / row.localFolder;
    if (!present(folder)) fs::create_directories(folder);
    for (const std::string& name : row.files) {
        const fs::path destination = folder / name;
        // Skipping what is there lets a call after a failure go on from the first missing file.
        if (present(destination)) continue;
        if (row.logsDownload)
            Downloader::logger().info(row.downloadingPrefix + " asset '" + name + "' from " +
                                      repositoryIdentifier() + "/" + row.remoteFolder + "...");
        // The whole file is held in memory before anything is written, so a failed fetch leaves no
        // file at the destination.
        const std::string bytes = AssetDownloader::fetchData(Downloader::hubFileURL(row.remoteFolder + name),
                                                             row.description + name, HFClient::session(),
                                                             Downloader::logger(), stop);
        // Has to be atomic: present() accepts any file under this name, so a half-written one
        // would be taken as cached by every later call.
        platform::foundation::writeFileAtomically(destination, bytes);
        // Whole kilobytes, rounded down: 1023 bytes are logged as 0 KB, 2560 as 2 KB.
        Downloader::logger().info("Cached " + name + " (" + std::to_string(bytes.size() / 1024) + " KB)");
    }
    return folder;
}

// Built at first use and kept until the program ends, so the returned reference stays valid.
// Initialization of a local static is thread-safe.
const MandarinRow& pinyinRow() {
    static const MandarinRow row{"g2p",
                                 {"pinyin_phrases.bin", "pinyin_single.bin"},
                                 "ANE-zh/assets/",
                                 "Mandarin G2P asset ",
                                 true,
                                 "Downloading Mandarin G2P"};
    return row;
}

// Goes into the same "g2p" folder as the pinyin files but is a row of its own, because a failure
// here costs a feature while a missing pinyin file fails the call.
const MandarinRow& jiebaRow() {
    static const MandarinRow row{"g2p",
                                 {"jieba_hmm_start.bin", "jieba_hmm_trans.bin", "jieba_hmm_emit.bin"},
                                 "ANE-zh/assets/",
                                 "jieba HMM asset ",
                                 true,
                                 "Downloading jieba HMM"};
    return row;
}

// Leaves out the model bundle that must lie beside these two files; ensureMandarinG2pw looks for
// it separately.
const MandarinRow& g2pwRow() {
    static const MandarinRow row{
        "g2pw", {"vocab.txt", "POLYPHONIC_CHARS.txt"}, "ANE-zh/g2pw/", "Mandarin g2pW asset ", false, {}};
    return row;
}

// The file of the row that fails: the first one still missing.
std::string firstMissing(const fs::path& repoDirectory, const MandarinRow& row) {
    // fetchMandarinRow goes through the files in order and stops at the first error, so the first
    // gap is the file that failed. With the start table fetched and the trans table refused, this
    // gives "jieba_hmm_trans.bin", although the emit table is missing as well.
    for (const std::string& name : row.files)
        if (!present(repoDirectory / row.localFolder / name)) return name;
    // Reached when no file is missing any more, for example because another caller has stored it
    // meanwhile. The log line still needs a name.
    return row.files.back();
}

// Checked and fetched in this order; the first failure ends the call, so later files are not
// touched.
const std::array<std::string, 5> kJapaneseFiles{"sys.dic", "unk.dic", "char.bin", "matrix.bin",
                                                "ja_words.txt"};

// Paths inside a bundle, which is a folder. One missing file makes the whole bundle incomplete.
const std::array<std::string, 5> kBundleFiles{"coremldata.bin", "model.mil", "metadata.json",
                                              "weights/weight.bin", "analytics/coremldata.bin"};

// For the assets a front end can do without: a stop is the caller's answer, not a missing asset, so
// it ends the call rather than leaving a front end built (and kept) without the feature.
void rethrowIfStopped(const std::stop_token& stop) {
    try {
        // Raises the exception being handled once more so that the handlers below can sort it by
        // type. This works only inside a catch block; with no exception in flight it would end the
        // program.
        throw;
    } catch (const platform::dispatch::CancellationError&) {
        throw;
    } catch (...) {
        // A stopped transfer may surface as some other error, so the token is asked too. When no
        // stop was requested the function returns, and the caller's current_exception() is still
        // the original error for its log line.
        platform::dispatch::checkCancellation(stop);
    }
}

}  // namespace

// Returns the path of the file, not of its folder. Download errors go to the caller;
// ensureEnglishLexicon is the wrapper that turns them into an absent value.
fs::path Downloader::ensureLexiconCache(const std::string& fileName, const std::optional<fs::path>& directory,
                                        std::stop_token stop) {
    const fs::path shared = modelsRoot(directory) / kSharedFolder;
    fs::create_directories(shared);
    const fs::path destination = shared / fileName;
    // Answers from the cache before the downloader is involved, so a warm cache costs no request.
    if (present(destination)) return destination;
    AssetDownloader::Descriptor descriptor{fileName, hubFileURL(fileName), destination, true,
                                           AssetDownloader::TransferMode::data()};
    return AssetDownloader::ensure(descriptor, HFClient::session(), logger(), stop);
}

// Gives the folder that holds the lexicon, or nullopt when the front end has to do without it.
// Unlike ensureLexiconCache it throws only for a stop or an error outside the fetch itself.
std::optional<fs::path> Downloader::ensureEnglishLexicon(const std::optional<fs::path>& directory,
                                                         bool british, std::stop_token stop) {
    try {
        return ensureLexiconCache(LexiconAssetCache::englishFileName(british), directory, stop).parent_path();
    } catch (...) {
        // Comes before the warning: a stopped call must not be logged and answered as a missing
        // lexicon.
        rethrowIfStopped(stop);
        logger().warning("English lexicon cache unavailable (" + errorDescription(std::current_exception()) +
                         ") \u2014 falling back to BART G2P only");
        return std::nullopt;
    }
}

// The check covers the set as a whole: one missing or partial name starts the hub download for all
// of it. Errors are not caught here, so they reach the caller.
void Downloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                 const DownloadProgressHandler& progressHandler,
                                 platform::dispatch::Clock* clock, std::stop_token stop) {
    const fs::path root = modelsRoot(directory);
    const fs::path shared = root / kSharedFolder;
    const auto& names = ModelNames::G2P::requiredModels();
    // A bundle left with a partial file counts as missing, so the hub download resumes it.
    if (std::all_of(names.begin(), names.end(), [&](const std::string& name) {
            return present(shared / name) && !ModelCache::holdsPartialDownload(shared / name);
        }))
        return;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    // Takes the models root, not the shared folder, because the download adds the "kokoro" folder
    // itself. The "g2p-only" variant keeps the multilingual bundles out.
    ModelHub::download(Repo::kokoro, root, std::string("g2p-only"), {}, frontEndDownloadConfig(clock),
                       progressHandler, std::nullopt, stop);
}

void Downloader::ensureMultilingualG2PAssets(const std::optional<fs::path>& directory,
                                             const DownloadProgressHandler& progressHandler,
                                             platform::dispatch::Clock* clock, std::stop_token stop) {
    const fs::path shared = modelsRoot(directory) / kSharedFolder;
    const auto& required = ModelNames::MultilingualG2P::requiredModels();
    // A sorted copy makes the order of downloads and log lines independent of the order in which
    // the names are kept.
    std::vector<std::string> bundles(required.begin(), required.end());
    std::sort(bundles.begin(), bundles.end());
    for (const std::string& bundle : bundles) {
        // Looks at the files, because the bundle's folder can exist while its weights are missing.
        const bool complete =
            std::all_of(kBundleFiles.begin(), kBundleFiles.end(),
                        [&](const std::string& file) { return present(shared / bundle / file); });
        if (complete) continue;
        logger().info("Downloading " + bundle + " from HuggingFace...");
        try {
            // Here the target is the shared folder itself, so that the bundle lands at shared /
            // bundle, where the check above looks for it.
            ModelHub::downloadSubdirectory(Repo::kokoro, bundle, shared, frontEndDownloadConfig(clock),
                                           progressHandler, {}, std::nullopt, stop);
        } catch (...) {
            // The hub ends a stopped transfer as a cancelled request; the caller asked for the stop.
            platform::dispatch::checkCancellation(stop);
            // Without a stop the hub's own error goes on to the caller. Bundles finished before it
            // stay and are skipped next time.
            throw;
        }
    }
}

// The progress handler is accepted but never called. These files are required, so a fetch error is
// not turned into a fallback.
fs::path Downloader::ensureMandarinG2P(const fs::path& repoDirectory, const DownloadProgressHandler&,
                                       std::stop_token stop) {
    return fetchMandarinRow(repoDirectory, pinyinRow(), stop);
}

std::optional<fs::path> Downloader::ensureMandarinJiebaHmm(const fs::path& repoDirectory,
                                                           std::stop_token stop) {
    const MandarinRow& row = jiebaRow();
    try {
        // Created ahead of fetchMandarinRow so that a folder that can't be made gets its own
        // message; otherwise firstMissing would put the blame on a table.
        if (!present(repoDirectory / row.localFolder))
            fs::create_directories(repoDirectory / row.localFolder);
    } catch (...) {
        logger().warning("Could not create jieba HMM cache dir: " +
                         errorDescription(std::current_exception()));
        return std::nullopt;
    }
    try {
        return fetchMandarinRow(repoDirectory, row, stop);
    } catch (...) {
        rethrowIfStopped(stop);
        logger().warning("Jieba HMM asset '" + firstMissing(repoDirectory, row) + "' unavailable (" +
                         errorDescription(std::current_exception()) + "); HMM segmentation disabled.");
        // Tables fetched before the failure stay on disk, so a later call asks only for the rest.
        return std::nullopt;
    }
}

// Needs three things in the folder: the two fetched files and the model bundle. If one is lacking
// the answer is nullopt with an info line; only a stop during the fetch is thrown.
std::optional<fs::path> Downloader::ensureMandarinG2pw(const fs::path& repoDirectory, std::stop_token stop) {
    const MandarinRow& row = g2pwRow();
    const std::string dictOnly = " \u2014 Mandarin G2P will run dict-only";
    try {
        if (!present(repoDirectory / row.localFolder))
            fs::create_directories(repoDirectory / row.localFolder);
    } catch (...) {
        logger().info("g2pW assets unavailable (could not create cache dir: " +
                      errorDescription(std::current_exception()) + ")");
        return std::nullopt;
    }
    fs::path folder;
    try {
        folder = fetchMandarinRow(repoDirectory, row, stop);
    } catch (...) {
        rethrowIfStopped(stop);
        logger().info("g2pW asset '" + firstMissing(repoDirectory, row) + "' unavailable (" +
                      errorDescription(std::current_exception()) + ")" + dictOnly);
        return std::nullopt;
    }
    // The bundle is looked for but never downloaded. As the two files are fetched first, putting
    // the bundle in place later is enough for the next call to succeed.
    const fs::path bundle = folder / "g2pw.mlmodelc";
    if (!present(bundle)) {
        logger().info("g2pW CoreML bundle missing at " + bundle.string() + dictOnly);
        return std::nullopt;
    }
    return folder;
}

// Unlike the Mandarin rows, a file must pass the caller's check as well as exist. Without a check,
// existence is enough.
fs::path Downloader::ensureJapaneseG2P(const fs::path& repoDirectory, const AssetCheck& check,
                                       std::stop_token stop) {
    const fs::path folder = repoDirectory / "g2p";
    if (!present(folder)) fs::create_directories(folder);
    // Hands the rejection back as a value, null meaning accepted, because the two uses differ: a
    // rejected cached file is replaced, a rejected fresh one ends the call.
    const auto validate = [&](const std::string& name, const fs::path& file) -> std::exception_ptr {
        try {
            if (check) check(name, file);
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    };
    for (const std::string& name : kJapaneseFiles) {
        const fs::path file = folder / name;
        if (present(file)) {
            const std::exception_ptr rejected = validate(name, file);
            if (!rejected) continue;
            logger().warning("Cached Japanese G2P asset '" + name + "' rejected (" +
                             errorDescription(rejected) + "); re-downloading");
            std::error_code ignored;
            // The rejected copy goes before the fetch. A failed removal is not reported here; the
            // second validate still judges whatever lies there afterwards.
            fs::remove(file, ignored);
        }
        logger().info("Downloading Japanese G2P asset '" + name + "' from " + repositoryIdentifier() +
                      "/ANE-ja/assets/...");
        AssetDownloader::Descriptor descriptor{"Japanese G2P asset " + name,
                                               hubFileURL("ANE-ja/assets/" + name), file, true,
                                               AssetDownloader::TransferMode::file()};
        // A transfer error leaves as it is; only a file that arrives and is then rejected becomes
        // downloadFailed.
        AssetDownloader::ensure(descriptor, HFClient::session(), logger(), stop);
        // A fresh copy that is still unusable would otherwise be handed to the dictionary reader
        // now and rejected only at the next call: it goes, and the call fails naming it.
        if (const std::exception_ptr rejected = validate(name, file)) {
            std::error_code ignored;
            fs::remove(file, ignored);
            // There is one fresh fetch per file and call. With the bad copy removed, the next call
            // starts from a missing file.
            throw KokoroAneError::downloadFailed("Japanese G2P asset " + name +
                                                 " is unusable after a fresh download (" +
                                                 errorDescription(rejected) + ")");
        }
    }
    return folder;
}

}  // namespace aurelon
