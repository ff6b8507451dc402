/*
 * Fills stretches of a transcript where speech is audible but no tokens stand. repairSeamGaps
 * looks for such gaps, cuts audio placements around them and hands each probe to a worker;
 * recoverSeamGap decodes the placements in turn until spliceCandidate and isConfidentSplice accept
 * one. Accepted tokens are merged in time order and the search runs again, for up to three passes.
 * Token timestamps count frames of the whole recording while audio positions count samples. With a
 * set of splice-safe token ids, edits keep to word boundaries; without it each token is treated as
 * a word.
 */
#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <tuple>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/ChunkProcessor.h"
#include "aurelon/shared/DecimalText.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

namespace {

constexpr std::int64_t frame = ChunkProcessor::samplesPerFrame;

// Points into the vocabulary, so the result is valid while that stays unchanged; an unknown id
// gives null.
const std::string* pieceOf(const AsrVocabulary& vocabulary, std::int64_t id) {
    auto it = vocabulary.find(static_cast<int>(id));
    return it == vocabulary.end() ? nullptr : &it->second;
}

// A non-empty piece made only of punctuation and symbol characters.
bool isPunctuationPiece(const std::string* piece) {
    if (!piece || piece->empty()) return false;
    for (char32_t c : unicode::toCodePoints(*piece))
        if (!unicode::isPunctuation(c) && !unicode::isSymbol(c)) return false;
    return true;
}

// A splice-safe token that begins a word (punctuation belongs to the word before it).
bool isWordStart(std::int64_t id, const TokenIdSet& safe, const AsrVocabulary& vocabulary) {
    if (!safe.count(id)) return false;
    // An id in the set but missing from the vocabulary has no piece, and so counts as a word
    // start.
    return !isPunctuationPiece(pieceOf(vocabulary, id));
}

// Half-open token indices, valid until the list they were taken from changes.
struct Range {
    std::size_t begin, end;
};

// Splits the list into consecutive words that cover it without holes. The first range starts at 0
// even if that token is no word start. Start, continuation, comma, start gives {0, 3} and {3, 4}.
std::vector<Range> wordRanges(const std::vector<DecodedToken>& candidate,
                              const std::optional<TokenIdSet>& safe, const AsrVocabulary& vocabulary) {
    std::vector<Range> ranges;
    if (candidate.empty()) return ranges;
    std::size_t begin = 0;
    for (std::size_t p = 1; p < candidate.size(); ++p) {
        const bool boundary = !safe || isWordStart(candidate[p].token, *safe, vocabulary);
        if (boundary) {
            ranges.push_back({begin, p});
            begin = p;
        }
    }
    ranges.push_back({begin, candidate.size()});
    return ranges;
}

void trimHead(std::vector<DecodedToken>& candidate, const std::optional<TokenIdSet>& safe,
              const AsrVocabulary& vocabulary) {
    // Without the set a continuation can't be told from a word start, so the list is left alone.
    // With it, leading punctuation and the rest of a word begun earlier are dropped, which may
    // empty the list.
    if (!safe) return;
    std::size_t drop = 0;
    while (drop < candidate.size() && !isWordStart(candidate[drop].token, *safe, vocabulary)) ++drop;
    candidate.erase(candidate.begin(), candidate.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::string textOf(const std::vector<DecodedToken>& candidate, Range range, const AsrVocabulary& vocabulary) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = range.begin; i < range.end; ++i) ids.push_back(candidate[i].token);
    return ChunkProcessor::comparableWord(ids, vocabulary);
}

// Removes the first (or last) word while it repeats the word already present beside the gap.
void removeRepeats(std::vector<DecodedToken>& candidate, const ChunkProcessor::GapWord& word, bool fromFront,
                   const std::optional<TokenIdSet>& safe, const AsrVocabulary& vocabulary) {
    // Ranges are computed anew each round because the erase shifts indices. A round either removes
    // a non-empty word or leaves the loop.
    while (!candidate.empty()) {
        const auto ranges = wordRanges(candidate, safe, vocabulary);
        const Range r = fromFront ? ranges.front() : ranges.back();
        // Distance in frames between the starts of the two words. Up to 2 the word goes whatever
        // its text; from 3 to 6 the texts must match. Beside a word at frame 130, one at 128 goes,
        // one at 125 goes only if equal, and one at 123 stays.
        const std::int64_t d = std::abs(candidate[r.begin].timestamp - word.timestamp);
        bool remove = d <= 2;
        if (!remove) {
            if (word.text.empty()) break;
            remove = d <= 6 && textOf(candidate, r, vocabulary) == word.text;
        }
        if (!remove) break;
        candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(r.begin),
                        candidate.begin() + static_cast<std::ptrdiff_t>(r.end));
    }
}

