#pragma once

// Processor time of the calling thread, for benchmarks that set a call's own work against the model
// predictions inside it. The model runtime computes on the calling thread, and on a shared machine the
// wall time of a run mostly measures the waits for a processor.

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <vector>

namespace threadtime {

// Processor seconds of the calling thread spent in `body`.
template <class F>
double seconds(F&& body) {
    const auto now = [] {
        timespec time{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
    };
    const double start = now();
    body();
    return now() - start;
}

// The middle value (the upper one of an even count); the values must not be empty.
inline double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                     values.end());
    return values[values.size() / 2];
}

}  // namespace threadtime
