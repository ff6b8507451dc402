// The Diarizer contract suite run against a scripted diarizer without a model: once as it should
// behave, where every check passes, and once per planted fault, where the check for that fault must
// report a failure.

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "aurelon/shared/AudioConverter.h"
#include "testing/diarizer/DiarizerContract.h"

namespace testing::diarizer {
namespace {

using aurelon::DiarizerTimeline;
using aurelon::DiarizerTimelineUpdate;

// Each fault alters one behaviour of ScriptedDiarizer and is aimed at one contract check; none
// leaves the behaviour intact.
enum class Fault {
    none,
    processesPartialChunks,
    keepsAudioAfterFinalizing,
    resetKeepsCount,
    completeRunDropsSpeakers
};

// Every `slots` samples are one output frame whose speaker probabilities are the samples themselves.
// The model runs on chunks of 4 frames and needs 2 more frames of right context, which it reports as
// provisional frames; finalizeSession() pads the right context, so every frame becomes final.
class ScriptedDiarizer : public aurelon::Diarizer {
public:
    // process() therefore needs 4 + 2 = 6 buffered frames, or 12 samples, before it yields
    // anything.
    static constexpr std::int64_t slots = 2, chunkFrames = 4, contextFrames = 2, sampleRate = 16000;

    // The frame duration of 0.08 s has to agree with the 12.5 frames per second that
    // modelFrameHz() returns.
    explicit ScriptedDiarizer(Fault fault)
        : fault_(fault),
          timeline_(std::make_shared<DiarizerTimeline>(
              aurelon::DiarizerTimelineConfig::defaultConfig(slots, 0.08f))) {}

    bool isAvailable() const override {
        std::lock_guard guard(lock_);
        return available_;
    }
    std::int64_t numFramesProcessed() const override {
        std::lock_guard guard(lock_);
        return framesProcessed_;
    }
    // isAvailable() takes lock_, which is not recursive, so this getter and the next two must not
    // be called while lock_ is held.
    std::optional<std::int64_t> targetSampleRate() const override {
        return isAvailable() ? std::optional<std::int64_t>(sampleRate) : std::nullopt;
    }
    std::optional<double> modelFrameHz() const override {
        return isAvailable() ? std::optional<double>(12.5) : std::nullopt;
    }
    std::optional<std::int64_t> numSpeakers() const override {
        return isAvailable() ? std::optional<std::int64_t>(slots) : std::nullopt;
    }
    // Needs no lock because the pointer is set once in the constructor. Resets and rebuilds change
    // the timeline in place, which the contract's pointer comparisons rely on.
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override {
        // An empty call returns before any conversion or locking and leaves the stream as it was.
        if (samples.empty()) return;
        std::vector<float> converted(samples.begin(), samples.end());
        if (sourceSampleRate && *sourceSampleRate != sampleRate)
            converted =
                aurelon::AudioConverter(static_cast<double>(sampleRate)).resample(samples, *sourceSampleRate);
        std::lock_guard guard(lock_);
        // After finalizeSession() new samples are dropped until clearStream() opens a new stream.
        if (!finalized_) buffer_.insert(buffer_.end(), converted.begin(), converted.end());
    }

