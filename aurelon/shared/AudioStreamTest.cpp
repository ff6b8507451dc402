/*
 * Feeds numbered samples into AudioStream and checks which samples come out in each chunk and at
 * what stream time. Chunks are taken both ways a stream offers them: pushed to a bound callback
 * during write(), or pulled with readChunkIfAvailable() when nothing is bound. The first tests use
 * plain float samples at the stream's own rate, so every expected index and time can be worked out
 * by hand. The later ones write platform buffers at other rates, where resampling allows only a
 * tolerance and a range of chunk counts. Detached delivery is checked last, after the pool has
 * been joined.
 */
#include "aurelon/shared/AudioStream.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/shared/AudioConverter.h"
#include "platform/dispatch/ThreadPool.h"
#include "testing/audio/Tone.h"

namespace aurelon {
namespace {

using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

// Samples whose values are their own index, so every chunk shows which audio it holds.
std::vector<float> ramp(size_t from, size_t count) {
    // A float holds whole numbers exactly up to 2^24, far above the largest index used here
    // (55999), so chunks can be compared with == and no tolerance.
    std::vector<float> out(count);
    std::iota(out.begin(), out.end(), static_cast<float>(from));
    return out;
}

// Gathers pushed chunks without a lock, which suits only the plain bind(), whose callback runs on
// the writing thread. The callback captures `this`, so the object must stay in place and outlive
// the writes made while it is bound.
struct Collected {
    std::vector<AudioStream::Chunk> chunks;
    AudioStream::Callback callback() {
        return [this](std::vector<float> chunk, double start) {
            chunks.push_back({std::move(chunk), start});
        };
    }
};

TEST(AudioStreamTest, DerivedSizesAndCreationErrors) {
    AudioStream stream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000,
                       std::nullopt);
    // 1.0 s at 16000 Hz is 16000 samples. With no skip given, the skip equals the chunk, so chunks
    // lie end to end and the overlap is 0.
    EXPECT_EQ(stream.chunkSize(), 16000);
    EXPECT_EQ(stream.skipSize(), 16000);
    EXPECT_EQ(stream.chunkOverlap(), 0);
    EXPECT_EQ(stream.overlapSize(), 0);
    // Capacity 32,000: two seconds fit without dropping anything.
    stream.write(ramp(0, 32000));
    // With no callback bound, the write only stores the audio. Each read then takes one chunk and
    // moves on by one skip, here a whole chunk.
    EXPECT_EQ(stream.readChunkIfAvailable()->chunk, ramp(0, 16000));
    EXPECT_EQ(stream.readChunkIfAvailable()->chunk, ramp(16000, 16000));