std::vector<float> readSamples(const AudioSampleSource& source, std::int64_t from, std::int64_t count) {
    // A zero or negative count gives an empty vector and no read; cast directly, a negative one
    // would become a huge size.
    std::vector<float> samples(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), 0.0f);
    if (count > 0) source.copySamples(samples.data(), from, count);
    return samples;
}

}  // namespace

// Counts whole frames whose RMS is strictly above the threshold; a remainder shorter than a frame
// is not read.
double ChunkProcessor::speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const {
    float buffer[frame];
    std::int64_t loud = 0;
    for (std::int64_t f = from; f + frame <= to; f += frame) {
        std::fill(buffer, buffer + frame, 0.0f);
        sampleSource_->copySamples(buffer, f, frame);
        float sum = 0;
        for (float s : buffer) sum += s * s;
        if (std::sqrt(sum / static_cast<float>(frame)) > threshold) ++loud;
    }
    return static_cast<double>(loud) * frameSeconds;
}

// Finds the word beside a gap, walking away from it: step -1 on the left, +1 on the right. The
// index passed in must be valid. If only punctuation lies in that direction, the last token
// reached is used as it is.
ChunkProcessor::GapWord ChunkProcessor::neighborWord(const std::vector<DecodedToken>& tokens,
                                                     std::int64_t from, std::int64_t step,
                                                     const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                                     const AsrVocabulary& vocabulary) {
    const auto n = static_cast<std::int64_t>(tokens.size());
    std::int64_t a = from;
    // Punctuation next to the gap is passed over.
    while (a + step >= 0 && a + step < n &&
           isPunctuationPiece(pieceOf(vocabulary, tokens[static_cast<std::size_t>(a)].token)))
        a += step;
    const DecodedToken& at = tokens[static_cast<std::size_t>(a)];
    if (!spliceSafeTokenIds) return {comparableWord({at.token}, vocabulary), at.timestamp};
    const auto& safe = *spliceSafeTokenIds;
    std::int64_t p = 0;
    // Finds the first token with this id and timestamp. Position a matches itself, so the search
    // stops below n and the lookups that follow stay in range.
    while (p < n && !(tokens[static_cast<std::size_t>(p)].token == at.token &&
                      tokens[static_cast<std::size_t>(p)].timestamp == at.timestamp))
        ++p;
    // Widens to the whole word: back to its start or index 0, then on to the next word start. The
    // timestamp returned is that of the first token, which removeRepeats compares.
    std::int64_t w = p;
    while (w > 0 && !isWordStart(tokens[static_cast<std::size_t>(w)].token, safe, vocabulary)) --w;
    std::int64_t z = w + 1;
    while (z < n && !isWordStart(tokens[static_cast<std::size_t>(z)].token, safe, vocabulary)) ++z;
    std::vector<std::int64_t> ids;
    for (std::int64_t i = w; i < z; ++i) ids.push_back(tokens[static_cast<std::size_t>(i)].token);
    return {comparableWord(ids, vocabulary), tokens[static_cast<std::size_t>(w)].timestamp};
}