    std::optional<DiarizerTimelineUpdate> process() override {
        std::lock_guard guard(lock_);
        requireModels();
        // The planted fault lowers the threshold to a single frame, so five buffered frames
        // already produce output.
        const std::int64_t needed = fault_ == Fault::processesPartialChunks ? 1 : chunkFrames + contextFrames;
        std::int64_t frames = 0;
        // Only counts here; nothing leaves the buffer yet. With 15 frames buffered, 15, 11 and 7
        // each allow a chunk of 4, and the loop stops at 3 with frames = 12. The minimum matters
        // just for the fault, where fewer than 4 frames may remain.
        while (bufferedFrames() - frames >= needed)
            frames += std::min(chunkFrames, bufferedFrames() - frames);
        if (frames == 0) return std::nullopt;
        // The final frames must be removed first, because framesAhead() reads from the front of
        // the buffer. The tentative ones stay buffered and are delivered again as final frames
        // later.
        auto finalized = takeFrames(frames);
        auto tentative = framesAhead(contextFrames);
        // Counted before the vector is moved into the chunk result.
        const auto tentativeFrames = static_cast<std::int64_t>(tentative.size()) / slots;
        const auto startFrame = framesProcessed_;
        framesProcessed_ += frames;
        producedSinceReset_ = true;
        // The timeline's own lock is taken after lock_, here and in finalizeSession(); reversing
        // the order in one place could deadlock.
        std::lock_guard timelineGuard(timeline_->lock());
        return timeline_->_addChunkUnlocked(aurelon::DiarizerChunkResult(
            startFrame, std::move(finalized), frames, std::move(tentative), tentativeFrames));
    }

    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override {
        // Both calls take lock_ themselves, so it must not be held around them.
        addAudio(samples, sourceSampleRate);
        return process();
    }

    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override {
        std::vector<float> audio(samples.begin(), samples.end());
        if (sourceSampleRate && *sourceSampleRate != sampleRate)
            audio =
                aurelon::AudioConverter(static_cast<double>(sampleRate)).resample(samples, *sourceSampleRate);
        std::lock_guard guard(lock_);
        requireModels();
        // Has to be read before clearStream() resets the flag. Without an explicit choice,
        // speakers are kept when nothing was produced since the last clear, as right after
        // enrollSpeaker().
        bool keep = keepingEnrolledSpeakers.value_or(!producedSinceReset_);
        if (fault_ == Fault::completeRunDropsSpeakers) keep = false;
        clearStream();
        const auto total = static_cast<std::int64_t>(audio.size());
        // Integer division leaves out a trailing partial frame.
        const auto frames = total / slots;
        std::int64_t chunks = 0;
        // 62 samples make 31 frames and 8 reports; the last would reach 64 samples and is capped
        // at 62. The callback runs with lock_ held, so it must not call methods of this diarizer
        // that lock.
        for (std::int64_t done = 0; done < frames; done += chunkFrames)
            if (progressCallback)
                progressCallback(std::min(total, (done + chunkFrames) * slots), total, ++chunks);
        // Without finalizing, the last two frames become the tentative part: 31 frames split into
        // 29 and 2. Shorter audio than that has no final frames.
        const auto finalizedFrames =
            finalizeOnCompletion ? frames : std::max<std::int64_t>(0, frames - contextFrames);
        const auto split = audio.begin() + finalizedFrames * slots;
        timeline_->rebuild({audio.begin(), split}, {split, audio.begin() + frames * slots}, keep,
                           finalizeOnCompletion);
        // Tentative frames are not counted, the same as in process().
        framesProcessed_ = finalizedFrames;
        producedSinceReset_ = true;
        return timeline_;
    }

    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override {
        const auto audio =
            aurelon::AudioConverter(static_cast<double>(sampleRate)).resampleAudioFile(audioFileURL);
        // The file's samples are already at the target rate, hence no source rate.
        return processComplete(audio, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion,
                               std::move(progressCallback));
    }

    void reset() override {
        std::lock_guard guard(lock_);
        const auto counted = framesProcessed_;
        clearStream();
        // The fault puts back the count that clearStream() has just zeroed.
        if (fault_ == Fault::resetKeepsCount) framesProcessed_ = counted;
        // Passing false drops the speakers too, whereas enrollSpeaker() passes true to keep them.
        timeline_->reset(false);
    }

    // Nothing sets available_ back to true, so later calls that need models throw and the rate
    // getters return none.
    void cleanup() override {
        std::lock_guard guard(lock_);
        clearStream();
        available_ = false;
        timeline_->reset(false);
    }

    std::shared_ptr<aurelon::DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                            std::optional<double> sourceSampleRate,
                                                            std::optional<std::string> named,
                                                            bool overwritingAssignedSpeakerName) override {
        std::vector<float> audio(withAudio.begin(), withAudio.end());
        if (sourceSampleRate && *sourceSampleRate != sampleRate)
            audio = aurelon::AudioConverter(static_cast<double>(sampleRate))
                        .resample(withAudio, *sourceSampleRate);
        std::lock_guard guard(lock_);
        requireModels();
        // The slot the clip activates most.
        std::vector<double> totals(slots, 0.0);
        // Sums each slot's probability over whole frames. The rig's clip of five frames gives
        // about 0.5 for slot 0 and 4.5 for slot 1, so slot 1 is chosen; a tie goes to the lower
        // slot.
        for (std::size_t i = 0; i + slots <= audio.size(); i += slots)
            for (std::int64_t s = 0; s < slots; ++s) totals[s] += audio[i + s];
        const auto best = std::max_element(totals.begin(), totals.end()) - totals.begin();
        // An empty or silent clip totals zero and is assigned no slot; the negated comparison
        // rejects NaN as well.
        if (!(totals[best] > 0)) return nullptr;
        const auto current = timeline_->speakers();
        // A slot that already has a name is refused unless the caller allows overwriting.
        if (const auto it = current.find(best);
            it != current.end() && it->second->name() && !overwritingAssignedSpeakerName)
            return nullptr;
        auto speaker = timeline_->upsertSpeaker(std::move(named), best);
        if (!speaker) return nullptr;
        // Enrolling starts a new stream: buffered audio and the frame count go, while the timeline
        // keeps the speaker just stored. Clearing producedSinceReset_ also makes a following
        // complete run keep speakers by default.
        clearStream();
        timeline_->reset(true);
        return speaker;
    }