    struct Case {
        double duration;
        std::optional<double> skip, capacity;
        double rate;
        AudioStreamError::Kind kind;
    };
    // Lengths are judged in samples: 0.00003 s at 16000 Hz is 0.48 of a sample and a skip of
    // 0.00001 s is 0.16, both below one. A capacity of 0.5 s is 8000 samples, half of the 16000 a
    // chunk needs. A rate of 0 is reported as a bad duration, since no duration gives a sample
    // then.
    const Case cases[] = {
        {0.00003, std::nullopt, std::nullopt, 16000, AudioStreamError::Kind::invalidChunkDuration},
        {1.0, 2.0, std::nullopt, 16000, AudioStreamError::Kind::invalidChunkSkip},
        {1.0, 0.00001, std::nullopt, 16000, AudioStreamError::Kind::invalidChunkSkip},
        {1.0, std::nullopt, 0.5, 16000, AudioStreamError::Kind::bufferTooSmall},
        {1.0, 2.0, 0.5, 16000, AudioStreamError::Kind::invalidChunkSkip},  // checked in order
        {std::nan(""), std::nullopt, std::nullopt, 16000, AudioStreamError::Kind::invalidChunkDuration},
        {1.0, std::nullopt, std::nullopt, 0, AudioStreamError::Kind::invalidChunkDuration},
        {1.0, std::nan(""), std::nullopt, 16000, AudioStreamError::Kind::invalidChunkSkip},
        {1.0, std::nullopt, INFINITY, 16000, AudioStreamError::Kind::bufferTooSmall},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        // The exception is caught by hand because its kind matters as well as its type; a
        // constructor that returns normally is recorded as a failure too.
        try {
            AudioStream s(c.duration, c.skip, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, c.rate,
                          c.capacity);
            ADD_FAILURE() << "created";
        } catch (const AudioStreamError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
    }
    // A start time whose sample index cannot be counted is refused as the block times are: every
    // chunk would start at NaN, and a timed write measured its gap from an end that had overflowed.
    for (double start : {std::nan(""), double(INFINITY), -double(INFINITY), 1e20, -1e20}) {
        SCOPED_TRACE(start);
        // 1e20 is finite, but times 16000 it gives index 1.6e24, far past the 2^62 limit. Both
        // startup strategies are tried, so the refusal is shown not to depend on how the buffer is
        // first filled.
        for (const auto startup : {Startup::startSilent, Startup::waitForFullChunk}) {
            EXPECT_THROW(
                AudioStream(1.0, std::nullopt, start, Chunking::useFixedSkip, startup, 16000, std::nullopt),
                std::invalid_argument);
        }
    }
    // The number in the text is the place of the case in Kind counted from 0, so invalidChunkSkip,
    // the second, reads as error 1.
    EXPECT_STREQ(AudioStreamError::invalidChunkSkip().what(),
                 "The operation couldn\u2019t be completed. (Aurelon.AudioStreamError error 1.)");
}

TEST(AudioStreamTest, StartSilentDeliversAFullChunkAfterOneSkip) {
    AudioStream stream(1.0, 0.5, 10.0, Chunking::useFixedSkip, Startup::startSilent, 16000, std::nullopt);
    Collected got;
    stream.bind(got.callback());
    // The overlap of 8000 silent samples is already in place, so 7999 more make 15999, one short
    // of a chunk. The single sample written next completes it.
    stream.write(ramp(0, 7999));
    EXPECT_TRUE(got.chunks.empty());
    stream.write(ramp(7999, 1));
    ASSERT_EQ(got.chunks.size(), 1u);
    // The silence counts as audio before the start time: 10.0 less the overlap of 0.5 s gives 9.5.
    EXPECT_EQ(got.chunks[0].chunkStartTime, 9.5);
    std::vector<float> expected(8000, 0.0f);
    const auto audio = ramp(0, 8000);
    expected.insert(expected.end(), audio.begin(), audio.end());
    EXPECT_EQ(got.chunks[0].chunk, expected);
    // One write can deliver several chunks. The 8000 samples kept as overlap plus these 16000 make
    // 24000, enough for a chunk at 10.0 and, one skip of 8000 later, another at 10.5.
    stream.write(ramp(8000, 16000));
    ASSERT_EQ(got.chunks.size(), 3u);
    EXPECT_EQ(got.chunks[1].chunkStartTime, 10.0);
    EXPECT_EQ(got.chunks[1].chunk, ramp(0, 16000));
    EXPECT_EQ(got.chunks[2].chunkStartTime, 10.5);
    EXPECT_EQ(got.chunks[2].chunk, ramp(8000, 16000));
}

TEST(AudioStreamTest, RampUpGrowsTheChunksBySkipsFromTheStart) {
    AudioStream stream(1.0, 0.25, 3.0, Chunking::useFixedSkip, Startup::rampUpChunkSize, 16000, std::nullopt);
    Collected got;
    stream.bind(got.callback());
    // Each write is exactly one skip (0.25 s, 4000 samples), so each completes one chunk, during
    // the ramp and after it.
    for (int i = 0; i < 8; ++i) stream.write(ramp(4000 * i, 4000));
    ASSERT_EQ(got.chunks.size(), 8u);
    const size_t sizes[] = {4000, 8000, 12000, 16000, 16000, 16000, 16000, 16000};
    // While the chunks grow they all begin at 3.0; the start moves only once the full 16000 is
    // reached. Chunk 5 ends at sample 24000, so it begins at 8000, which is 3.0 + 0.5 = 3.5 s.
    const double starts[] = {3.0, 3.0, 3.0, 3.0, 3.25, 3.5, 3.75, 4.0};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(got.chunks[i].chunk.size(), sizes[i]) << i;
        EXPECT_DOUBLE_EQ(got.chunks[i].chunkStartTime, starts[i]) << i;
        // The index is made signed before 3 is subtracted; in size_t the first three chunks would
        // wrap to a huge number instead of going below 0 and being raised to it by max.
        EXPECT_EQ(got.chunks[i].chunk.front(), static_cast<float>(std::max<long>(0, 4000 * (long(i) - 3))))
            << i;
    }
}

TEST(AudioStreamTest, AWriterRunningAheadOverflowsByStrategy) {
    for (auto strategy : {Chunking::useFixedSkip, Chunking::useMostRecent}) {
        SCOPED_TRACE(static_cast<int>(strategy));
        AudioStream stream(1.0, 0.5, 0, strategy, Startup::waitForFullChunk, 16000, std::nullopt);
        // Reading before a chunk is ready gives an empty optional; it does not wait for audio.
        EXPECT_FALSE(stream.readChunkIfAvailable());
        stream.write(ramp(0, 48000));
        std::vector<AudioStream::Chunk> chunks;
        while (auto chunk = stream.readChunkIfAvailable()) chunks.push_back(*chunk);
        if (strategy == Chunking::useFixedSkip) {
            // The single write is more than the buffer keeps, and samples 24000 to 47999 survive.
            // That is one chunk plus one skip, hence chunks at 24000 / 16000 = 1.5 s and 2.0 s,
            // after which 8000 samples are too few for a third.
            ASSERT_EQ(chunks.size(), 2u);
            EXPECT_EQ(chunks[0].chunkStartTime, 1.5);
            EXPECT_EQ(chunks[0].chunk, ramp(24000, 16000));
            EXPECT_EQ(chunks[1].chunkStartTime, 2.0);
            EXPECT_EQ(chunks[1].chunk, ramp(32000, 16000));
        } else {
            // Here the newest 16000 samples are taken at once and the older ones passed over:
            // 48000 - 16000 = 32000, which lies at 2.0 s.
            ASSERT_EQ(chunks.size(), 1u);
            EXPECT_EQ(chunks[0].chunkStartTime, 2.0);
            EXPECT_EQ(chunks[0].chunk, ramp(32000, 16000));
            // The last overlap stays: one skip more makes the next chunk.
            stream.write(ramp(48000, 8000));
            // The kept overlap, 40000 to 47999, joins the 8000 new samples, so the start moves
            // from 2.0 by one skip to 2.5.
            const auto next = stream.readChunkIfAvailable();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->chunkStartTime, 2.5);
            EXPECT_EQ(next->chunk, ramp(40000, 16000));
        }
    }
}

