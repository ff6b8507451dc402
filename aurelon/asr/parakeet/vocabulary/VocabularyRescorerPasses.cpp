/*
 * Finds places in a transcript where a vocabulary term may have been misheard and gathers the
 * replacements that win on the CTC scores. One pass goes term by term over the word spans, the
 * other word by word through the candidate search; both filter by text similarity first, since
 * only the survivors are scored. Survivors go through considerCandidate, which fills the pending
 * list of a shared PassContext, and finishPass turns that list into the output. The term-centric
 * pass can add candidates from spotter detections to the same list. If a candidateFound pointer is
 * given, the first acceptable candidate ends the pass with the transcript unchanged.
 */
#include <algorithm>
#include <cmath>

#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyText.h"
#include "aurelon/shared/DecimalText.h"

namespace aurelon {

using namespace vocabtext;

namespace {

// Tokens made for the CTC model take precedence over the general ones. A present but empty CTC
// list gives null and does not fall back to the other list. The pointer reaches into the term, so
// the term must outlive it.
const std::vector<int>* termTokens(const CustomVocabularyTerm& term) {
    const std::optional<std::vector<int>>& chosen = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!chosen || chosen->empty()) return nullptr;
    return &*chosen;
}

std::vector<std::int64_t> spanOf(std::size_t start, std::size_t length) {
    std::vector<std::int64_t> indices;
    for (std::size_t i = start; i < start + length; ++i) indices.push_back(static_cast<std::int64_t>(i));
    return indices;
}

std::unordered_set<std::string> formSet(const std::vector<VocabularyRescorer::NormalizedForm>& forms) {
    std::unordered_set<std::string> set;
    for (const auto& form : forms) set.insert(form.normalized);
    return set;
}

// Pieces of a text split at blanks and hyphens.
std::size_t pieceCount(const std::string& text, bool splitAtBlanks) {
    // Empty pieces are not counted, so doubled or outer hyphens add nothing. "wi-fi router" has
    // three pieces when blanks split too, and two ("wi" and "fi router") when only hyphens do.
    std::size_t count = 0;
    std::size_t length = 0;
    for (char c : text) {
        if (c == '-' || (splitAtBlanks && c == ' ')) {
            count += length > 0;
            length = 0;
        } else {
            ++length;
        }
    }
    return count + (length > 0);
}

// Frames to compare on: a normal run without them (or with a frame length that is not a positive
// number, which no frame index could be computed from) leaves the transcript as it is.
bool hasScorableFrames(const CtcLogProbs& logProbs, double frameDuration) {
    return !logProbs.empty() && frameDuration > 0 && std::isfinite(frameDuration);
}

// The form stays null with similarity 0 when no form scores above zero, so it has to be checked
// before its alias is read.
struct BestForm {
    const VocabularyRescorer::NormalizedForm* form = nullptr;
    float similarity = 0;
};

// The most similar form; the first of equally similar forms wins.
BestForm bestForm(const std::string& text,
                  const std::vector<const VocabularyRescorer::NormalizedForm*>& forms) {
    BestForm best;
    for (const auto* form : forms) {
        const float similarity = characterSimilarity(text, form->normalized);
        if (similarity > best.similarity) best = {form, similarity};
    }
    return best;
}

}  // namespace

VocabularyRescorer::RescoreOutput VocabularyRescorer::unchangedOutput(const std::string& transcript) {
    RescoreOutput output;
    output.text = transcript;
    return output;
}

// Prepares what a pass needs for every word just once. normalizedWords and lexicalWords run
// parallel to wordTimings, with an entry even for words that normalise to nothing, so that one
// index fits all three lists.
VocabularyRescorer::PassContext VocabularyRescorer::makePassContext(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, CandidateEvidenceCollector* candidateEvidence,
    bool* candidateFound) const {
    PassContext context{transcript,
                        wordTimings,
                        logProbs,
                        frameDuration,
                        cbw,
                        marginSeconds,
                        candidateEvidence,
                        candidateFound,
                        {},
                        {},
                        {},
                        {}};
    for (const auto& word : wordTimings) {
        context.normalizedWords.push_back(normalizeForSimilarity(word.word));
        context.lexicalWords.push_back(lexicalForm(word.word));
    }
    context.recognizedSpans = recognizedVocabularySpans(wordTimings, vocabulary_.terms);
    return context;
}

