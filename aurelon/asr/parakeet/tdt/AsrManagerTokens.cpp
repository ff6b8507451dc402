// Token timings, confidence, unknown tokens and the removal of repeats at window seams.

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "aurelon/asr/parakeet/tdt/AsrManager.h"
#include "aurelon/asr/parakeet/tdt/AsrModelsSupport.h"
#include "aurelon/asr/parakeet/tdt/SequenceMatcher.h"
#include "platform/foundation/CompilerWarnings.h"

namespace aurelon {

namespace {

// Joins an id to its frame so that one equality function can weigh both when windows are compared.
struct TimedToken {
    int id;
    int timestamp;  // -1 when unknown
};

// Read from the environment on each call, so a change takes effect at the next createTokenTimings.
// Unset, empty and unparsable values all give 1.
std::int64_t emissionDelayFrames() {
    const char* value = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    if (!value || !*value) return 1;
    return parseWholeInteger(value).value_or(1);
}

}  // namespace

// An empty result scores 0.1 whatever the list holds, and a list that does not fit the token count
// scores a neutral 0.5. Otherwise the score is the mean, held between 0.1 and 1.
float AsrManager::calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const {
    if (isEmpty) return 0.1f;
    if (tokenConfidences.empty() || static_cast<std::int64_t>(tokenConfidences.size()) != tokenCount) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (float confidence : tokenConfidences) sum += confidence;
    const float mean = sum / static_cast<float>(tokenConfidences.size());
    return std::max(std::min(mean, 1.0f), 0.1f);
}

// Timestamps and confidences must match the ids in number, or no timings are returned. Durations
// may be shorter: three ids with two durations give two timings.
std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokenIds,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const {
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size())
        return {};
    const bool hasDurations = !tokenDurations.empty();
    const std::size_t n = hasDurations ? std::min(tokenIds.size(), tokenDurations.size()) : tokenIds.size();
    struct Combined {
        int id, frame, duration;
        float confidence;
    };
    std::vector<Combined> tokens;
    tokens.reserve(n);
    for (std::size_t k = 0; k < n; ++k)
        tokens.push_back({tokenIds[k], timestamps[k], hasDurations ? tokenDurations[k] : 0, confidences[k]});
    // A stable sort keeps tokens on the same frame in the order they were decoded.
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const Combined& a, const Combined& b) { return a.frame < b.frame; });

    const std::int64_t delay = emissionDelayFrames();
    // The call needs "this->" because the new local has the same name and would otherwise refer to
    // itself.
    const auto vocabulary = this->vocabulary();
    constexpr double frameSeconds = 0.08;
    std::vector<TokenTiming> timings;
    timings.reserve(tokens.size());
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        const auto& token = tokens[k];
        // The delay moves the token earlier, but not before the audio starts: with a delay of 1,
        // frame 10 starts at 9 x 0.08 = 0.72 s and frame 0 at 0.
        const double start =
            static_cast<double>(std::max<std::int64_t>(token.frame - delay, 0)) * frameSeconds;
        double end;
        // A positive duration decides the end; without one the token lasts until the next token
        // starts, and the last token gets one frame. Two tokens on the same frame would leave no
        // length, so one frame is the minimum there too.
        if (hasDurations && token.duration > 0) {
            end = start + std::max(token.duration * frameSeconds, frameSeconds);
        } else if (k + 1 < tokens.size()) {
            const double nextStart =
                static_cast<double>(std::max<std::int64_t>(tokens[k + 1].frame - delay, 0)) * frameSeconds;
            end = std::max(nextStart, start + frameSeconds);
        } else {
            end = start + frameSeconds;
        }
        end = std::max(end, start + 0.001);
        auto piece = vocabulary->find(token.id);
        std::string text = piece != vocabulary->end() ? piece->second : "token_" + std::to_string(token.id);
        // Each three-byte marker shrinks to one space, so the search goes on at the next byte. The
        // begin and end macros form a pair around the loop.
        VOXTIL_GCC12_STRING_INSERT_BEGIN
        for (std::size_t at = text.find("\xE2\x96\x81"); at != std::string::npos;
             at = text.find("\xE2\x96\x81", at + 1))
            text.replace(at, 3, " ");
        VOXTIL_GCC12_WARNINGS_END
        timings.emplace_back(std::move(text), token.id, start, end, token.confidence);
    }
    return timings;
}

