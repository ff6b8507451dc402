/*
 * Drives the cache migration against temporary folders and a local hub that serves the bundles.
 * Two tests query the attribute check directly; the others put the cache and the hub into a
 * starting state, run a repair and compare bundles, backups, log lines or hub requests with the
 * expected outcome. Interrupted runs are staged by placing a bundle under its backup name
 * beforehand, and failures come from what the hub serves or from replaced file operations. Some
 * tests run several repairs in a row, where the folder on disk is what carries the state from one
 * to the next.
 */
#include "aurelon/tts/kokoro/assets/KokoroAneModelCacheMigrationCoordinator.h"

#include <gtest/gtest.h>

#include <fstream>

#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneModelCompatibility.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/kokoro/KokoroHub.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tk = testing::kokoro;
using Coordinator = KokoroAneModelCacheMigrationCoordinator;

const std::string kCategory = "KokoroAneModelCacheMigration: ";
// Spelled out here and not read from the coordinator's constant, so a change of the suffix shows
// up as a failure; backups already on disk under the old suffix would no longer be found.
const std::string kBackup = ".pre-flexible-shape-migration";
const std::string kCompleted =
    "INFO KokoroAneModelCacheMigration: Kokoro ANE flexible-shape cache migration completed";

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string warningFor(const std::string& names) {
    return "WARN " + kCategory +
           "Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " + names;
}

// Every stage bundle name, ascending.
std::set<std::string> allStages() {
    return {tk::stageBundleNames().begin(), tk::stageBundleNames().end()};
}

// The English repository folder on disk and on the hub; each test puts the cache in the state it
// starts from.
class KokoroAneModelCacheMigrationTest : public testing::HubTest {
protected:
    fs::path folder() const { return models / Repo(Repo::kokoroAne).folderName(); }
    fs::path bundle(const std::string& name) const { return folder() / name; }
    fs::path backup(const std::string& name) const { return folder() / (name + kBackup); }

    void cache(const tk::ModelSetOptions& options = {}) {
        tk::writeRepository(folder(), tk::Repository::english, options);
    }
    void serve(const tk::ModelSetOptions& options = {}) {
        tk::serveRepository(hub, staging.path(), tk::Repository::english, options);
    }
    static tk::ModelSetOptions legacy(std::set<std::string> names) {
        tk::ModelSetOptions options;
        options.legacy = std::move(names);
        return options;
    }

    void repair(Coordinator& coordinator) {
        coordinator.repairIfNeeded(Repo::kokoroAne, models.path(), folder(), {}, &clock);
    }
    void repair() { repair(coordinator); }

    // Keeps just the coordinator's own lines, so tests can compare the complete list without lines
    // of other categories getting in.
    std::vector<std::string> migrationLines() const {
        std::vector<std::string> lines;
        for (const auto& line : logs.lines())
            if (line.find(kCategory) != std::string::npos) lines.push_back(line);
        return lines;
    }
    // The names whose bundle files the hub was asked for.
    std::set<std::string> fetchedBundles() const {
        std::set<std::string> names;
        // A path ending in /ANE/KokoroVocoder.mlmodelc/model.mil gives KokoroVocoder.mlmodelc: 5
        // is the length of "/ANE/", and the name runs to the next slash. Several files of one
        // bundle collapse to one name, and files outside that folder are skipped.
        for (const auto& request : hub.requests("/resolve/")) {
            const auto slash = request.path.find("/ANE/");
            if (slash == std::string::npos) continue;
            const std::string rest = request.path.substr(slash + 5);
            names.insert(rest.substr(0, rest.find('/')));
        }
        return names;
    }

    testing::TemporaryDirectory staging{"voxtil-kokoro-hub"};
    // A new instance for each test, with the standard file operations, so no claimed folder
    // carries over as it could with shared().
    Coordinator coordinator;
};

// The attribute counts wherever it stands in a long program: at the start, split across the 64 KiB
// blocks the program is read in, at the very end; a program holding all but its last byte is legacy.
TEST_F(KokoroAneModelCacheMigrationTest, FindsTheAttributeAnywhereInALongProgram) {
    const std::string attribute = "[FlexibleShapeInformation =";
    // Must equal the block size of the reader, or the offsets below no longer fall around its
    // block borders.
    const std::size_t block = 64 * 1024;
    struct Case {
        std::string name;
        std::size_t offset;
        std::string text;
        bool flexible;
    };
    // The attribute is 27 characters long. At block - 10 the first block holds 10 of them and the
    // second 17; at 2 * block - 1 the second block holds one and the third 26.
    const Case cases[] = {
        {"at the start", 0, attribute, true},
        {"split by the first block", block - 10, attribute, true},
        {"split by the second block", 2 * block - 1, attribute, true},
        {"at the end", 3 * block, attribute, true},
        {"cut short", 2 * block - 5, attribute.substr(0, attribute.size() - 1), false},
    };
    const fs::path program = models / "Long.mlmodelc/model.mil";
    fs::create_directories(program.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The run of y varies the length after the text: "cut short" has 9 characters and 9 % 7 =
        // 2, so two y stand where the missing = would be.
        writeText(program, std::string(c.offset, 'x') + c.text + std::string(c.name.size() % 7, 'y'));
        EXPECT_EQ(KokoroAneModelCompatibility::isFlexible(program.parent_path()), c.flexible);
    }
}

