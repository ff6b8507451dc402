/*
 * Takes keyword detections and works them into a transcript as whole words. boost makes sure the
 * vocabulary terms carry token ids, runs the spotter over the samples and hands its detections to
 * rewrite. There the detections shrink to one record per lower-cased term, the records are
 * ordered, and each is tried against the word list as the earlier ones left it. A term already
 * present is skipped, a similar window is replaced, and otherwise the term may be inserted by
 * time. The order matters, because a written term can satisfy or displace a later one.
 */
#include "aurelon/asr/canary/CanaryKeywordBooster.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "aurelon/asr/parakeet/ctc/CtcModels.h"
#include "aurelon/asr/parakeet/ctc/CtcTokenizer.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

namespace {

constexpr double kSampleRate = 16000.0;

// Words are cut at the space character only; tabs and line breaks stay inside words.
std::vector<std::string> wordsOf(std::string_view text) {
    // Runs of spaces yield no empty words, since a piece is kept only when it has length: "  the
    // cat " gives "the" and "cat". Empty text gives an empty list.
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t space = std::min(text.find(' ', start), text.size());
        if (space > start) words.emplace_back(text.substr(start, space - start));
        start = space + 1;
    }
    return words;
}

// The caller must keep from + count within the list, since the index is not checked. A count of
// zero gives empty text.
std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t count) {
    std::string text;
    for (std::size_t k = from; k < from + count; ++k) {
        if (k > from) text += ' ';
        text += words[k];
    }
    return text;
}

// The best detection of one term.
struct Record {
    // The spelling of the winning detection, which may differ in letter case from that of the
    // first one.
    CustomVocabularyTerm term;
    float score;
    double startTime;
    // Stays 0 until the detections are merged; it is filled just before the sort that needs it.
    std::size_t wordCount;
};

}  // namespace

CanaryKeywordBooster::CanaryKeywordBooster(CtcKeywordSpotter spotter,
                                           std::shared_ptr<const CtcTokenizer> tokenizer, float minScore,
                                           float minSimilarity, float maxSimilarity, bool insertOnMiss,
                                           float insertScoreFloor)
    : spotter_(std::move(spotter)),
      tokenizer_(std::move(tokenizer)),
      minScore_(minScore),
      minSimilarity_(minSimilarity),
      maxSimilarity_(maxSimilarity),
      insertOnMiss_(insertOnMiss),
      insertScoreFloor_(insertScoreFloor) {}

CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss,
                                                float insertScoreFloor, std::stop_token stop) {
    // Models come before the tokenizer, so a missing tokenizer is reported only once the models
    // are in place.
    auto models = CtcModels::load(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m),
                                  CtcModelVariant::ctc110m, {}, stop);
    auto tokenizer = CtcTokenizer::load();
    CtcKeywordSpotter spotter(std::move(models), blankId);
    return CanaryKeywordBooster(std::move(spotter), std::move(tokenizer), minScore, minSimilarity,
                                defaultMaxSimilarity, insertOnMiss, insertScoreFloor);
}

// Works on a copy, so the caller's vocabulary stays as it was. Terms that bring their own token
// ids keep them, which lets a term be spotted by the sound of other pieces; for the rest the ids
// are made from the text, and every other property is passed on.
CustomVocabularyContext CanaryKeywordBooster::tokenized(const CustomVocabularyContext& vocabulary) const {
    CustomVocabularyContext prepared = vocabulary;
    for (auto& term : prepared.terms) {
        if (term.ctcTokenIds && !term.ctcTokenIds->empty()) continue;
        term = CustomVocabularyTerm(term.text, term.weight, term.aliases, term.tokenIds,
                                    tokenizer_->bpeTokenizer().encode(term.text, false, true),
                                    term.minSimilarity);
    }
    return prepared;
}

// Lower-cases before dropping punctuation and leaves spaces alone, so a window stays comparable
// with a term's lower-cased text. "helo," becomes "helo" and "o-kay" becomes "okay".
std::string CanaryKeywordBooster::normalize(std::string_view text) {
    const std::u32string lower = unicode::toCodePoints(unicode::lowercased(text));
    std::string kept;
    kept.reserve(text.size());
    for (const char32_t c : lower)
        if (!unicode::isPunctuation(c)) unicode::appendUtf8(kept, c);
    return kept;
}

