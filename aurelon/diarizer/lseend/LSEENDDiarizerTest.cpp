/*
 * Exercises the streaming diarizer on a scripted model with synthetic tones, so the slot and time
 * of each turn are known beforehand. The expected numbers follow from that model: 16 kHz audio, 4
 * slots, chunks of 10 frames of 0.1 s, 16096 samples for the first chunk and 16000 for each later
 * one, and 2 warm-up frames. Runs are compared either by timeline alone, through td::describe, or
 * by pictureOf, which adds the counters, queues and recurrent state. The second kind shows that a
 * refused or undone call moved nothing.
 */
#include "aurelon/diarizer/lseend/LSEENDDiarizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "aurelon/diarizer/lseend/LSEENDError.h"
#include "aurelon/diarizer/lseend/LSEENDFeatureProvider.h"
#include "aurelon/diarizer/lseend/LSEENDTestAudio.h"
#include "aurelon/shared/AudioConverter.h"
#include "platform/foundation/CompilerWarnings.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/WavBuilder.h"
#include "testing/diarizer/TimelineState.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace td = testing::diarizer;
using lseend_test::scriptedModel;
using lseend_test::speech;

// Everything an enrollment that names nobody must leave as it found it.
struct StreamPicture {
    td::TimelineState timeline;
    std::int64_t framesFedToModel = 0;
    std::vector<float> cmnMean;
    std::int64_t cmnCount = 0;
    std::int64_t decoderMaskEnd = 0;
    std::vector<float> unreadAudio;
    std::vector<float> unreadMel;
    std::vector<std::vector<float>> state;
    // Compares floats exactly: a restored stream must hold the same values, not merely close ones.
    bool operator==(const StreamPicture&) const = default;
};

// Samples before head are already consumed. Leaving them out makes two queues equal when they
// would deliver the same data next, however much old data each still holds.
std::vector<float> unread(const StreamingChunkQueue& queue) {
    return {queue.buffer.begin() + queue.head, queue.buffer.end()};
}

// Needs a diarizer with a model, because session() is dereferenced and is null without one.
StreamPicture pictureOf(LSEENDDiarizer& diarizer) {
    LSEENDFeatureProvider& provider = *diarizer.session();
    const auto& s = provider.input().state();
    std::vector<std::vector<float>> state;
    for (const auto& a :
         {s.encRetKv(), s.encRetScale(), s.encConvCache(), s.cnnWindow(), s.decRetKv(), s.decRetScale()})
        state.push_back(a->toFloatVector());
    // The values match StreamPicture's fields by position, so this order must follow the
    // declaration.
    return {td::describe(*diarizer.timeline()),
            diarizer.framesFedToModel(),
            provider.cmnMean(),
            provider.cmnCount(),
            provider.decoderMaskEnd(),
            unread(provider.audioQueue()),
            unread(provider.melQueue()),
            state};
}

// The finalized segments of a slot as [start, end) frames.
std::vector<std::pair<std::int64_t, std::int64_t>> segmentsOf(const DiarizerTimeline& timeline,
                                                              std::int64_t slot) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    // Held in a local because the iterator below points into it.
    const auto speakers = timeline.speakers();
    const auto found = speakers.find(slot);
    // A slot that was never heard or named has no entry, which gives an empty list and not an
    // error.
    if (found == speakers.end()) return out;
    for (const auto& s : found->second->finalizedSegments()) out.emplace_back(s.startFrame, s.endFrame);
    return out;
}

// A turn from `start` to `end` seconds: the timeline's frame i is the model's frame i + 2 (its two
// warm-up frames are dropped), which sits on the audio at (i + 2) x 0.1 s.
void expectTurn(const DiarizerTimeline& timeline, std::int64_t slot, double start, double end) {
    // The segments are also written out as text, so a wrong count shows where the extra or split
    // turns lie. The ASSERT_EQ below leaves only this helper; the calling test goes on.
    const auto segments = segmentsOf(timeline, slot);
    std::string text;
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    for (const auto& [a, b] : segments) text += "[" + std::to_string(a) + ", " + std::to_string(b) + ") ";
    VOXTIL_GCC12_WARNINGS_END
    ASSERT_EQ(segments.size(), 1u) << "slot " << slot << ": " << text;
    // A turn from 0.6 to 2.2 s is expected at frames 4 to 20: 6 - 2 and 22 - 2, each with one
    // frame of leeway.
    EXPECT_NEAR(static_cast<double>(segments[0].first), start * 10 - 2, 1.0) << "slot " << slot;
    EXPECT_NEAR(static_cast<double>(segments[0].second), end * 10 - 2, 1.0) << "slot " << slot;
}

