#include "voxtil/HubCleanupModelStore.h"

#include <cmath>
#include <cstdlib>
#include <system_error>

#include "platform/foundation/Directories.h"
#include "voxtil/Settings.h"

namespace voxtil {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// An absolute http or https address without spaces or control characters.
bool looksLikeAddress(const std::string& text) {
    const auto scheme = text.find("://");
    if (scheme == std::string::npos || scheme == 0) return false;
    const std::string name = text.substr(0, scheme);
    if (name != "http" && name != "https") return false;
    if (text.size() == scheme + 3) return false;
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return true;
}

std::string describe(const std::error_code& error) {
    return error.message();
}

// Moves the file into place. A rename cannot cross file systems (the transfer's temporary folder is
// often elsewhere), so then the file is copied beside the target first and renamed over it: the
// target never holds a partial file.
std::optional<std::string> moveInto(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (!error) return std::nullopt;
    if (error != std::errc::cross_device_link) return HubCleanupModelStore::savePrefix + describe(error);
    const fs::path staging = to.parent_path() / ("." + to.filename().string() + ".incoming");
    error.clear();
    fs::copy_file(from, staging, fs::copy_options::overwrite_existing, error);
    if (!error) fs::rename(staging, to, error);
    if (error) {
        std::error_code ignored;
        fs::remove(staging, ignored);
        return HubCleanupModelStore::savePrefix + describe(error);
    }
    return std::nullopt;
}

}  // namespace

struct HubCleanupModelStore::Download {
    std::uint64_t expectedSize = 0;
    std::string expectedDigest;
    fs::path directory;
    Hasher sha256;
    // Requested by cancel(); a download whose cancel came while it was being checked is not moved.
    std::stop_source cancelled;
};

HubCleanupModelStore::HubCleanupModelStore(platform::dispatch::MainLoop& loop, Options options)
    : loop_(loop), options_(std::move(options)) {
    const bool directoryFromEnvironment = !options_.directory && environment("VOXTIL_TEST_MODEL_DIR");
    directory_ = options_.directory ? *options_.directory : defaultDirectory();
    remote_ = options_.remote ? *options_.remote : defaultRemote();

    bool installed = isInstalled(directory_, options_.expectedSize);
    // A folder named from outside the program may hold any file of the right size; it is hashed
    // before it counts as installed, so nothing unchecked is ever loaded from it.
    if (installed && directoryFromEnvironment) {
        const auto digest = options_.sha256 ? options_.sha256(directory_ / modelFileName, {}) : std::nullopt;
        installed = digest && *digest == options_.expectedDigest;
    }
    state_.kind = installed ? State::Kind::installed : State::Kind::missing;
}

HubCleanupModelStore::~HubCleanupModelStore() {
    *alive_ = false;
    if (current_) current_->cancelled.request_stop();
    dropTransfer();
}

std::string HubCleanupModelStore::defaultRemote() {
    if (auto overridden = environment("VOXTIL_TEST_MODEL_URL"); overridden && looksLikeAddress(*overridden)) {
        return *overridden;
    }
    return std::string(hubBaseURL) + "/" + modelRepository + "/resolve/" + modelRevision + "/" + modelFileName;
}

fs::path HubCleanupModelStore::defaultDirectory() {
    if (auto overridden = environment("VOXTIL_TEST_MODEL_DIR")) return fs::path(*overridden);
    return Settings::supportDirectory() / "Models";
}

bool HubCleanupModelStore::isInstalled(const fs::path& folder, std::uint64_t size) {
    std::error_code error;
    const auto found = fs::file_size(folder / modelFileName, error);
    return !error && found == size;
}

void HubCleanupModelStore::setState(State state) {
    if (state == state_) return;
    state_ = std::move(state);
    if (onChange_) onChange_();
}

void HubCleanupModelStore::download() {
    if (state_.kind != State::Kind::missing && state_.kind != State::Kind::failed) return;
    setState(State{State::Kind::downloading, 0, {}});

    dropTransfer();
    auto download = std::make_shared<Download>();
    download->expectedSize = options_.expectedSize;
    download->expectedDigest = options_.expectedDigest;
    download->directory = directory_;
    download->sha256 = options_.sha256;
    current_ = download;
    if (!options_.downloader) {
        finish(std::string(stoppedMessage));
        return;
    }

    // Every report goes through the loop and counts only while its download is still the current
    // one: a cancelled or replaced download can no longer change the state.
    std::weak_ptr<bool> alive = alive_;
    platform::dispatch::MainLoop* loop = &loop_;
    auto onMain = [this, alive, loop, download](std::function<void()> step) {
        loop->post([this, alive, download, step = std::move(step)] {
            auto living = alive.lock();
            if (!living || !*living || current_ != download) return;
            step();
        });
    };

    TransferEvents events;
    events.progress = [this, onMain, download](std::uint64_t written) {
        const double fraction =
            std::floor(static_cast<double>(written) / static_cast<double>(download->expectedSize) * 100.0) / 100.0;
        onMain([this, fraction] {
            if (state_.kind == State::Kind::downloading && state_.fraction < fraction) {
                setState(State{State::Kind::downloading, std::min(fraction, 1.0), {}});
            }
        });
    };
    events.finished = [this, onMain, download](const fs::path& file, std::optional<int> status) {
        onMain([this] {
            if (state_.kind == State::Kind::downloading) setState(State{State::Kind::verifying, 0, {}});
        });
        auto failure = verifyAndMove(*download, file, status);
        onMain([this, failure = std::move(failure)] { finish(failure); });
    };
    events.failed = [this, onMain](bool cancelled) {
        // A cancel has already set the state.
        if (cancelled) return;
        onMain([this] { finish(std::string(stoppedMessage)); });
    };
    transfer_ = options_.downloader(remote_, std::move(events));
}

std::optional<std::string> HubCleanupModelStore::verifyAndMove(const Download& download, const fs::path& file,
                                                               std::optional<int> status) {
    if (status != 200) return std::string(serverMessage);
    const auto stop = download.cancelled.get_token();
    const auto digest = download.sha256 ? download.sha256(file, stop) : std::nullopt;
    if (stop.stop_requested()) return std::string(stoppedMessage);  // nobody hears it; nothing moves
    if (!digest || *digest != download.expectedDigest) return std::string(mismatchMessage);

    std::error_code error;
    fs::create_directories(download.directory, error);
    if (error) return savePrefix + describe(error);
    const fs::path target = download.directory / modelFileName;
    fs::remove(target, error);  // a failure here shows in the move
    if (stop.stop_requested()) return std::string(stoppedMessage);
    return moveInto(file, target);
}

void HubCleanupModelStore::finish(std::optional<std::string> failure) {
    dropTransfer();
    current_.reset();
    if (failure) {
        setState(State{State::Kind::failed, 0, std::move(*failure)});
    } else {
        setState(State{State::Kind::installed, 0, {}});
    }
}

void HubCleanupModelStore::cancel() {
    if (current_) current_->cancelled.request_stop();
    current_.reset();
    dropTransfer();
    setState(State{State::Kind::missing, 0, {}});
}

void HubCleanupModelStore::dropTransfer() {
    if (!transfer_) return;
    transfer_->cancel();
    transfer_.reset();
}

}  // namespace voxtil
