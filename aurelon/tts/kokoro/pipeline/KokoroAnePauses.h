#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aurelon/tts/kokoro/pipeline/KokoroAnePhonemeChunk.h"
#include "aurelon/tts/shared/HalfOpenRange.h"

namespace aurelon {

class KokoroAneVocab;

// Pause length in acoustic frames (25 ms each) per punctuation character. Empty: no pause handling.
using KokoroAnePauseTable = std::unordered_map<std::string, std::int32_t>;

// Fixed pauses after chosen punctuation: finds the runs of pause punctuation in a phoneme string,
// forces their predicted durations to the asked length, silences the lengthened stretch in the
// prosody curves, and splits a phoneme string that is too long for one pass at the pause nearest its
// middle.
struct KokoroAnePauses {
    KokoroAnePauses() = delete;

    // One run of pause punctuation (with the whitespace inside and after it).
    struct Span {
        // Positions in the input ids, which begin with the framing id (the first mapped scalar's id
        // is at 1).
        HalfOpenRange tokens;
        // The largest pause length among the run's pause characters.
        std::int32_t frames = 0;
        // Unicode-scalar offsets in the phoneme string, from the first pause character to the run's
        // last character.
        HalfOpenRange scalars;

        bool operator==(const Span&) const = default;
    };

    // The runs in string order. Scalars the vocabulary does not hold are skipped entirely. With
    // sources, only scalars that have one may be pauses, and the source character's length applies
    // before the scalar's own.
    static std::vector<Span> spans(std::string_view phonemes, const KokoroAneVocab& vocab,
                                   const std::optional<KokoroAnePunctuationSources>& sources,
                                   const KokoroAnePauseTable& pauses);

    // Makes each span last exactly max(frames, its token count) frames: a short span's first token
    // is lengthened, a long one gives frames back from its tokens in order, each keeping one. Spans
    // that do not fit the durations are skipped. Returns the frame ranges to silence: each
    // lengthened span less one frame at each edge.
    static std::vector<HalfOpenRange> apply(std::span<const Span> spans, std::span<std::int32_t> durations);

    // Sets the F0 curve to 0 and the N curve to the silence level (the median N of the framing
    // tokens' frames at both ends) over `frames`. Throws unexpectedOutputShape ("prosody") unless
    // the curves have one equal length that is a whole multiple of the durations' positive sum; the
    // curves are then untouched.
    static void silence(std::span<float> f0, std::span<float> n, std::span<const HalfOpenRange> frames,
                        std::span<const std::int32_t> durations);

    // Two pieces cut at the span end nearest the middle of the string (the earlier on a tie), each
    // with the sources inside it re-keyed to its own offsets; nothing without a span end strictly
    // inside the string.
    static std::optional<std::pair<KokoroAnePhonemeChunk, KokoroAnePhonemeChunk>> split(
        std::string_view phonemes, std::span<const Span> spans,
        const std::optional<KokoroAnePunctuationSources>& sources);
};

}  // namespace aurelon
