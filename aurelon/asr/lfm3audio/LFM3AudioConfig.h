#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace aurelon {

// Where the language model runs. Only compiled CoreML packages run here; Core AI bundles are refused
// by every entry point that receives them.
enum class LFM3AudioBackend { coreML, coreAI };

// Both backends in declaration order.
const std::vector<LFM3AudioBackend>& allLFM3AudioBackends();
// "coreml", "coreai".
std::string_view rawValue(LFM3AudioBackend backend);
// Exactly "coreml" or "coreai"; any other text (other letter case included) gives nothing.
std::optional<LFM3AudioBackend> lfm3AudioBackend(std::string_view rawValue);

// One part of a prompt. Markup parts are ours: the tokenizer turns the chat markers in them into
// their control tokens. Plain parts come from the caller (a language name, the text to speak) and
// are only ever ordinary text, so they cannot end a turn or open a new one.
struct LFM3AudioPromptPart {
    std::string text;
    bool plain = false;
    bool operator==(const LFM3AudioPromptPart&) const = default;
};
using LFM3AudioPrompt = std::vector<LFM3AudioPromptPart>;

// The fixed vocabulary of the LFM3 audio model: prompts, special token ids, the long-audio split and
// the free-disk measurement of the loader.
class LFM3AudioConfig {
public:
    LFM3AudioConfig() = delete;

    struct Token {
        Token() = delete;
        // The id that stands for one audio row in a recognition prompt.
        static constexpr std::int32_t audioPlaceholder = 125031;
        // Ids whose embedding rows come from outside the table; recognition never picks them.
        static const std::set<std::int32_t>& placeholders();
        // Ids that end an offline segment and a speech run.
        static const std::set<std::int32_t>& eos();
    };

    // Rows per backbone call whose functions load on first use instead of at start.
    static const std::set<int>& deferredPrefillRows();

    // What every entry point says when handed the Core AI backend.
    static constexpr std::string_view coreAIUnsupportedMessage =
        "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML";

    // The prompt of live recognition: no user turn, the audio follows the assistant header.
    static constexpr std::string_view livePrompt =
        "<|startoftext|><|im_start|>system\nPerform live ASR.<|im_end|>\n<|im_start|>assistant\n";

    // The texts before and after the audio placeholders of a recognition prompt.
    static std::pair<std::string, std::string> asrPrompt(const std::optional<std::string>& language);
    // The same with the language as a plain part, for encoding a caller's language safely.
    static std::pair<LFM3AudioPrompt, LFM3AudioPrompt> asrPromptParts(
        const std::optional<std::string>& language);
    // The whole speech-generation prompt.
    static std::string ttsPrompt(const std::string& text, const std::string& language,
                                 const std::string& voice);
    // The same with the text, the language and the voice as plain parts.
    static LFM3AudioPrompt ttsPromptParts(const std::string& text, const std::string& language,
                                          const std::string& voice);
    // The parts joined into one text.
    static std::string joined(const LFM3AudioPrompt& prompt);

    // Cuts audio longer than `singlePass` seconds into pieces of at most `maxSegment` seconds, each
    // ending in the middle of the quietest 20 ms window of its last `search` seconds. The slices view
    // `samples` and cover it once, in order; empty audio gives one empty slice. The durations must be
    // finite with 20 ms <= search <= maxSegment (std::invalid_argument otherwise).
    static std::vector<std::span<const float>> splitLongAudio(std::span<const float> samples,
                                                              double maxSegment, double singlePass,
                                                              double search, int sampleRate);

    // Free bytes on the volume of the caches folder ($XDG_CACHE_HOME, else ~/.cache); nothing when it
    // cannot be read.
    static std::optional<std::int64_t> freeDiskBytes();
    // Replaces the measurement (tests); an empty function restores the real one.
    using FreeDiskProbe = std::function<std::optional<std::int64_t>()>;
    static void setFreeDiskProbe(FreeDiskProbe probe);
};

}  // namespace aurelon
