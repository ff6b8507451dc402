/*
 * Gathers per-step run times in one process-wide table shared by every caller. The on/off flag
 * sits outside the mutex, so asking whether collection is on takes no lock, while clearing, adding
 * and listing all take it.
 */
#include "platform/coreml/mil/StepTimes.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace platform::coreml::mil {

namespace {

std::atomic<bool> collecting{false};

struct Collected {
    std::mutex mutex;
    std::unordered_map<std::string, StepTime> steps;
};

Collected& collected() {
    static Collected c;
    return c;
}

}  // namespace

void collectStepTimes(bool on) {
    if (on) {
        std::lock_guard lock(collected().mutex);
        // Cleared before the flag goes up; turning collection off keeps the entries for
        // stepTimes() to report.
        collected().steps.clear();
    }
    collecting.store(on, std::memory_order_relaxed);
}

bool collectingStepTimes() {
    return collecting.load(std::memory_order_relaxed);
}

std::vector<StepTime> stepTimes() {
    std::vector<StepTime> out;
    {
        std::lock_guard lock(collected().mutex);
        out.reserve(collected().steps.size());
        for (const auto& entry : collected().steps) out.push_back(entry.second);
    }
    // Sorted outside the lock; equal times fall back to the name, since hash-map order is
    // arbitrary.
    std::sort(out.begin(), out.end(), [](const StepTime& a, const StepTime& b) {
        return a.seconds != b.seconds ? a.seconds > b.seconds : a.step < b.step;
    });
    return out;
}

void addStepTime(const std::string& step, double seconds) {
    std::lock_guard lock(collected().mutex);
    StepTime& t = collected().steps[step];
    if (t.step.empty()) t.step = step;
    t.seconds += seconds;
    ++t.runs;
}

}  // namespace platform::coreml::mil