// The return value means "stop the pass", not "accepted": it is true only when the caller merely
// asks whether a candidate exists. That branch comes before evaluateCTCMatch, so the question
// needs no log probabilities. A candidate that conflicts with already recognised spans is dropped
// before either branch and does not count as found.
bool VocabularyRescorer::considerCandidate(PassContext& context, const CTCMatchCandidate& candidate) const {
    if (!preservesRecognizedSpans(candidate, context.recognizedSpans, context.wordTimings)) return false;
    if (context.candidateFound) {
        *context.candidateFound = true;
        return true;
    }
    CTCMatchResult result =
        evaluateCTCMatch(candidate, context.wordTimings, context.recognizedSpans, context.logProbs,
                         context.frameDuration, context.cbw, context.marginSeconds);
    // Evidence is recorded for losing candidates too, and it has to happen before the result is
    // moved into the pending list. The id ties the pending entry to its evidence.
    const auto id = recordCandidateEvidence(candidate, result, context.candidateEvidence);
    if (result.shouldReplace) {
        context.pending.push_back({id, candidate, std::move(result), candidate.similarity});
    }
    return false;
}

// The span must be non-empty, in ascending order and within wordTimings: the times are read from
// its first and last index without a check.
VocabularyRescorer::CTCMatchCandidate VocabularyRescorer::spanCandidate(
    CandidateOrigin origin, std::string originalPhrase, const CustomVocabularyTerm& term,
    const std::vector<int>& tokens, std::optional<std::string> matchedAlias, float similarity,
    const std::vector<std::int64_t>& span, const std::vector<WordTiming>& wordTimings) {
    CTCMatchCandidate candidate;
    candidate.origin = origin;
    candidate.originalPhrase = std::move(originalPhrase);
    candidate.vocabTerm = term.text;
    candidate.matchedAlias = std::move(matchedAlias);
    candidate.vocabTokens = tokens;
    candidate.similarity = similarity;
    candidate.spanLength = static_cast<std::int64_t>(span.size());
    candidate.spanIndices = span;
    candidate.tokenRange = tokenRange(span, wordTimings);
    candidate.spanStartTime = wordTimings[static_cast<std::size_t>(span.front())].startTime;
    candidate.spanEndTime = wordTimings[static_cast<std::size_t>(span.back())].endTime;
    return candidate;
}

// Up to here the passes have only collected, so pending may hold several candidates for the same
// words. The word list starts out as the transcript was recognised, and no index is marked as
// replaced yet.
VocabularyRescorer::RescoreOutput VocabularyRescorer::finishPass(PassContext& context) const {
    std::vector<ModifiedWord> modifiedWords;
    for (const auto& word : context.wordTimings)
        modifiedWords.push_back({word.word, word.startTime, word.endTime});
    std::set<std::int64_t> replacedIndices;
    std::vector<RescoringResult> replacements;
    return finalizeReplacements(context.pending, modifiedWords, replacedIndices, replacements,
                                context.candidateEvidence);
}

