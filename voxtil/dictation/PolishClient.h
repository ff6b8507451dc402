#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "voxtil/dictation/Settings.h"

namespace voxtil {

// The cloud polish client. Blocking calls, safe from any thread; several polish requests may be in
// flight at once. No call fails with an error: a request that gets nothing returns nothing.
class PolishClient {
public:
    struct Result {
        std::string text;  // the polished piece
        double ms = 0;     // the request's duration
        bool operator==(const Result&) const = default;
    };

    virtual ~PolishClient() = default;

    // True when the client received its settings at creation; such a client never reloads them.
    virtual bool isFixed() const = 0;
    // Unless fixed, replaces the provider settings and the API key with freshly stored ones.
    virtual void reloadSettings() = 0;
    virtual bool hasApiKey() const = 0;
    // The configured model identifier (for the speed-test report).
    virtual std::string model() const = 0;
    // HTTP status of the last request; nothing when it got no HTTP answer.
    virtual std::optional<int> lastStatus() const = 0;
    // Opens the connection early; answers and errors are ignored; nothing without a key.
    virtual void warm() = 0;
    // Polishes one piece; nothing without a key, on failure, rejection or cancellation.
    virtual std::optional<Result> polish(const std::string& piece, const std::vector<std::string>& terms,
                                         PolishLevel level, std::stop_token stop) = 0;
};

}  // namespace voxtil
