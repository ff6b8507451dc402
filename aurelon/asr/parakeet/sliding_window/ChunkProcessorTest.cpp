/*
 * Checks the transcription of long recordings in overlapping windows: planning, sharing windows
 * among workers, merging at the seams, caching, retries, cancellation and errors. Most tests build
 * a recording whose tokens sit at known frames, run it through the processor with a fake
 * recogniser, and compare the merged tokens with those the recording holds. A word lost or doubled
 * at a seam therefore shows up as a plain mismatch. Other tests call decodeWindow directly to
 * reach the handling of a single window. The fake's log of calls shows which worker decoded what,
 * and how often.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/ChunkProcessor.h"
#include "aurelon/asr/parakeet/sliding_window/FakeChunkRecognizer.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/dispatch/Task.h"
#include "platform/dispatch/ThreadPool.h"

namespace aurelon {
namespace {

using testing_chunks::FakeChunkRecognizer;
using testing_chunks::spokenTokens;

// The tokens the recording holds: frame 10 k carries 1 + (k - 1) % 99.
std::vector<std::pair<int, double>> expectedTokens(std::int64_t samples) {
    std::vector<std::pair<int, double>> out;
    // A token is expected only if its whole frame fits: 100000 samples hold 78 full frames, so the
    // last token is k = 7 at frame 70. A frame is 1280 samples at 16000 per second, hence 0.08 s.
    for (std::int64_t k = 1; k * 10 * 1280 + 1280 <= samples; ++k)
        out.emplace_back(static_cast<int>(1 + (k - 1) % 99), static_cast<double>(k * 10) * 0.08);
    return out;
}

// Reduces a result to ids and start times, the two things expectedTokens can predict. The result
// must carry token timings, since they are dereferenced unchecked.
std::vector<std::pair<int, double>> tokensOf(const ASRResult& result) {
    std::vector<std::pair<int, double>> out;
    for (const auto& t : *result.tokenTimings) out.emplace_back(t.tokenId, t.startTime);
    return out;
}

class ChunkProcessorTest : public ::testing::Test {
protected:
    platform::dispatch::ThreadPool pool{4};

    // Makes a new processor for each call, so nothing but the recogniser and the optional cache
    // carries over between two runs. The nominal length is the source's own; a test that needs
    // them to differ builds its processor itself.
    ASRResult run(FakeChunkRecognizer& recognizer, const AudioSampleSource& source,
                  BatchWindowReuseCache* reuse = nullptr,
                  const ChunkProcessor::ProgressHandler& progress = {}, std::stop_token stop = {}) {
        ChunkProcessor processor(source, source.sampleCount(), reuse);
        processor.setThreadPool(&pool);
        return processor.process(recognizer, ChunkProcessor::Clock::now(), progress, std::nullopt, stop);
    }
};

TEST_F(ChunkProcessorTest, EveryWordOnceAcrossSeamsForEachPlanner) {
    struct Case {
        const char* name;
        std::optional<AsrModelVersion> version;
        bool melContext;
        std::vector<double> ladder;
    };
    const Case cases[] = {
        {"regular starts with mel context", AsrModelVersion::v2, true, {}},
        {"pause-aligned starts with speech-end trimming", AsrModelVersion::v3, false, {}},
        {"late pauses with an encoder ladder", AsrModelVersion::v3, false, {5.0, 10.0, 15.0}},
        {"no model set", std::nullopt, true, {}},
    };
    // The length is not a whole number of frames: 1040777 samples are 813 frames and 137 samples
    // over. The last expected token is k = 81 at frame 810, close to the end, so the final
    // window's tail is tested too.
    const std::int64_t samples = 16000 * 65 + 777;
    ArrayAudioSampleSource source(spokenTokens(samples));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChunkRecognizer recognizer;

        recognizer.version = c.version;
        recognizer.melContext = c.melContext;
        recognizer.ladder = c.ladder;
        const ASRResult result = run(recognizer, source);
        EXPECT_EQ(tokensOf(result), expectedTokens(samples));
        EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(samples) / 16000.0);
        EXPECT_EQ(result.text.substr(0, 12), "w1 w2 w3 w4 ");
    }
}

TEST_F(ChunkProcessorTest, SerialAndParallelDecodingGiveTheSameText) {
    const std::int64_t samples = 16000 * 100;
    ArrayAudioSampleSource source(spokenTokens(samples, 7));
    FakeChunkRecognizer serial;
    serial.configValue.parallelChunkConcurrency = 1;
    FakeChunkRecognizer parallel;
    parallel.configValue.parallelChunkConcurrency = 4;
    FakeChunkRecognizer zero;
    // A concurrency of zero must still transcribe the recording, with the same text and the same
    // number of decodes as one worker.
    zero.configValue.parallelChunkConcurrency = 0;
    const ASRResult a = run(serial, source), b = run(parallel, source), c = run(zero, source);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.tokenTimings, b.tokenTimings);
    EXPECT_EQ(a.text, c.text);
    // One worker decodes everything; four share the windows.
    std::set<int> serialWorkers, parallelWorkers;
    // The workers are gathered into sets because the order of calls in the parallel log depends on
    // scheduling, while the set of workers used does not.
    for (const auto& call : serial.log->calls) serialWorkers.insert(call.worker);
    for (const auto& call : parallel.log->calls) parallelWorkers.insert(call.worker);
    EXPECT_EQ(serialWorkers, std::set<int>{0});
    EXPECT_EQ(parallelWorkers.size(), 4u);
    EXPECT_EQ(zero.log->calls.size(), serial.log->calls.size());
}

TEST_F(ChunkProcessorTest, AFreedWorkerTakesTheNextWindow) {
    // 6 windows of regular planning: 16000 * 70 samples.
    ArrayAudioSampleSource source(spokenTokens(16000 * 70));
    // Thread timing differs from run to run, so the hand-over rule is checked several times.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        FakeChunkRecognizer recognizer;
        std::vector<double> progress;
        std::vector<std::int64_t> reported;
        recognizer.onReport = [&](std::int64_t index, std::int64_t count, std::int64_t, std::int64_t,
                                  const std::vector<int>&) {
            EXPECT_EQ(count, 6);
            reported.push_back(index);
        };
        const ASRResult result = run(recognizer, source, nullptr, [&](double f) { progress.push_back(f); });
        EXPECT_EQ(tokensOf(result), expectedTokens(16000 * 70));

        // Finds the worker that decoded a window by the window's start. Starts lie 206080 samples
        // apart, which is exactly 161 frames, so window 3 begins at frame 483. The result is -1 if
        // no call began there.
        auto workerOf = [&](std::int64_t window) {
            for (const auto& call : recognizer.log->calls)
                if (call.globalFrameOffset == window * 206080 / 1280) return call.worker;
            return -1;
        };
        // The first four windows start on workers 0 to 3; every later window waits for a window to
        // finish and goes to the worker that finished first (first in, first out).
        for (int w = 0; w < 4; ++w) EXPECT_EQ(workerOf(w), w);
        // The order of reports is the order in which windows finished. The size is asserted first
        // because the next lines index into the list.
        ASSERT_EQ(reported.size(), 6u);
        EXPECT_EQ(workerOf(4), workerOf(reported[0]));
        EXPECT_EQ(workerOf(5), workerOf(reported[1]));
        // One progress value per window but the last, each chunkEnd / total, non-decreasing.
        ASSERT_EQ(progress.size(), 5u);
        // Windows may finish out of order, yet the reported fraction must not fall. The first
        // value is the end of window 0, 238080 samples, over the total of 1120000.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_DOUBLE_EQ(progress[0], 238080.0 / (16000.0 * 70));
    }
}

TEST_F(ChunkProcessorTest, CancellationStopsAllWindowTasks) {
    ArrayAudioSampleSource source(spokenTokens(16000 * 80));
    FakeChunkRecognizer recognizer;
    // The gate holds decodes inside the fake, so the cancellation arrives while windows are known
    // to be running.
    recognizer.log->gated = true;
    std::stop_source stop;
    // Starts at -1 so that a run which never reaches the cancellation handler cannot pass for one
    // that left no decode active.
    std::atomic<int> activeAtReturn{-1};
    // The transcription blocks until it ends, so it runs in a task of its own while the test
    // thread controls the gate.
    platform::dispatch::Task<void> task([&](std::stop_token) {
        try {
            run(recognizer, source, nullptr, {}, stop.get_token());
            ADD_FAILURE() << "the transcription finished despite the cancellation";
        } catch (const platform::dispatch::CancellationError&) {
            std::lock_guard lock(recognizer.log->mutex);
            activeAtReturn = recognizer.log->active;
        }
    });
    // The order matters. Waiting for four calls makes sure every worker is busy, and the stop is
    // requested before the gate opens. With the gate opened first, a freed worker could start a
    // fifth window before the stop was seen.
    recognizer.log->waitForCalls(4);
    stop.request_stop();
    recognizer.log->openGate();
    task.wait();
    // The count was read as the exception arrived, so zero means that the processor waited for its
    // running decodes before it threw. They use the recogniser and the source, which belong to the
    // caller.
    EXPECT_EQ(activeAtReturn.load(), 0);
    // No window was started after the cancellation.
    EXPECT_EQ(recognizer.log->callCount(), 4u);
}

TEST_F(ChunkProcessorTest, AFailingWindowFailsTheTranscription) {
    ArrayAudioSampleSource source(spokenTokens(16000 * 80));
    FakeChunkRecognizer recognizer;
    recognizer.adjust = [](std::int64_t offset, std::int64_t, TdtHypothesis& h) {
        // Damages only window 3, which starts at frame 483, leaving it one timestamp short of its
        // ids. One bad window must fail the whole run and not just leave a hole in the text.
        if (offset == 3 * 206080 / 1280) h.timestamps.pop_back();
    };
    try {
        run(recognizer, source);
        FAIL() << "expected an error";
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(),
                     "ASR processing failed: Token, timestamp, and confidence arrays are misaligned");
    }
}

TEST_F(ChunkProcessorTest, ReuseCacheServesRepeatedWindowsAndNeverStoresMisalignedOnes) {
    ArrayAudioSampleSource source(spokenTokens(16000 * 40));
    BatchWindowReuseCache cache(32);
    FakeChunkRecognizer recognizer;
    const ASRResult first = run(recognizer, source, &cache);
    // The count is taken after the first run; an unchanged count after the second means that every
    // window came from the cache.
    const std::size_t decodes = recognizer.log->callCount();
    const ASRResult second = run(recognizer, source, &cache);
    EXPECT_EQ(recognizer.log->callCount(), decodes);
    EXPECT_EQ(first.text, second.text);

    // A misaligned decode is rejected before it reaches the cache.
    BatchWindowReuseCache fresh(32);
    ChunkProcessor processor(source, source.sampleCount(), &fresh);
    FakeChunkRecognizer misaligned;
    misaligned.adjust = [](std::int64_t, std::int64_t, TdtHypothesis& h) {
        // One confidence more than there are tokens is enough to count as misaligned.
        h.tokenConfidences.push_back(0.5f);
    };
    const ChunkProcessor::PlannedWindow window{0, 0, 0, 0, 238080, 238080, false};
    std::vector<float> samples = spokenTokens(238080);
    EXPECT_THROW(processor.decodeWindow(samples, std::ssize(samples), window, AsrModelVersion::v2,
                                        std::nullopt, misaligned, 0, 2, 240000, std::nullopt, {}),
                 ASRError);
    EXPECT_EQ(fresh.statistics().entries, 0);
    // Shorter durations become zeros.
    FakeChunkRecognizer shortDurations;
    // Missing durations are tolerated, unlike missing timestamps or confidences. With even one
    // absent, the others cannot be relied on to match their tokens, so all of them are replaced by
    // zero.
    shortDurations.adjust = [](std::int64_t, std::int64_t, TdtHypothesis& h) { h.tokenDurations.pop_back(); };
    const auto result = processor.decodeWindow(samples, std::ssize(samples), window, AsrModelVersion::v2,
                                               std::nullopt, shortDurations, 3, 2, 240000, std::nullopt, {});
    ASSERT_FALSE(result.tokens.empty());
    // The worker number passed in comes back with the result, so the caller can tell which worker
    // has become free.
    EXPECT_EQ(result.workerIndex, 3);
    for (const auto& t : result.tokens) EXPECT_EQ(t.duration, 0);
}

TEST_F(ChunkProcessorTest, EmptyDecodesOfSpeechAreRetriedOnlyForTheV3Family) {
    // Loud audio without tokens: the first decode is empty.
    std::vector<float> samples(200000);
    // The sign flips on every sample, so the signal averages to zero but keeps a steady level of
    // 0.004. It counts as sound although it holds no token.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 ? 0.004f : -0.004f;
    ArrayAudioSampleSource source(samples);
    ChunkProcessor processor(source, static_cast<std::int64_t>(samples.size()));
    const ChunkProcessor::PlannedWindow window{0, 0, 0, 0, 200000, 200000, true};

    FakeChunkRecognizer v2;
    processor.decodeWindow(samples, std::ssize(samples), window, AsrModelVersion::v2, std::nullopt, v2, 0, 2,
                           240000, std::nullopt, {});
    EXPECT_EQ(v2.log->callCount(), 1u);

    FakeChunkRecognizer v3;
    v3.version = AsrModelVersion::v3;
    v3.adjust = [](std::int64_t, std::int64_t policy, TdtHypothesis& h) {
        // The fake stays silent under the other policies, so the window is recovered only if the
        // retries get as far as the trimmed tail.
        if (policy == InferenceLengthPolicy::trimmedTail.rawValue) {
            h.ySequence = {5, 6};
            h.timestamps = {1, 2};
            h.tokenConfidences = {0.9f, 0.8f};
            h.tokenDurations = {1, 1};
        }
    };
    const auto recovered = processor.decodeWindow(samples, std::ssize(samples), window, AsrModelVersion::v3,
                                                  std::nullopt, v3, 0, 2, 240000, std::nullopt, {});
    EXPECT_EQ(recovered.tokens.size(), 2u);
    // One normal decode and three retries. The fourth call is the one that finds tokens, and the
    // retries stop there.
    ASSERT_EQ(v3.log->callCount(), 4u);
    EXPECT_EQ(v3.log->calls[3].policy, InferenceLengthPolicy::trimmedTail.rawValue);

    FakeChunkRecognizer hopeless;
    hopeless.version = AsrModelVersion::wren3;
    processor.decodeWindow(samples, std::ssize(samples), window, AsrModelVersion::wren3, std::nullopt,
                           hopeless, 0, 2, 240000, std::nullopt, {});
    // When nothing helps, the attempts end after six calls in all, the first decode included, so a
    // window without recognisable speech has a bounded cost.
    EXPECT_EQ(hopeless.log->callCount(), 6u);
}

TEST_F(ChunkProcessorTest, WindowTaskEdgeCases) {
    ArrayAudioSampleSource source({});
    ChunkProcessor processor(source, 0);
    FakeChunkRecognizer recognizer;
    const ChunkProcessor::PlannedWindow window{4, 0, 0, 0, 0, 0, true};
    std::vector<float> nothing;
    const auto empty = processor.decodeWindow(nothing, 0, window, AsrModelVersion::v2, std::nullopt,
                                              recognizer, 1, 2, 240000, std::nullopt, {});
    // An empty window keeps its index, so its result still has a place among the others, and the
    // recogniser is not called for it.
    EXPECT_EQ(empty.index, 4);
    EXPECT_TRUE(empty.tokens.empty());
    EXPECT_EQ(recognizer.log->callCount(), 0u);
    // A decoder state that cannot be made is an error, not an abort.
    std::vector<float> frameOfSound(1280, 0.1f);
    EXPECT_THROW(processor.decodeWindow(frameOfSound, 1280, window, AsrModelVersion::v2, std::nullopt,
                                        recognizer, 0, -1, 240000, std::nullopt, {}),
                 ASRError);

    // A worker's buffer that last held a longer window: the decode sees this window's samples, then
    // silence up to the model's length, never the earlier window's tail.
    std::vector<float> reused = spokenTokens(240000);
    const std::vector<float> fresh = spokenTokens(100000);
    const ChunkProcessor::PlannedWindow shortLast{5, 0, 0, 0, 100000, 100000, true};
    FakeChunkRecognizer inspecting;
    std::vector<float> seen;
    inspecting.onSamples = [&](std::span<const float> samples, std::int64_t length) {
        EXPECT_EQ(length, 100000);
        // Copies the samples, because the span is only a view of a buffer that may change or go
        // away once the decode is over.
        seen.assign(samples.begin(), samples.end());
    };
    const auto heard = processor.decodeWindow(reused, 100000, shortLast, AsrModelVersion::v2, std::nullopt,
                                              inspecting, 0, 2, 240000, std::nullopt, {});
    ASSERT_EQ(seen.size(), 240000u);
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), seen.begin()));
    EXPECT_TRUE(std::all_of(seen.begin() + 100000, seen.end(), [](float v) { return v == 0.0f; }));
    // The 100000 samples hold 78 whole frames and so seven tokens, at frames 10 to 70. An eighth
    // would have come from the old tail.
    EXPECT_EQ(heard.tokens.size(), 7u);

    // The tail check needs at least 7680 samples, six frames. One sample fewer gives false even
    // for pure silence, and at full length a single loud sample at the end is enough to fail it.
    EXPECT_FALSE(ChunkProcessor::hasQuietTail(std::vector<float>(7679, 0.0f), 0.01f));
    EXPECT_TRUE(ChunkProcessor::hasQuietTail(std::vector<float>(7680, 0.0f), 0.01f));
    std::vector<float> loudEnd(7680, 0.0f);
    loudEnd.back() = 1.0f;
    EXPECT_FALSE(ChunkProcessor::hasQuietTail(loudEnd, 0.01f));
}

TEST_F(ChunkProcessorTest, NoWindowAndOneWindowResults) {
    ArrayAudioSampleSource none({});
    FakeChunkRecognizer recognizer;
    const ASRResult empty = run(recognizer, none);
    EXPECT_EQ(empty.text, "");
    EXPECT_FLOAT_EQ(empty.confidence, 0.1f);
    // Timings are present but empty, so callers can tell a result without words from one that
    // carries no timings.
    ASSERT_TRUE(empty.tokenTimings);
    EXPECT_TRUE(empty.tokenTimings->empty());

    // One window: timestamps are only made non-decreasing.
    ArrayAudioSampleSource one(spokenTokens(200000));
    FakeChunkRecognizer single;
    single.adjust = [](std::int64_t, std::int64_t, TdtHypothesis& h) {
        // The first token is at frame 10, or 0.8 s, and the second is forced back to frame 0. It
        // must be raised to 0.8 s with the token order kept. Sorting would give 0 and 0.8 s and
        // fail the comparison.
        if (h.timestamps.size() >= 2) h.timestamps[1] = 0;
    };
    const ASRResult result = run(single, one);
    ASSERT_GE(result.tokenTimings->size(), 2u);
    EXPECT_DOUBLE_EQ((*result.tokenTimings)[1].startTime, (*result.tokenTimings)[0].startTime);
}

TEST_F(ChunkProcessorTest, DualDecodeArbitrationProbesPlansAndDecodesOneWindowAtATime) {
    // Static so that the sink, which captures nothing, can use it. It therefore keeps its contents
    // between repeated runs of the test and is emptied first.
    static std::vector<std::string> debugLines;
    debugLines.clear();
    AppLogger::Sinks sinks = AppLogger::defaultSinks();
    sinks.writeSystemLog = [](AppLogger::Level level, std::string_view, std::string_view category,
                              std::string_view message) {
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix.
        if (level == AppLogger::Level::debug && category == "ChunkProcessor" &&
            message.rfind("[dual-decode probe]", 0) == 0)
            debugLines.emplace_back(message);
    };
    sinks.systemLogEnabled = [](AppLogger::Level) { return true; };
    AppLogger::setSinks(sinks);

    const std::int64_t samples = 16000 * 50;
    ArrayAudioSampleSource source(spokenTokens(samples));
    FakeChunkRecognizer recognizer;
    recognizer.configValue.dualDecodeArbitration = true;
    recognizer.version = AsrModelVersion::v3;
    recognizer.melContext = false;
    std::vector<double> progress;
    std::vector<std::int64_t> reported;
    recognizer.onReport = [&](std::int64_t index, std::int64_t, std::int64_t, std::int64_t,
                              const std::vector<int>&) { reported.push_back(index); };
    const ASRResult result = run(recognizer, source, nullptr, [&](double f) { progress.push_back(f); });
    AppLogger::setSinks(AppLogger::defaultSinks());

    EXPECT_EQ(tokensOf(result), expectedTokens(samples));
    // Window 0 alone, then the probe windows in three plans, all on the calling recogniser.
    for (const auto& call : recognizer.log->calls) EXPECT_EQ(call.worker, 0);
    ASSERT_EQ(debugLines.size(), 1u);
    EXPECT_EQ(debugLines[0].rfind("[dual-decode probe] A=(n=", 0), 0u);
    // The line ends with the plan that was chosen; for this recording it is A.
    EXPECT_EQ(debugLines[0].substr(debugLines[0].size() - 4), "-> A");
    ASSERT_GE(progress.size(), 2u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // On this path the last value is a full 1.0, while the parallel path reports nothing for its
    // last window.
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    ASSERT_FALSE(reported.empty());
    // Windows are decoded one at a time, so they must be reported in strict order from 0, with no
    // gap and no repeat.
    for (std::size_t i = 0; i < reported.size(); ++i) EXPECT_EQ(reported[i], static_cast<std::int64_t>(i));

    // The same recording through the regular path gives the same words.
    FakeChunkRecognizer regular;
    regular.version = AsrModelVersion::v3;
    regular.melContext = false;
    EXPECT_EQ(run(regular, source).text, result.text);
}

TEST_F(ChunkProcessorTest, AShortLastWindowHearsNothingOfEarlierWindows) {
    // The source ends before the recording's nominal length: the last window's samples past it must
    // be silence, not what an earlier window read.
    const std::int64_t spoken = 16000 * 25;
    ArrayAudioSampleSource source(spokenTokens(spoken));
    FakeChunkRecognizer recognizer;
    // Claims 496000 samples for a source of 400000. With starts 206080 apart, the third window
    // begins at 412160, wholly past the end of the source. If its buffer still held earlier
    // samples, their tokens would turn up as extra words after the 25th second.
    ChunkProcessor processor(source, 16000 * 31);
    processor.setThreadPool(&pool);
    const ASRResult result = processor.process(recognizer, ChunkProcessor::Clock::now());
    EXPECT_EQ(tokensOf(result), expectedTokens(spoken));
}

}  // namespace
}  // namespace aurelon