// Walks the vocabulary and, for each term, first the multi-word forms over spans of words and then
// the single-word forms over single or glued words. One term can have both kinds, for instance
// through an alias, and then goes through both parts.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence, bool* candidateFound) const {
    // Asking whether a candidate exists works on the text alone, so missing frames end the pass
    // only when scores are needed.
    if (wordTimings.empty() || (!candidateFound && !hasScorableFrames(logProbs, frameDuration))) {
        return unchangedOutput(transcript);
    }
    PassContext context = makePassContext(transcript, wordTimings, logProbs, frameDuration, cbw,
                                          marginSeconds, candidateEvidence, candidateFound);
    const auto& normalized = context.normalizedWords;
    const std::size_t wordCount = wordTimings.size();

    std::vector<std::size_t> wordPieces;
    bool hyphenated = false;
    for (const auto& word : normalized) {
        // At least 1, so that a word that normalises to nothing still counts as one piece. A word
        // such as "new-york" counts as two, which lets a single recognised word stand for a
        // two-word term below.
        wordPieces.push_back(std::max<std::size_t>(pieceCount(word, false), 1));
        hyphenated = hyphenated || wordPieces.back() > 1;
    }

    if (debugMode_) {
        logger_.debug("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
        logger_.debug("Words: " + std::to_string(wordCount) + ", Frames: " + std::to_string(logProbs.size()));
        logger_.debug("Frame duration: " + fixedDecimal(frameDuration, 4) + "s");
        logger_.debug("CBW: " + shortestFloatDecimal(cbw) + ", Margin: " + shortestDecimal(marginSeconds) +
                      "s, MinSimilarity: " + shortestFloatDecimal(minSimilarity));
    }

    auto writtenPhrase = [&](const std::vector<std::int64_t>& span) {
        std::vector<std::string> words;
        for (auto i : span) words.push_back(wordTimings[static_cast<std::size_t>(i)].word);
        return joinWords(words);
    };

    for (const auto& term : vocabulary_.terms) {
        const auto termLength = static_cast<std::int64_t>(characterCount(term.text));
        if (termLength < vocabulary_.minTermLength) {
            if (debugMode_) {
                logger_.debug("  Skipping '" + term.text + "': too short (" + std::to_string(termLength) +
                              " < " + std::to_string(vocabulary_.minTermLength) + " chars)");
            }
            continue;
        }
        const std::vector<int>* tokens = termTokens(term);
        const auto forms = buildNormalizedForms(term);
        if (!tokens || forms.empty()) continue;

        const std::string canonicalKey = lexicalForm(term.text);
        const auto forms_ = formSet(forms);
        std::vector<const NormalizedForm*> multiForms;
        std::vector<const NormalizedForm*> singleForms;
        for (const auto& form : forms) {
            if (form.wordCount > 1) multiForms.push_back(&form);
            if (form.wordCount == 1) singleForms.push_back(&form);
        }
        // A term's own minimum replaces the one of the call, even when it is lower.
        const float termMinimum = term.minSimilarity.value_or(minSimilarity);

        auto makeCandidate = [&](CandidateOrigin origin, const std::vector<std::int64_t>& span,
                                 std::string originalPhrase, const BestForm& best) {
            // A best form of null means nothing was similar at all; the candidate then carries no
            // alias.
            return spanCandidate(origin, std::move(originalPhrase), term, *tokens,
                                 best.form ? best.form->matchedAlias : std::nullopt, best.similarity, span,
                                 wordTimings);
        };

        if (!multiForms.empty()) {
            std::int64_t maxWords = 0;
            std::int64_t minWords = INT64_MAX;
            std::set<std::size_t> formPieces;
            for (const auto* form : multiForms) {
                maxWords = std::max(maxWords, form->wordCount);
                minWords = std::min(minWords, form->wordCount);
                formPieces.insert(pieceCount(form->normalized, true));
            }
            // Terms of five or more words are beyond what the spans can cover.
            if (maxWords >= 3 && minWords >= 5) continue;
            // Spans may run past the length of the term, because the recogniser can split a word:
            // forms of at most two words are tried on up to three words, longer ones on up to
            // four.
            const std::size_t longest = maxWords >= 3 ? 4 : 3;
            // Spans shorter than the shortest form make sense only if a hyphenated word hides
            // several pieces, so they are tried only when the transcript has one.
            const std::size_t shortest = hyphenated ? 1 : static_cast<std::size_t>(minWords);

            for (std::size_t length = shortest; length <= longest && length <= wordCount; ++length) {
                for (std::size_t start = 0; start + length <= wordCount; ++start) {
                    const auto span = spanOf(start, length);
                    // A span with fewer words than the shortest form must have exactly as many
                    // pieces as some form. For "New York", with two pieces, the single word
                    // "new-york" goes on while "new" is skipped.
                    if (static_cast<std::int64_t>(length) < minWords) {
                        std::size_t pieces = 0;
                        for (auto i : span) pieces += wordPieces[static_cast<std::size_t>(i)];
                        if (!formPieces.count(pieces)) continue;
                    }
                    const std::string phrase = writtenPhrase(span);
                    const std::string normalizedPhrase = normalizeForSimilarity(phrase);
                    if (normalizedPhrase.empty()) continue;
                    const BestForm best = bestForm(normalizedPhrase, multiForms);
                    // The span already reads as the term, so there is nothing to replace.
                    if (isCanonicalMatch(lexicalPhrase(context.lexicalWords, span), canonicalKey)) continue;
                    // A phrase that is itself a form of another term must not be rewritten into
                    // this one, however similar the two are. A form that this term shares is still
                    // allowed through.
                    if (vocabularyNormalizedSet_.count(normalizedPhrase) && !forms_.count(normalizedPhrase)) {
                        if (debugMode_) {
                            logger_.debug("  [MULTI] Skipping '" + term.text + "': phrase '" + phrase +
                                          "' matches another vocab term");
                        }
                        continue;
                    }
                    // Spans compared with multi-word forms need 0.55 even if the term asks for
                    // less. The negated comparison also turns down a NaN.
                    if (!(best.similarity >= std::max(termMinimum, 0.55f))) continue;
                    if (considerCandidate(context, makeCandidate(CandidateOrigin::termCentricMultiWord, span,
                                                                 phrase, best))) {
                        return unchangedOutput(transcript);
                    }
                }
            }
        }

        if (!singleForms.empty()) {
            // Tells whether a neighbouring word is already nearly the term. Such a word must not
            // be glued to the one before it: for "Kestrels", the words "a kestrels" would make
            // "akestrels", one edit away, and the replacement would swallow the "a".
            auto closeToSomeForm = [&](const std::string& word) {
                for (const auto* form : singleForms) {
                    if (characterSimilarity(word, form->normalized) >= 0.9f) return true;
                }
                return false;
            };
            for (std::size_t k = 0; k < wordCount; ++k) {
                const std::string& word = normalized[k];
                if (word.empty()) continue;
                if (isCanonicalMatch(context.lexicalWords[k], canonicalKey)) continue;
                if (vocabularyNormalizedSet_.count(word) && !forms_.count(word)) {
                    if (debugMode_) {
                        logger_.debug("  Skipping '" + term.text + "': word '" + wordTimings[k].word +
                                      "' matches another vocab term");
                    }
                    continue;
                }
                BestForm best = bestForm(word, singleForms);
                std::size_t spanLength = 1;
                // Updates best and spanLength together, and only on a strictly better similarity.
                // Gluing therefore has to beat the single word, and three words have to beat both
                // the single word and the pair. On a tie the shorter span stays.
                auto tryCompound = [&](const std::string& compound, std::size_t length) {
                    for (const auto* form : singleForms) {
                        const float similarity = characterSimilarity(compound, form->normalized);
                        if (similarity > best.similarity) {
                            best = {form, similarity};
                            spanLength = length;
                        }
                    }
                };
                // Two or three words the recogniser split apart may spell the term together.
                if (k + 1 < wordCount && !normalized[k + 1].empty() && termLength >= 4 &&
                    !closeToSomeForm(normalized[k + 1])) {
                    // Joined without a blank, so "kes" and "trels" are compared as "kestrels".
                    // Pairs are tried for terms of at least four characters and triples for at
                    // least eight.
                    tryCompound(word + normalized[k + 1], 2);
                }
                if (k + 2 < wordCount && !normalized[k + 1].empty() && !normalized[k + 2].empty() &&
                    termLength >= 8 && !closeToSomeForm(normalized[k + 1]) &&
                    !closeToSomeForm(normalized[k + 2])) {
                    tryCompound(word + normalized[k + 1] + normalized[k + 2], 3);
                }

                float minimum = termMinimum;
                const auto span = spanOf(k, spanLength);
                if (spanLength == 1) {
                    // The floor passes from rule to rule: the length rule raises it first, and the
                    // stopword rule starts from that value.
                    minimum = checkLengthRatioRules(word, term.text, best.similarity, minimum);
                    const auto stop = checkStopwordRules(word, 1, {word}, term.text, forms_, minimum);
                    if (stop.shouldSkip) continue;
                    minimum = stop.adjustedMinSimilarity;
                } else {
                    // Glued words need at least 0.55. For them the stopword rule adjusts the
                    // floor, but its request to skip is not consulted.
                    minimum = std::max(minimum, 0.55f);
                    std::vector<std::string> spanWords;
                    for (auto i : span) spanWords.push_back(normalized[static_cast<std::size_t>(i)]);
                    minimum = checkStopwordRules(word, static_cast<std::int64_t>(spanLength), spanWords,
                                                 term.text, forms_, minimum)
                                  .adjustedMinSimilarity;
                }
                if (!(best.similarity >= minimum)) continue;
                // The text handed on is the word as recognised, with its capitals and punctuation,
                // because the scoring step looks at both.
                const std::string phrase = spanLength == 1 ? wordTimings[k].word : writtenPhrase(span);
                if (considerCandidate(
                        context, makeCandidate(CandidateOrigin::termCentricSingleWord, span, phrase, best))) {
                    return unchangedOutput(transcript);
                }
            }
        }
    }

    // Runs after the text search and writes to the same pending list, so its finds are settled
    // together with the others in finishPass. It is limited to vocabularies of up to ten terms.
    if (config_.spotterRescueEnabled && vocabulary_.terms.size() <= 10) {
        collectSpotterAnchoredCandidates(wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                                         context.recognizedSpans, context.pending, candidateEvidence);
    }
    return finishPass(context);
}