TEST_F(KokoroAneModelCacheMigrationTest, TellsFlexibleBundlesFromLegacyOnes) {
    cache(legacy({"KokoroVocoder.mlmodelc", "KokoroAlbert.mlmodelc"}));
    fs::remove(bundle("KokoroNoise_v2.mlmodelc") / "model.mil");
    fs::remove_all(bundle("KokoroTail_v2.mlmodelc"));
    // Opening a directory for reading succeeds and the read then fails, a different path to legacy
    // than the missing file of KokoroNoise_v2.
    fs::remove(bundle("KokoroProsody_v2.mlmodelc") / "model.mil");
    fs::create_directories(bundle("KokoroProsody_v2.mlmodelc") / "model.mil");  // unreadable as a file
    EXPECT_EQ(KokoroAneModelCompatibility::existingBundlesRequiringMigration(folder(), allStages()),
              (std::vector<std::string>{"KokoroAlbert.mlmodelc", "KokoroNoise_v2.mlmodelc",
                                        "KokoroProsody_v2.mlmodelc", "KokoroVocoder.mlmodelc"}));
    EXPECT_TRUE(KokoroAneModelCompatibility::isFlexible(bundle("KokoroPostAlbert.mlmodelc")));
    EXPECT_TRUE(KokoroAneModelCompatibility::isFlexible(bundle("KokoroVocoder_v2.mlmodelc")));
    // A deleted bundle is not flexible, yet the list above leaves it out, since the listing skips
    // folders that do not exist: absent bundles are no reason to migrate.
    EXPECT_FALSE(KokoroAneModelCompatibility::isFlexible(bundle("KokoroTail_v2.mlmodelc")));
}

TEST_F(KokoroAneModelCacheMigrationTest, NothingCachedIsNothingToDo) {
    serve();
    repair();
    EXPECT_TRUE(migrationLines().empty());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(folder()));

    cache();  // a flexible cache is left alone just as quietly
    repair();
    EXPECT_TRUE(migrationLines().empty());
    EXPECT_TRUE(hub.requests().empty());
}

// Only the legacy vocoder is moved aside and replaced; the other bundles stay as they were (a
// file of their own survives) and the hub is not asked for them.
TEST_F(KokoroAneModelCacheMigrationTest, ReplacesOnlyTheLegacyBundle) {
    serve();
    cache(legacy({"KokoroVocoder.mlmodelc"}));
    // The hub does not have this file, so it would be lost if the bundle were moved aside and
    // downloaded again.
    writeText(bundle("KokoroAlbert.mlmodelc") / "kept", "local");
    repair();

    EXPECT_EQ(migrationLines(), (std::vector<std::string>{warningFor("KokoroVocoder.mlmodelc"), kCompleted}));
    EXPECT_TRUE(KokoroAneModelCompatibility::isFlexible(bundle("KokoroVocoder.mlmodelc")));
    EXPECT_FALSE(fs::exists(backup("KokoroVocoder.mlmodelc")));
    EXPECT_TRUE(fs::exists(bundle("KokoroAlbert.mlmodelc") / "kept"));
    EXPECT_FALSE(hub.requests("/api/models/").empty());  // the repository download ran
    EXPECT_EQ(fetchedBundles(), std::set<std::string>{"KokoroVocoder.mlmodelc"});

    hub.clearRequests();
    logs.clear();
    repair();
    EXPECT_TRUE(migrationLines().empty());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroAneModelCacheMigrationTest, ABundleWithoutItsProgramIsMigrated) {
    serve();
    cache();
    fs::remove(bundle("KokoroNoise_v2.mlmodelc") / "model.mil");
    repair();
    EXPECT_EQ(migrationLines(),
              (std::vector<std::string>{warningFor("KokoroNoise_v2.mlmodelc"), kCompleted}));
    EXPECT_TRUE(KokoroAneModelCompatibility::isFlexible(bundle("KokoroNoise_v2.mlmodelc")));
    EXPECT_FALSE(fs::exists(backup("KokoroNoise_v2.mlmodelc")));
}

