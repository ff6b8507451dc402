#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/Repo.h"

namespace aurelon {

// Replaces the cached Kokoro stage bundles that were compiled without flexible-shape metadata: moves
// them aside, downloads the repository again, checks the new bundles and deletes the backups; any
// failure puts the old bundles back, and a migration the process did not finish is resolved at the
// next repair. One repair per repository folder runs at a time: a second request for the same folder
// waits for the first to end and then looks at the folder again.
class KokoroAneModelCacheMigrationCoordinator {
public:
    // The file-system steps of a migration (rename and recursive removal, throwing the file system's
    // error); tests replace one to make it fail.
    struct FileOperations {
        std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> move;
        std::function<void(const std::filesystem::path& path)> remove;
        static FileOperations standard();
    };

    // Appended to a bundle's name for its backup beside it.
    static inline const std::string backupSuffix = ".pre-flexible-shape-migration";

    explicit KokoroAneModelCacheMigrationCoordinator(FileOperations operations = FileOperations::standard());
    KokoroAneModelCacheMigrationCoordinator(const KokoroAneModelCacheMigrationCoordinator&) = delete;
    KokoroAneModelCacheMigrationCoordinator& operator=(const KokoroAneModelCacheMigrationCoordinator&) =
        delete;

    // The one the resource downloader uses.
    static KokoroAneModelCacheMigrationCoordinator& shared();

    // Makes every stage bundle of `repoDirectory` (the folder of `repo` under `modelsDirectory`)
    // flexible or leaves the folder as it was and throws: the file-system error of a move or of the
    // recovery, the download's error, or downloadFailed when replacements are still legacy.
    // `clock` times the download's back-offs (nothing: the system clock); a stop while waiting for
    // another repair of the folder throws the cancellation error.
    void repairIfNeeded(Repo repo, const std::filesystem::path& modelsDirectory,
                        const std::filesystem::path& repoDirectory,
                        const DownloadProgressHandler& progressHandler = {},
                        platform::dispatch::Clock* clock = nullptr, std::stop_token stop = {});

private:
    void repair(Repo repo, const std::filesystem::path& modelsDirectory,
                const std::filesystem::path& repoDirectory, const DownloadProgressHandler& progressHandler,
                platform::dispatch::Clock* clock, std::stop_token stop);
    void recoverInterruptedMigration(const std::filesystem::path& folder,
                                     const std::set<std::string>& modelNames);
    void rollback(const std::vector<std::string>& moved, const std::filesystem::path& folder) noexcept;

    AppLogger logger_;
    FileOperations operations_;
    std::mutex mutex_;
    std::condition_variable_any finished_;
    // Repository folders whose repair is running.
    std::set<std::filesystem::path> repairing_;
};

}  // namespace aurelon
