#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace voxtil {

// The on-device clean-up model. Blocking calls that run one at a time; never fails with an error.
class LocalCleaner {
public:
    struct Result {
        std::string text;  // the cleaned piece
        double ms = 0;     // how long generation and acceptance took
        bool operator==(const Result&) const = default;
    };

    virtual ~LocalCleaner() = default;

    // True at once when loaded; false when the model or its context cannot be made.
    virtual bool load(const std::filesystem::path& path) = 0;
    virtual void unload() = 0;
    // Nothing when no model is loaded, when cancelled, for an empty piece or a rejected result.
    virtual std::optional<Result> clean(const std::string& piece, std::stop_token stop) = 0;
};

}  // namespace voxtil
