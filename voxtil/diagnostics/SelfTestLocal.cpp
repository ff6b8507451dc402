/*
 * Times the on-device cleaner on a file of cases and prints a line per case and a summary. The
 * cases are read before the model is loaded, so an unreadable file costs no load. After the load,
 * each case with an id and a text is cleaned several times in a row, and its median goes into the
 * summary. A file or model that cannot be read ends with 1, while rejected answers are counted and
 * still end with 0.
 */
#include <sys/resource.h>

#include <algorithm>
#include <array>

#include "voxtil/diagnostics/SelfTest.h"

namespace voxtil {

namespace {

constexpr int runsPerCase = 3;

std::string ms(double milliseconds) {
    return std::to_string(DiagnosticOutput::ms(milliseconds));
}

}  // namespace

std::int64_t SelfTest::peakMemoryMb() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    // Linux gives the peak resident set size in KiB.
    return static_cast<std::int64_t>(usage.ru_maxrss) / 1024;
}

int SelfTest::localCases(const std::filesystem::path& path, const std::filesystem::path& modelPath,
                         const LocalContext& context) {
    const Print& print = context.print;
    platform::dispatch::Clock& clock = context.clock ? *context.clock : platform::dispatch::SystemClock::shared();
    LocalCleaner& cleaner = *context.cleaner;

    const auto cases = DiagnosticCases::read(path);
    if (!cases) {
        DiagnosticOutput::problemOr(context.problem, print)("could not read the cases file");
        return 1;
    }
    {
        Stopwatch watch(clock);
        if (!cleaner.load(modelPath)) {
            DiagnosticOutput::problemOr(context.problem, print)("could not load the model at " + modelPath.string());
            return 1;
        }
        print("===== on-device, in the app: load_and_warm_ms=" + ms(watch.elapsedMs()));
    }

    std::vector<double> medians;
    std::int64_t rejected = 0;
    for (const auto& one : *cases) {
        if (!one.id || !one.text) continue;
        std::array<double, runsPerCase> times{};
        std::optional<LocalCleaner::Result> answer;
        // Each run overwrites the answer, so the third run alone decides what is printed and
        // whether the case counts as rejected.
        for (int run = 0; run < runsPerCase; ++run) {
            Stopwatch watch(clock);
            answer = cleaner.clean(*one.text, {});
            times[static_cast<std::size_t>(run)] = watch.elapsedMs();
        }
        std::sort(times.begin(), times.end());
        // Index 3 / 2 = 1 is the middle of the sorted times: 180.9, 210.4, 950.2 give 210.4.
        medians.push_back(times[runsPerCase / 2]);
        if (!answer) ++rejected;
        print("[" + *one.id + "] ms median=" + ms(times[runsPerCase / 2]) + " max=" + ms(times.back()) +
              "\n    out: " + (answer ? answer->text : std::string("(rejected by the checks, text kept as spoken)")));
    }

    std::sort(medians.begin(), medians.end());
    // Read while the model is still loaded, so the figure includes it.
    const std::int64_t peak = context.peakMemoryMb ? context.peakMemoryMb() : peakMemoryMb();
    cleaner.unload();
    // Without a measured case there is no median to give; the mode still ends normally.
    if (!medians.empty()) {
        // The slowest figure is the largest median, not the longest single run. The total after
        // the slash includes cases skipped for lack of an id or text.
        print("SUMMARY in_app: median_ms=" + ms(medians[medians.size() / 2]) + " slowest_ms=" + ms(medians.back()) +
              " rejected=" + std::to_string(rejected) + "/" + std::to_string(cases->size()) +
              " peak_memory_mb=" + std::to_string(peak));
    }
    return 0;
}

}  // namespace voxtil