// Walks the transcript and asks the candidate search which terms each word could begin. It applies
// much the same checks as the term-centric pass but has no spotter step, and its candidates record
// no alias.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence, bool* candidateFound) const {
    if (wordTimings.empty() || (!candidateFound && !hasScorableFrames(logProbs, frameDuration))) {
        return unchangedOutput(transcript);
    }
    PassContext context = makePassContext(transcript, wordTimings, logProbs, frameDuration, cbw,
                                          marginSeconds, candidateEvidence, candidateFound);
    const auto& normalized = context.normalizedWords;
    const std::size_t wordCount = wordTimings.size();

    if (debugMode_) {
        logger_.debug("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===");
        logger_.debug("Words: " + std::to_string(wordCount) + ", Frames: " + std::to_string(logProbs.size()) +
                      ", Vocab: " + std::to_string(vocabulary_.terms.size()));
        logger_.debug("Frame duration: " + fixedDecimal(frameDuration, 4) + "s");
        logger_.debug("CBW: " + shortestFloatDecimal(cbw) + ", Margin: " + shortestDecimal(marginSeconds) +
                      "s, MinSimilarity: " + shortestFloatDecimal(minSimilarity));
        logger_.debug(std::string("Mode: ") +
                      (useBKTree_ ? "BK-tree O(W \u00D7 log V)" : "Linear scan O(W \u00D7 V)"));
    }

    // The lowest minimum of the call and all terms. With a BK-tree the search radius follows from
    // it, so a term that accepts 0.5 would be missed if the search used only the call's 0.75. Each
    // match is held to its own minimum again further down.
    float searchFloor = minSimilarity;
    for (const auto& term : vocabulary_.terms)
        searchFloor = std::min(searchFloor, term.minSimilarity.value_or(minSimilarity));

    for (std::size_t h = 0; h < wordCount; ++h) {
        const std::string& word = normalized[h];
        if (word.empty()) continue;
        std::vector<std::string> adjacent;
        // Stops at the first word that normalises to nothing instead of stepping over it. The
        // neighbours thus stay contiguous, and a match over n words covers exactly the indices h
        // to h + n - 1, with n at most 4.
        for (std::size_t j = h + 1; j < wordCount && j <= h + 3 && !normalized[j].empty(); ++j) {
            adjacent.push_back(normalized[j]);
        }
        const auto matches = findCandidateTermsForWord(word, adjacent, minSimilarity, searchFloor);
        if (matches.empty()) continue;
        if (debugMode_) {
            std::vector<std::string> listed;
            for (std::size_t i = 0; i < matches.size() && i < 5; ++i) {
                listed.push_back(matches[i].term.text + "(sim=" + fixedDecimal(matches[i].similarity, 2) +
                                 ", span=" + std::to_string(matches[i].spanLength) + ")");
            }
            logger_.debug("  '" + wordTimings[h].word + "' -> " + std::to_string(matches.size()) +
                          " candidates: " + joinWords(listed, ", "));
        }

        for (const auto& match : matches) {
            const auto& term = match.term;
            if (static_cast<std::int64_t>(characterCount(term.text)) < vocabulary_.minTermLength) continue;
            const std::vector<int>* tokens = termTokens(term);
            if (!tokens) continue;
            const auto length = static_cast<std::size_t>(match.spanLength);
            // spanCandidate reads the first and last index of the span, so an empty or overrunning
            // one must not reach it.
            if (length == 0 || h + length > wordCount) continue;
            const auto span = spanOf(h, length);

            std::vector<std::string> written;
            std::vector<std::string> spanNormalized;
            for (auto i : span) {
                written.push_back(wordTimings[static_cast<std::size_t>(i)].word);
                spanNormalized.push_back(normalized[static_cast<std::size_t>(i)]);
            }
            const std::string phrase = length == 1 ? wordTimings[h].word : joinWords(written);
            const std::string normalizedPhrase = length == 1 ? word : joinWords(spanNormalized);

            // The exact-term check comes before the similarity floors: a span that already reads
            // as the term would pass them with ease and be scored for nothing.
            if (isCanonicalMatch(lexicalPhrase(context.lexicalWords, span), lexicalForm(term.text))) continue;
            const auto forms = formSet(buildNormalizedForms(term));
            if (vocabularyNormalizedSet_.count(normalizedPhrase) && !forms.count(normalizedPhrase)) {
                if (debugMode_) {
                    logger_.debug("  Skipping '" + term.text + "': phrase '" + phrase +
                                  "' matches another vocab term");
                }
                continue;
            }
            float minimum = term.minSimilarity.value_or(minSimilarity);
            // Same floor as for glued words in the other pass: more than one word needs at least
            // 0.55, whatever the term allows.
            if (length >= 2) minimum = std::max(minimum, 0.55f);
            if (length == 1) {
                minimum = checkLengthRatioRules(word, term.text, match.similarity, minimum);
                const auto stop = checkStopwordRules(word, 1, {word}, term.text, forms, minimum);
                // Only a single word can be skipped outright by the stopword rule; longer spans
                // merely get an adjusted floor.
                if (stop.shouldSkip) continue;
                minimum = stop.adjustedMinSimilarity;
            } else {
                minimum =
                    checkStopwordRules(word, match.spanLength, spanNormalized, term.text, forms, minimum)
                        .adjustedMinSimilarity;
            }
            // The search worked with the lowest floor of the whole vocabulary, so a match may
            // still fall short of what its own term demands.
            if (!(match.similarity >= minimum)) continue;

            const auto candidate = spanCandidate(CandidateOrigin::wordCentric, phrase, term, *tokens,
                                                 std::nullopt, match.similarity, span, wordTimings);
            if (considerCandidate(context, candidate)) return unchangedOutput(transcript);
        }
    }
    return finishPass(context);
}

