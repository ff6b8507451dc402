/*
 * Finds runs of pause punctuation in a phoneme string and carries them into predicted durations
 * and prosody curves. The runs from spans() hold two coordinate systems: apply() reads their token
 * positions, while split() reads their scalar offsets. apply() edits the durations in place and
 * returns frame ranges measured on the edited values, so silence() needs those same edited
 * durations, not the earlier ones. Nothing is kept between calls; the caller owns all buffers.
 */
#include "aurelon/tts/kokoro/pipeline/KokoroAnePauses.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneVocab.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace unicode = platform::foundation::unicode;

std::optional<std::int32_t> lookUp(const KokoroAnePauseTable& table, const std::string& character) {
    if (auto it = table.find(character); it != table.end()) return it->second;
    return std::nullopt;
}

// The exact bytes are tried first, then the NFC form, so a decomposed character can still hit a
// composed key. ASCII text is unchanged by NFC, which makes a second lookup pointless.
std::optional<std::int32_t> lookUpSource(const KokoroAnePauseTable& table, const std::string& character) {
    if (auto found = lookUp(table, character)) return found;
    const bool ascii =
        std::all_of(character.begin(), character.end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii) return std::nullopt;
    const std::string canonical = unicode::nfc(character);
    return canonical == character ? std::nullopt : lookUp(table, canonical);
}

std::int32_t saturated(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Copies the scalars in [lower, upper) and shifts their source keys to start at 0: with lower 5, a
// source at 7 moves to 2.
KokoroAnePhonemeChunk piece(const std::u32string& scalars, std::int64_t lower, std::int64_t upper,
                            const std::optional<KokoroAnePunctuationSources>& sources) {
    KokoroAnePhonemeChunk chunk;
    chunk.phonemes = unicode::fromCodePoints(std::u32string_view(scalars).substr(
        static_cast<std::size_t>(lower), static_cast<std::size_t>(upper - lower)));
    if (sources) {
        // Created even when no source falls inside the piece. An empty map and an absent one
        // differ for spans(): empty means no scalar may be a pause, absent means any scalar may.
        chunk.sources.emplace();
        for (auto it = sources->lower_bound(lower); it != sources->end() && it->first < upper; ++it)
            chunk.sources->emplace(it->first - lower, it->second);
    }
    return chunk;
}

}  // namespace

std::vector<KokoroAnePauses::Span> KokoroAnePauses::spans(
    std::string_view phonemes, const KokoroAneVocab& vocab,
    const std::optional<KokoroAnePunctuationSources>& sources, const KokoroAnePauseTable& pauses) {
    std::vector<Span> result;
    if (pauses.empty()) return result;
    const KokoroAnePauseTable table = KokoroAneVocab::canonicalKeys(pauses);

    std::optional<Span> open;
    std::int64_t t = 0;
    // Counts every scalar, because the loop header advances it even on continue, while t counts
    // only mapped ones. For a letter, an unmapped scalar and a comma, the comma gets t = 2 and
    // offset 2.
    std::int64_t offset = 0;
    for (std::size_t index = 0; index < phonemes.size(); ++offset) {
        const char32_t scalar = unicode::nextCodePoint(phonemes, index);
        const auto match = vocab.match(scalar);
        if (!match) continue;  // no id: neither a token nor part of a run
        ++t;
        if (unicode::isWhitespace(scalar)) {
            // Whitespace extends an open run but never starts or ends one, even if the pause table
            // lists it, since this branch comes before the lookup.
            if (open) {
                open->tokens.upperBound = t + 1;
                open->scalars.upperBound = offset + 1;
            }
            continue;
        }
        std::optional<std::int32_t> frames;
        bool qualifies = true;
        if (sources) {
            const auto source = sources->find(offset);
            qualifies = source != sources->end();
            if (qualifies) frames = lookUpSource(table, source->second);
        }
        // A source character without a pause length falls back to the vocabulary key that matched
        // the scalar.
        if (qualifies && !frames) frames = lookUp(table, *match->key);
        if (qualifies && frames) {
            if (open) {
                open->tokens.upperBound = t + 1;
                open->scalars.upperBound = offset + 1;
                // Lengths in one run do not add up: 8 followed by 12 gives 12, not 20.
                open->frames = std::max(open->frames, *frames);
            } else {
                // With "a, b" fully mapped and a comma worth 8 frames, the run becomes tokens [2,
                // 4), frames 8, scalars [1, 3) once the space has extended it.
                open = Span{{t, t + 1}, *frames, {offset, offset + 1}};
            }
            continue;
        }
        if (open) {
            result.push_back(*open);
            open.reset();
        }
    }
    if (open) result.push_back(*open);
    return result;
}

