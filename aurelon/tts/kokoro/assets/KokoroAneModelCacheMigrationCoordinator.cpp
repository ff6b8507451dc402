/*
 * Swaps cached model bundles whose program lacks the flexible-shape attribute for downloaded ones,
 * with the backup folders on disk as the record of an unfinished swap. A caller first claims the
 * folder's key in a set guarded by the mutex; the repair itself runs unlocked, so other folders
 * can proceed. Leftovers of an earlier run are settled before bundles are picked, because a bundle
 * present just as a backup would not be picked. From the first move until the new bundles are
 * checked, an error is rolled back and then thrown on.
 */
#include "aurelon/tts/kokoro/assets/KokoroAneModelCacheMigrationCoordinator.h"

#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneModelCompatibility.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;

// Looks at the entry itself without following a link, so a dangling link counts as present. The
// error code overload keeps a failed lookup from throwing.
bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

fs::path backupOf(const fs::path& folder, const std::string& name) {
    return folder / (name + KokoroAneModelCacheMigrationCoordinator::backupSuffix);
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string describe(const std::exception& error) {
    return error.what();
}

// The same folder reached by another spelling of its path is the same folder.
fs::path folderKey(const fs::path& folder) {
    // weakly_canonical resolves the part of the path that exists, so a repository folder not yet
    // created still gets a key. On an error the key is normalized as text alone, without links
    // resolved.
    std::error_code error;
    fs::path key = fs::weakly_canonical(fs::absolute(folder, error), error);
    return error ? folder.lexically_normal() : key;
}

}  // namespace

KokoroAneModelCacheMigrationCoordinator::FileOperations
KokoroAneModelCacheMigrationCoordinator::FileOperations::standard() {
    return {[](const fs::path& from, const fs::path& to) { fs::rename(from, to); },
            [](const fs::path& path) { fs::remove_all(path); }};
}

KokoroAneModelCacheMigrationCoordinator::KokoroAneModelCacheMigrationCoordinator(FileOperations operations)
    : logger_("KokoroAneModelCacheMigration"), operations_(std::move(operations)) {}

KokoroAneModelCacheMigrationCoordinator& KokoroAneModelCacheMigrationCoordinator::shared() {
    static KokoroAneModelCacheMigrationCoordinator instance;
    return instance;
}

void KokoroAneModelCacheMigrationCoordinator::repairIfNeeded(Repo repo, const fs::path& modelsDirectory,
                                                             const fs::path& repoDirectory,
                                                             const DownloadProgressHandler& progressHandler,
                                                             platform::dispatch::Clock* clock,
                                                             std::stop_token stop) {
    const fs::path key = folderKey(repoDirectory);
    {
        // A second repair of a folder whose bundles are moved aside would see them missing and
        // download beside the first; it waits and then finds the folder as the first left it.
        std::unique_lock lock(mutex_);
        if (repairing_.contains(key)) {
            logger_.debug("Waiting for the Kokoro ANE cache migration in progress at " +
                          repoDirectory.string());
            // The wait returns the predicate's value, so this throws just when a stop was
            // requested and the folder is still busy; a folder that is free by then is repaired.
            if (!finished_.wait(lock, stop, [&] { return !repairing_.contains(key); }))
                throw platform::dispatch::CancellationError();
        }
        // Inserted under the same lock as the test above, so of several woken waiters one claims
        // the folder and the others wait again.
        repairing_.insert(key);
    }
    // Gives the key back on return and on exception alike; without it a failed repair would leave
    // later callers for this folder waiting.
    struct Release {
        KokoroAneModelCacheMigrationCoordinator& owner;
        const fs::path& key;
        ~Release() {
            {
                std::lock_guard lock(owner.mutex_);
                owner.repairing_.erase(key);
            }
            // Waiters for different folders share this condition, so waking just one could pick a
            // caller whose folder is still busy.
            owner.finished_.notify_all();
        }
    } release{*this, key};
    repair(repo, modelsDirectory, repoDirectory, progressHandler, clock, stop);
}