// Reduces a decoded window to the tokens that fit the gap. The order of steps matters: the last
// word is completed before anything is dropped, so words are kept or removed whole, and repeats
// are compared once the head begins at a word.
std::vector<DecodedToken> ChunkProcessor::spliceCandidate(
    const std::vector<int>& windowTokens, const std::vector<int>& windowTimestamps,
    const std::vector<float>& windowConfidences, const std::vector<int>& windowDurations,
    std::int64_t gapStartFrame, std::int64_t gapEndFrame, const std::optional<GapWord>& leadWord,
    const GapWord& tailWord, const std::optional<TokenIdSet>& spliceSafeTokenIds,
    const AsrVocabulary& vocabulary) {
    const std::size_t n = windowTokens.size();
    // These lists are read by a shared index, so unequal lengths yield no candidate. Durations are
    // optional and fall back to 0.
    if (windowTimestamps.size() != n || windowConfidences.size() != n) return {};
    const bool hasDurations = windowDurations.size() == n;
    auto tokenAt = [&](std::size_t i, std::int64_t timestamp) {
        return DecodedToken{windowTokens[i], timestamp, windowConfidences[i],
                            hasDurations ? windowDurations[i] : 0};
    };

    std::vector<DecodedToken> candidate;
    std::optional<std::size_t> lastTaken;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t t = windowTimestamps[i];
        // Beside a lead word the gap's first frame is left out; without one it counts. For a gap
        // from 100 to 130 with a lead word, frames 101 to 128 qualify.
        const bool afterStart = leadWord ? t > gapStartFrame : t >= gapStartFrame;
        if (afterStart && t < gapEndFrame - 1) {
            candidate.push_back(tokenAt(i, t));
            lastTaken = i;
        }
    }

    bool runsPastGap = false;
    if (spliceSafeTokenIds && lastTaken) {
        // Completes the word the gap tokens end in.
        const auto& safe = *spliceSafeTokenIds;
        for (std::size_t j = *lastTaken + 1; j < n; ++j) {
            const std::int64_t id = windowTokens[j];
            if (isWordStart(id, safe, vocabulary)) break;
            if (safe.count(id)) {
                // A splice-safe punctuation piece: kept only when the word goes on after it.
                if (j + 1 == n || safe.count(windowTokens[j + 1])) break;
            }
            const std::int64_t t = windowTimestamps[j];
            // A piece on or after the gap's end means the word reaches into audio that already has
            // a token.
            if (t >= gapEndFrame) runsPastGap = true;
            candidate.push_back(tokenAt(j, std::min<std::int64_t>(t, gapEndFrame - 1)));
        }
    }

    trimHead(candidate, spliceSafeTokenIds, vocabulary);
    // Such pieces belong to the last range, so erasing it removes the complete word. For a gap
    // ending at 130, a word starting at 127 with a piece at 131 goes.
    if (runsPastGap && !candidate.empty()) {
        const auto ranges = wordRanges(candidate, spliceSafeTokenIds, vocabulary);
        candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(ranges.back().begin),
                        candidate.end());
    }
    if (leadWord) removeRepeats(candidate, *leadWord, true, spliceSafeTokenIds, vocabulary);
    removeRepeats(candidate, tailWord, false, spliceSafeTokenIds, vocabulary);
    // Leaves at most one punctuation piece at the end.
    while (candidate.size() >= 2 && isPunctuationPiece(pieceOf(vocabulary, candidate.back().token)) &&
           isPunctuationPiece(pieceOf(vocabulary, candidate[candidate.size() - 2].token)))
        candidate.pop_back();
    trimHead(candidate, spliceSafeTokenIds, vocabulary);
    return candidate;
}

// Judges by the median, so one weak token does not sink a good splice. An even count uses the
// upper of the two middle values: 0.5 and 0.9 give 0.9 and pass.
bool ChunkProcessor::isConfidentSplice(const std::vector<DecodedToken>& candidate) {
    if (candidate.empty()) return false;
    std::vector<float> confidences;
    confidences.reserve(candidate.size());
    for (const auto& t : candidate) confidences.push_back(t.confidence);
    std::sort(confidences.begin(), confidences.end());
    return confidences[confidences.size() / 2] >= 0.7f;
}

