/*
 * Tests the model store with two fixtures. The first replaces the transfer and the hash with
 * fakes, so a test fires the transfer's events by hand; the second leaves both at their defaults
 * and downloads from a local hub. In both, the store's change callback appends the new state to
 * `seen`, so that tests can check the order of states and not just the last one. Events reach the
 * state through tasks on a loop the test runs itself, so a check on their effect belongs after
 * runPending() or runUntil(). download() and cancel() change the state directly.
 */
#include "voxtil/cleanup/HubCleanupModelStore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/crypto/Digest.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/FileIO.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/LocalHub.h"

namespace voxtil {
namespace {

namespace fs = std::filesystem;
using Kind = CleanupModelStore::State::Kind;
using State = CleanupModelStore::State;

State downloading(double fraction) {
    return State{Kind::downloading, fraction, {}};
}
State failed(std::string message) {
    return State{Kind::failed, 0, std::move(message)};
}
State plain(Kind kind) {
    return State{kind, 0, {}};
}

// A transfer the test drives: it calls the events itself, from whichever thread it likes.
struct FakeTransfers {
    // The store owns the fake, but the count lives in FakeTransfers, so it can be read after the
    // transfer is destroyed. Destroying this fake neither cancels nor waits, so a count of 1
    // proves an explicit cancel() call.
    struct Transfer final : HubCleanupModelStore::Transfer {
        explicit Transfer(FakeTransfers& owner) : owner(owner) {}
        void cancel() override { ++owner.cancels; }
        FakeTransfers& owner;
    };

    std::vector<std::string> urls;
    // One entry for each download, in order and never removed, so a test can still fire the events
    // of a transfer that is over.
    std::vector<HubCleanupModelStore::TransferEvents> events;
    int cancels = 0;

    // The returned function holds `this`, so the FakeTransfers must outlive it. In the fixture it
    // does: the stores are locals of the tests and go before the fixture's members.
    HubCleanupModelStore::Downloader downloader() {
        return [this](const std::string& url, HubCleanupModelStore::TransferEvents handlers) {
            urls.push_back(url);
            events.push_back(std::move(handlers));
            return std::make_unique<Transfer>(*this);
        };
    }
    HubCleanupModelStore::TransferEvents& last() { return events.back(); }
};

// Stands in for SHA-256 in these tests of the store's logic: the digest of a file is its content.
struct ContentHasher {
    int calls = 0;
    HubCleanupModelStore::Hasher hasher() {
        // Ignores the stop token and returns the text itself, so an expected digest of
        // "model-bytes!" matches exactly the file with that text.
        return [this](const fs::path& file, std::stop_token) -> std::optional<std::string> {
            ++calls;
            return platform::foundation::readFileIfPresent(file);
        };
    }
};

class HubCleanupModelStoreTest : public ::testing::Test {
protected:
    // The two defaults belong together: "model-bytes!" is 12 bytes long and, with ContentHasher,
    // is its own digest. The size decides the state at the start, the digest how a finished
    // download ends.
    HubCleanupModelStore::Options options(std::uint64_t size = 12, std::string digest = "model-bytes!") {
        HubCleanupModelStore::Options o;
        o.downloader = transfers.downloader();
        o.sha256 = hasher.hasher();
        o.expectedSize = size;
        o.expectedDigest = std::move(digest);
        o.directory = models;
        o.remote = "http://127.0.0.1:1/model.gguf";
        return o;
    }
    std::unique_ptr<HubCleanupModelStore> make(HubCleanupModelStore::Options o) {
        auto store = std::make_unique<HubCleanupModelStore>(loop, std::move(o));
        // Set after construction, so the starting state is not in `seen`. A plain pointer is
        // enough because the store holds the callback and outlives it.
        store->setOnChange([this, raw = store.get()] { seen.push_back(raw->state()); });
        return store;
    }
    fs::path target() const { return models / CleanupModelStore::modelFileName; }

