#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// One recognised word: its text without the word-start mark, the time of its first CTC step and, when
// speakers were asked for, the diarizer's speaker slot (0 to 7). A word has no end time.
struct NemotronTranscribeLiteWord {
    std::string text;
    double start = 0;
    std::optional<int> speaker;

    bool operator==(const NemotronTranscribeLiteWord&) const = default;

    // {"text": ..., "start": ...[, "speaker": ...]}: "speaker" only when present.
    std::string toJson() const;
    // "text" and "start" are required; a missing or null "speaker" reads as absent. Malformed JSON or a
    // missing or mistyped key throws std::invalid_argument.
    static NemotronTranscribeLiteWord fromJson(std::string_view json);
};

struct NemotronTranscribeLiteResult {
    // Consecutive words of one speaker (two absent speakers are equal; an absent speaker differs from
    // every slot).
    struct Turn {
        std::optional<int> speaker;
        double start = 0;
        std::vector<NemotronTranscribeLiteWord> words;

        bool operator==(const Turn&) const = default;
        // The words' texts joined with one space.
        std::string text() const;
    };

    // Processing times in seconds; `diarizerSeconds` only after speaker attribution.
    struct Timings {
        double encoderSeconds = 0;
        double ctcSeconds = 0;
        std::optional<double> diarizerSeconds;
        double totalSeconds = 0;
    };

    std::vector<NemotronTranscribeLiteWord> words;
    double durationSeconds = 0;  // input samples / 16,000
    Timings timings;

    // The words' texts joined with one space.
    std::string text() const;
    std::vector<Turn> turns() const;
    // durationSeconds / totalSeconds, or 0 when no time was measured.
    double rtfx() const;
};

}  // namespace aurelon
