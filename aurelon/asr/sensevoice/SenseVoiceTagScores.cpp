/*
 * Turns the logits of one frame into ranked tag probabilities. The constructor walks the
 * vocabulary once and sorts its tags into three candidate lists; score then takes one such list
 * together with a frame's logits and runs a softmax over those entries only. The lists are not
 * changed by scoring, so one set built from a vocabulary can serve many frames.
 */
#include "aurelon/asr/sensevoice/SenseVoiceTagScores.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/foundation/Unicode.h"

namespace aurelon {

SenseVoiceTagScoring::Candidates::Candidates(const std::unordered_map<int, std::string>& vocabulary) {
    // Ordered by tag, so the result never depends on the order of the vocabulary's storage.
    std::map<std::string, int, std::less<>> ids;
    for (const auto& [id, piece] : vocabulary) {
        // The length test also guards the subtraction below: "<|>" passes both mark tests because
        // the marks overlap, and 3 - 4 would wrap around.
        if (piece.size() <= 4 || !piece.starts_with("<|") || !piece.ends_with("|>")) continue;
        std::string tag = piece.substr(2, piece.size() - 4);
        const auto [found, inserted] = ids.emplace(std::move(tag), id);
        // The vocabulary is visited in no fixed order, so a later piece may carry the lower id and
        // has to replace the stored one.
        if (!inserted && id < found->second) found->second = id;
    }
    const auto pick = [&](auto tags, std::vector<Candidate>& into) {
        for (const std::string_view tag : tags) {
            const auto found = ids.find(tag);
            if (found != ids.end()) into.push_back({found->second, found->first});
        }
    };
    pick(emotionTags, emotion);
    pick(eventTags, event);
    for (const auto& [tag, id] : ids) {
        if (tag.find("itn") != std::string::npos) continue;
        // Each tag in the fixed emotion and event lists has a capital letter, so this test also
        // keeps those out of the languages.
        if (platform::foundation::unicode::lowercased(tag) != tag) continue;
        language.push_back({id, tag});
    }
    // The map yields tags in text order, which need not be id order.
    std::sort(language.begin(), language.end(),
              [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
}

std::vector<SenseVoiceTagScore> SenseVoiceTagScoring::score(std::span<const float> logits,
                                                            const std::vector<Candidate>& candidates) {
    struct Kept {
        // Points into the caller's list, so it is valid only during this call.
        const Candidate* candidate;
        float logit;
    };
    std::vector<Kept> kept;
    kept.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        if (candidate.id < 0 || static_cast<std::size_t>(candidate.id) >= logits.size()) continue;
        const float logit = logits[static_cast<std::size_t>(candidate.id)];
        if (std::isfinite(logit)) kept.push_back({&candidate, logit});
    }
    if (kept.empty()) return {};
    float largest = kept.front().logit;
    for (const auto& k : kept) largest = std::max(largest, k.logit);
    std::vector<float> exponentials;
    exponentials.reserve(kept.size());
    float sum = 0.0f;
    for (const auto& k : kept) {
        // Subtracting the largest logit keeps every exponent at or below 0, so exp cannot
        // overflow. Logits 0 and 200 become exp(-200), which is 0 as a float, and exp(0), which is
        // 1.
        exponentials.push_back(std::exp(k.logit - largest));
        sum += exponentials.back();
    }
    if (!(sum > 0.0f)) return {};
    std::vector<SenseVoiceTagScore> scores;
    scores.reserve(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k)
        scores.emplace_back(kept[k].candidate->tag, exponentials[k] / sum);
    std::stable_sort(scores.begin(), scores.end(),
                     [](const SenseVoiceTagScore& a, const SenseVoiceTagScore& b) {
                         return a.probability > b.probability;
                     });
    return scores;
}

}  // namespace aurelon