AsrManager::TokenArrays AsrManager::droppingUnknownTokens(std::vector<int> tokenIds,
                                                          std::vector<int> timestamps,
                                                          std::vector<float> confidences,
                                                          std::vector<int> tokenDurations) const {
    const auto vocabulary = this->vocabulary();
    // More than one id can carry this piece, so the whole vocabulary is scanned.
    std::set<int> unknown;
    for (const auto& [id, piece] : *vocabulary)
        if (piece == "<unk>") unknown.insert(id);
    const bool any =
        std::any_of(tokenIds.begin(), tokenIds.end(), [&](int id) { return unknown.count(id) > 0; });
    if (unknown.empty() || !any)
        return {std::move(tokenIds), std::move(timestamps), std::move(confidences),
                std::move(tokenDurations)};
    std::vector<std::size_t> keep;
    for (std::size_t k = 0; k < tokenIds.size(); ++k)
        if (!unknown.count(tokenIds[k])) keep.push_back(k);
    // An array whose length differs from the ids cannot be matched by index and is left as it is.
    auto filter = [&](auto& values) {
        if (values.size() != tokenIds.size()) return;
        std::remove_reference_t<decltype(values)> kept;
        kept.reserve(keep.size());
        for (std::size_t k : keep) kept.push_back(values[k]);
        values = std::move(kept);
    };
    filter(timestamps);
    filter(confidences);
    filter(tokenDurations);
    // The ids must go last. The filter compares lengths with tokenIds, so shrinking it first from
    // 3 to 2 would make the other arrays of 3 look mismatched and stay unfiltered.
    filter(tokenIds);
    return {std::move(tokenIds), std::move(timestamps), std::move(confidences), std::move(tokenDurations)};
}

// currentFrames is read and destroyed only where it holds frames.
VOXTIL_GCC12_OPTIONAL_BEGIN
std::pair<std::vector<int>, std::int64_t> AsrManager::removeDuplicateTokenSequence(
    const std::vector<int>& previous, const std::vector<int>& current, std::int64_t maxOverlap,
    const std::optional<std::vector<int>>& previousTimestamps,
    const std::optional<std::vector<int>>& currentTimestamps, std::int64_t frameTolerance,
    const std::optional<std::set<int>>& punctuationTokens) const {
    // Works in three steps: a repeated punctuation token, then an exact overlap, then a repeat a
    // little further in. The count returned is how many tokens left the front of current, so
    // parallel arrays can drop as many.
    static const std::set<int> defaults{7883, 7956, 8020};
    const std::set<int>& punctuation = punctuationTokens ? *punctuationTokens : defaults;

    std::vector<int> currentIds = current;
    std::optional<std::vector<int>> currentFrames = currentTimestamps;
    std::int64_t removed = 0;
    // The matcher does not accept an overlap of one token, so a single punctuation mark on both
    // sides of the seam is removed here, by id alone.
    if (!previous.empty() && !currentIds.empty() && previous.back() == currentIds.front() &&
        punctuation.count(currentIds.front())) {
        currentIds.erase(currentIds.begin());
        // Keeps frames and ids equally long; otherwise timed() would discard all the frames.
        if (currentFrames && !currentFrames->empty()) currentFrames->erase(currentFrames->begin());
        removed = 1;
    }

    auto timed = [](const std::vector<int>& ids, const std::optional<std::vector<int>>& frames) {
        std::vector<TimedToken> tokens;
        tokens.reserve(ids.size());
        const bool usable = frames && frames->size() == ids.size();
        for (std::size_t k = 0; k < ids.size(); ++k) tokens.push_back({ids[k], usable ? (*frames)[k] : -1});
        return tokens;
    };
    const auto left = timed(previous, previousTimestamps);
    const auto right = timed(currentIds, currentFrames);
    // Frames count only when both are known. With a tolerance of 10, equal ids at frames 3 and 13
    // match and at 3 and 50 do not.
    auto matches = [frameTolerance](const TimedToken& a, const TimedToken& b) {
        if (a.id != b.id) return false;
        if (a.timestamp >= 0 && b.timestamp >= 0)
            return std::abs(a.timestamp - b.timestamp) <= frameTolerance;
        return true;
    };

    if (auto match = SequenceMatcher::findSuffixPrefixMatch(left, right, maxOverlap, matches)) {
        logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(match->length));
        currentIds.erase(currentIds.begin(), currentIds.begin() + match->length);
        return {std::move(currentIds), match->length + removed};
    }
    const std::int64_t boundary = config_.tdtConfig.boundarySearchFrames;
    const std::int64_t maxSearch = std::min<std::int64_t>(static_cast<std::int64_t>(previous.size()), 15);
    // Tried only when the overlap does not begin at the first new token. The search looks back
    // over at most 15 previous tokens and ignores maxOverlap.
    if (auto match = SequenceMatcher::findBoundedSubstringMatch(left, right, maxSearch, boundary, matches)) {
        logger_.debug("Found duplicate sequence length=" + std::to_string(match->length) +
                      " at currStart=" + std::to_string(match->rightStartIndex) +
                      " (boundarySearch=" + std::to_string(boundary) + ")");
        // Tokens ahead of the repeat go with it: a repeat of 2 starting at index 1 removes 3.
        const std::int64_t cut = match->rightStartIndex + match->length;
        currentIds.erase(currentIds.begin(), currentIds.begin() + cut);
        return {std::move(currentIds), cut + removed};
    }
    // No repeat was found, so the count is 1 or 0, depending on the punctuation step.
    return {std::move(currentIds), removed};
}
VOXTIL_GCC12_WARNINGS_END

}  // namespace aurelon