    testing::TemporaryDirectory folder;
    fs::path models = folder / "Models";
    platform::dispatch::ManualMainLoop loop;
    FakeTransfers transfers;
    ContentHasher hasher;
    std::vector<State> seen;
};

TEST_F(HubCleanupModelStoreTest, StartsInstalledOnlyWithAFileOfTheExactSize) {
    struct Case {
        std::optional<std::string> file;
        Kind kind;
    };
    const Case cases[] = {
        {std::nullopt, Kind::missing},     {"model-bytes!", Kind::installed},
        {"other bytes!", Kind::installed},  // the content is not read at start
        {"model-bytes", Kind::missing},    {"model-bytes!!", Kind::missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("<none>"));
        // Without this the file of the case before would decide the state; the first case also
        // covers a folder that does not exist.
        fs::remove_all(models);
        if (c.file) folder.write("Models/" + std::string(CleanupModelStore::modelFileName), *c.file);
        auto store = make(options());
        EXPECT_EQ(store->state(), plain(c.kind));
        EXPECT_EQ(HubCleanupModelStore::isInstalled(models, 12), c.kind == Kind::installed);
    }
    EXPECT_EQ(hasher.calls, 0);
    EXPECT_TRUE(seen.empty());
}

TEST_F(HubCleanupModelStoreTest, DownloadsChecksAndMovesTheFileIntoPlace) {
    auto store = make(options());
    store->download();
    EXPECT_EQ(store->state(), downloading(0));
    ASSERT_EQ(transfers.urls, std::vector<std::string>{"http://127.0.0.1:1/model.gguf"});

    // Only a missing or failed model starts a download.
    store->download();
    EXPECT_EQ(transfers.urls.size(), 1u);

    // 6 of 12 bytes is 0.5. The 3 that follows would be 0.25, and `seen` below has no entry for
    // it.
    transfers.last().progress(6);
    transfers.last().progress(3);  // never backwards
    loop.runPending();
    EXPECT_EQ(store->state(), downloading(0.5));

    const auto incoming = folder.write("incoming.tmp", "model-bytes!");
    transfers.last().finished(incoming, 200);
    loop.runPending();
    EXPECT_EQ(store->state(), plain(Kind::installed));
    EXPECT_EQ(platform::foundation::readFile(target()), "model-bytes!");
    EXPECT_FALSE(fs::exists(incoming));
    EXPECT_EQ(seen, (std::vector<State>{downloading(0), downloading(0.5), plain(Kind::verifying),
                                        plain(Kind::installed)}));

    store->download();  // installed: nothing happens
    EXPECT_EQ(transfers.urls.size(), 1u);
    EXPECT_EQ(seen.size(), 4u);
}

TEST_F(HubCleanupModelStoreTest, ProgressMovesInWholePercentAndStopsAtOne) {
    auto store = make(options(HubCleanupModelStore::modelSize, "x"));
    store->download();
    seen.clear();
    // 10'000'000 of 639'442'784 bytes is about 0.0156, which is shown as 0.01. The next report,
    // one byte later, falls in the same percent and causes no callback.
    transfers.last().progress(10'000'000);
    transfers.last().progress(10'000'001);
    loop.runPending();
    EXPECT_EQ(store->state(), downloading(0.01));
    EXPECT_EQ(seen, std::vector<State>{downloading(0.01)});

    transfers.last().progress(HubCleanupModelStore::modelSize * 2);  // a server that sends too much
    loop.runPending();
    EXPECT_EQ(store->state(), downloading(1.0));
}

TEST_F(HubCleanupModelStoreTest, FailuresEndWithTheirMessage) {
    struct Case {
        std::string name;
        std::string content;
        std::optional<int> status;
        std::string message;
    };
    // The first two cases end at the status, before the digest matters: the second has the right
    // content but no HTTP status. The third has status 200 and the right 12 bytes of length, so
    // only the digest can refuse it.
    const Case cases[] = {
        {"not found", "<html>404</html>", 404, HubCleanupModelStore::serverMessage},
        {"not http", "model-bytes!", std::nullopt, HubCleanupModelStore::serverMessage},
        {"other content", "other bytes!", 200, HubCleanupModelStore::mismatchMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = make(options());
        store->download();
        const auto incoming = folder.write("incoming.tmp", c.content);
        transfers.last().finished(incoming, c.status);
        loop.runPending();
        EXPECT_EQ(store->state(), failed(c.message));
        EXPECT_FALSE(fs::exists(target()));
    }
}

TEST_F(HubCleanupModelStoreTest, AFolderThatCannotBeMadeFailsTheSave) {
    // A plain file takes the folder's name, so the folder cannot be created. Status and digest are
    // good, which leaves the save as the step that fails.
    folder.write("Models", "a file where the folder should be");
    auto store = make(options());
    store->download();
    transfers.last().finished(folder.write("incoming.tmp", "model-bytes!"), 200);
    loop.runPending();
    ASSERT_EQ(store->state().kind, Kind::failed);
    EXPECT_EQ(store->state().message.rfind(HubCleanupModelStore::savePrefix, 0), 0u);
    EXPECT_GT(store->state().message.size(), std::string(HubCleanupModelStore::savePrefix).size());
}

TEST_F(HubCleanupModelStoreTest, ALostConnectionFailsAndAnotherDownloadStartsOver) {
    auto store = make(options());
    store->download();
    transfers.last().progress(6);
    transfers.last().failed(false);
    loop.runPending();
    EXPECT_EQ(store->state(), failed(HubCleanupModelStore::stoppedMessage));

    store->download();
    EXPECT_EQ(store->state(), downloading(0));
    EXPECT_EQ(transfers.urls.size(), 2u);
    // The first transfer's late reports belong to a download that is over.
    transfers.events[0].progress(12);
    // 12 of 12 bytes would show as 1.0 if the report were counted for the second download.
    loop.runPending();
    EXPECT_EQ(store->state(), downloading(0));
}

TEST_F(HubCleanupModelStoreTest, CancellingStopsTheTransferAndIgnoresItsLateReports) {
    auto store = make(options());
    store->download();
    transfers.last().progress(3);
    loop.runPending();
    store->cancel();
    EXPECT_EQ(store->state(), plain(Kind::missing));
    EXPECT_EQ(transfers.cancels, 1);

    // Late reports of three kinds are tried, among them failed(false), which would otherwise end
    // in the failed state, and a good file, which would otherwise be installed.
    transfers.last().progress(9);
    transfers.last().failed(true);
    transfers.last().failed(false);
    transfers.last().finished(folder.write("incoming.tmp", "model-bytes!"), 200);
    loop.runPending();
    EXPECT_EQ(store->state(), plain(Kind::missing));
    EXPECT_EQ(seen.back(), plain(Kind::missing));

    const auto changes = seen.size();
    store->cancel();  // already missing: no callback
    EXPECT_EQ(seen.size(), changes);
}

// Holds the hash open until the cancel, which therefore falls between verifying and the move. The
// hasher then returns a matching digest in spite of the stop, so a store that looked only at the
// digest would install the file.
TEST_F(HubCleanupModelStoreTest, ADownloadCancelledWhileItIsCheckedNeverEndsInstalled) {
    std::mutex mutex;
    std::condition_variable changed;
    bool hashing = false;
    auto o = options();
    o.sha256 = [&](const fs::path& file, std::stop_token stop) -> std::optional<std::string> {
        std::unique_lock lock(mutex);
        hashing = true;
        changed.notify_all();
        // Waiting gives up `mutex`, which lets the test's thread see `hashing`. The predicate is
        // always false, so only the stop request ends the wait; if cancel() did not request it,
        // the test would hang here.
        std::condition_variable_any wake;
        wake.wait(lock, stop, [] { return false; });  // until the cancel
        return platform::foundation::readFileIfPresent(file);
    };
    auto store = make(std::move(o));
    store->download();
    const auto incoming = folder.write("incoming.tmp", "model-bytes!");
    // finished() blocks until the hash returns, so it needs a thread of its own; on the test's
    // thread cancel() would never be reached.
    std::thread transferThread([&] { transfers.last().finished(incoming, 200); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return hashing; });
    }
    // The hasher is still waiting here, so the task for the verifying state must have been posted
    // before the hash began.
    loop.runPending();
    EXPECT_EQ(store->state(), plain(Kind::verifying));

    store->cancel();
    EXPECT_EQ(store->state(), plain(Kind::missing));
    // The fake's cancel() does not wait for this thread. Joining first makes sure that its last
    // task is posted before the loop runs and that the check for the file sees the final result.
    transferThread.join();
    loop.runPending();
    EXPECT_EQ(store->state(), plain(Kind::missing));
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(HubCleanupModelStoreTest, ReportsAfterTheStoreIsGoneAreDropped) {
    auto store = make(options());
    store->download();
    auto events = transfers.last();
    store.reset();
    EXPECT_EQ(transfers.cancels, 1);
    events.progress(6);
    events.finished(folder.write("incoming.tmp", "model-bytes!"), 200);
    loop.runPending();                   // nothing to run into
    EXPECT_FALSE(fs::exists(target()));  // a download nobody waits for any more is not installed
}

TEST_F(HubCleanupModelStoreTest, MovesAcrossFileSystems) {
    struct stat tmp {};
    struct stat shm {};
    // A rename works only within one file system, so the test needs two, told apart by their
    // device numbers. With both folders on the same one, a plain rename would do and the copy
    // would go untested.
    if (::stat(folder.path().c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        tmp.st_dev == shm.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    testing::TemporaryDirectory other("/dev/shm/voxtil-store");
    auto store = make(options());
    store->download();
    const auto incoming = other.write("incoming.tmp", "model-bytes!");
    transfers.last().finished(incoming, 200);
    loop.runPending();
    EXPECT_EQ(store->state(), plain(Kind::installed));
    EXPECT_EQ(platform::foundation::readFile(target()), "model-bytes!");
    for (const auto& entry : fs::directory_iterator(models)) {
        EXPECT_EQ(entry.path().filename(), CleanupModelStore::modelFileName);  // no staging file left
    }
}

TEST_F(HubCleanupModelStoreTest, EnvironmentOverridesTheAddressAndTheFolder) {
    {
        testing::ScopedEnvironment url("VOXTIL_TEST_MODEL_URL", nullptr);
        EXPECT_EQ(HubCleanupModelStore::defaultRemote(),
                  std::string("https://huggingface.co/parlanto/cleanup-1-gguf/resolve/") +
                      HubCleanupModelStore::modelRevision + "/cleanup-1-q8_0.gguf");
    }
    {
        testing::ScopedEnvironment url("VOXTIL_TEST_MODEL_URL", "http://127.0.0.1:8/x.gguf");
        EXPECT_EQ(HubCleanupModelStore::defaultRemote(), "http://127.0.0.1:8/x.gguf");
    }
    {
        testing::ScopedEnvironment url("VOXTIL_TEST_MODEL_URL", "not an address");
        EXPECT_EQ(HubCleanupModelStore::defaultRemote().rfind("https://huggingface.co/", 0), 0u);
    }

    testing::ScopedEnvironment dir("VOXTIL_TEST_MODEL_DIR", (folder / "elsewhere").c_str());
    EXPECT_EQ(HubCleanupModelStore::defaultDirectory(), folder / "elsewhere");
    auto o = options();
    o.directory.reset();
    o.remote.reset();
    // A folder named from outside is hashed before its file counts as installed.
    folder.write("elsewhere/cleanup-1-q8_0.gguf", "other bytes!");
    // Both files have the right 12 bytes of length, so only the hash separates them. make() gets a
    // copy of `o`, which leaves it usable for the second store.
    EXPECT_EQ(make(o)->state(), plain(Kind::missing));
    folder.write("elsewhere/cleanup-1-q8_0.gguf", "model-bytes!");
    auto store = make(o);
    EXPECT_EQ(store->state(), plain(Kind::installed));
    EXPECT_EQ(store->directory(), folder / "elsewhere");
    EXPECT_EQ(hasher.calls, 2);
}

// The real transfer over URL loading and the real SHA-256, against a local model hub.
class HubCleanupModelStoreDownloadTest : public ::testing::Test {
protected:
    HubCleanupModelStoreDownloadTest() {
        content.resize(300'000);
        // The values step by 7919 modulo 251: 0, 138, 25 and so on. As 251 is prime, the pattern
        // repeats only after 251 bytes, so data shifted by anything but a multiple of that differs
        // from the original.
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
        hub.addFile(HubCleanupModelStore::modelRepository, CleanupModelStore::modelFileName, content, {},
                    HubCleanupModelStore::modelRevision);
    }
    std::string remote() const {
        return hub.baseURL() + "/" + HubCleanupModelStore::modelRepository + "/resolve/" +
               HubCleanupModelStore::modelRevision + "/" + CleanupModelStore::modelFileName;
    }
    // Leaves `downloader` and `sha256` unset, which makes the store use its own. Size and digest
    // come from `content`, so the three cannot drift apart.
    HubCleanupModelStore::Options options() const {
        HubCleanupModelStore::Options o;
        o.expectedSize = content.size();
        o.expectedDigest = platform::crypto::Digest::sha256Hex(content);
        o.directory = models;
        o.remote = remote();
        return o;
    }
    std::unique_ptr<HubCleanupModelStore> make(HubCleanupModelStore::Options o) {
        auto store = std::make_unique<HubCleanupModelStore>(loop, std::move(o));
        store->setOnChange([this, raw = store.get()] { seen.push_back(raw->state()); });
        return store;
    }
    // Ends on installed or failed only. A cancelled download goes to missing, which would keep
    // this waiting, so the cancel test runs the loop itself.
    void waitForEnd(const HubCleanupModelStore& store) {
        loop.runUntil(
            [&] { return store.state().kind == Kind::installed || store.state().kind == Kind::failed; });
    }
    fs::path target() const { return models / CleanupModelStore::modelFileName; }

    ::testing::ScopedEnvironment noProxy{"http_proxy", nullptr};
    testing::TemporaryDirectory folder;
    fs::path models = folder / "Models";
    // A member so that it runs at this place: members are initialised in the order of their
    // declaration, and the folder has to exist before the override below points the temporary
    // directory at it.
    bool temporaryMade = fs::create_directories(folder / "tmp");
    platform::foundation::ScopedDirectoryOverride temporary{
        platform::foundation::Directories::Kind::temporary, folder / "tmp"};
    testing::LocalHub hub;
    platform::dispatch::ManualMainLoop loop;
    std::string content;
    std::vector<State> seen;
};

TEST_F(HubCleanupModelStoreDownloadTest, DownloadsVerifiesAndInstallsTheModel) {
    auto store = make(options());
    store->download();
    waitForEnd(*store);
    EXPECT_EQ(store->state(), plain(Kind::installed));
    EXPECT_EQ(platform::foundation::readFile(target()), content);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), downloading(0));
    EXPECT_EQ(seen[seen.size() - 2], plain(Kind::verifying));
    // Covers the progress states between the first one and verifying. With the minimum of three
    // states there are none, and the loop does nothing.
    for (std::size_t i = 1; i + 2 < seen.size(); ++i) {
        EXPECT_EQ(seen[i].kind, Kind::downloading);
        EXPECT_GT(seen[i].fraction, seen[i - 1].fraction);
    }
    EXPECT_TRUE(HubCleanupModelStore::isInstalled(models, content.size()));
    // The transfer's temporary file is gone.
    EXPECT_TRUE(fs::is_empty(folder / "tmp"));
}

TEST_F(HubCleanupModelStoreDownloadTest, ServerFailuresAndForeignContentEndFailed) {
    struct Case {
        std::string name;
        testing::LocalHub::Fault fault;
        std::string message;
    };
    // The error page comes with status 200 and passes the status test, so the digest refuses it.
    // The body that is cut short does not get that far: the transfer itself reports the failure.
    const Case cases[] = {
        {"not found", testing::LocalHub::Fault::httpStatus(404, {}, "<html>Not found</html>"),
         HubCleanupModelStore::serverMessage},
        {"error page", testing::LocalHub::Fault::html(200), HubCleanupModelStore::mismatchMessage},
        {"cut short", testing::LocalHub::Fault::cutShort(1000), HubCleanupModelStore::stoppedMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub.injectFault(CleanupModelStore::modelFileName, c.fault);
        auto store = make(options());
        store->download();
        waitForEnd(*store);
        EXPECT_EQ(store->state(), failed(c.message));
        EXPECT_FALSE(fs::exists(target()));
    }
    // After a failure the next download starts over and succeeds.
    auto store = make(options());
    // Nothing here clears the last fault, so this relies on an injected fault being used up by one
    // download.
    store->download();
    waitForEnd(*store);
    EXPECT_EQ(store->state(), plain(Kind::installed));
}

// A server that keeps sending past the model's size would fill the disk before the digest could
// refuse the file: the transfer stops at the first byte too many, whether the length was announced
// or not, and nothing of it stays.
TEST_F(HubCleanupModelStoreDownloadTest, AServerSendingTooMuchIsCutOffUnhashed) {
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced" : "chunked");
        hub.injectFault(CleanupModelStore::modelFileName,
                        testing::LocalHub::Fault::oversized(8 * 1024 * 1024, announced));
        int hashed = 0;
        auto o = options();
        // Wraps the real hash to count its calls. The message is the same as for a wrong digest,
        // so only the count shows that the file was refused without hashing.
        o.sha256 = [&](const fs::path& file, std::stop_token stop) {
            ++hashed;
            return HubCleanupModelStore::sha256(file, stop);
        };
        auto store = make(o);
        store->download();
        waitForEnd(*store);
        EXPECT_EQ(store->state(), failed(HubCleanupModelStore::mismatchMessage));
        EXPECT_EQ(hashed, 0);
        EXPECT_FALSE(fs::exists(target()));
        EXPECT_TRUE(fs::is_empty(folder / "tmp"));
    }
}

TEST_F(HubCleanupModelStoreDownloadTest, CancellingAStalledDownloadLeavesItMissing) {
    hub.injectFault(CleanupModelStore::modelFileName, testing::LocalHub::Fault::stall(50'000));
    auto store = make(options());
    store->download();
    hub.waitForStalls(1);
    store->cancel();  // waits for the transfer to end
    loop.runPending();
    EXPECT_EQ(store->state(), plain(Kind::missing));
    EXPECT_FALSE(fs::exists(target()));
    // Released after the cancel and the checks, so cancel() cannot depend on the server going on.
    hub.releaseStalls();
}

TEST_F(HubCleanupModelStoreDownloadTest, TheAddressFromTheEnvironmentStillNeedsTheDigest) {
    testing::ScopedEnvironment url("VOXTIL_TEST_MODEL_URL", remote().c_str());
    auto o = options();
    o.remote.reset();
    // The expected size still fits the file, so the transfer is not cut off as oversized and the
    // digest alone decides.
    o.expectedDigest = HubCleanupModelStore::modelDigest;  // the built-in one: this file does not match
    auto store = make(o);
    EXPECT_EQ(store->remote(), remote());
    store->download();
    waitForEnd(*store);
    EXPECT_EQ(store->state(), failed(HubCleanupModelStore::mismatchMessage));
    EXPECT_EQ(hub.requests(CleanupModelStore::modelFileName).size(), 1u);
}

TEST_F(HubCleanupModelStoreDownloadTest, HashesFilesInPieces) {
    // Two full pieces of 4 MiB and a last one of 1 MiB and 5 bytes, which covers both the repeated
    // read and the short end.
    const auto file = folder.write("big.bin", std::string(9 * 1024 * 1024 + 5, 'x'));
    EXPECT_EQ(HubCleanupModelStore::sha256(file),
              platform::crypto::Digest::sha256Hex(std::string(9 * 1024 * 1024 + 5, 'x')));
    EXPECT_EQ(HubCleanupModelStore::sha256(folder.write("empty.bin", "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(HubCleanupModelStore::sha256(folder / "missing.bin"), std::nullopt);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(HubCleanupModelStore::sha256(file, stopped.get_token()), std::nullopt);
}

}  // namespace
}  // namespace voxtil