    std::optional<DiarizerTimelineUpdate> finalizeSession() override {
        std::lock_guard guard(lock_);
        requireModels();
        // Returns before touching the timeline, so a repeated call changes nothing.
        if (finalized_ && fault_ != Fault::keepsAudioAfterFinalizing) return std::nullopt;
        // Padding the right context turns a partial last frame into a whole one.
        if (const auto partial = buffer_.size() % slots) buffer_.insert(buffer_.end(), slots - partial, 0.0f);
        const auto frames = bufferedFrames();
        // Includes the frames process() last reported as tentative, since they never left the
        // buffer. The fault copies the frames instead of removing them, so a second call emits
        // them again.
        auto remaining =
            fault_ == Fault::keepsAudioAfterFinalizing ? framesAhead(frames) : takeFrames(frames);
        finalized_ = true;
        const auto startFrame = framesProcessed_;
        framesProcessed_ += frames;
        std::optional<DiarizerTimelineUpdate> update;
        std::lock_guard timelineGuard(timeline_->lock());
        // With an empty buffer no chunk is added and the result is none, yet the timeline is still
        // finalized below. Any remaining frames have to be added before that step.
        if (!remaining.empty())
            update = timeline_->_addChunkUnlocked(
                aurelon::DiarizerChunkResult(startFrame, std::move(remaining), frames, {}, 0));
        timeline_->_finalizeUnlocked();
        return update;
    }

private:
    static std::vector<float> atTargetRate(std::span<const float> samples,
                                           std::optional<double> sourceSampleRate) {
        if (!sourceSampleRate || *sourceSampleRate == sampleRate) return {samples.begin(), samples.end()};
        return aurelon::AudioConverter(static_cast<double>(sampleRate)).resample(samples, *sourceSampleRate);
    }
    // Reads available_ directly; callers already hold lock_.
    void requireModels() const {
        if (!available_) throw std::logic_error("the scripted diarizer was cleaned up");
    }
    // Rounds down, so half a frame waits in the buffer for its missing samples.
    std::int64_t bufferedFrames() const { return static_cast<std::int64_t>(buffer_.size()) / slots; }
    // The caller must not ask for more than bufferedFrames(), or the iterators would run past the
    // end.
    std::vector<float> takeFrames(std::int64_t frames) {
        std::vector<float> taken(buffer_.begin(), buffer_.begin() + frames * slots);
        buffer_.erase(buffer_.begin(), buffer_.begin() + frames * slots);
        return taken;
    }
    // Copies without consuming, and returns fewer frames when the buffer is shorter than
    // requested.
    std::vector<float> framesAhead(std::int64_t frames) const {
        const auto count = std::min(frames, bufferedFrames()) * slots;
        return {buffer_.begin(), buffer_.begin() + count};
    }
    // Resets the stream's state under the caller's lock_. The timeline and available_ are
    // untouched, so callers handle those themselves.
    void clearStream() {
        buffer_.clear();
        framesProcessed_ = 0;
        finalized_ = false;
        producedSinceReset_ = false;
    }

    const Fault fault_;
    // Mutable so that the const getters can lock; it guards the mutable state below.
    mutable std::mutex lock_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    std::vector<float> buffer_;
    // Final frames delivered so far, which is also the start index of the next chunk.
    std::int64_t framesProcessed_ = 0;
    bool available_ = true;
    bool finalized_ = false;
    bool producedSinceReset_ = false;
};

// Two speakers taking turns: frame f of the speech is slot (f / 5) % 2 talking.
std::vector<float> turns(std::int64_t frames, std::int64_t firstSlot) {
    std::vector<float> samples;
    // Frame 5 with firstSlot 0 belongs to slot 1 and adds 0.1, 0.9. With firstSlot 1 the first
    // five frames all belong to slot 1.
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t s = 0; s < ScriptedDiarizer::slots; ++s)
            samples.push_back(((f / 5 + firstSlot) % 2 == s) ? 0.9f : 0.1f);
    return samples;
}