// Returns the first placement's result that is non-empty and confident, leaving later placements
// undecoded. An empty return means that the gap stays as it is.
std::vector<DecodedToken> ChunkProcessor::recoverSeamGap(
    const SeamGapProbe& probe, const ChunkRecognizer& worker, std::int64_t decoderLayers,
    std::int64_t maxModelSamples, const std::optional<TokenIdSet>& spliceSafeTokenIds,
    const AsrVocabulary& vocabulary, std::optional<Language> language, BatchWindowReuseCache* reuse,
    std::stop_token stop) {
    for (const auto& placement : probe.placements) {
        BatchWindowReuseCache::Value decoded;
        if (!placement.audio.empty()) {
            platform::dispatch::checkCancellation(stop);
            std::optional<BatchWindowReuseCache::Key> key;
            std::optional<BatchWindowReuseCache::Value> cached;
            if (reuse) {
                // Without an encoder identity no key is made, and the placement is neither looked
                // up nor stored.
                if (auto identity = worker.loadedEncoderIdentity()) {
                    key.emplace(*identity, placement.audio, 0, placement.start, placement.isLastChunk,
                                std::nullopt, maxModelSamples, language, std::nullopt, std::nullopt);
                    cached = reuse->value(*key);
                }
            }
            if (cached) {
                platform::dispatch::checkCancellation(stop);
                decoded = std::move(*cached);
            } else {
                // A new state per placement keeps the decode from continuing an earlier one.
                TdtDecoderState state = TdtDecoderState::make(decoderLayers);
                const auto count = static_cast<std::int64_t>(placement.audio.size());
                std::vector<float> padded = placement.audio;
                // Pads with silence up to the model's input size, while count still carries the
                // true length.
                if (count < maxModelSamples) padded.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
                // Rounds up, so a partly filled last frame counts: 1281 samples give 2 frames.
                const auto frames = static_cast<std::int64_t>(
                    std::ceil(static_cast<double>(count) / static_cast<double>(frame)));
                // The window's position goes in as frames, because spliceCandidate compares the
                // returned timestamps directly with gap frames of the whole recording.
                auto result = worker.executeMLInferenceWithTimings(
                    padded, count, frames, state, 0, placement.isLastChunk, std::nullopt,
                    placement.start / frame, language, std::nullopt, std::nullopt, stop);
                platform::dispatch::checkCancellation(stop);
                if (!result.hypothesis.ySequence.empty() && result.encoderSequenceLength != 0) {
                    decoded.tokens = std::move(result.hypothesis.ySequence);
                    decoded.timestamps = std::move(result.hypothesis.timestamps);
                    decoded.confidences = std::move(result.hypothesis.tokenConfidences);
                    decoded.durations = std::move(result.hypothesis.tokenDurations);
                }
                // Only a consistent decode is kept for later windows.
                const bool aligned = decoded.timestamps.size() == decoded.tokens.size() &&
                                     decoded.confidences.size() == decoded.tokens.size();
                // An empty decode also counts as aligned, with three sizes of 0, so it is stored
                // and need not be repeated.
                if (key && aligned) reuse->store(decoded, *key);
            }
        }
        auto candidate = spliceCandidate(decoded.tokens, decoded.timestamps, decoded.confidences,
                                         decoded.durations, probe.gapStartFrame, probe.gapEndFrame,
                                         probe.leadWord, probe.tailWord, spliceSafeTokenIds, vocabulary);
        if (!candidate.empty() && isConfidentSplice(candidate)) return candidate;
    }
    return {};
}