// The process ended after the replacement was checked: the backup goes, nothing is downloaded.
TEST_F(KokoroAneModelCacheMigrationTest, AStaleBackupBesideAFlexibleBundleIsDeleted) {
    serve();
    cache();
    // The spare copy is built outside the cache because the cache already holds a bundle of that
    // name; the rename then needs staging and models on one file system.
    tk::writeStage(staging.path(), tk::defaultStage("KokoroTail_v2.mlmodelc"), true);
    fs::rename(staging / "KokoroTail_v2.mlmodelc", backup("KokoroTail_v2.mlmodelc"));
    repair();
    EXPECT_FALSE(fs::exists(backup("KokoroTail_v2.mlmodelc")));
    EXPECT_TRUE(KokoroAneModelCompatibility::isFlexible(bundle("KokoroTail_v2.mlmodelc")));
    // Deleting a leftover backup writes no log line when it succeeds.
    EXPECT_TRUE(migrationLines().empty());
    EXPECT_TRUE(hub.requests().empty());
}

// The process ended with the bundle moved aside: the legacy bundle comes back first, then is
// migrated like any other.
TEST_F(KokoroAneModelCacheMigrationTest, ABackupWithoutItsBundleIsRestoredThenMigrated) {
    serve();
    cache(legacy({"KokoroAlbert.mlmodelc"}));
    // Without recovery this folder would look as if the bundle had never been cached, and the
    // repair would end without a download.
    fs::rename(bundle("KokoroAlbert.mlmodelc"), backup("KokoroAlbert.mlmodelc"));
    repair();
    EXPECT_EQ(migrationLines(),
              (std::vector<std::string>{
                  "INFO " + kCategory +
                      "Recovered interrupted Kokoro ANE cache migration for KokoroAlbert.mlmodelc",
                  warningFor("KokoroAlbert.mlmodelc"), kCompleted}));
    EXPECT_TRUE(KokoroAneModelCompatibility::isFlexible(bundle("KokoroAlbert.mlmodelc")));
    EXPECT_FALSE(fs::exists(backup("KokoroAlbert.mlmodelc")));
}

// A half-replaced bundle (the download was cut off) is thrown away for the backup.
TEST_F(KokoroAneModelCacheMigrationTest, AHalfReplacedBundleGivesWayToItsBackup) {
    cache(legacy({"KokoroTail_v2.mlmodelc"}));
    const std::string original = testing::readText(bundle("KokoroTail_v2.mlmodelc") / "model.mil");
    fs::rename(bundle("KokoroTail_v2.mlmodelc"), backup("KokoroTail_v2.mlmodelc"));
    fs::create_directories(bundle("KokoroTail_v2.mlmodelc"));
    // With no model.mil inside, the partial bundle counts as not flexible, and recovery chooses
    // the backup.
    writeText(bundle("KokoroTail_v2.mlmodelc") / "coremldata.bin", "partial");
    serve(legacy({"KokoroTail_v2.mlmodelc"}));  // the hub still serves it legacy: the repair fails
    EXPECT_THROW(repair(), KokoroAneError);
    // The legacy copy has been restored twice by now: once by recovery, then by rollback after the
    // download turned out legacy.
    EXPECT_EQ(testing::readText(bundle("KokoroTail_v2.mlmodelc") / "model.mil"), original);
    EXPECT_NE(testing::readText(bundle("KokoroTail_v2.mlmodelc") / "coremldata.bin"), "partial");
    EXPECT_FALSE(fs::exists(backup("KokoroTail_v2.mlmodelc")));
}

// Records the moves and removals while doing them; a move whose source ends with `failMoveOf`
// fails (on its `failAt`-th such move, counting from 1).
struct RecordingOperations {
    std::vector<std::string> log;
    std::string failMoveOf;
    int failAt = 1;
    int seen = 0;

    // The functions hold a pointer to this recorder, so it must outlive the coordinator built from
    // them; the tests declare it first.
    Coordinator::FileOperations operations() {
        const auto standard = Coordinator::FileOperations::standard();
        return {[this, standard](const fs::path& from, const fs::path& to) {
                    // The whole file name is compared, so a bundle's name does not match its
                    // backup. seen counts matching moves alone because the earlier conditions cut
                    // the expression short: with failAt 2 the first match passes, the second fails
                    // and a third passes again.
                    if (!failMoveOf.empty() && from.filename().string() == failMoveOf && ++seen == failAt)
                        throw fs::filesystem_error("cannot move", from, to,
                                                   std::make_error_code(std::errc::permission_denied));
                    standard.move(from, to);
                    log.push_back("move " + from.filename().string() + " -> " + to.filename().string());
                },
                [this, standard](const fs::path& path) {
                    standard.remove(path);
                    log.push_back("remove " + path.filename().string());
                }};
    }
};

