#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace aurelon {

// The probability of one tag.
struct SenseVoiceTagScore {
    std::string tag;
    float probability = 0;

    SenseVoiceTagScore() = default;
    SenseVoiceTagScore(std::string tag, float probability) : tag(std::move(tag)), probability(probability) {}
    bool operator==(const SenseVoiceTagScore&) const = default;
};

// Probability lists for the spoken language, the speaker's emotion and the audio event, each sorted by
// probability, highest first.
struct SenseVoiceTagScores {
    std::vector<SenseVoiceTagScore> language;
    std::vector<SenseVoiceTagScore> emotion;
    std::vector<SenseVoiceTagScore> event;

    SenseVoiceTagScores() = default;
    SenseVoiceTagScores(std::vector<SenseVoiceTagScore> language, std::vector<SenseVoiceTagScore> emotion,
                        std::vector<SenseVoiceTagScore> event)
        : language(std::move(language)), emotion(std::move(emotion)), event(std::move(event)) {}
    // Three empty lists.
    static SenseVoiceTagScores empty() { return {}; }
    bool operator==(const SenseVoiceTagScores&) const = default;
};

// A SenseVoice model announces language, emotion and audio event in its first output frames as special
// tokens "<|tag|>". The scoring finds those tokens in the vocabulary once and turns the logits of one
// frame into probabilities over one kind of tag: a softmax over the candidates' logits alone.
struct SenseVoiceTagScoring {
    SenseVoiceTagScoring() = delete;

    static constexpr std::array<std::string_view, 9> emotionTags{
        "HAPPY", "SAD", "ANGRY", "NEUTRAL", "FEARFUL", "DISGUSTED", "SURPRISED", "OTHER", "EMO_UNKNOWN"};
    static constexpr std::array<std::string_view, 11> eventTags{
        "Speech", "BGM",   "Laughter", "Applause",     "Cry",      "Sneeze",
        "Breath", "Cough", "Sing",     "Speech_Noise", "Event_UNK"};

    struct Candidate {
        int id = 0;
        std::string tag;  // without "<|" and "|>"
        bool operator==(const Candidate&) const = default;
    };

    // The tag tokens of a vocabulary, by kind.
    struct Candidates {
        // Every tag without an upper-case letter that does not contain "itn", by id.
        std::vector<Candidate> language;
        // The tags of emotionTags the vocabulary holds, in that list's order.
        std::vector<Candidate> emotion;
        // The tags of eventTags the vocabulary holds, in that list's order.
        std::vector<Candidate> event;

        Candidates() = default;
        // A tag is a piece "<|" + tag + "|>" with a tag that is not empty. A tag held by several
        // pieces keeps its lowest id.
        explicit Candidates(const std::unordered_map<int, std::string>& vocabulary);
    };

    // The candidates' probabilities under the logits of one frame (one value per vocabulary id),
    // highest first, equal ones in candidate order. A candidate whose id is outside the logits, or
    // whose logit is not a finite number, is left out; an empty list when none is left.
    static std::vector<SenseVoiceTagScore> score(std::span<const float> logits,
                                                 const std::vector<Candidate>& candidates);
};

}  // namespace aurelon
