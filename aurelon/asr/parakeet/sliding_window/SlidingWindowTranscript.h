#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/asr/parakeet/tdt/ASRResult.h"
#include "aurelon/asr/parakeet/tdt/RescoringResult.h"
#include "aurelon/shared/AppLogger.h"

namespace aurelon {

// The text of a sliding-window recogniser: confirmed text that no longer changes and volatile text
// that later windows may still revise, with the memory of how the previous window rendered
// vocabulary replacements (so that text it superseded can be found again).
//
// Words, wherever a text is split here, are the maximal runs of characters other than " " (tabs and
// line breaks belong to words). The separator joins pieces of transcript: " ", or "" for unspaced
// text.
struct SlidingWindowTranscript {
    std::string confirmedTranscript;
    std::string volatileTranscript;
    // The previous window's last word as it was rendered after vocabulary replacement.
    std::optional<std::string> lastWindowRenderedLastWord;
    // The replacements the previous window applied (only those that replaced).
    std::vector<RescoringResult> lastWindowReplacements;

    // Applies one window's text. A confirmed window promotes all volatile text to confirmed and
    // becomes the new volatile text; any other window appends to the volatile text. `totalSeconds`
    // is all the audio received so far; the debug line says why a window was not confirmed.
    void updateTranscriptionState(const ASRResult& result, const std::string& text, bool shouldConfirm,
                                  const std::string& separator, double totalSeconds,
                                  double minContextForConfirmation, const AppLogger& logger);

    // Glues the leading fragment of a window that opens inside a word onto the volatile text (the
    // confirmed text when nothing is volatile) and returns the rest of the window text.
    std::string joinMidWordWindow(const std::string& windowText, const std::string& rawWindowText,
                                  const std::string& previousRawWord);

    // Takes back the text of tokens that a later window superseded: the first candidate (the raw
    // text, its rendering with the previous window's replacements, the previous window's rendered
    // last word for spaced text) that the volatile or else the confirmed text equals or ends with
    // (after a separator) is removed. Nothing when no candidate is found.
    void retractSupersededText(const std::string& droppedText, const std::string& separator);

    // Empties the text and the memory of the previous window.
    void clear();

    // The joining rule: (the continued transcript, the rest of the window text).
    static std::pair<std::string, std::string> joiningMidWordStart(const std::string& previous,
                                                                   const std::string& windowText,
                                                                   const std::string& rawWindowText,
                                                                   const std::string& previousRawWord);
    // The non-empty ones of the two texts joined by the separator.
    static std::string appendingVolatile(const std::string& volatileText, const std::string& text,
                                         const std::string& separator);
    // The text with each replacement's span (its last occurrence, as whole words) replaced by the
    // replacement word; the words joined by single spaces.
    static std::string renderingReplacements(const std::string& text,
                                             const std::vector<RescoringResult>& replacements);
    // The window's last word as rendered: the replacement of the raw last word when a kept
    // replacement names it, else the rendered text's last word; none without words.
    static std::optional<std::string> renderedLastWord(const std::string& rawText,
                                                       const std::string& renderedText,
                                                       const std::vector<RescoringResult>& replacements);
    // The words of a text (runs of characters other than " ").
    static std::vector<std::string> words(const std::string& text);
};

}  // namespace aurelon
