#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "aurelon/tts/kokoro/g2p/KokoroAneLexicon.h"

namespace aurelon {

// French text to a Kokoro phoneme string, over the French lexicon and a neural fallback for the words
// the lexicon lacks, whose answers it remembers for its whole life (an empty answer too, so a word
// the fallback cannot read is never asked again).
//
// Each call runs the text pipeline twice: once to learn which words nothing knows, then, after asking
// the fallback about those made only of letters, once more to produce the text. Calls may run from
// any thread at once; the fallback is never called with the cache locked (it may download a model),
// so two calls missing the same word at the same time may both ask, and a finished answer is seen by
// every later call.
class FrenchG2P {
public:
    // A word's plain-IPA pronunciation, nothing, or an exception (which ends that call). It is handed
    // the call's stop, as it may wait on a download.
    using Fallback = std::function<std::optional<std::string>(const std::string& word, std::stop_token stop)>;

    FrenchG2P(KokoroAneLexicon lexicon, Fallback fallback);

    // Fails only with the fallback's own exception (a stop among them); answers stored before it
    // stay, and the word it failed on is asked again by the next call.
    std::string phonemize(std::string_view text, std::stop_token stop = {});

    const KokoroAneLexicon& lexicon() const { return lexicon_; }

private:
    bool isEntry(const std::string& word) const;

    const KokoroAneLexicon lexicon_;
    const Fallback fallback_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::string> cache_;
};

}  // namespace aurelon