TEST(AudioStreamTest, TimedWritesInsertSilenceOrOverwrite) {
    // At 1000 Hz one sample is one millisecond, which keeps the sums short: a chunk is 500 samples
    // and the timeline begins at 1.0 s.
    const auto makeStream = [] {
        return std::make_unique<AudioStream>(0.5, std::nullopt, 1.0, Chunking::useFixedSkip,
                                             Startup::waitForFullChunk, 1000, 2.0);
    };
    // E = 1.1 s after 100 samples; a 100-sample block (D = 0.1 s).
    {
        auto s = makeStream();
        s->write(ramp(0, 100));
        s->write(ramp(100, 100), 1.2);  // E + D: appended directly
        s->write(ramp(200, 300));
        EXPECT_EQ(s->readChunkIfAvailable()->chunk, ramp(0, 500));
    }
    {
        auto s = makeStream();
        s->write(ramp(0, 100));
        s->write(ramp(100, 100), 1.3);  // 0.1 s later: 100 zeros first
        s->write(ramp(200, 200));
        // The block ends at 1.3 and lasts 0.1 s, so it begins at 1.2 while the audio so far ends
        // at 1.1. The chunk is 100 samples, 100 zeros, the block's 100 and the last 200, exactly
        // 500.
        auto expected = ramp(0, 100);
        expected.insert(expected.end(), 100, 0.0f);
        const auto block = ramp(100, 100);
        expected.insert(expected.end(), block.begin(), block.end());
        const auto rest = ramp(200, 200);
        expected.insert(expected.end(), rest.begin(), rest.end());
        const auto chunk = s->readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->chunk, expected);
        EXPECT_EQ(chunk->chunkStartTime, 1.0);
    }
    {
        auto s = makeStream();
        s->write(ramp(0, 300));
        s->write(std::vector<float>(100, -1.0f), 1.3);  // 0.1 s early: overwrites the newest 0.1 s
        s->write(ramp(300, 300));
        // The block covers 1.2 to 1.3 s, which are samples 200 to 299. Writing then goes on from
        // 1.3, and the chunk takes only the first 200 of the last 300 samples.
        auto expected = ramp(0, 200);
        expected.insert(expected.end(), 100, -1.0f);
        const auto rest = ramp(300, 200);
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(s->readChunkIfAvailable()->chunk, expected);
    }
    {
        // An overlap reaching before the buffer's start moves the start time back.
        auto s = makeStream();
        s->write(ramp(0, 50));
        // The block covers 0.7 to 1.2 s and the buffer only 1.0 to 1.05, so all 50 earlier samples
        // are replaced and the block alone fills the chunk.
        s->write(ramp(1000, 500), 1.2);
        const auto chunk = s->readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.7);
        EXPECT_EQ(chunk->chunk, ramp(1000, 500));
    }
    auto s = makeStream();
    // Times whose sample index cannot be counted are refused, the far ones too (their rounding
    // overflowed and the block was placed at a wrong time or lost).
    for (double bad : {std::nan(""), double(INFINITY), 1e20, -1e20}) {
        EXPECT_THROW(s->write(ramp(0, 10), bad), std::invalid_argument) << bad;
    }
    s->write(std::vector<float>{});  // nothing placed, nothing called
    EXPECT_FALSE(s->hasNewChunk());
}

