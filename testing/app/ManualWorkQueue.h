#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/dispatch/MainLoop.h"
#include "voxtil/dictation/WorkQueue.h"

namespace testing::app {

// Runs background jobs on the manual main loop, so a whole dictation plays out on virtual time: a job
// runs (on the test thread) after the latency set for its kind, 0 by default (at the next
// runPending()). A held kind keeps its jobs until the test releases them, which is how a test makes a
// cloud result arrive late.
class ManualWorkQueue final : public voxtil::WorkQueue {
public:
    ~ManualWorkQueue() override;

    explicit ManualWorkQueue(platform::dispatch::ManualMainLoop& loop) : loop_(loop) {}

    void setLatency(std::string_view kind, std::chrono::milliseconds latency) {
        latency_[std::string(kind)] = latency;
    }
    void hold(std::string_view kind) { held_[std::string(kind)]; }
    // Stops holding the kind and schedules its kept jobs (with their latency from now).
    void release(std::string_view kind) {
        auto found = held_.find(std::string(kind));
        if (found == held_.end()) return;
        auto jobs = std::move(found->second);
        held_.erase(found);
        for (auto& job : jobs) schedule(std::string(kind), std::move(job));
    }
    // Schedules the oldest kept job of a held kind, keeping the kind held.
    bool releaseOne(std::string_view kind) {
        auto found = held_.find(std::string(kind));
        if (found == held_.end() || found->second.empty()) return false;
        auto job = std::move(found->second.front());
        found->second.pop_front();
        schedule(std::string(kind), std::move(job));
        return true;
    }
    std::size_t heldCount(std::string_view kind) const {
        auto found = held_.find(std::string(kind));
        return found == held_.end() ? 0 : found->second.size();
    }

    void submit(std::string_view kind, std::function<void()> job) override {
        submitted_.emplace_back(kind);
        submittedAt_.push_back({std::string(kind), loop_.clock().milliseconds()});
        if (auto found = held_.find(std::string(kind)); found != held_.end()) {
            found->second.push_back(std::move(job));
            return;
        }
        schedule(std::string(kind), std::move(job));
    }

    // Kinds in the order they were submitted.
    const std::vector<std::string>& submitted() const { return submitted_; }
    // Virtual times (ms) at which jobs of a kind were submitted.
    std::vector<double> submissionTimes(std::string_view kind) const {
        std::vector<double> times;
        for (const auto& [k, t] : submittedAt_) {
            if (k == kind) times.push_back(t);
        }
        return times;
    }
    std::size_t submittedCount(std::string_view kind) const {
        std::size_t count = 0;
        for (const auto& k : submitted_) count += k == kind ? 1 : 0;
        return count;
    }

private:
    void schedule(const std::string& kind, std::function<void()> job) {
        auto latency = latency_.count(kind) ? latency_[kind] : std::chrono::milliseconds(0);
        if (latency.count() == 0) {
            loop_.post(std::move(job));
        } else {
            timers_.push_back(loop_.schedule(latency, std::move(job)));
        }
    }

    platform::dispatch::ManualMainLoop& loop_;
    std::map<std::string, std::chrono::milliseconds> latency_;
    std::map<std::string, std::deque<std::function<void()>>> held_;
    std::vector<platform::dispatch::Timer> timers_;
    std::vector<std::string> submitted_;
    std::vector<std::pair<std::string, double>> submittedAt_;
};

}  // namespace testing::app
