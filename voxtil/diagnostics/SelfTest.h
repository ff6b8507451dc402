#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainLoop.h"
#include "voxtil/cleanup/PolishConfig.h"
#include "voxtil/diagnostics/DiagnosticOutput.h"
#include "voxtil/dictation/CleanupModelStore.h"
#include "voxtil/dictation/LocalCleaner.h"
#include "voxtil/dictation/PolishClient.h"
#include "voxtil/dictation/Settings.h"
#include "voxtil/dictation/Transcriber.h"

namespace voxtil {

// The executable's diagnostic modes: each measures one stage on real input, prints its figures as
// lines (see DiagnosticOutput) and returns the process exit status. A mode that could not do its
// task at all (no model, no key, no readable cases, a failed download) prints why and returns 1, so
// scripts notice; everything else returns 0.
//
// Every mode takes what it works with as arguments, so tests can give it fakes, local servers and
// virtual clocks; LaunchModes hands them the real pieces.
class SelfTest {
public:
    using Print = DiagnosticOutput::Print;

    // "--selftest": loads the chosen speech model, then for each audio file measures a plain decode,
    // two boosted decodes (when terms are given) and a decode after an imitated growing recording,
    // and shows what the screen-term extraction and the rule tidy make of the transcript.
    struct RunContext {
        // A fresh transcriber, used by this run alone.
        std::shared_ptr<Transcriber> transcriber;
        ModelChoice model = ModelChoice::wren3Clean;
        // Holds "dictionary.txt".
        std::filesystem::path supportDirectory;
        // The value of "VOXTIL_TERMS", when set.
        std::optional<std::string> terms;
        // All samples of an audio file at 16 kHz mono; throws when the file cannot be converted.
        std::function<std::vector<float>(const std::filesystem::path&)> readAudio;
        platform::dispatch::Clock* clock = nullptr;
        Print print;
        // Why the run failed, when that goes elsewhere than `print`.
        Print problem;
    };
    static int run(const std::vector<std::string>& paths, const RunContext& context);

    // "--polishtest": a fixed script against a chat-completions service at `baseURL`, with the model
    // "stand-in" and the placeholder key "demo-tok" (never the stored key).
    static int polish(const std::string& baseURL, const Print& print,
                      platform::dispatch::Clock& clock = platform::dispatch::SystemClock::shared());
    // The script, on a given client (tests).
    static int polish(PolishClient& client, const Print& print, platform::dispatch::Clock& clock);

    // "--polishcases": every case of the file through `client` (which holds the user's provider
    // settings and key), at the grammar and then the clean level.
    static int polishCases(const std::filesystem::path& path, PolishClient& client, const Print& print,
                           const Print& problem = {});

    // "--localtest": every case of the file three times through a fresh on-device cleaner.
    struct LocalContext {
        LocalCleaner* cleaner = nullptr;
        platform::dispatch::Clock* clock = nullptr;
        // The process's peak resident memory in whole mebibytes.
        std::function<std::int64_t()> peakMemoryMb;
        Print print;
        Print problem;
    };
    static int localCases(const std::filesystem::path& path, const std::filesystem::path& modelPath,
                          const LocalContext& context);
    // Peak resident set size of this process in whole mebibytes (Linux reports it in KiB).
    static std::int64_t peakMemoryMb();

    // "--downloadtest": drives the clean-up model store until it has installed the file or failed.
    // Runs on `loop`'s thread and returns at once; `done` gets the exit status when the mode ends.
    struct DownloadContext {
        CleanupModelStore* store = nullptr;
        platform::dispatch::MainLoop* loop = nullptr;
        // Whether the model file is installed, checked on its own.
        std::function<bool()> installedCheck;
        Print print;
        // Told why, besides the end line, when the download failed.
        Print problem;
    };
    static void download(const DownloadContext& context, std::function<void(int status)> done);
    // How a state is written: its case name; failed with its message: failed("...").
    static std::string written(const CleanupModelStore::State& state);

    // "--polishbench": streamed chat completions of four request variants straight to the
    // configured provider, with the stored key.
    static int polishBench(const std::optional<std::string>& key, const PolishConfig& config, const Print& print,
                           platform::dispatch::Clock& clock = platform::dispatch::SystemClock::shared(),
                           const Print& problem = {});

    // The texts the polish modes send, kept here so tests can look for them.
    static const char* const sampleDictation;
    static const char* const grownSuffix;
    static const std::vector<std::string>& sampleTexts();
    static const char* const benchLongText;
    static const char* const benchShortText;
    static const char* const benchOneLinePrompt;

private:
    SelfTest() = delete;
};

}  // namespace voxtil