TEST(AudioStreamTest, AFailingCallbackEndsTheWriteAndLeavesLaterChunksReadable) {
    // Chunks of 100 samples, so the write of 200 below holds two and the callback fails while the
    // second is still waiting.
    AudioStream stream(0.1, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 1000, 0.3);
    int calls = 0;
    stream.bind([&](std::vector<float>, double) {
        ++calls;
        throw std::runtime_error("model busy");
    });
    EXPECT_THROW(stream.write(ramp(0, 200)), std::runtime_error);
    EXPECT_EQ(calls, 1);
    stream.unbind();
    // The chunk given to the failing callback was already taken out and is not offered again; the
    // next read gives samples 100 to 199.
    const auto second = stream.readChunkIfAvailable();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->chunk, ramp(100, 100));
    EXPECT_FALSE(stream.readChunkIfAvailable());

    // A callback may call the stream, and removing the callback stops the delivery loop.
    AudioStream reentrant(0.1, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 1000, 0.5);
    int delivered = 0;
    // The 300 samples hold three chunks. During the first delivery two are still waiting, so
    // hasNewChunk() must be true, and both stream calls here would deadlock if the callback ran
    // under the stream's lock. After unbind() the other chunks stay in the buffer for reading.
    reentrant.bind([&](std::vector<float>, double) {
        ++delivered;
        EXPECT_TRUE(reentrant.hasNewChunk());
        reentrant.unbind();
    });
    reentrant.write(ramp(0, 300));
    EXPECT_EQ(delivered, 1);
    // The body's result comes back wrapped in an optional. The first chunk went to the callback,
    // so this one starts at sample 100, which is 0.1 s.
    const auto summary = reentrant.withChunkIfAvailable(
        [](std::vector<float> c, double start) { return std::make_pair(c.front(), start); });
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->first, 100.0f);
    EXPECT_DOUBLE_EQ(summary->second, 0.1);
}

// Everything a stream delivers, in order, written as buffers of `frames` frames at `rate`.
struct Delivered {
    std::vector<float> samples;
    std::vector<double> starts;
};

Delivered streamInBuffers(const std::vector<float>& audio, double rate, std::size_t frames, bool timed) {
    AudioStream stream(0.1, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 2.0);
    Delivered delivered;
    // The chunks do not overlap, so placing them end to end gives back the stream's converted
    // signal sample for sample.
    stream.bind([&](std::vector<float> chunk, double start) {
        delivered.samples.insert(delivered.samples.end(), chunk.begin(), chunk.end());
        delivered.starts.push_back(start);
    });
    const auto format = platform::avfoundation::AVAudioFormat::standard(rate, 1);
    auto buffer = platform::avfoundation::AVAudioPCMBuffer::make(*format, static_cast<std::uint32_t>(frames));
    for (std::size_t at = 0; at < audio.size(); at += frames) {
        const std::size_t n = std::min(frames, audio.size() - at);
        std::memcpy(buffer->floatChannelData()[0], audio.data() + at, n * sizeof(float));
        // One buffer is reused for every piece, so its length must be set each time. The last
        // piece is often shorter: 22050 frames in buffers of 4096 leave 1570.
        buffer->setFrameLength(static_cast<std::uint32_t>(n));
        // A timed block says where its audio ends.
        stream.write(*buffer,
                     timed ? std::optional<double>(static_cast<double>(at + n) / rate) : std::nullopt);
    }
    return delivered;
}