TEST(LSEENDDiarizerTest, WithoutAModelOnlyEmptyAudioIsAccepted) {
    LSEENDDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.timeline()->speakerCapacity(), 1);
    EXPECT_FLOAT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.1f);
    EXPECT_NO_THROW(diarizer.addAudio({}, 16000.0));
    const std::vector<float> samples(100, 0.1f);
    // Checks the kind as well as the type. A different exception type is not caught here and fails
    // the test.
    const auto expectNotInitialized = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.kind(), LSEENDError::Kind::notInitialized);
        }
    };
    expectNotInitialized([&] { diarizer.addAudio(samples, std::nullopt); });
    expectNotInitialized([&] { diarizer.process(); });
    // Throws even though finalizeSession first looks at its finalized flag, which is still false
    // on a new diarizer.
    expectNotInitialized([&] { diarizer.finalizeSession(); });
    expectNotInitialized(
        [&] { diarizer.processComplete(samples, std::nullopt, std::nullopt, true, nullptr); });
    expectNotInitialized([&] { diarizer.enrollSpeaker(samples, std::nullopt, "A", false); });
}

TEST(LSEENDDiarizerTest, TheModelSetsTheTimelineAndTheRates) {
    // Speaker count and frame duration differ from the model's 4 and 0.1 s on purpose, so that the
    // checks below can tell whose values won.
    auto config = DiarizerTimelineConfig::defaultConfig(8, 0.5f);
    config.onsetThreshold = 0.7f;
    LSEENDDiarizer diarizer(scriptedModel(), config);
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.targetSampleRate(), 16000);
    // The duration is a float widened to double, so the rate is slightly below 10 and a comparison
    // with 10.0 would fail.
    EXPECT_DOUBLE_EQ(*diarizer.modelFrameHz(), 1.0 / 0.1f);
    EXPECT_EQ(diarizer.numSpeakers(), 4);
    EXPECT_EQ(diarizer.timeline()->speakerCapacity(), 4);
    EXPECT_FLOAT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.1f);
    EXPECT_FLOAT_EQ(diarizer.timeline()->config().onsetThreshold, 0.7f) << "the caller's settings were lost";

    // Re-initialising keeps the stored settings and starts a new timeline.
    const auto before = diarizer.timeline();
    // Three seconds complete two chunks, so the zeros expected after initialize replace real
    // counts.
    diarizer.process(speech(3.0, {}), std::nullopt);
    diarizer.initialize(scriptedModel());
    // before still owns the old timeline, so its address cannot be reused and differing pointers
    // do mean a new object.
    EXPECT_NE(diarizer.timeline(), before);
    EXPECT_FLOAT_EQ(diarizer.timeline()->config().onsetThreshold, 0.7f);
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    EXPECT_EQ(diarizer.framesFedToModel(), 0);

    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.targetSampleRate().has_value());
    EXPECT_EQ(diarizer.session(), nullptr);
}

TEST(LSEENDDiarizerTest, TheFirstChunkDropsTheWarmUpFrames) {
    LSEENDDiarizer diarizer(scriptedModel());
    const auto audio = speech(3.0, {});
    // One sample short of the first chunk, so nothing runs and there is no update.
    EXPECT_FALSE(diarizer.process(std::span(audio).first(16095), std::nullopt).has_value());
    const auto first = diarizer.process(std::span(audio).subspan(16095, 1), std::nullopt);
    ASSERT_TRUE(first.has_value());
    // The chunk's 10 frames less 2 warm-up frames leave 8, with 4 slots each: 32 values.
    EXPECT_EQ(first->chunkResult.finalizedFrameCount, 8);
    EXPECT_EQ(first->chunkResult.finalizedPredictions.size(), 32u);
    EXPECT_EQ(diarizer.numFramesProcessed(), 8);
    // Later chunks need only 16000 new samples and lose no frames, so the timeline grows by 10 to
    // 18 while 20 have been fed.
    const auto second = diarizer.process(std::span(audio).subspan(16096, 16000), std::nullopt);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->chunkResult.finalizedFrameCount, 10);
    EXPECT_EQ(diarizer.numFramesProcessed(), 18);
    EXPECT_EQ(diarizer.framesFedToModel(), 20);
    EXPECT_EQ(diarizer.timeline()->numTentativeFrames(), 0) << "every frame is final";
}