// The fault is a template parameter because the contract suite default-constructs its rig.
template <Fault F>
struct ScriptedRig {
    ScriptedDiarizer scripted{F};
    aurelon::Diarizer& diarizer() { return scripted; }
    // Five frames: one short of a chunk with its right context.
    std::vector<float> shorterThanAChunk() const { return turns(5, 0); }
    // 31 is no multiple of 4: one process() call delivers 28 frames and leaves 3 for
    // finalizeSession().
    std::vector<float> speech() const { return turns(31, 0); }
    // Slot 1 alone.
    std::vector<float> enrollmentClip() const { return turns(5, 1); }
};

using SoundRig = ScriptedRig<Fault::none>;
static_assert(DiarizerRig<SoundRig>);

}  // namespace

// Only the rig without a fault joins the suite; faulty rigs would fail the real run and go through
// failuresOf() instead.
INSTANTIATE_TYPED_TEST_SUITE_P(Scripted, DiarizerContractTest, ::testing::Types<SoundRig>);

namespace {

// The failures `check` reports against a rig with the fault planted.
template <class Rig>
int failuresOf(void (*check)(Rig&)) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        // Runs while the reporter intercepts this thread's results, so expected failures do not
        // fail the enclosing test. A failed ASSERT only leaves check, and normal reporting resumes
        // when the block ends.
        Rig rig;
        check(rig);
    }
    int failures = 0;
    // Counts fatal and non-fatal failures alike.
    for (int i = 0; i < results.size(); ++i) failures += results.GetTestPartResult(i).failed() ? 1 : 0;
    return failures;
}

// Each fault must cause at least one failure. With resetKeepsCount, for instance, the count stays
// at 28 after reset() where the check expects 0.
TEST(DiarizerContractSelfTest, EachCheckCatchesTheFaultItGuardsAgainst) {
    EXPECT_GT(
        failuresOf<ScriptedRig<Fault::processesPartialChunks>>(&expectProcessBelowOneChunkChangesNothing), 0);
    EXPECT_GT(
        failuresOf<ScriptedRig<Fault::keepsAudioAfterFinalizing>>(&expectSecondFinalizeSessionReturnsNone),
        0);
    EXPECT_GT(failuresOf<ScriptedRig<Fault::resetKeepsCount>>(&expectResetStartsANewStream), 0);
    EXPECT_GT(
        failuresOf<ScriptedRig<Fault::completeRunDropsSpeakers>>(&expectEnrolledNamesSurviveACompleteRun), 0);
    // The sound diarizer passes the same checks.
    EXPECT_EQ(failuresOf<SoundRig>(&expectProcessBelowOneChunkChangesNothing), 0);
    EXPECT_EQ(failuresOf<SoundRig>(&expectEnrolledNamesSurviveACompleteRun), 0);
}

TEST(DiarizerContractSelfTest, TheScriptedDiarizerStreamsLikeAWholeRun) {
    // The reference behaviour the suite is checked against: streamed in pieces and finalized, the
    // speech gives the timeline of one complete run.
    SoundRig streamed;
    const auto speech = streamed.speech();
    // Seven samples are three and a half frames, so pieces end in the middle of a frame and the
    // buffer has to carry the half over. The 62 samples take nine pieces, the last holding 6.
    for (std::size_t at = 0; at < speech.size(); at += 7) {
        const auto end = std::min(speech.size(), at + 7);
        streamed.diarizer().process(std::span<const float>(speech).subspan(at, end - at), std::nullopt);
    }
    // Flushes the frames still waiting for right context; without it the timeline would end early.
    streamed.diarizer().finalizeSession();
    SoundRig whole;
    whole.diarizer().processComplete(speech, std::nullopt, false, true, nullptr);
    EXPECT_EQ(describe(*streamed.diarizer().timeline()), describe(*whole.diarizer().timeline()));
    // 62 samples at two per frame: no frame was lost or counted twice between the pieces.
    EXPECT_EQ(streamed.diarizer().numFramesProcessed(), 31);
    EXPECT_GE(streamed.diarizer().timeline()->speakers().size(), 2u);
}

}  // namespace
}  // namespace testing::diarizer