TEST(AudioStreamTest, BuffersOfAnySizeAddUpToOneLongConversion) {
    for (const double rate : {44100.0, 48000.0}) {
        // Half a second of two tones: five 0.1 s chunks, or four while the filter holds the last samples.
        std::vector<float> audio = testing::makeTone(440, rate, 0.5, 0.4f);
        const auto second = testing::makeTone(3100, rate, 0.5, 0.3f);
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] += second[i];
        AudioConverter converter(16000.0);
        // The reference is the whole signal converted in one call. A filter restarted at a buffer
        // boundary would show up as a difference from it.
        const auto whole = converter.resample(audio, rate);
        // ASSERT macros return from the function they stand in, so a failure here leaves only this
        // lambda and the remaining sizes still run.
        const auto check = [&](std::size_t frames, bool timed) {
            const auto delivered = streamInBuffers(audio, rate, frames, timed);
            // Half a second is 8000 output samples, exactly five chunks of 1600. If the filter
            // still holds even one sample at the end, the fifth chunk stays incomplete.
            ASSERT_GE(delivered.starts.size(), 4u);
            ASSERT_LE(delivered.starts.size(), 5u);
            for (std::size_t c = 0; c < delivered.starts.size(); ++c)
                EXPECT_NEAR(delivered.starts[c], 0.1 * static_cast<double>(c), 1e-9);
            float worst = 0;
            // Delivery starts at time 0, so equal indices mean equal times. A sample lost, doubled
            // or filled with silence at a boundary would shift or break everything after it.
            for (std::size_t i = 0; i < delivered.samples.size(); ++i)
                worst = std::max(worst, std::fabs(delivered.samples[i] - whole[i]));
            EXPECT_LT(worst, 1e-4f);
        };
        // At 48000 Hz three input frames make one output sample, so buffers of 1 or 2 frames
        // cannot each yield one. At the other end, 24000 frames hold the whole signal in one
        // buffer.
        for (const std::size_t frames : {1, 2, 7, 160, 4096, 24000})
            for (const bool timed : {false, true}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, buffers of " << frames << " frames"
                                                << (timed ? ", timed" : ""));
                check(frames, timed);
            }
    }
}

TEST(AudioStreamTest, BuffersAreConvertedAndDetachedCallbacksGetEveryChunk) {
    // Chunk tasks may overlap, so the list needs a lock. Both are declared before the pool and so
    // are destroyed after it, which keeps them alive for tasks still running when the test ends.
    std::mutex mutex;
    std::vector<double> starts;
    // Held in an optional so that the pool can be ended in the middle of the test. The stream
    // stays bound to it, so nothing may be written after the reset.
    std::optional<platform::dispatch::ThreadPool> pool(std::in_place, 2);
    AudioStream stream(0.5, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000,
                       std::nullopt);
    stream.bind(
        AudioStream::TaskPriority::userInitiated,
        [&](std::vector<float> chunk, double start) {
            EXPECT_EQ(chunk.size(), 8000u);
            std::lock_guard lock(mutex);
            starts.push_back(start);
        },
        *pool);
    const auto tone = testing::makeTone(500, 48000, 1.0, 0.5f);
    auto buffer = platform::avfoundation::AVAudioPCMBuffer::make(
        *platform::avfoundation::AVAudioFormat::standard(48000, 1), static_cast<std::uint32_t>(tone.size()));
    std::memcpy(buffer->floatChannelData()[0], tone.data(), tone.size() * sizeof(float));
    buffer->setFrameLength(static_cast<std::uint32_t>(tone.size()));
    stream.write(*buffer);
    // The second buffer arrives as the other platform type but continues the same signal, so its
    // chunks follow on the timeline from the first second.
    stream.write(platform::avfoundation::CMSampleBuffer::fromPCMBuffer(*buffer));
    pool.reset();  // runs every chunk task, in whatever order, and joins
    // Two seconds at 48 kHz become about 32,000 samples at 16 kHz: three or four half-second chunks.
    ASSERT_GE(starts.size(), 3u);
    ASSERT_LE(starts.size(), 4u);
    // Tasks finish in no fixed order, so the starts are sorted before comparing. Multiples of 0.5
    // are exact in a double, so == is enough.
    std::sort(starts.begin(), starts.end());
    for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i], 0.5 * static_cast<double>(i));
}

}  // namespace
}  // namespace aurelon