TEST(LSEENDDiarizerTest, TonesAreHeardOnTheirSpeakersSlots) {
    LSEENDDiarizer diarizer(scriptedModel());
    // The last two turns overlap from 3.6 to 4.4 s, so two slots must be active at once. Slot 1
    // has no tone and must stay empty.
    const auto audio = speech(6.0, {{0.6, 2.2, 0}, {2.8, 4.4, 2}, {3.6, 5.2, 3}});
    // 3001 does not divide the chunk length, so chunk borders fall at changing places inside the
    // pieces. The last piece is shorter, hence the min.
    for (std::size_t at = 0; at < audio.size(); at += 3001)
        diarizer.process(std::span(audio).subspan(at, std::min<std::size_t>(3001, audio.size() - at)),
                         16000.0);
    const auto framesBeforeTheEnd = diarizer.numFramesProcessed();
    EXPECT_TRUE(diarizer.finalizeSession().has_value());
    const auto& timeline = *diarizer.timeline();
    // The silence pushed through at the end brings every real sample out of the model.
    EXPECT_GT(timeline.numFinalizedFrames(), framesBeforeTheEnd);
    // Adding back the 2 dropped frames gives the audio time covered; 6 s therefore need at least
    // 58 frames.
    EXPECT_GE(static_cast<double>(timeline.numFinalizedFrames() + 2) * 0.1, 6.0);
    expectTurn(timeline, 0, 0.6, 2.2);
    expectTurn(timeline, 2, 2.8, 4.4);
    expectTurn(timeline, 3, 3.6, 5.2);
    EXPECT_TRUE(segmentsOf(timeline, 1).empty());

    // A second finalization changes nothing; process() still runs new audio.
    const auto after = td::describe(timeline);
    EXPECT_FALSE(diarizer.finalizeSession().has_value());
    EXPECT_EQ(td::describe(timeline), after);
}