std::vector<HalfOpenRange> KokoroAnePauses::apply(std::span<const Span> spans,
                                                  std::span<std::int32_t> durations) {
    const auto count = static_cast<std::int64_t>(durations.size());
    const auto at = [&](std::int64_t i) -> std::int32_t& { return durations[static_cast<std::size_t>(i)]; };
    std::vector<HalfOpenRange> lengthened;
    for (const Span& span : spans) {
        const HalfOpenRange tokens = span.tokens;
        if (tokens.isEmpty() || tokens.lowerBound < 0 || tokens.upperBound > count) continue;
        // The token count is the floor so that each token can keep a frame.
        const std::int64_t target = std::max<std::int64_t>(span.frames, tokens.count());
        std::int64_t current = 0;
        for (auto i = tokens.lowerBound; i < tokens.upperBound; ++i) current += at(i);
        if (current < target) {
            // The whole shortfall goes to the first token: durations 2, 1 with target 8 become 7,
            // 1.
            at(tokens.lowerBound) = saturated(at(tokens.lowerBound) + (target - current));
            lengthened.push_back(tokens);
        } else {
            std::int64_t remaining = current - target;
            for (auto i = tokens.lowerBound; i < tokens.upperBound && remaining > 0; ++i) {
                // Durations of 1 or less give nothing. With 3, 9 and target 4, 8 frames must go:
                // the first token gives 2, the second 6, leaving 1, 3.
                const std::int64_t take = std::clamp<std::int64_t>(std::int64_t{at(i)} - 1, 0, remaining);
                at(i) = static_cast<std::int32_t>(at(i) - take);
                remaining -= take;
            }
        }
    }
    std::vector<HalfOpenRange> ranges;
    if (lengthened.empty()) return ranges;
    // Summed only after all spans are adjusted, because a change in one run shifts the frames of
    // every later one.
    std::vector<std::int64_t> prefix(durations.size() + 1, 0);
    for (std::size_t i = 0; i < durations.size(); ++i) prefix[i + 1] = prefix[i] + durations[i];
    for (const HalfOpenRange tokens : lengthened) {
        // Durations 3, 2, 7, 1, 4 with tokens [2, 4) span frames 5 to 13, so [6, 12) is returned.
        // A run of two frames leaves nothing to silence.
        const HalfOpenRange frames{prefix[static_cast<std::size_t>(tokens.lowerBound)] + 1,
                                   prefix[static_cast<std::size_t>(tokens.upperBound)] - 1};
        if (!frames.isEmpty()) ranges.push_back(frames);
    }
    return ranges;
}

void KokoroAnePauses::silence(std::span<float> f0, std::span<float> n, std::span<const HalfOpenRange> frames,
                              std::span<const std::int32_t> durations) {
    const std::int64_t total = std::accumulate(durations.begin(), durations.end(), std::int64_t{0});
    const auto length = static_cast<std::int64_t>(f0.size());
    // All checks precede the first write, and total < 1 is tested before the modulo to avoid
    // dividing by zero.
    if (durations.empty() || total < 1 || f0.empty() || f0.size() != n.size() || length % total != 0)
        throw KokoroAneError::unexpectedOutputShape(
            "prosody", "F0/N at a multiple of " + std::to_string(total) + " frames",
            "F0 " + std::to_string(f0.size()) + ", N " + std::to_string(n.size()));
    const std::int64_t perFrame = length / total;

    // The framing ids at both ends are silence; the median N over their frames is the level to hold.
    // An end whose duration is 0 (or below) adds nothing; with nothing at all the level is 0.
    const auto edge = [&](std::int32_t duration) {
        // The cap at length keeps the iterators below inside the curve.
        return std::min<std::int64_t>(std::max<std::int64_t>(duration, 0) * perFrame, length);
    };
    const std::int64_t head = edge(durations.front());
    const std::int64_t tail = edge(durations.back());
    std::vector<float> sample;
    sample.reserve(static_cast<std::size_t>(head + tail));
    sample.insert(sample.end(), n.begin(), n.begin() + head);
    sample.insert(sample.end(), n.end() - tail, n.end());
    float level = 0;
    if (!sample.empty()) {
        // For an even count this picks the upper middle value: 1, 2, 3, 4 gives 3. The reordering
        // touches only the copied sample, not the N curve.
        const auto middle = sample.begin() + static_cast<std::ptrdiff_t>(sample.size() / 2);
        std::nth_element(sample.begin(), middle, sample.end());
        level = *middle;
    }

    for (const HalfOpenRange range : frames) {
        // Scales frames to curve positions: at 2 values per frame, [6, 12) covers [12, 24).
        const std::int64_t lower = std::clamp<std::int64_t>(range.lowerBound, 0, total) * perFrame;
        const std::int64_t upper = std::clamp<std::int64_t>(range.upperBound, 0, total) * perFrame;
        for (std::int64_t k = lower; k < std::min(length, upper); ++k) {
            f0[static_cast<std::size_t>(k)] = 0;
            n[static_cast<std::size_t>(k)] = level;
        }
    }
}

std::optional<std::pair<KokoroAnePhonemeChunk, KokoroAnePhonemeChunk>> KokoroAnePauses::split(
    std::string_view phonemes, std::span<const Span> spans,
    const std::optional<KokoroAnePunctuationSources>& sources) {
    // Decoded first because span offsets count scalars, not UTF-8 bytes.
    const std::u32string scalars = unicode::toCodePoints(phonemes);
    const auto n = static_cast<std::int64_t>(scalars.size());
    const std::int64_t middle = n / 2;
    std::optional<std::int64_t> cut;
    for (const Span& span : spans) {
        const std::int64_t candidate = span.scalars.upperBound;
        // A cut at either end of the string would leave one piece empty.
        if (candidate <= 0 || candidate >= n) continue;
        // Strictly nearer only, so the earlier of two equally near candidates stays.
        if (!cut || std::abs(candidate - middle) < std::abs(*cut - middle)) cut = candidate;
    }
    if (!cut) return std::nullopt;
    return std::pair{piece(scalars, 0, *cut, sources), piece(scalars, *cut, n, sources)};
}

}  // namespace aurelon
