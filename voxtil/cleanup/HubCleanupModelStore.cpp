#include "voxtil/cleanup/HubCleanupModelStore.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/crypto/Digest.h"
#include "platform/foundation/CompilerWarnings.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/Identifiers.h"
#include "platform/net/URLError.h"
#include "platform/net/URLSession.h"
#include "voxtil/dictation/Settings.h"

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
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    const fs::path staging = to.parent_path() / ("." + to.filename().string() + ".incoming");
    VOXTIL_GCC12_WARNINGS_END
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

// One transfer over URL loading: the body goes to a temporary file while progress is reported; the
// file is handed over at the end and removed afterwards.
class UrlTransfer final : public HubCleanupModelStore::Transfer, private platform::net::DataTaskDelegate {
public:
    UrlTransfer(platform::net::URLRequest request, HubCleanupModelStore::TransferEvents events)
        : events_(std::move(events)),
          file_(platform::foundation::Directories::temporary() /
                ("voxtil-model-" + platform::foundation::makeUuidString() + ".download")),
          task_(platform::net::URLSession().dataTask(std::move(request), this)) {
        thread_ = std::thread([this] { run(); });
    }
    ~UrlTransfer() override {
        cancel();
        thread_.join();
    }
    void cancel() override { task_->cancel(); }

private:
    void didReceiveData(std::span<const std::uint8_t> bytes) override {
        if (!out_ || writeFailed_ || oversized_) return;
        if (bytes.size() > events_.maxBytes - written_) {
            // A server that sends more than the model could only fill the disk: no longer body can
            // match the digest, so the transfer ends here.
            oversized_ = true;
            task_->cancel();
            return;
        }
        if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) {
            writeFailed_ = true;
            task_->cancel();
            return;
        }
        written_ += bytes.size();
        if (events_.progress) events_.progress(written_);
    }

    void run() {
        out_ = std::fopen(file_.c_str(), "wb");
        writeFailed_ = out_ == nullptr;
        std::optional<platform::net::HTTPURLResponse> response;
        bool cancelled = false;
        if (!writeFailed_) {
            try {
                response = task_->run();
            } catch (const platform::net::URLError& error) {
                cancelled = error.code() == platform::net::URLError::Code::cancelled;
            } catch (...) {
            }
        }
        if (out_ && std::fclose(out_) != 0) writeFailed_ = true;
        out_ = nullptr;
        // A file that could not be written is a failed transfer, never a cancelled one.
        if (oversized_ && !writeFailed_) {
            if (events_.oversized) events_.oversized();
        } else if (response && !writeFailed_) {
            if (events_.finished) events_.finished(file_, response->statusCode);
        } else if (events_.failed) {
            events_.failed(cancelled && !writeFailed_);
        }
        std::error_code ignored;
        fs::remove(file_, ignored);
    }

    HubCleanupModelStore::TransferEvents events_;
    fs::path file_;
    std::shared_ptr<platform::net::DataTask> task_;
    std::FILE* out_ = nullptr;
    bool writeFailed_ = false;
    bool oversized_ = false;
    std::uint64_t written_ = 0;
    std::thread thread_;
};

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
    if (!options_.downloader) options_.downloader = urlDownloader();
    if (!options_.sha256)
        options_.sha256 = [](const fs::path& file, std::stop_token stop) { return sha256(file, stop); };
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
    return std::string(hubBaseURL) + "/" + modelRepository + "/resolve/" + modelRevision + "/" +
           modelFileName;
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

std::optional<std::string> HubCleanupModelStore::sha256(const fs::path& file, std::stop_token stop) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) return std::nullopt;
    platform::crypto::Digest digest(platform::crypto::Digest::Algorithm::sha256);
    std::vector<std::uint8_t> buffer(4 * 1024 * 1024);
    // A read error ends the loop; the digest then covers what was read and will not match.
    for (;;) {
        if (stop.stop_requested()) {
            std::fclose(in);
            return std::nullopt;
        }
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
        if (got == 0) break;
        digest.update(std::span<const std::uint8_t>(buffer.data(), got));
    }
    std::fclose(in);
    return digest.hexDigest();
}

HubCleanupModelStore::Downloader HubCleanupModelStore::urlDownloader() {
    return [](const std::string& address, TransferEvents events) -> std::unique_ptr<Transfer> {
        auto url = platform::net::URL::parse(address);
        if (!url) {
            // Reported like any transfer failure, from a thread of its own as the store expects.
            struct Refused final : Transfer {
                explicit Refused(TransferEvents events)
                    : thread([events = std::move(events)] {
                          if (events.failed) events.failed(false);
                      }) {}
                ~Refused() override { thread.join(); }
                void cancel() override {}
                std::thread thread;
            };
            return std::make_unique<Refused>(std::move(events));
        }
        return std::make_unique<UrlTransfer>(platform::net::URLRequest(*url, 60), std::move(events));
    };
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
            std::floor(static_cast<double>(written) / static_cast<double>(download->expectedSize) * 100.0) /
            100.0;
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
    // The published file has exactly the expected size, so one byte more already cannot be it.
    events.maxBytes = download->expectedSize;
    events.oversized = [this, onMain] { onMain([this] { finish(std::string(mismatchMessage)); }); };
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
