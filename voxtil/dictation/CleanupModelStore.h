#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace voxtil {

// Download and install state of the on-device clean-up model. Lives on the main thread.
class CleanupModelStore {
public:
    struct State {
        enum class Kind { downloading, failed, missing, verifying, installed };
        Kind kind = Kind::missing;
        double fraction = 0;  // downloading
        std::string message;  // failed
        bool operator==(const State&) const = default;
    };

    // The model file inside directory().
    static constexpr const char* modelFileName = "cleanup-1-q8_0.gguf";

    virtual ~CleanupModelStore() = default;
    virtual State state() const = 0;
    // Runs on the main thread after every change of state().
    virtual void setOnChange(std::function<void()> onChange) = 0;
    // The folder of the model file.
    virtual std::filesystem::path directory() const = 0;
    // Starts fetching the model (the settings page's download and try-again choices).
    virtual void download() = 0;
    // Stops a running download.
    virtual void cancel() = 0;
};

}  // namespace voxtil