TEST(LSEENDDiarizerTest, AWholeRecordingGivesTheStreamsTimeline) {
    const auto audio = speech(5.0, {{0.6, 2.0, 1}, {2.5, 4.0, 0}});
    LSEENDDiarizer streamed(scriptedModel());
    streamed.process(audio, std::nullopt);
    streamed.finalizeSession();

    LSEENDDiarizer whole(scriptedModel());
    std::vector<std::int64_t> chunks;
    // Five seconds are 80000 samples, enough for 4 chunks only, as a fifth needs 80096. The
    // silence queued before the flush raises this to 6, so the reported total of 96000 includes
    // padding.
    const auto timeline =
        whole.processComplete(audio, std::nullopt, std::nullopt, true,
                              [&](std::int64_t processed, std::int64_t total, std::int64_t n) {
                                  EXPECT_EQ(processed, n * 16000);
                                  EXPECT_EQ(total, 6 * 16000);
                                  chunks.push_back(n);
                              });
    EXPECT_EQ(chunks, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(timeline, whole.timeline());
    // The streamed diarizer ran 4 chunks in process() and the rest in finalizeSession(), so
    // equality also shows that the split between flushes leaves no trace.
    EXPECT_EQ(td::describe(*timeline), td::describe(*streamed.timeline()));
    EXPECT_TRUE(whole.finalized());

    // From a WAV file at another rate the same turns are heard.
    testing::TemporaryDirectory tmp{"voxtil-lseend-file"};
    const auto wav = tmp.path() / "talk.wav";
    testing::writeWav16(wav, speech(5.0, {{0.6, 2.0, 1}, {2.5, 4.0, 0}}, 1, 44100), 44100);
    // The same diarizer is used again. expectTurn accepts exactly one segment per slot, so
    // segments left from the first run would fail it.
    whole.processComplete(wav, std::nullopt, true, nullptr);
    expectTurn(*whole.timeline(), 1, 0.6, 2.0);
    expectTurn(*whole.timeline(), 0, 2.5, 4.0);
}

TEST(LSEENDDiarizerTest, PiecesAtAnotherRateAddUpToOneConversionOfTheWhole) {
    const auto audio = speech(3.0, {{0.5, 1.5, 1}, {1.8, 2.6, 0}}, 1, 48000);
    LSEENDDiarizer whole(scriptedModel());
    whole.addAudio(audio, 48000.0);
    whole.finalizeSession();
    const auto expected = whole.timeline()->finalizedPredictions();
    // Three seconds become 48000 samples at the model's rate. With the closing silence 4 chunks
    // run, giving 40 - 2 = 38 frames.
    ASSERT_EQ(whole.numFramesProcessed(), 38);
    expectTurn(*whole.timeline(), 1, 0.5, 1.5);

    // None of these sizes is a multiple of 3, so at 48 kHz to 16 kHz no piece converts to a whole
    // number of samples: 7 give 2.33 and 1000 give 333.33. The remainder has to carry over from
    // piece to piece.
    for (const std::size_t size : {1, 7, 160, 1000}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << size << " samples");
        LSEENDDiarizer pieces(scriptedModel());
        for (std::size_t at = 0; at < audio.size(); at += size)
            pieces.process(std::span(audio).subspan(at, std::min(size, audio.size() - at)), 48000.0);
        pieces.finalizeSession();
        EXPECT_EQ(pieces.numFramesProcessed(), whole.numFramesProcessed());
        const auto got = pieces.timeline()->finalizedPredictions();
        EXPECT_EQ(got.size(), expected.size());
        // Goes on to the next size, since the loop below would read past the end of the shorter
        // array.
        if (got.size() != expected.size()) continue;
        float worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - expected[i]));
        // A small tolerance, not equality: converting in pieces may round differently from one
        // conversion of the whole.
        EXPECT_LT(worst, 1e-3f);
    }
}

TEST(LSEENDDiarizerTest, AFailingStepStillHandsTheFramesAlreadyRunToTheTimeline) {
    LSEENDDiarizer diarizer(scriptedModel());
    const auto audio = speech(5.0, {{0.6, 2.0, 1}});
    // Throws from the progress callback of the second chunk, when that chunk has already been
    // through the model.
    const auto fail = [](std::int64_t, std::int64_t, std::int64_t chunks) {
        if (chunks == 2) throw std::runtime_error("stop");
    };
    // Finalizing is off, so no silence is added: the 80000 samples hold 4 complete chunks, 2 run
    // before the error and 2 still queued.
    EXPECT_THROW(diarizer.processComplete(audio, std::nullopt, std::nullopt, false, fail),
                 std::runtime_error);
    // Two chunks ran: the model's state has moved past them, so their frames are on the timeline.
    EXPECT_EQ(diarizer.numFramesProcessed(), 18);
    EXPECT_EQ(diarizer.framesFedToModel(), 20);
    // The stream goes on from there: the rest arrives with the next call.
    diarizer.process();
    // The two remaining chunks add 20 frames to the 18. No second warm-up is dropped, because the
    // fed count had already reached 20.
    EXPECT_EQ(diarizer.numFramesProcessed(), 38);
}

