/*
 * Starts the store's download and follows it in two ways: the store's change callback echoes
 * progress, while a check repeated every 50 ms on the main loop notices the end. The end line, the
 * clean-up and the exit status come from that check alone. The store and the loop are held by
 * plain pointer or reference, so both must outlive the run.
 */
#include <chrono>
#include <cmath>

#include "voxtil/diagnostics/SelfTest.h"

namespace voxtil {

namespace {

using Kind = CleanupModelStore::State::Kind;

constexpr std::chrono::milliseconds pollInterval{50};

struct DownloadRun {
    SelfTest::DownloadContext context;
    std::function<void(int)> done;
    platform::dispatch::Timer timer;
};

// Schedules itself again until the state is failed or installed. The timer's closure holds the
// run, which keeps it alive after download has returned.
void check(const std::shared_ptr<DownloadRun>& run) {
    const CleanupModelStore::State state = run->context.store->state();
    if (state.kind == Kind::failed || state.kind == Kind::installed) {
        run->timer.cancel();
        // Nothing more is echoed after the end line.
        run->context.store->setOnChange(nullptr);
        // This result is only printed, and a check that is not set counts as false; the exit
        // status follows the store's state.
        const bool installed = run->context.installedCheck && run->context.installedCheck();
        run->context.print("end state=" + SelfTest::written(state) +
                           " installed_check=" + DiagnosticOutput::boolean(installed));
        if (state.kind == Kind::failed && run->context.problem) {
            run->context.problem("the download failed: " + state.message);
        }
        auto done = std::move(run->done);
        if (done) done(state.kind == Kind::installed ? 0 : 1);
        return;
    }
    run->timer = run->context.loop->schedule(pollInterval, [run] { check(run); });
}

}  // namespace

std::string SelfTest::written(const CleanupModelStore::State& state) {
    switch (state.kind) {
        case Kind::downloading:
            return "downloading";
        case Kind::failed:
            return "failed(\"" + state.message + "\")";
        case Kind::missing:
            return "missing";
        case Kind::verifying:
            return "verifying";
        case Kind::installed:
            return "installed";
    }
    return "missing";
}

void SelfTest::download(const DownloadContext& context, std::function<void(int status)> done) {
    CleanupModelStore& store = *context.store;
    context.print("start state=" + written(store.state()) +
                  " to=" + (store.directory() / CleanupModelStore::modelFileName).string());

    auto lastEchoed = std::make_shared<std::string>();
    store.setOnChange([&store, print = context.print, lastEchoed] {
        const CleanupModelStore::State state = store.state();
        std::string line = *lastEchoed;
        if (state.kind == Kind::downloading) {
            // Truncated, so 0.255 gives 25 and 0.999 gives 99. A jump from 0.2 to 0.3 shows no 25%
            // line.
            const auto percent = static_cast<std::int64_t>(std::trunc(state.fraction * 100));
            // Only the quarter steps are shown; anything between keeps the last line.
            if (percent % 25 == 0) line = "downloading " + std::to_string(percent) + "%";
        } else {
            line = written(state);
        }
        if (line != *lastEchoed) print(line);
        *lastEchoed = line;
    });
    // The callback is already in place, so changes reported during this call are echoed too.
    store.download();

    auto run = std::make_shared<DownloadRun>();
    run->context = context;
    run->done = std::move(done);
    // The first check runs at once, so a model that is already installed ends the mode without
    // waiting for the loop.
    check(run);
}

}  // namespace voxtil