// Works from sound to text: the spotter says where a term was heard, and the words at that time
// become the span. It checks and records candidates itself instead of calling considerCandidate,
// so a rule changed there has to be changed here too.
void VocabularyRescorer::collectSpotterAnchoredCandidates(
    const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs, double frameDuration, float cbw,
    double marginSeconds, const RecognizedVocabularySpans& recognizedSpans,
    std::vector<PendingReplacement>& pendingReplacements,
    CandidateEvidenceCollector* candidateEvidence) const {
    auto detections = spotInLogProbs(logProbs, frameDuration, -10.0f);
    if (detections.empty()) return;
    // Best score first, so that when a term is detected more than once on the same words, the
    // strongest detection is the one that gets past the seen check. Equal scores keep the
    // spotter's order.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const SpottedTerm& a, const SpottedTerm& b) { return a.score > b.score; });
    std::set<std::string> seen;

    for (const auto& detection : detections) {
        const auto& term = detection.term;
        if (static_cast<std::int64_t>(characterCount(term.text)) < vocabulary_.minTermLength) continue;
        const auto words = wordIndices(wordTimings, detection.startTime, detection.endTime, 0.5);
        // A detection that meets no word has nothing to replace, and more than four words is too
        // wide a span for one term.
        if (words.empty() || words.size() > 4) continue;
        // The same term on the same first word and word count is one candidate. Lowercased text
        // makes spellings that differ only in case share a key.
        const std::string key =
            term.textLowercased + ":" + std::to_string(words.front()) + ":" + std::to_string(words.size());
        if (!seen.insert(key).second) continue;

        std::vector<std::string> written;
        for (auto i : words) written.push_back(wordTimings[static_cast<std::size_t>(i)].word);
        const std::string phrase = joinWords(written);
        const std::string normalizedPhrase = normalizeForSimilarity(phrase);
        const auto forms = buildNormalizedForms(term);
        const auto forms_ = formSet(forms);

        if (vocabularyNormalizedSet_.count(normalizedPhrase) && !forms_.count(normalizedPhrase)) continue;
        if (isCanonicalMatch(lexicalForm(phrase), lexicalForm(term.text))) continue;
        // Unlike the two text passes, this one also drops phrases that equal one of the term's own
        // forms, aliases included.
        if (forms_.count(normalizedPhrase)) continue;
        const std::vector<int>* tokens = termTokens(term);
        if (!tokens) continue;
        bool allStopwords = true;
        for (const auto& word : written)
            allStopwords = allStopwords && stopwords().count(normalizeForSimilarity(word));
        // A span made up of nothing but stopwords is left alone, however strongly the term was
        // spotted there.
        if (allStopwords) continue;

        std::vector<const NormalizedForm*> formPointers;
        for (const auto& form : forms) formPointers.push_back(&form);
        const BestForm best = bestForm(normalizedPhrase, formPointers);
        // Here a term's own minimum can only raise the floor, never lower it: with a configured
        // floor of 0.5, a term asking for 0.3 is held to 0.5 and one asking for 0.7 to 0.7. The
        // minimum passed to the main pass plays no part.
        const float minimum = std::max(term.minSimilarity.value_or(0.0f),
                                       words.size() == 1 ? config_.spotterRescueMinSimilarity
                                                         : config_.spotterRescueMultiWordMinSimilarity);
        if (best.similarity < minimum) {
            if (debugMode_) {
                logger_.debug("  [SPOTTER-RESCUE] Skipping '" + term.text + "' over '" + phrase +
                              "': " + "similarity " + fixedDecimal(best.similarity, 2) + " < floor " +
                              fixedDecimal(minimum, 2) + " (span=" + std::to_string(words.size()) + ")");
            }
            continue;
        }

        const auto candidate = spanCandidate(CandidateOrigin::spotterRescue, phrase, term, *tokens,
                                             best.form ? best.form->matchedAlias : std::nullopt,
                                             best.similarity, words, wordTimings);
        // Checked before scoring, as in considerCandidate, so a conflicting candidate leaves no
        // evidence behind.
        if (!preservesRecognizedSpans(candidate, recognizedSpans, wordTimings)) continue;

        CTCMatchResult result = evaluateCTCMatch(candidate, wordTimings, recognizedSpans, logProbs,
                                                 frameDuration, cbw, marginSeconds);
        // Losing candidates are recorded as well. The result is moved only in the last step, after
        // the evidence and the decision have been read from it.
        const auto id = recordCandidateEvidence(candidate, result, candidateEvidence);
        if (!result.shouldReplace) continue;
        if (debugMode_) {
            logger_.debug("  [SPOTTER-RESCUE] '" + phrase + "' \u2192 '" + term.text + "' " +
                          "spotter=" + fixedDecimal(detection.score, 2) + ", " +
                          "sim=" + fixedDecimal(best.similarity, 2));
        }
        pendingReplacements.push_back({id, candidate, std::move(result), best.similarity});
    }
}

}  // namespace aurelon