TEST(LSEENDDiarizerTest, ASampleThatIsNotANumberIsRefusedAndLeavesTheStreamAsItWas) {
    const auto audio = speech(5.0, {{0.6, 2.0, 1}, {2.5, 4.0, 0}});
    // 32000 samples are 96 short of a second chunk, so the stream holds unread audio when the bad
    // piece arrives, and losing it would show.
    const auto first = std::span(audio).first(32000);
    const auto rest = std::span(audio).subspan(32000);
    LSEENDDiarizer clean(scriptedModel());
    clean.process(first, std::nullopt);
    clean.process(rest, std::nullopt);
    clean.finalizeSession();
    const auto expected = td::describe(*clean.timeline());

    using Call = std::function<void(LSEENDDiarizer&, std::span<const float>, std::optional<double>)>;
    // The four entry points refuse at different stages. processComplete checks before it resets
    // the stream, while enrollSpeaker has already run the pending audio when the clip is queued
    // and must roll it back.
    const std::vector<std::pair<const char*, Call>> calls = {
        {"addAudio", [](auto& d, auto piece, auto rate) { d.addAudio(piece, rate); }},
        {"process", [](auto& d, auto piece, auto rate) { d.process(piece, rate); }},
        {"processComplete",
         [](auto& d, auto piece, auto rate) { d.processComplete(piece, rate, std::nullopt, true, nullptr); }},
        {"enrollSpeaker", [](auto& d, auto piece, auto rate) { d.enrollSpeaker(piece, rate, "Ada", true); }},
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Each value at the model rate, at the same rate given explicitly, and at a rate resampled first.
    const std::pair<float, std::optional<double>> pieces[] = {
        {std::numeric_limits<float>::quiet_NaN(), std::nullopt}, {inf, 16000.0}, {-inf, 48000.0}};
    for (const auto& [name, call] : calls)
        for (const auto& [bad, rate] : pieces) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(bad) + " at " +
                         (rate ? std::to_string(*rate) : "the model rate"));
            LSEENDDiarizer diarizer(scriptedModel());
            diarizer.process(first, std::nullopt);
            const auto before = pictureOf(diarizer);
            auto piece = speech(1.0, {{0.2, 0.8, 2}}, 7);
            // The bad value sits well inside the piece, so the finite samples ahead of it must not
            // be queued either.
            piece[5000] = bad;
            try {
                call(diarizer, piece, rate);
                ADD_FAILURE() << "no error";
            } catch (const AudioConverterError& error) {
                EXPECT_EQ(error.kind(), AudioConverterError::Kind::conversionFailed);
                EXPECT_STREQ(error.what(),
                             "Audio conversion failed: The audio holds a sample that is not a finite "
                             "number (NaN or infinity)");
            }
            // Compared before more audio arrives, so a leftover in a queue or in the model state
            // is caught at its source and not only through later frames.
            EXPECT_EQ(pictureOf(diarizer), before);
            // The stream goes on as though the refused piece had never been offered.
            diarizer.process(rest, std::nullopt);
            diarizer.finalizeSession();
            EXPECT_EQ(td::describe(*diarizer.timeline()), expected);
        }
}

class LSEENDEnrollmentTest : public ::testing::Test {
protected:
    // Declared before the diarizer, so it is constructed first and destroyed last, and covers the
    // diarizer's whole life.
    testing::LogCapture logs;
    LSEENDDiarizer diarizer{scriptedModel()};
};

TEST_F(LSEENDEnrollmentTest, AnEnrolledSpeakerIsNamedOnTheSlotTheClipActivates) {
    const auto speaker =
        diarizer.enrollSpeaker(speech(2.5, {{0.6, 2.2, 2}}, 3), std::nullopt, "Alice", false);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->index(), 2);
    EXPECT_EQ(speaker->name(), "Alice");
    // The clip's frames helped to choose the slot and were then cleared, so the next stream starts
    // at frame 0.
    EXPECT_EQ(diarizer.timeline()->numFrames(), 0) << "the enrollment's own frames stayed";
    EXPECT_EQ(diarizer.framesFedToModel(), 0);
    EXPECT_FALSE(logs.contains("Enrolling speaker mid session"));
    // The model's memory keeps the clip.
    EXPECT_NE(diarizer.session()->input().state().encRetScale()->value(0), 0.0);

    // The next stream runs on, with the name in place; a complete run without a choice keeps it.
    diarizer.processComplete(speech(5.0, {{0.6, 2.0, 2}}), std::nullopt, std::nullopt, true, nullptr);
    // The timeline held a speaker but no segment when the run started, which is the case where
    // names are kept by default.
    EXPECT_EQ(diarizer.timeline()->speakers().at(2)->name(), "Alice");
    expectTurn(*diarizer.timeline(), 2, 0.6, 2.0);
    // After a run with results, a complete run without a choice starts afresh.
    diarizer.processComplete(speech(5.0, {}), std::nullopt, std::nullopt, true, nullptr);
    // The previous run left segments, so the default now drops the speakers, and the silent
    // recording adds no new ones.
    EXPECT_TRUE(diarizer.timeline()->speakers().empty());
}

