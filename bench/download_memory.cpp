// Resident memory of a large model download: a 2 GB sparse file served by the local hub is fetched
// by the file downloader (streamed to disk and checked). The download must stay under 64 MB of
// resident memory; the counters report the process's peak while it ran and the transfer rate.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "aurelon/shared/download/FileDownloader.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/LocalHub.h"

namespace {

constexpr std::uint64_t kSize = 2ull << 30;
constexpr double kLimitMegabytes = 64;

// Resets the kernel's high-water mark of resident memory, so VmHWM measures from here on.
void resetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_DownloadTwoGigabytes(benchmark::State& state) {
    testing::LocalHub hub;
    hub.addSparseFile("AurelonLabs/large", "weights.bin", kSize);
    aurelon::ModelRegistry::setBaseURL(hub.baseURL());
    testing::TemporaryDirectory folder("voxtil-bench");
    const auto url =
        *platform::net::URL::parse(hub.baseURL() + "/AurelonLabs/large/resolve/main/weights.bin");
    double peakMegabytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(folder / "weights.bin.partial");
        resetPeakResident();
        const double before = static_cast<double>(platform::foundation::ProcessInfo::residentMemory()) / 1e6;
        state.ResumeTiming();
        const auto file = aurelon::FileDownloader::download(
            platform::net::URLRequest(url, 1800), "weights.bin", static_cast<std::int64_t>(kSize),
            folder / "weights.bin.partial", {}, 1, 1.0, aurelon::DownloadConfig(), std::nullopt);
        state.PauseTiming();
        peakMegabytes = static_cast<double>(platform::foundation::ProcessInfo::peakResidentMemory()) / 1e6;
        state.counters["rss_before_mb"] = before;
        if (std::filesystem::file_size(file) != kSize) state.SkipWithError("incomplete download");
        std::filesystem::remove(file);
        state.ResumeTiming();
    }
    state.counters["peak_rss_mb"] = peakMegabytes;
    state.counters["limit_mb"] = kLimitMegabytes;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
    if (peakMegabytes >= kLimitMegabytes)
        state.SkipWithError("resident memory reached 64 MB during the download");
    aurelon::ModelRegistry::clearBaseURL();
}
BENCHMARK(BM_DownloadTwoGigabytes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
