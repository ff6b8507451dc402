#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/dispatch/MainLoop.h"
#include "voxtil/dictation/CleanupModelStore.h"

namespace voxtil {

// The on-device clean-up model's file: where it lives, whether it is installed, and its download
// from the model hub with progress, an HTTP status test, a SHA-256 check and the move into place.
//
// The state lives on the main loop: it is read there, download() and cancel() are called there, and
// the transfer's reports (which come on a thread of the transfer's own) change it only through
// tasks posted to the loop. Hashing and moving the file run on the transfer's thread.
class HubCleanupModelStore final : public CleanupModelStore {
public:
    // The published file.
    static constexpr std::uint64_t modelSize = 639'442'784;
    static constexpr const char* modelDigest =
        "3d5c0f2e8b9a41c6d7e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6";
    static constexpr const char* hubBaseURL = "https://huggingface.co";
    static constexpr const char* modelRepository = "parlanto/cleanup-1-gguf";
    static constexpr const char* modelRevision = "5b1e9c7a2d4f6083a1c3e5f7092b4d6e8f0a1c3e";

    static constexpr const char* serverMessage =
        "The model server did not provide the file. Try again later.";
    static constexpr const char* mismatchMessage =
        "The downloaded file did not match the expected model, so it was not installed.";
    static constexpr const char* savePrefix = "The model could not be saved: ";
    static constexpr const char* stoppedMessage = "The download stopped. Check the connection and try again.";

    // What a transfer reports, in order, on a thread of its own: progress any number of times, then
    // either `finished` (the transfer ended; the file is valid only until the call returns; the status
    // is absent when the answer was not HTTP), `failed` (`cancelled` when cancel() ended it) or
    // `oversized` (the body grew past `maxBytes`: the transfer stopped there and kept nothing).
    struct TransferEvents {
        std::function<void(std::uint64_t bytesWritten)> progress;
        std::function<void(const std::filesystem::path& file, std::optional<int> status)> finished;
        std::function<void(bool cancelled)> failed;
        std::function<void()> oversized;
        std::uint64_t maxBytes = UINT64_MAX;
    };
    // One running transfer. Destroying it cancels it and waits for its thread.
    class Transfer {
    public:
        virtual ~Transfer() = default;
        virtual void cancel() = 0;
    };
    using Downloader =
        std::function<std::unique_ptr<Transfer>(const std::string& url, TransferEvents events)>;
    // Lower-case hexadecimal SHA-256 of a file; nothing when it cannot be read or `stop` was requested.
    using Hasher = std::function<std::optional<std::string>(const std::filesystem::path&, std::stop_token)>;

    struct Options {
        // URL loading and SHA-256 when absent.
        Downloader downloader;
        Hasher sha256;
        std::uint64_t expectedSize = modelSize;
        std::string expectedDigest = modelDigest;
        // Where the file goes and where it is downloaded from; the defaults below when absent.
        std::optional<std::filesystem::path> directory;
        std::optional<std::string> remote;
    };

    HubCleanupModelStore(platform::dispatch::MainLoop& loop, Options options);
    ~HubCleanupModelStore() override;
    HubCleanupModelStore(const HubCleanupModelStore&) = delete;
    HubCleanupModelStore& operator=(const HubCleanupModelStore&) = delete;

    State state() const override { return state_; }
    void setOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }
    std::filesystem::path directory() const override { return directory_; }
    const std::string& remote() const { return remote_; }
    void download() override;
    void cancel() override;

    // The hub's file route for the pinned revision, or "VOXTIL_TEST_MODEL_URL" when it is set and
    // is an address.
    static std::string defaultRemote();
    // "Models" in the support folder, or the folder in "VOXTIL_TEST_MODEL_DIR" when it is set.
    static std::filesystem::path defaultDirectory();
    // True when the model file in `folder` has exactly `size` bytes; the content is not read.
    static bool isInstalled(const std::filesystem::path& folder, std::uint64_t size = modelSize);
    // The file's SHA-256 in lower-case hexadecimal, read in pieces of 4 MiB; nothing when it cannot
    // be opened or `stop` is requested on the way.
    static std::optional<std::string> sha256(const std::filesystem::path& file, std::stop_token stop = {});
    // Downloads over URL loading into a temporary file, on a thread per transfer.
    static Downloader urlDownloader();

private:
    struct Download;

    void setState(State state);
    void finish(std::optional<std::string> failure);
    void dropTransfer();
    // Runs on the transfer's thread: the status, the digest and the move.
    static std::optional<std::string> verifyAndMove(const Download& download,
                                                    const std::filesystem::path& file,
                                                    std::optional<int> status);

    platform::dispatch::MainLoop& loop_;
    Options options_;
    std::filesystem::path directory_;
    std::string remote_;
    State state_;
    std::function<void()> onChange_;
    std::shared_ptr<Download> current_;
    std::unique_ptr<Transfer> transfer_;
    // Tasks posted by transfers check it, so none runs after the store is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace voxtil
