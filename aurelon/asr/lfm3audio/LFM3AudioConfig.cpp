/*
 * Holds the backend names, token ids and prompt texts of the speech model, cuts long recordings at
 * quiet points, and reports free disk space. Prompts are built as lists of parts, each flagged
 * true when its text comes from the caller, and the string forms just join those parts, so both
 * forms agree. Audio slices are views into the caller's samples, which must outlive them. The disk
 * probe is the one piece of shared state that can change, and a mutex guards it.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioConfig.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "platform/foundation/Directories.h"

namespace aurelon {

const std::vector<LFM3AudioBackend>& allLFM3AudioBackends() {
    // A function-local static is built on first use, and C++ makes that thread-safe, so it also
    // works during the start-up of other files.
    static const std::vector<LFM3AudioBackend> all{LFM3AudioBackend::coreML, LFM3AudioBackend::coreAI};
    return all;
}

std::string_view rawValue(LFM3AudioBackend backend) {
    // Any value other than coreML reads as "coreai", so a new backend needs a branch here as well
    // as an entry in the list above.
    return backend == LFM3AudioBackend::coreML ? "coreml" : "coreai";
}

std::optional<LFM3AudioBackend> lfm3AudioBackend(std::string_view raw) {
    // The search goes through rawValue, so each spelling exists once. The match is exact: "CoreML"
    // finds nothing.
    for (const auto backend : allLFM3AudioBackends())
        if (rawValue(backend) == raw) return backend;
    return std::nullopt;
}

const std::set<std::int32_t>& LFM3AudioConfig::Token::placeholders() {
    static const std::set<std::int32_t> ids{125031, 125032};
    return ids;
}

const std::set<std::int32_t>& LFM3AudioConfig::Token::eos() {
    static const std::set<std::int32_t> ids{124900, 125014};
    return ids;
}

const std::set<int>& LFM3AudioConfig::deferredPrefillRows() {
    static const std::set<int> rows{13, 16};
    return rows;
}

namespace {

std::string asrInstruction(const std::optional<std::string>& language) {
    return language ? "Perform ASR in " + *language + "." : "Perform ASR.";
}

constexpr std::string_view kAsrHead = "<|startoftext|><|im_start|>system\n";
constexpr std::string_view kAsrUserTurn = "<|im_end|>\n<|im_start|>user\n";
constexpr std::string_view kAsrSuffix = "<|im_end|>\n<|im_start|>assistant\n";

}  // namespace

std::pair<std::string, std::string> LFM3AudioConfig::asrPrompt(const std::optional<std::string>& language) {
    auto [prefix, suffix] = asrPromptParts(language);
    return {joined(prefix), joined(suffix)};
}

std::pair<LFM3AudioPrompt, LFM3AudioPrompt> LFM3AudioConfig::asrPromptParts(
    const std::optional<std::string>& language) {
    LFM3AudioPrompt prefix;
    if (language) {
        // For "German" the parts join to "Perform ASR in German." with only the middle one flagged
        // as the caller's text.
        prefix = {{std::string(kAsrHead) + "Perform ASR in ", false},
                  {*language, true},
                  {"." + std::string(kAsrUserTurn), false}};
    } else {
        prefix = {{std::string(kAsrHead) + asrInstruction(std::nullopt) + std::string(kAsrUserTurn), false}};
    }
    return {std::move(prefix), LFM3AudioPrompt{{std::string(kAsrSuffix), false}}};
}

std::string LFM3AudioConfig::ttsPrompt(const std::string& text, const std::string& language,
                                       const std::string& voice) {
    return joined(ttsPromptParts(text, language, voice));
}

LFM3AudioPrompt LFM3AudioConfig::ttsPromptParts(const std::string& text, const std::string& language,
                                                const std::string& voice) {
    return {{"<|startoftext|><|im_start|>system\nPerform TTS in ", false},
            {language, true},
            {" using a ", false},
            {voice, true},
            {" voice.<|im_end|>\n<|im_start|>user\n", false},
            {text, true},
            {"<|im_end|>\n<|im_start|>assistant\n<|audio_start|>", false}};
}

std::string LFM3AudioConfig::joined(const LFM3AudioPrompt& prompt) {
    std::string out;
    for (const auto& part : prompt) out += part.text;
    return out;
}

std::vector<std::span<const float>> LFM3AudioConfig::splitLongAudio(std::span<const float> samples,
                                                                    double maxSegment, double singlePass,
                                                                    double search, int sampleRate) {
    const auto n = static_cast<std::int64_t>(samples.size());
    const double r = sampleRate;
    // Converting NaN or infinity to an integer is undefined, and a clamp does not remove NaN.
    // Testing the products also catches finite durations that overflow once multiplied.
    if (!std::isfinite(singlePass * r) || !std::isfinite(maxSegment * r) || !std::isfinite(search * r))
        throw std::invalid_argument("splitLongAudio needs finite durations");
    // Durations beyond any sample count clamp rather than overflow.
    auto count = [](double value) {
        // The limit lies just under 2^63 (about 9.22e18), so the cast stays in range.
        constexpr double limit = 9.0e18;
        return static_cast<std::int64_t>(std::clamp(value, -limit, limit));
    };
    const std::int64_t singleCount = count(singlePass * r);
    // Audio short enough for one pass returns whole, before the search limits below are checked.
    if (singleCount >= n) return {samples};
    const std::int64_t maxCount = count(maxSegment * r);
    const std::int64_t window = count(r * 0.02);
    const std::int64_t searchCount = count(search * r);
    if (maxCount >= n) return {samples};
    // A smaller maximum than search region (or an empty window) could never make progress.
    if (window < 1 || searchCount < window || maxCount < searchCount)
        throw std::invalid_argument("splitLongAudio needs 20 ms <= search <= maxSegment");

    std::vector<std::span<const float>> slices;
    const float* x = samples.data();
    auto square = [x](std::int64_t i) { return static_cast<double>(x[i] * x[i]); };
    std::int64_t start = 0;
    for (;;) {
        // The target never passes the end of the samples: the first round has maxCount < n, and
        // later rounds start only when more than maxCount samples remain. At 16 kHz with 30 s
        // segments and a 5 s search, the first target is 480000 and the search begins at 400000.
        const std::int64_t target = start + maxCount;
        const std::int64_t first = target - searchCount;
        double energy = 0;
        for (std::int64_t i = first; i < first + window; ++i) energy += square(i);
        double bestEnergy = energy;
        std::int64_t best = first;
        for (std::int64_t k = first + 1; k <= target - window; ++k) {
            // Moving the window by one sample adds the one that enters and drops the one that
            // leaves, so the sum is not rebuilt for each position.
            energy = energy + square(k + window - 1) - square(k - 1);
            // The strict comparison keeps the earliest of equally quiet windows, so in pure
            // silence the cut falls near the start of the search region.
            if (energy < bestEnergy) {
                bestEnergy = energy;
                best = k;
            }
        }
        // Cutting in the middle leaves about 10 ms of the quiet window on each side. The last
        // window ends at the target, so no slice is longer than maxCount.
        const std::int64_t cut = best + window / 2;
        slices.push_back(
            samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(cut - start)));
        if (n - cut <= maxCount) {
            slices.push_back(samples.subspan(static_cast<std::size_t>(cut)));
            return slices;
        }
        start = cut;
    }
}

namespace {

std::mutex probeMutex;
LFM3AudioConfig::FreeDiskProbe probeOverride;

std::optional<std::int64_t> measureFreeDisk() {
    const auto folder = platform::foundation::Directories::cacheHome();
    // The struct keyword is needed because a function of the same name hides the type.
    struct statvfs info {};
    // Failure gives no value instead of 0, so an unknown amount can be told from a full disk.
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    // f_bavail is counted in units of f_frsize; the block size stands in where that field is 0.
    const unsigned long long unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    const unsigned long long blocks = info.f_bavail;
    constexpr auto limit = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    // Dividing the limit instead of multiplying first avoids the overflow being tested for; a
    // larger amount is reported as the 64-bit maximum.
    if (unit != 0 && blocks > limit / unit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(blocks * unit);
}

}  // namespace

std::optional<std::int64_t> LFM3AudioConfig::freeDiskBytes() {
    FreeDiskProbe probe;
    {
        // The probe is copied under the lock but run after its release, so a slow probe blocks
        // nobody and one that calls setFreeDiskProbe does not deadlock.
        std::lock_guard lock(probeMutex);
        probe = probeOverride;
    }
    return probe ? probe() : measureFreeDisk();
}

void LFM3AudioConfig::setFreeDiskProbe(FreeDiskProbe probe) {
    std::lock_guard lock(probeMutex);
    // An empty probe brings the real measurement back.
    probeOverride = std::move(probe);
}

}  // namespace aurelon