// Expects tokens in time order, since gaps are measured between neighbours, and at least one
// worker, since the first one is read for the model version.
std::vector<DecodedToken> ChunkProcessor::repairSeamGaps(
    std::vector<DecodedToken> tokens, const std::vector<std::shared_ptr<ChunkRecognizer>>& workers,
    std::int64_t decoderLayers, std::int64_t maxModelSamples, const std::vector<double>& ladderSeconds,
    double minGapSeconds, float speechRmsThreshold, const std::optional<TokenIdSet>& spliceSafeTokenIds,
    const AsrVocabulary& vocabulary, std::optional<Language> language, std::stop_token stop) const {
    const std::int64_t total = totalSamples_;
    // The division truncates: 1.0 s at 80 ms a frame is 12.5 and becomes 12. With the set that is
    // the smallest gap; without it the minimum is never below 18 frames, or 1.44 s.
    const auto gapFrames = static_cast<std::int64_t>(minGapSeconds / frameSeconds);
    const std::int64_t minimumGap = std::max<std::int64_t>(2, gapFrames);
    const std::int64_t minimumGapWithoutSet = gapFrames <= 18 ? 18 : minimumGap;
    const std::int64_t ladderLength =
        ladderSeconds.empty()
            ? maxModelSamples
            : std::min(maxModelSamples, static_cast<std::int64_t>(ladderSeconds.front() * 16000.0));
    // Takes off 160 samples and rounds down to whole frames, with one frame as the least: 240000
    // gives 239840 / 1280 = 187 frames, or 239360 samples.
    const std::int64_t probeWindow = std::max<std::int64_t>(frame, ((ladderLength - 160) / frame) * frame);
    // Twelve probes per minute of audio but at least 32, shared by all passes: ten minutes allow
    // 120.
    const std::int64_t probeLimit = std::max<std::int64_t>(
        32, static_cast<std::int64_t>(static_cast<double>(total) / 16000.0 / 60.0 * 12.0));
    const auto version = workers.front()->modelVersion();
    const bool examineLeadingGap = version && AsrModelVersionInfo::isV3Family(*version);

    // Start frames of gaps already probed, kept across passes so that a fruitless gap is not
    // decoded again. A gap that opens after a recovered word has a new start and can still be
    // tried.
    std::set<std::int64_t> probed;
    std::int64_t probeCount = 0;
    for (int pass = 0; pass < 3; ++pass) {
        // Gap search.
        std::vector<SeamGapProbe> probes;
        const auto n = static_cast<std::int64_t>(tokens.size());
        // k is the token before the gap, and -1 stands for the start of the recording. For an
        // empty list n - 2 is -2, so the loop does not run.
        for (std::int64_t k = examineLeadingGap ? -1 : 0; k <= n - 2; ++k) {
            if (probeCount >= probeLimit) break;
            const DecodedToken& next = tokens[static_cast<std::size_t>(k + 1)];
            // Text put before a continuation or punctuation piece would part it from its word.
            if (spliceSafeTokenIds && !isWordStart(next.token, *spliceSafeTokenIds, vocabulary)) continue;
            // The gap opens where the token ends; a duration of 0 counts as one frame.
            const std::int64_t g0 =
                k < 0 ? 0
                      : tokens[static_cast<std::size_t>(k)].timestamp +
                            std::max<std::int64_t>(1, tokens[static_cast<std::size_t>(k)].duration);
            const std::int64_t g1 = next.timestamp;
            if (g1 - g0 < (spliceSafeTokenIds ? minimumGap : minimumGapWithoutSet)) continue;
            if (probed.count(g0)) continue;
            const std::int64_t a = g0 * frame;
            const std::int64_t b = std::min(total, g1 * frame);
            if (a >= b) continue;
            // This reads audio, so it follows the cheap tests. At 80 ms a frame it takes seven
            // loud frames (0.56 s) to pass. A gap that fails is not recorded and uses none of the
            // limit.
            if (speechLikeSeconds(a, b, speechRmsThreshold) < 0.5) continue;
            probed.insert(g0);
            ++probeCount;

            SeamGapProbe probe;
            probe.gapStartFrame = g0;
            probe.gapEndFrame = g1;
            if (k < 0) {
                const std::int64_t end = std::min(probeWindow, b);
                probe.placements.push_back({0, readSamples(*sampleSource_, 0, end), end >= total});
            } else {
                std::vector<std::pair<std::int64_t, std::int64_t>> spans;
                // Longer gaps first get full windows, one starting at the gap and one centred on
                // it. The last choice, and the sole one for shorter gaps, adds 12800 samples (0.8
                // s) on either side: frames 100 to 110 give samples 115200 to 153600.
                if (g1 - g0 >= 18) {
                    spans.emplace_back(a, probeWindow);
                    spans.emplace_back((a + b) / 2 - probeWindow / 2, probeWindow);
                }
                spans.emplace_back(a - 12800, b - a + 25600);
                for (auto [spanStart, length] : spans) {
                    const std::int64_t w = std::min(probeWindow, length);
                    // Shifts the span inside the recording and rounds its start down, so the later
                    // division by frame is exact. With 300000 samples and a window of 239360, the
                    // latest start is 60640, rounded to 60160.
                    const std::int64_t s =
                        (std::max<std::int64_t>(0, std::min(spanStart, total - w)) / frame) * frame;
                    const std::int64_t e = std::min(total, s + w);
                    if (e > s)
                        probe.placements.push_back(
                            {s, readSamples(*sampleSource_, s, e - s), s + w >= total});
                }
                probe.leadWord = neighborWord(tokens, k, -1, spliceSafeTokenIds, vocabulary);
            }
            probe.tailWord = neighborWord(tokens, k + 1, +1, spliceSafeTokenIds, vocabulary);
            probes.push_back(std::move(probe));
        }
        if (probes.empty()) return tokens;

        // Each probe is decoded on a free worker, at most one probe per worker at a time.
        std::vector<std::vector<DecodedToken>> results(probes.size());
        {
            using Finished = std::tuple<std::size_t, std::size_t, std::vector<DecodedToken>>;
            platform::dispatch::TaskGroup<Finished> group(
                pool_ ? *pool_ : platform::dispatch::ThreadPool::shared(), stop);
            std::deque<std::size_t> free;
            for (std::size_t i = 0; i < workers.size(); ++i) free.push_back(i);
            auto record = [&] {
                auto finished = group.next();
                if (!finished) return;
                auto& [probeIndex, workerIndex, found] = finished->second;
                // Stored by probe index, so the order in which tasks finish does not affect the
                // merge.
                results[probeIndex] = std::move(found);
                free.push_back(workerIndex);
            };
            try {
                for (std::size_t p = 0; p < probes.size(); ++p) {
                    // With no free worker each one has a task outstanding, so waiting for a result
                    // refills the queue before front() is read.
                    if (free.empty()) record();
                    const std::size_t w = free.front();
                    free.pop_front();
                    // p and w are copied because they change with the loop; the references reach
                    // objects declared outside this block.
                    group.spawn([&, p, w](std::stop_token childStop) {
                        return Finished{
                            p, w,
                            recoverSeamGap(probes[p], *workers[w], decoderLayers, maxModelSamples,
                                           spliceSafeTokenIds, vocabulary, language, reuse_, childStop)};
                    });
                }
                while (true) {
                    auto finished = group.next();
                    if (!finished) break;
                    auto& [probeIndex, workerIndex, found] = finished->second;
                    results[probeIndex] = std::move(found);
                    free.push_back(workerIndex);
                }
            } catch (...) {
                group.cancelAll();
                throw;
            }
            // Keeps a stopped run from merging partial results.
            platform::dispatch::checkCancellation(stop);
        }

        std::vector<DecodedToken> recovered;
        for (std::size_t p = 0; p < probes.size(); ++p) {
            if (results[p].empty()) continue;
            logger_.info(
                "Seam-gap repair: recovered " + std::to_string(results[p].size()) + " tokens in " +
                fixedDecimal(static_cast<double>(probes[p].gapStartFrame) * frameSeconds, 2) + "s\u2013" +
                fixedDecimal(static_cast<double>(probes[p].gapEndFrame) * frameSeconds, 2) + "s gap");
            recovered.insert(recovered.end(), results[p].begin(), results[p].end());
        }
        // Without new tokens another pass would meet the same gaps, so the search ends.
        if (recovered.empty()) return tokens;
        tokens.insert(tokens.end(), recovered.begin(), recovered.end());
        // Stability matters: pieces of one word can share a timestamp and must keep their order,
        // and on a tie an existing token stays ahead of a recovered one.
        std::stable_sort(tokens.begin(), tokens.end(), [](const DecodedToken& x, const DecodedToken& y) {
            return x.timestamp < y.timestamp;
        });
    }
    return tokens;
}

}  // namespace aurelon
