#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "aurelon/asr/parakeet/tdt/ASRResult.h"

namespace aurelon {

// The rules of the multilingual Nemotron recogniser's blank-span rescue that need no model: the two
// process-wide switches, the lexical test over token timings, which tokens a partial transcript may
// show while a rescue could still land in front of them, and how rescued tokens join the live lists.
//
// Time base: frame f is the 80 ms window [1280 f, 1280 (f + 1)) of the stream and starts at f x 0.08
// seconds, the time base of TokenTiming. Token lists: the k-th timing belongs to the k-th id that is not
// a language tag (tags have no timing).
//
//   if (NemotronBlankRescue::spanTrackingActive()) ...
//   auto shown = NemotronBlankRescue::partialPublicationTokenIds(ids, timings, tags, openSpan, cursor);
struct NemotronBlankRescue {
    NemotronBlankRescue() = delete;

    static constexpr std::int64_t kWindowSamples = 1280;
    static constexpr double kFrameSeconds = 0.08;
    // At most three quiet windows go in front of a span, and a span keeps at most 15 s of audio.
    static constexpr std::size_t kMaxPreRollSamples = 3 * 1280;
    static constexpr std::size_t kMaxSpanSamples = 240000;

    // "AURELON_DISABLE_BLANK_RESCUE": on unless the variable is set to something other than "0",
    // "false" or "no" in any letter case (untrimmed; the empty value turns it off). Read once per
    // process.
    static bool blankRescueEnabled();
    // "AURELON_RESCUE_RMS_THRESHOLD": the window level below which a window is quiet; 0.0025 unless the
    // whole text is a C-locale floating-point number (no leading white space). Read once per process.
    static float rescueRmsThreshold();
    // Rescue on and a threshold above 0 (a NaN threshold is not).
    static bool spanTrackingActive();
    // Reads both variables again (for tests that change them).
    static void reloadSwitches();
    // The rules behind the switches, for a variable's text (nullptr: not set).
    static bool parseBlankRescueEnabled(const char* text);
    static float parseRescueRmsThreshold(const char* text);

    // Whether the text holds a letter, a mark or a number (Unicode categories L, M, N). "▁", punctuation
    // and the empty text are not lexical.
    static bool containsLexicalContent(std::string_view text);
    // Whether a timing whose piece is lexical starts from (startFrame - 1) x 0.08 to
    // (lastSpeechFrame + 5) x 0.08 seconds, both ends included.
    static bool spanEmittedLexicalToken(std::span<const TokenTiming> timings, std::int64_t startFrame,
                                        std::int64_t lastSpeechFrame);

    // A speech span that is still open, as partial publication sees it.
    struct OpenSpan {
        std::int64_t startFrame = 0, lastSpeechFrame = 0, preRollFrames = 0;
        bool overflowed = false;
    };
    // The leading ids a partial transcript may show: everything when the open span overflowed or already
    // produced a lexical token; otherwise the tokens starting at or before the first frame a rescue
    // could cover (the open span's first pre-roll frame, or `nextSpanStartFrame` without a span), with
    // the language tags among and right after them. A prefix of `liveIds`.
    static std::span<const std::int64_t> partialPublicationTokenIds(
        std::span<const std::int64_t> liveIds, std::span<const TokenTiming> liveTimings,
        const std::set<std::int64_t>& langTagTokenIds, const std::optional<OpenSpan>& openSpan,
        std::int64_t nextSpanStartFrame);

    // Puts rescued tokens into the live lists: in front of the first live timing that starts after the
    // first rescued one (or after max(spanStartFrame, 0) x 0.08 without rescued timings), the ids at the
    // matching place among the non-tag ids (a tag right after the last token in front stays in front).
    static void mergeRescuedTokens(std::vector<std::int64_t>& liveIds, std::vector<TokenTiming>& liveTimings,
                                   const std::set<std::int64_t>& langTagTokenIds,
                                   std::span<const std::int64_t> rescuedIds,
                                   std::span<const TokenTiming> rescuedTimings, std::int64_t spanStartFrame);
};

// Cuts a stream into speech spans over 80 ms windows. A loud window (level at or above the threshold,
// or not a number) opens a span; the second quiet window in a row closes it. Up to three quiet windows
// before a span are kept as its pre-roll. A span keeps its audio (pre-roll included) up to 240,000
// samples; past that it is marked overflowed and keeps none.
//
//   NemotronBlankSpanTracker tracker;
//   tracker.updateRescueSpans(chunk, 0.0025f, [&](NemotronBlankSpanTracker::Span span) { maybeRescue(span);
//   });
class NemotronBlankSpanTracker {
public:
    struct Span {
        std::vector<float> audio;  // pre-roll and span windows (empty when overflowed)
        std::int64_t startFrame = 0, lastSpeechFrame = 0, speechWindows = 0, preRollFrames = 0;
        bool overflowed = false;
    };
    using CloseHandler = std::function<void(Span)>;

    // The windows of one chunk, starting at frame `rescueFrameCursor()`, which moves on by the chunk's whole
    // windows (a rest under 1280 samples is ignored). A chunk under one window is not examined. Every
    // close calls `onClose` before the next window is looked at; when it throws, the span is already
    // gone, the cursor has moved and the chunk's later windows are not examined.
    void updateRescueSpans(std::span<const float> chunk, float threshold, const CloseHandler& onClose);
    // Closes the open span (if any), handing it over.
    void closeOpenSpan(const CloseHandler& onClose);

    std::int64_t rescueFrameCursor() const { return rescueFrameCursor_; }
    bool rescueSpanOpen() const { return rescueSpanOpen_; }
    std::optional<NemotronBlankRescue::OpenSpan> openSpan() const;
    // The first frame of the quiet windows that would become the next span's pre-roll.
    std::int64_t nextSpanStartFrame() const;
    std::size_t rescuePreRollTailSamples() const { return rescuePreRollTail_.size(); }
    std::size_t rescueSpanAudioSamples() const { return rescueSpanAudio_.size(); }
    std::int64_t rescueSpanSpeechWindows() const { return rescueSpanSpeechWindows_; }

private:
    void addToSpan(std::span<const float> window);
    Span takeSpan();

    std::int64_t rescueFrameCursor_ = 0;
    bool rescueSpanOpen_ = false;
    std::int64_t rescueSpanStartFrame_ = 0, rescueSpanLastSpeechFrame_ = 0, rescueSpanSpeechWindows_ = 0,
                 rescueSpanPreRollFrames_ = 0, rescueSilentWindowRun_ = 0;
    std::vector<float> rescueSpanAudio_, rescuePreRollTail_;
    bool rescueSpanOverflowed_ = false;
};

}  // namespace aurelon