// The hub's Tail is still legacy: every moved bundle comes back, the last moved first, and the
// repair fails naming the bundle.
TEST_F(KokoroAneModelCacheMigrationTest, ReplacementsStillLegacyAreRolledBackInReverseOrder) {
    serve(legacy({"KokoroTail_v2.mlmodelc"}));
    // The whole cache is legacy, so the bundles that the hub serves flexible are moved as well and
    // must be reverted along with KokoroTail_v2.
    cache(legacy(allStages()));
    const std::string vocoderProgram = testing::readText(bundle("KokoroVocoder.mlmodelc") / "model.mil");
    RecordingOperations recording;
    Coordinator spied(recording.operations());
    try {
        repair(spied);
        FAIL() << "the repair succeeded";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::downloadFailed);
        EXPECT_STREQ(error.what(),
                     "KokoroAne download failed: Replacement bundles still lack FlexibleShapeInformation: "
                     "KokoroTail_v2.mlmodelc");
    }
    // For stages A and B the log reads: move A, move B, remove B, restore B, remove A, restore A.
    // The removals are of downloaded replacements, which have to go before the backup can take
    // their place.
    std::vector<std::string> expected;
    const std::set<std::string> stages = allStages();
    const std::vector<std::string> ascending(stages.begin(), stages.end());
    for (const auto& name : ascending) expected.push_back("move " + name + " -> " + name + kBackup);
    for (auto name = ascending.rbegin(); name != ascending.rend(); ++name) {
        expected.push_back("remove " + *name);
        expected.push_back("move " + *name + kBackup + " -> " + *name);
    }
    EXPECT_EQ(recording.log, expected);
    EXPECT_EQ(KokoroAneModelCompatibility::existingBundlesRequiringMigration(folder(), allStages()),
              ascending);
    EXPECT_EQ(testing::readText(bundle("KokoroVocoder.mlmodelc") / "model.mil"), vocoderProgram);
    for (const auto& name : ascending) EXPECT_FALSE(fs::exists(backup(name))) << name;
    EXPECT_FALSE(logs.contains(kCompleted));
}

TEST_F(KokoroAneModelCacheMigrationTest, ADownloadErrorRestoresTheBundlesAndPassesThrough) {
    serve();
    cache(legacy({"KokoroVocoder.mlmodelc", "KokoroTail_v2.mlmodelc"}));
    const std::string program = testing::readText(bundle("KokoroVocoder.mlmodelc") / "model.mil");
    hub.injectFault("ANE/KokoroVocoder.mlmodelc/model.mil", testing::LocalHub::Fault::httpStatus(404));
    // The error keeps its type because the coordinator rolls back and rethrows it as it came.
    EXPECT_THROW(repair(), DownloadError);
    EXPECT_EQ(testing::readText(bundle("KokoroVocoder.mlmodelc") / "model.mil"), program);
    EXPECT_FALSE(KokoroAneModelCompatibility::isFlexible(bundle("KokoroTail_v2.mlmodelc")));
    EXPECT_FALSE(fs::exists(backup("KokoroVocoder.mlmodelc")));
    EXPECT_FALSE(fs::exists(backup("KokoroTail_v2.mlmodelc")));
    EXPECT_FALSE(logs.contains(kCompleted));
}

// The second move fails: the first bundle moved comes back and the move's error is thrown; the hub
// is never asked.
TEST_F(KokoroAneModelCacheMigrationTest, AFailedMoveRollsBackWhatMoved) {
    serve();
    cache(legacy({"KokoroAlbert.mlmodelc", "KokoroNoise_v2.mlmodelc"}));
    RecordingOperations recording;
    // Names are taken in ascending order, so KokoroAlbert has already been moved when this one
    // fails.
    recording.failMoveOf = "KokoroNoise_v2.mlmodelc";
    Coordinator failing(recording.operations());
    EXPECT_THROW(repair(failing), fs::filesystem_error);
    // No removal appears: the download had not begun, so nothing stood in the bundle's place, and
    // the bundle whose move failed is not part of the rollback.
    EXPECT_EQ(recording.log, (std::vector<std::string>{
                                 "move KokoroAlbert.mlmodelc -> KokoroAlbert.mlmodelc" + kBackup,
                                 "move KokoroAlbert.mlmodelc" + kBackup + " -> KokoroAlbert.mlmodelc",
                             }));
    EXPECT_TRUE(fs::exists(bundle("KokoroAlbert.mlmodelc") / "model.mil"));
    EXPECT_FALSE(fs::exists(backup("KokoroAlbert.mlmodelc")));
    EXPECT_TRUE(hub.requests().empty());
}

