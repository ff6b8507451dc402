#pragma once

#include <chrono>

namespace aurelon {

// Adds the wall time of its scope to a running total of seconds: how a recogniser or a diarizer
// counts the time spent in one step of its work (a model prediction, a buffer fill) for its step
// counters. Two clock reads and an addition; no allocation.
//
//   {
//       StepTimer timer(steps_.encoderPredictions);
//       output = model.prediction(input);
//   }
class StepTimer {
public:
    using Clock = std::chrono::steady_clock;

    explicit StepTimer(double& total) : total_(total), start_(Clock::now()) {}
    ~StepTimer() { total_ += std::chrono::duration<double>(Clock::now() - start_).count(); }
    StepTimer(const StepTimer&) = delete;
    StepTimer& operator=(const StepTimer&) = delete;

private:
    double& total_;
    Clock::time_point start_;
};

}  // namespace aurelon
