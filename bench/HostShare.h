#pragma once

// Splits a synthesis pass into the host's own work and the model predictions inside it, for
// benchmarks whose models cost what real ones do. A benchmark runs the pass's steps itself, timing
// each prediction and each stretch of host work between them on the wall clock (the runtime spreads a
// prediction over the pool, so the calling thread's processor time would miss most of it), and
// reports per pass: "hostMs", "predictionMs" and "hostShare", the host's part of the pass.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <utility>

namespace hostshare {

class Split {
public:
    // Runs `body` as host work and returns what it returns.
    template <class F>
    decltype(auto) host(F&& body) {
        return timed(hostSeconds_, std::forward<F>(body));
    }
    // Runs `body` as a prediction and returns what it returns.
    template <class F>
    decltype(auto) predict(F&& body) {
        return timed(predictionSeconds_, std::forward<F>(body));
    }

    double hostSeconds() const { return hostSeconds_; }
    double predictionSeconds() const { return predictionSeconds_; }

    // The counters over `passes` passes timed by this split.
    void report(benchmark::State& state, std::int64_t passes) const {
        const double count = passes > 0 ? static_cast<double>(passes) : 1.0;
        state.counters["hostMs"] = 1e3 * hostSeconds_ / count;
        state.counters["predictionMs"] = 1e3 * predictionSeconds_ / count;
        const double total = hostSeconds_ + predictionSeconds_;
        state.counters["hostShare"] = total > 0 ? hostSeconds_ / total : 0.0;
    }

private:
    template <class F>
    static decltype(auto) timed(double& sum, F&& body) {
        struct Stopwatch {
            double& sum;
            std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
            ~Stopwatch() { sum += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
        } stopwatch{sum};
        return std::forward<F>(body)();
    }

    double hostSeconds_ = 0;
    double predictionSeconds_ = 0;
};

}  // namespace hostshare