// For 6.25 s of 10 s among four words the share is 0.625, the place 2.5, and the result 3, in
// front of the fourth word. A result equal to wordCount means after the last word.
std::size_t CanaryKeywordBooster::insertionIndex(double startTime, double duration, std::size_t wordCount) {
    double share = startTime / duration;
    // Before the start (or not a number) counts as the start, beyond the end as the end.
    if (!(share >= 0)) share = 0;
    if (share > 1) share = 1;
    const double place = std::round(share * static_cast<double>(wordCount));
    return std::min(static_cast<std::size_t>(place), wordCount);
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(const std::string& transcript,
                                                         const std::vector<float>& audioSamples,
                                                         const CustomVocabularyContext& vocabulary) const {
    const auto spotted = spotter_.spotKeywordsWithLogProbs(audioSamples, tokenized(vocabulary), minScore_);
    return rewrite(transcript, spotted.detections, audioSamples.size());
}

CanaryKeywordBooster::Result CanaryKeywordBooster::rewrite(
    const std::string& transcript, const std::vector<CtcKeywordSpotter::KeywordDetection>& detections,
    std::size_t sampleCount) const {
    // The best detection of every term (by its lower-cased text), in the order terms were first heard.
    std::vector<Record> records;
    // Holds positions rather than pointers, because records may move its elements as it grows.
    std::map<std::string, std::size_t> byText;
    for (const auto& detection : detections) {
        if (detection.score < minScore_) continue;
        const auto [found, added] = byText.try_emplace(detection.term.textLowercased, records.size());
        if (added) {
            records.push_back({detection.term, detection.score, detection.startTime, 0});
        } else if (detection.score > records[found->second].score) {
            auto& record = records[found->second];
            record.term = detection.term;
            record.score = detection.score;
            record.startTime = detection.startTime;
        }
    }

    Result result;
    // Collected before any matching, so terms that end up changing nothing are listed too.
    for (const auto& record : records) result.detected.push_back(record.term.text);
    std::sort(result.detected.begin(), result.detected.end());
    if (records.empty()) {
        // Returned untouched, with its spacing; past this point the text is rebuilt from words and
        // runs of spaces collapse to one.
        result.text = transcript;
        return result;
    }

    // The floor keeps the division in insertionIndex from having a zero divisor. With no samples,
    // 0.5 s over 0.001 s gives a share far above 1, so the term goes to the end.
    const double duration = std::max(static_cast<double>(sampleCount) / kSampleRate, 0.001);
    for (auto& record : records) record.wordCount = wordsOf(record.term.text).size();
    // Longer terms claim their words first; among equals the surer detection, then the earlier one.
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        if (a.wordCount != b.wordCount) return a.wordCount > b.wordCount;
        return a.score > b.score;
    });

    std::vector<std::string> words = wordsOf(transcript);
    for (const auto& record : records) {
        const CustomVocabularyTerm& term = record.term;
        const std::vector<std::string> termWords = wordsOf(term.text);
        // A term without a word has nothing to write.
        if (termWords.empty()) continue;
        // Tested against the current words, not the original transcript, so "york" is skipped once
        // "new york" has been written. It is a plain substring test: "cat" counts as present in
        // "concatenate".
        if (unicode::lowercased(joined(words, 0, words.size())).find(term.textLowercased) !=
            std::string::npos)
            continue;

        const std::size_t n = termWords.size();
        std::optional<std::size_t> bestWindow;
        float bestSimilarity = 0;
        if (words.size() >= n) {
            // Slides a window of as many words as the term has. The strict comparison keeps the
            // leftmost of equal windows, and a similarity of 0 never selects one.
            for (std::size_t position = 0; position + n <= words.size(); ++position) {
                const float similarity = VocabularyRescorer::stringSimilarity(
                    normalize(joined(words, position, n)), term.textLowercased);
                if (similarity > bestSimilarity) {
                    bestSimilarity = similarity;
                    bestWindow = position;
                }
            }
        }

        if (bestWindow && bestSimilarity >= minSimilarity_ && bestSimilarity < maxSimilarity_) {
            // As many words go in as come out, so the positions of the other words do not shift.
            const auto first = words.begin() + static_cast<std::ptrdiff_t>(*bestWindow);
            words.erase(first, first + static_cast<std::ptrdiff_t>(n));
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(*bestWindow), termWords.begin(),
                         termWords.end());
            result.applied.push_back(term.text);
            continue;
        }
        // A window this close is the term itself, only written apart (a hyphen, an apostrophe): the
        // transcript already says it, so nothing is added.
        if (bestWindow && bestSimilarity >= maxSimilarity_) continue;
        if (!insertOnMiss_ || record.score < insertScoreFloor_ || words.empty()) continue;
        // Uses the present word count, including terms inserted before this one. Of two terms
        // heard at 0 s, the one handled later therefore ends up in front.
        const std::size_t at = insertionIndex(record.startTime, duration, words.size());
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), termWords.begin(), termWords.end());
        result.applied.push_back(term.text);
    }
    result.text = joined(words, 0, words.size());
    return result;
}

}  // namespace aurelon