void KokoroAneModelCacheMigrationCoordinator::repair(Repo repo, const fs::path& modelsDirectory,
                                                     const fs::path& repoDirectory,
                                                     const DownloadProgressHandler& progressHandler,
                                                     platform::dispatch::Clock* clock, std::stop_token stop) {
    const std::set<std::string>& bundles = ModelNames::KokoroAne::requiredCoreMLModels();
    recoverInterruptedMigration(repoDirectory, bundles);
    const std::vector<std::string> names =
        KokoroAneModelCompatibility::existingBundlesRequiringMigration(repoDirectory, bundles);
    if (names.empty()) return;

    logger_.warning("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " +
                    joined(names));
    std::vector<std::string> moved;
    for (const std::string& name : names) {
        try {
            operations_.move(repoDirectory / name, backupOf(repoDirectory, name));
        } catch (...) {
            rollback(moved, repoDirectory);
            throw;
        }
        // Listed after its move succeeded: rollback deletes what stands under a listed name, and
        // for a bundle that was not moved that would be the legacy copy itself.
        moved.push_back(name);
    }

    try {
        DownloadConfig config;
        config.clock = clock;
        ModelHub::download(repo, modelsDirectory, std::nullopt, {}, config, progressHandler, std::nullopt,
                           stop);
    } catch (...) {
        rollback(moved, repoDirectory);
        throw;
    }

    std::vector<std::string> stillLegacy;
    // A replacement without a readable model.mil counts as legacy too. One such name reverts the
    // whole set: with A and B moved and B still legacy, both come back and the message names B.
    for (const std::string& name : moved)
        if (!KokoroAneModelCompatibility::isFlexible(repoDirectory / name)) stillLegacy.push_back(name);
    if (!stillLegacy.empty()) {
        rollback(moved, repoDirectory);
        throw KokoroAneError::downloadFailed("Replacement bundles still lack FlexibleShapeInformation: " +
                                             joined(stillLegacy));
    }

    for (const std::string& name : moved) {
        const fs::path backup = backupOf(repoDirectory, name);
        try {
            operations_.remove(backup);
        } catch (const std::exception& error) {
            logger_.warning("Could not remove Kokoro ANE migration backup at " + backup.string() + ": " +
                            describe(error));
        }
    }
    logger_.info("Kokoro ANE flexible-shape cache migration completed");
}

// Decides by what is on disk: without a backup there is nothing to do, a backup beside a flexible
// bundle is deleted, and otherwise the backup replaces whatever stands in the bundle's place.
// Errors of that last case leave the method and end the repair.
void KokoroAneModelCacheMigrationCoordinator::recoverInterruptedMigration(
    const fs::path& folder, const std::set<std::string>& modelNames) {
    for (const std::string& name : modelNames) {
        const fs::path backup = backupOf(folder, name);
        if (!pathExists(backup)) continue;
        const fs::path bundle = folder / name;
        if (KokoroAneModelCompatibility::isFlexible(bundle)) {
            // The replacement had arrived and been checked; only the backup's deletion was lost.
            try {
                operations_.remove(backup);
            } catch (const std::exception& error) {
                logger_.warning("Could not remove stale Kokoro ANE migration backup at " + backup.string() +
                                ": " + describe(error));
            }
            continue;
        }
        // Cleared first because a rename onto a non-empty directory fails.
        if (pathExists(bundle)) operations_.remove(bundle);
        operations_.move(backup, bundle);
        logger_.info("Recovered interrupted Kokoro ANE cache migration for " + name);
    }
}

// Runs before the caller throws its own error, so failures in here are logged and must not replace
// that error. Bundles are handled separately, and one that fails does not stop the rest.
void KokoroAneModelCacheMigrationCoordinator::rollback(const std::vector<std::string>& moved,
                                                       const fs::path& folder) noexcept {
    for (auto name = moved.rbegin(); name != moved.rend(); ++name) {
        const fs::path bundle = folder / *name;
        const fs::path backup = backupOf(folder, *name);
        const auto failed = [&](const std::string& reason) {
            logger_.error("Failed to roll back Kokoro ANE cache migration for " + *name + ": " + reason);
        };
        try {
            if (pathExists(bundle)) operations_.remove(bundle);
        } catch (const std::exception& error) {
            // The backup stays where the next repair's recovery finds it.
            failed(describe(error));
            continue;
        } catch (...) {
            failed("unknown error");
            continue;
        }
        try {
            if (pathExists(backup)) operations_.move(backup, bundle);
        } catch (const std::exception& error) {
            failed(describe(error));
        } catch (...) {
            failed("unknown error");
        }
    }
}

}  // namespace aurelon