// A backup that cannot be moved back is logged and left for the next repair, whose recovery
// restores it before migrating again.
TEST_F(KokoroAneModelCacheMigrationTest, ARollbackFailureLeavesTheBackupForTheNextRepair) {
    serve();
    cache(legacy({"KokoroVocoder.mlmodelc"}));
    hub.injectFault("ANE/KokoroVocoder.mlmodelc/model.mil", testing::LocalHub::Fault::httpStatus(404));
    RecordingOperations recording;
    // Naming the backup lets the move aside pass and makes the move back fail.
    recording.failMoveOf = "KokoroVocoder.mlmodelc" + kBackup;
    Coordinator failing(recording.operations());
    // The failure inside rollback is logged, so the caller still gets the download's error.
    EXPECT_THROW(repair(failing), DownloadError);
    EXPECT_TRUE(logs.contains("ERROR " + kCategory +
                              "Failed to roll back Kokoro ANE cache migration for KokoroVocoder.mlmodelc: "));
    EXPECT_TRUE(fs::exists(backup("KokoroVocoder.mlmodelc") / "model.mil"));

    logs.clear();
    // This is the fixture's coordinator with working moves; it knows of the earlier attempt
    // through the backup on disk alone.
    repair();  // the hub answers now
    EXPECT_EQ(migrationLines(),
              (std::vector<std::string>{
                  "INFO " + kCategory +
                      "Recovered interrupted Kokoro ANE cache migration for KokoroVocoder.mlmodelc",
                  warningFor("KokoroVocoder.mlmodelc"), kCompleted}));
    EXPECT_TRUE(KokoroAneModelCompatibility::isFlexible(bundle("KokoroVocoder.mlmodelc")));
}

// Recovery that cannot move a backup back stops the repair before any migration step.
TEST_F(KokoroAneModelCacheMigrationTest, ARecoveryFailureEndsTheRepair) {
    serve();
    cache(legacy({"KokoroAlbert.mlmodelc"}));
    fs::rename(bundle("KokoroAlbert.mlmodelc"), backup("KokoroAlbert.mlmodelc"));
    RecordingOperations recording;
    recording.failMoveOf = "KokoroAlbert.mlmodelc" + kBackup;
    Coordinator failing(recording.operations());
    EXPECT_THROW(repair(failing), fs::filesystem_error);
    // Nothing was removed either, as no bundle stood beside the backup, and the failed move left
    // no entry.
    EXPECT_TRUE(recording.log.empty());
    EXPECT_TRUE(migrationLines().empty());
    EXPECT_TRUE(hub.requests().empty());
}

// A backup that cannot be deleted after a migration is a warning; the next repair deletes it.
TEST_F(KokoroAneModelCacheMigrationTest, ABackupThatCannotBeDeletedIsAWarning) {
    serve();
    cache(legacy({"KokoroVocoder.mlmodelc"}));
    Coordinator::FileOperations keeping = Coordinator::FileOperations::standard();
    // Moves stay real. In a migration that succeeds, with nothing to recover, the backups are what
    // gets removed, so this failure comes after the new bundle is checked.
    keeping.remove = [](const fs::path& path) {
        throw fs::filesystem_error("cannot remove", path,
                                   std::make_error_code(std::errc::device_or_resource_busy));
    };
    Coordinator failing(keeping);
    // Must not throw: the replacement is in place by then, and a leftover backup does not undo the
    // migration.
    repair(failing);
    const std::string path = backup("KokoroVocoder.mlmodelc").string();
    EXPECT_TRUE(logs.contains("WARN " + kCategory + "Could not remove Kokoro ANE migration backup at " +
                              path + ": "));
    EXPECT_TRUE(logs.contains(kCompleted));

    Coordinator stillFailing(keeping);
    logs.clear();
    // The bundle is flexible now, so the backup is dealt with in recovery, with its own wording,
    // and the repair ends without a download.
    repair(stillFailing);
    EXPECT_TRUE(logs.contains("WARN " + kCategory + "Could not remove stale Kokoro ANE migration backup at " +
                              path + ": "));
    hub.clearRequests();
    repair();
    EXPECT_FALSE(fs::exists(backup("KokoroVocoder.mlmodelc")));
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace aurelon
