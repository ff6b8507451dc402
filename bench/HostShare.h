#pragma once

// Splits synthesis passes into the host's own work and the model predictions inside them, for
// benchmarks whose models cost what real ones do: each pass is timed on the wall clock and the
// calling thread's prediction clock is read around it (the runtime predicts on the calling thread,
// spreading a prediction's products over the pool), so the host's part is the pass's time outside
// its predictions. Reported per pass: "hostMs", "predictionMs" and "hostShare", the host's part of
// the pass.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/coreml/PredictionClock.h"

namespace hostshare {

class Split {
public:
    // Runs one pass and returns what it returns.
    template <class F>
    decltype(auto) pass(F&& body) {
        struct Stopwatch {
            Split& split;
            double predictions = platform::coreml::threadPredictionSeconds();
            std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
            ~Stopwatch() {
                const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                const double inside = platform::coreml::threadPredictionSeconds() - predictions;
                split.predictionSeconds_ += inside;
                split.hostSeconds_ += wall - inside;
                ++split.passes_;
            }
        } stopwatch{*this};
        return std::forward<F>(body)();
    }

    double hostSeconds() const { return hostSeconds_; }
    double predictionSeconds() const { return predictionSeconds_; }
    std::int64_t passes() const { return passes_; }

    // The counters, per pass; `prefix` tells several splits of one benchmark apart.
    void report(benchmark::State& state, const std::string& prefix = "") const {
        const double count = passes_ > 0 ? static_cast<double>(passes_) : 1.0;
        state.counters[prefix + "hostMs"] = 1e3 * hostSeconds_ / count;
        state.counters[prefix + "predictionMs"] = 1e3 * predictionSeconds_ / count;
        const double total = hostSeconds_ + predictionSeconds_;
        state.counters[prefix + "hostShare"] = total > 0 ? hostSeconds_ / total : 0.0;
    }

private:
    double hostSeconds_ = 0;
    double predictionSeconds_ = 0;
    std::int64_t passes_ = 0;
};

}  // namespace hostshare
