#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::coreml::mil {

// The time each step of the plans took while collection was on, summed over every plan and
// prediction, so that a benchmark can show where a model's time goes. A step is named by its
// operation and its result ("linear ff1_h"), a run of steps taken a batch at a time by its first
// ("batchwise ac"), and a step that took in the one before it is marked "+producer". Steps inside
// branches and loops count on their own. Off by default: a plan then only asks whether it is on.
struct StepTime {
    std::string step;
    double seconds = 0;
    std::int64_t runs = 0;
};

// Turning collection on forgets what was collected before.
void collectStepTimes(bool on);
bool collectingStepTimes();
// What was collected, the longest first.
std::vector<StepTime> stepTimes();

// Adds one run of `step` that took `seconds` (plans call this while collection is on).
void addStepTime(const std::string& step, double seconds);

}  // namespace platform::coreml::mil
