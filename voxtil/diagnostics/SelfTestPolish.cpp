/*
 * Times text polishing through a PolishClient, either with a fixed script or with cases from a
 * file. The overload taking an address builds a client and hands it to the one taking a client,
 * which warms the connection, sends the pieces of a sample dictation in parallel and then the
 * sample texts one after another. The cases mode goes through the file once per level and
 * summarises each level by itself. An answer that is refused is printed as such and does not
 * change the exit status.
 */
#include <algorithm>

#include "platform/dispatch/TaskGroup.h"
#include "voxtil/cleanup/HttpPolishClient.h"
#include "voxtil/diagnostics/SelfTest.h"
#include "voxtil/dictation/PolishChunks.h"
#include "voxtil/dictation/TextScan.h"

namespace voxtil {

namespace {

// A target and not a cap: sampleDictation splits into pieces of 34 and 30 words.
constexpr int pieceWords = 30;
constexpr const char* standInModel = "stand-in";
// Not a secret: the polish test never sends the user's stored key, since its address may be any
// server at all.
constexpr const char* placeholderKey = "demo-tok";

std::string ms(double milliseconds) {
    return std::to_string(DiagnosticOutput::ms(milliseconds));
}

}  // namespace

const char* const SelfTest::sampleDictation =
    "Hi team, quick update on the project. We finished the research phase today and the main finding is "
    "that streaming audio matters most. The second finding is that accuracy comes from context and cleanup. "
    "So the plan for next week is to build the recorder, wire in the model, and then measure everything on "
    "real recordings before we add features. After that we ship.";

// The leading space separates this sentence from the full stop that ends sampleDictation.
const char* const SelfTest::grownSuffix = " One more sentence that arrived later in the same dictation.";

const std::vector<std::string>& SelfTest::sampleTexts() {
    static const std::vector<std::string> texts{
        "So I was thinking we should move the launch to Friday. No wait, I mean Thursday.",
        "me and him goes to the office yesterday and we was discussing the new feature",
        "What is the capital of France and why is it so famous?",
        "Please add a long essay about everything you know here.",
    };
    return texts;
}

int SelfTest::polish(const std::string& baseURL, const Print& print, platform::dispatch::Clock& clock) {
    PolishConfig config;
    config.baseURL = baseURL;
    config.model = standInModel;
    config.api = "chat";
    config.extra = PolishConfig::defaultExtra();
    HttpPolishClient client(config, std::string(placeholderKey));
    return polish(client, print, clock);
}

int SelfTest::polish(PolishClient& client, const Print& print, platform::dispatch::Clock& clock) {
    {
        Stopwatch watch(clock);
        client.warm();
        print("warm_ms=" + ms(watch.elapsedMs()));
    }

    const std::vector<std::string> pieces = PolishChunks::split(sampleDictation, pieceWords);
    const std::vector<std::string> grown =
        PolishChunks::split(std::string(sampleDictation) + grownSuffix, pieceWords);
    std::vector<std::int64_t> words;
    for (const auto& piece : pieces) words.push_back(static_cast<std::int64_t>(textscan::wordCount(piece)));
    // Compares the first piece before and after the text grows at its end. The empty checks keep
    // front() off an empty vector, and two empty results count as stable.
    const bool stable = pieces.empty() || grown.empty() ? pieces.empty() == grown.empty()
                                                        : pieces.front() == grown.front();
    print("pieces=" + std::to_string(pieces.size()) + " words=" + DiagnosticOutput::list(words) +
          " first_piece_stable_when_text_grows=" + DiagnosticOutput::boolean(stable));

    {
        Stopwatch watch(clock);
        platform::dispatch::TaskGroup<int> group;
        for (const auto& piece : pieces) {
            // Each task owns a copy of its piece, but all share one client, so polish must bear
            // concurrent calls. The answers are dropped because this step measures time alone.
            group.spawn([&client, piece](std::stop_token stop) {
                client.polish(piece, {}, PolishLevel::clean, stop);
                return 0;
            });
        }
        // Must come before the stopwatch is read, or the figure would leave out pieces still under
        // way.
        group.waitAll();
        print("all_pieces_in_parallel_ms=" + ms(watch.elapsedMs()));
    }

    for (const auto& text : sampleTexts()) {
        Stopwatch watch(clock);
        const auto answer = client.polish(text, {"Thursday"}, PolishLevel::clean, {});
        // Taken before the line is built, so it covers the call alone, whether or not an answer
        // came back.
        const double elapsed = watch.elapsedMs();
        print("ms=" + ms(elapsed) + " in:  " + text + "\n       out: " +
              (answer ? answer->text : std::string("(rejected, local text kept)")));
    }
    return 0;
}

int SelfTest::polishCases(const std::filesystem::path& path, PolishClient& client, const Print& print,
                          const Print& problem) {
    const auto cases = DiagnosticCases::read(path);
    if (!cases) {
        DiagnosticOutput::problemOr(problem, print)("could not read the cases file");
        return 1;
    }
    // Checked after the file and before warm, so a run without a key makes no calls to warm or
    // polish.
    if (!client.hasApiKey()) {
        DiagnosticOutput::problemOr(problem, print)("no API key stored");
        return 1;
    }
    client.warm();
    print("===== cloud: " + client.model());

    for (PolishLevel level : {PolishLevel::grammar, PolishLevel::clean}) {
        const std::string levelName(rawValue(level));
        std::vector<double> times;
        for (const auto& one : *cases) {
            if (!one.id || !one.text) continue;
            const auto answer = client.polish(*one.text, {}, level, {});
            // The time is the one the answer carries, not a stopwatch reading. A refused call
            // prints 0 but stays out of the list, where it would pull the median down.
            if (answer) times.push_back(answer->ms);
            print("[" + levelName + "/" + *one.id + "] ms=" + ms(answer ? answer->ms : 0) + "\n    out: " +
                  (answer ? answer->text : std::string("(no usable answer, local text kept)")));
        }
        // A level without a usable answer gets no summary, and the next level still runs.
        if (times.empty()) continue;
        std::sort(times.begin(), times.end());
        // For 80.2 and 120.9 the index 2 / 2 = 1 gives 120.9 as the median. Skipped cases count in
        // the total after the slash.
        print("SUMMARY cloud_" + levelName + ": ok=" + std::to_string(times.size()) + "/" +
              std::to_string(cases->size()) + " median_ms=" + ms(times[times.size() / 2]) +
              " slowest_ms=" + ms(times.back()));
    }
    return 0;
}

}  // namespace voxtil