TEST_F(LSEENDEnrollmentTest, AnEnrollmentThatNamesNobodyLeavesTheStreamAsItWas) {
    // A stream under way, with a chunk's worth of audio still queued.
    diarizer.process(speech(4.7, {{0.6, 2.0, 1}, {2.6, 3.4, 0}}), std::nullopt);
    // Succeeds in the middle of a stream, which clears the segments so far but leaves Carol on
    // slot 3 for the cases below.
    ASSERT_TRUE(diarizer.enrollSpeaker(speech(2.5, {{0.6, 2.2, 3}}, 4), std::nullopt, "Carol", false));
    // New speech gives the timeline segments again, so the picture taken next holds results, a
    // named speaker and a partly filled queue.
    diarizer.process(speech(4.7, {{0.6, 2.0, 1}}, 9), std::nullopt);
    ASSERT_TRUE(diarizer.timeline()->hasSegments());
    const auto before = pictureOf(diarizer);
    // Carol's enrollment met a timeline with segments and logged the same warning; clearing it
    // ties the later check to the failing cases.
    logs.clear();

    struct Case {
        const char* what;
        std::vector<float> clip;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"a silent clip", speech(2.5, {}, 6), "Dan"},
        // Speaker 3 is already Carol: without leave to overwrite, no slot can be named.
        {"a clip of a named speaker", speech(2.5, {{0.6, 2.2, 3}}, 7), "Erin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(diarizer.enrollSpeaker(c.clip, std::nullopt, c.name, false), nullptr);
        // Both cases are held against the one picture taken before the loop, so small changes
        // adding up over repeated rollbacks would be noticed as well.
        EXPECT_EQ(pictureOf(diarizer), before);
    }
    EXPECT_TRUE(logs.contains(
        "WARN LSEENDDiarizer: Enrolling speaker mid session. The timeline will be reset if successful."));

    // An error half-way (the clip's rate is refused after the stream's audio was already run) also
    // puts everything back.
    EXPECT_THROW(diarizer.enrollSpeaker(speech(2.5, {{0.6, 2.2, 2}}), -1.0, "Fay", false), std::exception);
    EXPECT_EQ(pictureOf(diarizer), before);

    // With leave to overwrite, the named slot takes the new name.
    const auto renamed = diarizer.enrollSpeaker(speech(2.5, {{0.6, 2.2, 3}}, 8), std::nullopt, "Gus", true);
    ASSERT_TRUE(renamed);
    // The slot number is unchanged: overwriting replaces the name on slot 3 and does not move the
    // speaker elsewhere.
    EXPECT_EQ(renamed->index(), 3);
    EXPECT_EQ(renamed->name(), "Gus");
}

TEST_F(LSEENDEnrollmentTest, AnEnrollmentPutBackKeepsTheStreamsLastResampledSamples) {
    // At 48 kHz the last few samples of the stream so far are still in the resampler's filter when an
    // enrollment begins; put back, the enrollment dropped them with the filter (about 21 ms), and the
    // rest of the stream ran that much early. It ends the stream as audio at the model's rate would.
    const auto first = speech(4.7, {{0.6, 2.0, 1}, {2.6, 3.4, 0}}, 1, 48000);
    const auto second = speech(3.0, {{0.4, 2.0, 1}}, 9, 48000);
    // The reference stream: the same two recordings with the resampled audio ended between them,
    // and no enrollment.
    LSEENDDiarizer ended{scriptedModel()};
    ended.process(first, 48000.0);
    // Goes straight to the provider, because addAudio returns on an empty span before reaching it.
    ended.session()->enqueueAudio({}, std::nullopt);
    ended.process(second, 48000.0);

    diarizer.process(first, 48000.0);
    // The clip is silent, so it names nobody and takes the rollback path.
    EXPECT_EQ(diarizer.enrollSpeaker(speech(2.5, {}, 6), std::nullopt, "Dan", false), nullptr);
    diarizer.process(second, 48000.0);
    // Compared before finalizing, while the unread queues still show whether the filter's last
    // samples arrived.
    EXPECT_EQ(pictureOf(diarizer), pictureOf(ended));
    diarizer.finalizeSession();
    ended.finalizeSession();
    EXPECT_EQ(td::describe(*diarizer.timeline()), td::describe(*ended.timeline()));
}

}  // namespace
}  // namespace aurelon
