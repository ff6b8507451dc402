/*
 * Splits audio into loud stretches by comparing each window's root-mean-square level with a
 * threshold, and works out where tokens recovered from such a stretch belong among those already
 * emitted. The tracker carries its state from chunk to chunk and passes closed spans to the
 * caller's handler, with their audio unless they grew too long. The static functions keep no state
 * besides two environment switches. Trimming a partial transcript and merging recovered tokens use
 * the same two position helpers, so both treat language tags alike.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronBlankRescue.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualBuffers.h"
#include "platform/accelerate/VectorOps.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

constexpr float kDefaultThreshold = 0.0025f;

struct Switches {
    Switches() { load(); }
    void load() {
        enabled.store(
            NemotronBlankRescue::parseBlankRescueEnabled(std::getenv("AURELON_DISABLE_BLANK_RESCUE")));
        threshold.store(
            NemotronBlankRescue::parseRescueRmsThreshold(std::getenv("AURELON_RESCUE_RMS_THRESHOLD")));
    }
    // Atomic because a reload may run while other threads read. The two values are stored one
    // after the other, so a reader can briefly see a new switch with an old threshold.
    std::atomic<bool> enabled{true};
    std::atomic<float> threshold{kDefaultThreshold};
};

Switches& switches() {
    static Switches instance;  // read on first use, once per process
    return instance;
}

// Callers compare these times with token start times exactly, without a tolerance. One product per
// frame avoids the rounding drift that adding up 0.08 steps would bring.
double frameTime(std::int64_t frame) {
    return static_cast<double>(frame) * NemotronBlankRescue::kFrameSeconds;
}

// The index of the first id that is not a tag met after `count` such ids; the list's length when the
// walk ends first. Tags in between stay in front of it.
std::size_t indexAfterNonTags(std::span<const std::int64_t> ids, const std::set<std::int64_t>& tags,
                              std::size_t count) {
    // With ids {tag, 1, tag, 2, tag, 3} and a count of 2, the walk stops at the 3 and returns 5,
    // so the tag after the 2 stays in front. A count of 0 still steps over leading tags.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (tags.count(ids[i])) continue;
        if (seen == count) return i;
        ++seen;
    }
    return ids.size();
}

// The number of timings that start at or before `time` before the first one that starts after it.
std::size_t timingsUpTo(std::span<const TokenTiming> timings, double time) {
    // A linear search for the first later timing, not a count over the whole list: a timing behind
    // that one is not counted even if it starts earlier.
    const auto later = std::find_if(timings.begin(), timings.end(),
                                    [&](const TokenTiming& timing) { return timing.startTime > time; });
    return static_cast<std::size_t>(later - timings.begin());
}

}  // namespace

// ----- switches -----

bool NemotronBlankRescue::parseBlankRescueEnabled(const char* text) {
    // The variable disables the feature, so a negative word keeps it on: "NO" becomes "no" and
    // gives true, while "off" is not in the list and gives false.
    if (text == nullptr) return true;
    std::string value(text);
    for (char& ch : value)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return value == "0" || value == "false" || value == "no";
}

float NemotronBlankRescue::parseRescueRmsThreshold(const char* text) {
    // Only text that does not parse falls back to the default. "0" and "-1" are kept as they are,
    // and spanTrackingActive then reports tracking as off.
    return NemotronMultilingualBuffers::parseCLocaleFloat(text).value_or(kDefaultThreshold);
}

bool NemotronBlankRescue::blankRescueEnabled() {
    return switches().enabled.load();
}

float NemotronBlankRescue::rescueRmsThreshold() {
    return switches().threshold.load();
}

bool NemotronBlankRescue::spanTrackingActive() {
    // A root-mean-square level is never below zero, so with a threshold of 0 or less no window
    // would be quiet and an open span would end only through closeOpenSpan.
    return blankRescueEnabled() && rescueRmsThreshold() > 0;
}

void NemotronBlankRescue::reloadSwitches() {
    switches().load();
}

// ----- lexical test -----

bool NemotronBlankRescue::containsLexicalContent(std::string_view text) {
    for (const char32_t scalar : platform::foundation::unicode::toCodePoints(text))
        if (platform::foundation::unicode::isAlphanumeric(scalar)) return true;
    return false;
}

bool NemotronBlankRescue::spanEmittedLexicalToken(std::span<const TokenTiming> timings,
                                                  std::int64_t startFrame, std::int64_t lastSpeechFrame) {
    // For a span from frame 10 to 12 the bounds are 0.72 s and 1.36 s. A span at frame 0 gets a
    // lower bound of -0.08 s, which needs no clamping.
    const double from = frameTime(startFrame - 1);
    const double to = frameTime(lastSpeechFrame + 5);
    return std::any_of(timings.begin(), timings.end(), [&](const TokenTiming& timing) {
        return timing.startTime >= from && timing.startTime <= to && containsLexicalContent(timing.token);
    });
}

// ----- publication and merge -----

std::span<const std::int64_t> NemotronBlankRescue::partialPublicationTokenIds(
    std::span<const std::int64_t> liveIds, std::span<const TokenTiming> liveTimings,
    const std::set<std::int64_t>& langTagTokenIds, const std::optional<OpenSpan>& openSpan,
    std::int64_t nextSpanStartFrame) {
    std::int64_t cut = nextSpanStartFrame;
    if (openSpan) {
        // A span that will not be rescued holds nothing back.
        if (openSpan->overflowed ||
            spanEmittedLexicalToken(liveTimings, openSpan->startFrame, openSpan->lastSpeechFrame))
            return liveIds;
        // A rescue also covers the pre-roll, so a span starting at frame 12 with 3 pre-roll frames
        // cuts at frame 9: a token at 0.72 s is shown, one at 0.80 s waits.
        cut = openSpan->startFrame - openSpan->preRollFrames;
    }
    const std::size_t shown = timingsUpTo(liveTimings, frameTime(std::max<std::int64_t>(cut, 0)));
    // The result views the caller's id storage, so inserting into that list, as mergeRescuedTokens
    // does, can leave it dangling.
    return liveIds.first(indexAfterNonTags(liveIds, langTagTokenIds, shown));
}

void NemotronBlankRescue::mergeRescuedTokens(std::vector<std::int64_t>& liveIds,
                                             std::vector<TokenTiming>& liveTimings,
                                             const std::set<std::int64_t>& langTagTokenIds,
                                             std::span<const std::int64_t> rescuedIds,
                                             std::span<const TokenTiming> rescuedTimings,
                                             std::int64_t spanStartFrame) {
    // Only the first rescued timing decides the place. The rescued tokens go in as one block, even
    // if a live token starts between two of them.
    const double anchor = rescuedTimings.empty() ? frameTime(std::max<std::int64_t>(spanStartFrame, 0))
                                                 : rescuedTimings.front().startTime;
    // Both positions are taken before either list changes. With ids {tag, 1, 2, tag, 3}, live
    // timings at frames 0, 25 and 30 and a first rescued token at frame 15, j is 1 and i is 2.
    const std::size_t j = timingsUpTo(liveTimings, anchor);
    const std::size_t i = indexAfterNonTags(liveIds, langTagTokenIds, j);
    // The rescued spans must not view the live vectors, since a vector cannot insert a range of
    // its own elements.
    liveIds.insert(liveIds.begin() + static_cast<std::ptrdiff_t>(i), rescuedIds.begin(), rescuedIds.end());
    liveTimings.insert(liveTimings.begin() + static_cast<std::ptrdiff_t>(j), rescuedTimings.begin(),
                       rescuedTimings.end());
}

// ----- span tracking -----

void NemotronBlankSpanTracker::updateRescueSpans(std::span<const float> chunk, float threshold,
                                                 const CloseHandler& onClose) {
    constexpr auto W = static_cast<std::size_t>(NemotronBlankRescue::kWindowSamples);
    const std::int64_t first = rescueFrameCursor_;
    const std::size_t windows = chunk.size() / W;
    // Moved before the loop so that a throwing handler cannot leave the cursor behind. During
    // onClose it therefore already points past the whole chunk, not at the closing window.
    rescueFrameCursor_ += static_cast<std::int64_t>(windows);
    for (std::size_t w = 0; w < windows; ++w) {
        const std::int64_t frame = first + static_cast<std::int64_t>(w);
        const auto window = chunk.subspan(w * W, W);
        const float level = std::sqrt(platform::accelerate::svesq(window.data(), W) / static_cast<float>(W));
        const bool quiet = level < threshold;  // a level that is not a number is loud
        if (!rescueSpanOpen_) {
            if (quiet) {
                rescuePreRollTail_.insert(rescuePreRollTail_.end(), window.begin(), window.end());
                // The tail grows by whole windows, so a fourth one makes 5,120 samples and the
                // oldest 1,280 are dropped.
                if (rescuePreRollTail_.size() > NemotronBlankRescue::kMaxPreRollSamples)
                    rescuePreRollTail_.erase(
                        rescuePreRollTail_.begin(),
                        rescuePreRollTail_.end() -
                            static_cast<std::ptrdiff_t>(NemotronBlankRescue::kMaxPreRollSamples));
                continue;
            }
            rescueSpanOpen_ = true;
            rescueSpanStartFrame_ = rescueSpanLastSpeechFrame_ = frame;
            rescueSpanSpeechWindows_ = 1;
            rescueSilentWindowRun_ = 0;
            rescueSpanAudio_ = rescuePreRollTail_;
            // Counted before the loud window is added, while the audio holds nothing but pre-roll.
            rescueSpanPreRollFrames_ = static_cast<std::int64_t>(rescueSpanAudio_.size() / W);
            rescueSpanOverflowed_ = false;
            addToSpan(window);
        } else if (!quiet) {
            rescueSilentWindowRun_ = 0;
            rescueSpanLastSpeechFrame_ = frame;
            rescueSpanSpeechWindows_ += 1;
            addToSpan(window);
        } else {
            // Quiet windows join the audio too, so loud, quiet, quiet yields three windows of
            // audio but one speech window. A loud window in between restarts the run.
            rescueSilentWindowRun_ += 1;
            addToSpan(window);
            // takeSpan finishes before the handler is entered, so the handler finds the tracker
            // without an open span.
            if (rescueSilentWindowRun_ >= 2) onClose(takeSpan());
        }
    }
}

void NemotronBlankSpanTracker::closeOpenSpan(const CloseHandler& onClose) {
    if (rescueSpanOpen_) onClose(takeSpan());
}

std::optional<NemotronBlankRescue::OpenSpan> NemotronBlankSpanTracker::openSpan() const {
    if (!rescueSpanOpen_) return std::nullopt;
    return NemotronBlankRescue::OpenSpan{rescueSpanStartFrame_, rescueSpanLastSpeechFrame_,
                                         rescueSpanPreRollFrames_, rescueSpanOverflowed_};
}

std::int64_t NemotronBlankSpanTracker::nextSpanStartFrame() const {
    // With the cursor at 2 and 2,560 samples pending this gives frame 0. The tail is not emptied
    // while a span is open, so the value is of use only without one; partialPublicationTokenIds
    // ignores it when given an open span.
    return rescueFrameCursor_ -
           static_cast<std::int64_t>(rescuePreRollTail_.size()) / NemotronBlankRescue::kWindowSamples;
}

void NemotronBlankSpanTracker::addToSpan(std::span<const float> window) {
    if (rescueSpanOverflowed_) return;
    rescueSpanAudio_.insert(rescueSpanAudio_.end(), window.begin(), window.end());
    // The limit equals 187.5 windows, so 187 fit (239,360 samples) and the 188th overflows. Later
    // windows are then refused above, while the caller keeps updating the frame numbers and speech
    // count.
    if (rescueSpanAudio_.size() > NemotronBlankRescue::kMaxSpanSamples) {
        rescueSpanOverflowed_ = true;
        // Swapping with a temporary gives the memory back; clear() would keep the capacity.
        std::vector<float>().swap(rescueSpanAudio_);  // a long loud stretch keeps no audio
    }
}

NemotronBlankSpanTracker::Span NemotronBlankSpanTracker::takeSpan() {
    // The values are matched to the fields of Span by position, so the order here must follow its
    // declaration.
    Span span{std::move(rescueSpanAudio_), rescueSpanStartFrame_,    rescueSpanLastSpeechFrame_,
              rescueSpanSpeechWindows_,    rescueSpanPreRollFrames_, rescueSpanOverflowed_};
    // The start, last speech and pre-roll frames keep their values; they mean nothing without a span.
    rescueSpanOpen_ = false;
    rescueSpanAudio_ = {};
    rescueSpanSpeechWindows_ = 0;
    rescueSilentWindowRun_ = 0;
    rescueSpanOverflowed_ = false;
    // Opening the span only copied the tail, so without this the quiet windows from before it
    // would also be put in front of the next span.
    rescuePreRollTail_.clear();  // the window that closed the span is no pre-roll of the next
    return span;
}

}  // namespace aurelon
