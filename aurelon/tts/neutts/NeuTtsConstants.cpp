#include "aurelon/tts/neutts/NeuTtsConstants.h"

#include <mutex>
#include <utility>

namespace aurelon {

namespace {

struct SpeakerTable {
    std::mutex mutex;
    // Stand-ins until the repository's published sample names are filled in: a real load then asks
    // the hub for "samples/<id>.json" of these and reports the first it lacks by name.
    std::vector<std::string> ids{"speaker1", "speaker2", "speaker3", "speaker4"};
};

SpeakerTable& table() {
    static SpeakerTable instance;
    return instance;
}

template <class Range>
std::string joined(const Range& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ", ";
        text += word;
    }
    return text;
}

}  // namespace

std::vector<std::string> NeuTtsConstants::speakers() {
    std::lock_guard lock(table().mutex);
    return table().ids;
}

void NeuTtsConstants::replaceSpeakers(std::vector<std::string> ascending) {
    std::lock_guard lock(table().mutex);
    table().ids = std::move(ascending);
}

std::string NeuTtsConstants::defaultSpeaker() {
    std::lock_guard lock(table().mutex);
    return table().ids.empty() ? std::string() : table().ids.front();
}

std::string NeuTtsConstants::speakerList() {
    return joined(speakers());
}

std::string NeuTtsConstants::emotionList() {
    return joined(emotions);
}

}  // namespace aurelon
