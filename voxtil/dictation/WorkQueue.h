#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace voxtil {

// Where the controller runs blocking work (recognition, model loads, the clean-up model, cloud
// requests, accessibility reads) so the main thread never waits. A job reports back by posting to
// the main loop itself. `name` says what kind of work it is (see WorkKind).
class WorkQueue {
public:
    virtual ~WorkQueue() = default;
    virtual void submit(std::string_view name, std::function<void()> job) = 0;
};

// The kinds of background work the controller submits.
namespace WorkKind {
inline constexpr std::string_view modelLoad = "model-load";
inline constexpr std::string_view vocabularyModel = "vocabulary-model";
inline constexpr std::string_view warm = "warm";
inline constexpr std::string_view context = "context";
inline constexpr std::string_view vocabulary = "vocabulary";
inline constexpr std::string_view transcribe = "transcribe";
inline constexpr std::string_view cleaner = "cleaner";
inline constexpr std::string_view cleanerModel = "cleaner-model";
inline constexpr std::string_view polish = "polish";
inline constexpr std::string_view polishSettings = "polish-settings";
inline constexpr std::string_view accessibility = "accessibility";
inline constexpr std::string_view selection = "selection";
}  // namespace WorkKind

// Runs every job on a thread of its own. Jobs wait on models and the network for long stretches and
// may wait on each other's actors, so a fixed pool could starve; dictation starts only a handful.
// The queue counts the jobs still running, so the application can let them end before it tears
// down what they reach (its main loop, the library's tables of static storage).
class ThreadWorkQueue final : public WorkQueue {
public:
    ThreadWorkQueue();
    void submit(std::string_view name, std::function<void()> job) override;
    // Waits until no job runs, `limit` at the most; whether none runs.
    bool waitIdle(std::chrono::milliseconds limit);

private:
    struct Jobs;
    // Shared with each job's thread, which signs off here even after the queue is gone.
    std::shared_ptr<Jobs> jobs_;
};

}  // namespace voxtil
