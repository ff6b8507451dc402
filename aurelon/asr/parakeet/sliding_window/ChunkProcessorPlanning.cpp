/*
 * Plans how a long recording is split into overlapping model windows, preferring to cut where the
 * audio is quiet. chunkLayout fixes the window and stride sizes, a start planner turns them into
 * start decisions, plannedWindows turns those into sample ranges, and windowFrames converts the
 * ranges to frame numbers. Quietness is judged from sums of squares per frame, which
 * frameEnergySums computes once and the pause search, boundary scores and speech threshold can
 * share. Those sums are taken in sample order throughout, so the batched and single paths give
 * identical figures.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/ChunkProcessor.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace {

constexpr std::int64_t frame = ChunkProcessor::samplesPerFrame;

// Rounds towards zero, so a negative count smaller than a frame becomes 0.
std::int64_t floorToFrame(std::int64_t samples) {
    return (samples / frame) * frame;
}

// Sum of squares in single precision, in sample order.
float energy(const float* samples, std::int64_t count) {
    // Float addition depends on order, so reordering or widening this sum would break its equality
    // with the batched versions below.
    float sum = 0;
    for (std::int64_t i = 0; i < count; ++i) sum += samples[i] * samples[i];
    return sum;
}

// energy() of four runs of n samples at once: each sum is still taken in sample order, so every
// figure equals energy() of its run, but the four chains of additions overlap instead of waiting on
// each other.
void energies4(const float* const runs[4], std::int64_t n, float out[4]) {
    float sa = 0, sb = 0, sc = 0, sd = 0;
    const float *a = runs[0], *b = runs[1], *c = runs[2], *d = runs[3];
    for (std::int64_t i = 0; i < n; ++i) {
        sa += a[i] * a[i];
        sb += b[i] * b[i];
        sc += c[i] * c[i];
        sd += d[i] * d[i];
    }
    out[0] = sa;
    out[1] = sb;
    out[2] = sc;
    out[3] = sd;
}

// The sums of squares of `frames` whole frames, four at a time.
void frameEnergies(const float* samples, std::int64_t frames, float* out) {
    // Nine frames make two batches of four and one single frame.
    std::int64_t k = 0;
    for (; k + 4 <= frames; k += 4) {
        const float* const runs[4] = {samples + k * frame, samples + (k + 1) * frame,
                                      samples + (k + 2) * frame, samples + (k + 3) * frame};
        energies4(runs, frame, out + k);
    }
    for (; k < frames; ++k) out[k] = energy(samples + k * frame, frame);
}

// Sorts its own copy, so the caller's scores keep their order. The list must not be empty; an even
// count yields the upper middle value, 3 for {1, 2, 3, 4}.
float medianOf(std::vector<float> scores) {
    std::sort(scores.begin(), scores.end());
    return scores[scores.size() / 2];
}

}  // namespace

// Keeps the address of the sample source, so the source must outlive the processor.
ChunkProcessor::ChunkProcessor(const AudioSampleSource& sampleSource, std::int64_t totalSamples,
                               BatchWindowReuseCache* reuse, double overlapSeconds,
                               std::int64_t melContextSamples, std::int64_t noMelWarmupPrefixFrames)
    : sampleSource_(&sampleSource),
      totalSamples_(totalSamples),
      reuse_(reuse),
      logger_("ChunkProcessor"),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples),
      noMelWarmupPrefixFrames_(noMelWarmupPrefixFrames) {}

ChunkProcessor::ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext,
                                                        std::optional<AsrModelVersion> modelVersion) const {
    const std::int64_t context = melChunkContext ? melContextSamples_ : 0;
    // Mel context takes room from the same model window, so the chunk shrinks by it. The result is
    // a whole number of frames and at least one.
    const std::int64_t chunk = floorToFrame(std::max<std::int64_t>(maxModelSamples - context - 160, frame));
    // The warm-up prefix applies only without mel context and for the V3 family, so a layout has
    // one or the other, not both.
    const std::int64_t warmup =
        (!melChunkContext && modelVersion && AsrModelVersionInfo::isV3Family(*modelVersion))
            ? noMelWarmupPrefixFrames_ * frame
            : 0;
    return {chunk, strideSamples(chunk), context, warmup};
}

// The overlap is converted to samples at 16 kHz, 2 s giving 32000, and capped at half the chunk.
// The stride is thus a whole number of frames and at least one, which the planning loops need to
// advance.
std::int64_t ChunkProcessor::strideSamples(std::int64_t forChunkSamples) const {
    const auto wanted = static_cast<std::int64_t>(overlapSeconds_ * 16000.0);
    const std::int64_t overlap = floorToFrame(std::min(forChunkSamples / 2, wanted));
    return floorToFrame(std::max<std::int64_t>(forChunkSamples - overlap, frame));
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(
    std::int64_t stride) const {
    std::vector<ChunkStartDecision> starts{{0, false, false}};
    // A stride of zero would keep the loop below from ending.
    if (stride <= 0) return starts;
    // A start must lie inside the recording: a stride of 100 gives 0, 100 and 200 for 250 samples,
    // but only 0 and 100 for 200.
    for (std::int64_t k = 1; k * stride < totalSamples_; ++k) starts.push_back({k * stride, false, false});
    return starts;
}

std::vector<float> ChunkProcessor::frameEnergySums() const {
    const std::int64_t total = totalSamples_;
    if (total <= 0) return {};
    // Rounds up, so a short last frame gets an entry too, summed over the samples it has.
    const std::int64_t frames = (total + frame - 1) / frame;
    std::vector<float> sums(static_cast<std::size_t>(frames), 0.0f);
    // Frames [from, to), read a block at a time into a buffer small enough to stay in cache.
    auto sumFrames = [&](std::int64_t from, std::int64_t to) {
        constexpr std::int64_t blockFrames = 16;
        // The buffer belongs to the call, so ranges running in parallel don't share it.
        std::vector<float> buffer(static_cast<std::size_t>(blockFrames * frame));
        for (std::int64_t first = from; first < to; first += blockFrames) {
            const std::int64_t n = std::min(blockFrames, to - first);
            const std::int64_t offset = first * frame;
            const std::int64_t count = std::min(n * frame, total - offset);
            // Clears what the previous block left behind before a read that may be shorter than
            // the block.
            std::fill_n(buffer.begin(), n * frame, 0.0f);
            sampleSource_->copySamples(buffer.data(), offset, count);
            // whole falls below n only in the block that holds the short last frame, whose
            // remaining samples are summed separately.
            const std::int64_t whole = count / frame;
            frameEnergies(buffer.data(), whole, sums.data() + first);
            if (whole < n)
                sums[static_cast<std::size_t>(first + whole)] =
                    energy(buffer.data() + whole * frame, count - whole * frame);
        }
    };
    // A long recording is summed on the pool in a few ranges; every frame's figure is independent of
    // the split.
    constexpr std::int64_t minimumRangeFrames = 512;
    auto& pool = pool_ ? *pool_ : platform::dispatch::ThreadPool::shared();
    // With fewer than 1024 frames this gives at most one range, and the work stays on the calling
    // thread.
    const std::int64_t ranges =
        std::min<std::int64_t>(static_cast<std::int64_t>(pool.threadCount()), frames / minimumRangeFrames);
    if (ranges <= 1) {
        sumFrames(0, frames);
        return sums;
    }
    platform::dispatch::TaskGroup<void> group(pool);
    for (std::int64_t r = 0; r < ranges; ++r) {
        // One range's end is computed like the next one's start, so ranges meet without gap or
        // overlap: 1100 frames in two ranges split at 550. Tasks therefore write separate entries
        // of sums and need no lock, but they do call copySamples at the same time.
        const std::int64_t from = frames * r / ranges;
        const std::int64_t to = frames * (r + 1) / ranges;
        group.spawn([&sumFrames, from, to](std::stop_token) { sumFrames(from, to); });
    }
    // The tasks refer to sumFrames and sums on this stack frame, so they must finish before the
    // function returns.
    group.waitAll();
    return sums;
}

// Mean of the squared samples around a position. At the edges of the recording the window is
// clipped and the mean is taken over what remains; an empty window scores 0.
float ChunkProcessor::boundaryEnergyScore(std::int64_t centeredAt, std::int64_t halfWindowSamples) const {
    const std::int64_t begin = std::max<std::int64_t>(centeredAt - halfWindowSamples, 0);
    const std::int64_t end = std::min(centeredAt + halfWindowSamples, totalSamples_);
    if (end <= begin) return 0;
    std::vector<float> buffer(static_cast<std::size_t>(end - begin), 0.0f);
    sampleSource_->copySamples(buffer.data(), begin, end - begin);
    return energy(buffer.data(), end - begin) / static_cast<float>(end - begin);
}

std::vector<float> ChunkProcessor::boundaryEnergyScores(const std::vector<std::int64_t>& centers,
                                                        std::int64_t halfWindowSamples,
                                                        const std::vector<float>* energySums) const {
    std::vector<float> scores(centers.size(), 0.0f);
    if (centers.empty()) return scores;
    // A window of two whole frames around frame boundary k sums, in sample order, frame k - 1 (whose
    // sum is energySums[k - 1], taken the same way) and then frame k: only the second half is left.
    const bool continued = energySums && halfWindowSamples == frame;
    // The centre must sit on a frame boundary with a whole frame on both sides and a stored sum
    // for the frame before it. A clipped window would have another length and divisor.
    auto continuable = [&](std::int64_t center) {
        return continued && center % frame == 0 && center >= frame && center + frame <= totalSamples_ &&
               center / frame <= static_cast<std::int64_t>(energySums->size());
    };
    // One read covers every window; each score is then summed exactly as boundaryEnergyScore sums it.
    struct Range {
        std::int64_t begin, end;
    };
    std::vector<Range> ranges(centers.size());
    // Starting with low at the end and high at 0 leaves high <= low when no window has samples,
    // and the zero scores are returned as they are.
    std::int64_t low = totalSamples_, high = 0;
    for (std::size_t i = 0; i < centers.size(); ++i) {
        ranges[i] = {std::max<std::int64_t>(centers[i] - halfWindowSamples, 0),
                     std::min(centers[i] + halfWindowSamples, totalSamples_)};
        if (ranges[i].end > ranges[i].begin) {
            low = std::min(low, ranges[i].begin);
            high = std::max(high, ranges[i].end);
        }
    }
    if (high <= low) return scores;
    // The buffer also spans gaps between windows, so its size follows the distance between the
    // outermost centres, not their number.
    std::vector<float> buffer(static_cast<std::size_t>(high - low), 0.0f);
    sampleSource_->copySamples(buffer.data(), low, high - low);
    auto at = [&](std::size_t i) { return buffer.data() + (ranges[i].begin - low); };
    auto length = [&](std::size_t i) { return ranges[i].end - ranges[i].begin; };
    bool allContinued = true;
    // One centre that doesn't qualify sends the whole batch down the general path.
    for (std::int64_t center : centers) allContinued = allContinued && continuable(center);
    if (allContinued) {
        for (std::size_t j = 0; j < centers.size(); ++j) {
            // For a centre at frame boundary 3 the sum starts from entry 2 and adds the squares of
            // frame 3, the same chain of additions as summing both frames afresh.
            float sum = (*energySums)[static_cast<std::size_t>(centers[j] / frame - 1)];
            const float* second = at(j) + frame;
            for (std::int64_t k = 0; k < frame; ++k) sum += second[k] * second[k];
            scores[j] = sum / static_cast<float>(2 * frame);
        }
        return scores;
    }
    std::size_t i = 0;
    // Four windows of one length at a time.
    for (; i + 4 <= centers.size(); i += 4) {
        const std::int64_t n = length(i);
        // Windows clipped at an edge differ in length and can't be summed in step, so such a group
        // is scored one by one. The length is tested before at() is used, because an empty range
        // may lie outside the buffer.
        if (n <= 0 || length(i + 1) != n || length(i + 2) != n || length(i + 3) != n) {
            for (std::size_t j = i; j < i + 4; ++j)
                if (length(j) > 0) scores[j] = energy(at(j), length(j)) / static_cast<float>(length(j));
            continue;
        }
        const float* const runs[4] = {at(i), at(i + 1), at(i + 2), at(i + 3)};
        float sums[4];
        energies4(runs, n, sums);
        for (std::size_t j = 0; j < 4; ++j) scores[i + j] = sums[j] / static_cast<float>(n);
    }
    for (; i < centers.size(); ++i)
        if (length(i) > 0) scores[i] = energy(at(i), length(i)) / static_cast<float>(length(i));
    return scores;
}

// Listens to the first 3200 samples from a position, 0.2 s at 16 kHz, in blocks of 320. Returns
// false only when ten full blocks are all quiet; a loud block, or a recording that ends earlier,
// gives true.
bool ChunkProcessor::shouldUseWarmupPrefix(std::int64_t at) const {
    constexpr std::int64_t block = 320;
    constexpr std::int64_t limit = 3200;
    float buffer[block];
    std::int64_t examined = 0;
    std::int64_t position = at;
    while (true) {
        // Tested at the top so that a position at or past the end never leads to a read or a
        // division by a zero count.
        if (position >= totalSamples_) return true;
        const std::int64_t count = std::min(block, totalSamples_ - position);
        std::fill(buffer, buffer + block, 0.0f);
        sampleSource_->copySamples(buffer, position, count);
        const float rms = std::sqrt(energy(buffer, count) / static_cast<float>(count));
        if (rms >= 0.003f) return true;
        examined += count;
        position += count;
        if (examined >= limit) return false;
    }
}

// Steps back from the end one frame at a time until a frame is loud enough and returns that
// frame's end. The steps count from the end of the recording, so the result needn't be a multiple
// of the frame size.
std::int64_t ChunkProcessor::speechEndSamples() const {
    const std::int64_t total = totalSamples_;
    if (total <= 0) return total;
    float buffer[frame];
    std::int64_t end = total;
    while (true) {
        const std::int64_t begin = std::max<std::int64_t>(end - frame, 0);
        const std::int64_t count = end - begin;
        std::fill(buffer, buffer + frame, 0.0f);
        sampleSource_->copySamples(buffer, begin, count);
        const float rms = std::sqrt(energy(buffer, count) / static_cast<float>(count));
        if (rms >= 0.0005f) return end;
        // If the entire recording is quiet, the full length is returned, so silence throughout
        // leads to no trimming.
        if (end <= frame) return total;
        end -= frame;
    }
}

float ChunkProcessor::adaptiveSpeechRmsThreshold() const {
    return adaptiveSpeechRmsThreshold(frameEnergySums());
}

// Sets the threshold at 0.3 times the level that about three quarters of the frames stay below,
// limited to 0.0005 to 0.008. A level of 0.01 gives 0.003, and a level of 0.1 would give 0.03 and
// is held at 0.008.
float ChunkProcessor::adaptiveSpeechRmsThreshold(const std::vector<float>& sums) const {
    // Whole frames only: a short last frame is not a level.
    const auto whole =
        std::min(static_cast<std::int64_t>(sums.size()), std::max<std::int64_t>(totalSamples_, 0) / frame);
    std::vector<float> levels;
    levels.reserve(static_cast<std::size_t>(whole));
    for (std::int64_t k = 0; k < whole; ++k) {
        const float sum = sums[static_cast<std::size_t>(k)];
        // Frames of pure zeros are left out, as long digital silence would otherwise pull the
        // percentile down.
        if (sum > 0) levels.push_back(std::sqrt(sum / static_cast<float>(frame)));
    }
    if (levels.empty()) return 0.008f;
    const std::size_t n = levels.size();
    // Eight levels select index 6. nth_element places just that entry, which is cheaper than a
    // full sort.
    const auto at = std::min(n - 1, static_cast<std::size_t>(std::floor(0.75 * static_cast<double>(n))));
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(at), levels.end());
    return std::min(std::max(0.3f * levels[at], 0.0005f), 0.008f);
}

// Finds the last pause in the final 80000 samples of a chunk, 5 s at 16 kHz. A returned cut lies
// at least one frame after previousStart, so the caller's loop moves forward.
std::optional<std::int64_t> ChunkProcessor::latestPauseCut(std::int64_t previousStart,
                                                           std::int64_t chunkSamples,
                                                           const std::vector<float>& sums) const {
    const std::int64_t p = previousStart;
    const std::int64_t end = std::min(totalSamples_, p + chunkSamples);
    const std::int64_t lastBoundary = end - frame;
    const std::int64_t earliest = std::max(p + chunkSamples - 80000, p + frame);
    if (earliest >= lastBoundary) return std::nullopt;

    struct Candidate {
        std::int64_t start;
        float energy;
    };
    std::vector<Candidate> candidates;
    const auto count = static_cast<std::int64_t>(sums.size());
    // Candidates start right after the previous start, not at the earliest allowed cut, so that
    // the peak reflects the loudness of the whole chunk. A boundary's energy is the mean over the
    // frames on both sides.
    for (std::int64_t k = (p + frame) / frame; k * frame <= lastBoundary && k < count; ++k) {
        if (k < 1) continue;
        candidates.push_back(
            {k * frame, (sums[static_cast<std::size_t>(k - 1)] + sums[static_cast<std::size_t>(k)]) /
                            static_cast<float>(2 * frame)});
    }
    if (candidates.empty()) return std::nullopt;
    float peak = candidates.front().energy;
    for (const auto& c : candidates) peak = std::max(peak, c.energy);
    // Written as a negation so that a NaN peak is turned away along with silence.
    if (!(peak > 0)) return std::nullopt;

    std::vector<Candidate> kept;
    for (const auto& c : candidates)
        if (c.start >= earliest) kept.push_back(c);
    // A pause needs three boundaries in a row, which two candidates can't supply.
    if (kept.size() <= 2) return std::nullopt;

    // The limit is set as an amplitude and squared to compare with energies. A peak energy of 0.01
    // is an amplitude of 0.1, giving a level of 0.018 and a limit of 0.000324.
    const float level = std::max(std::sqrt(peak) * 0.18f, 0.004f);
    const float quiet = level * level;
    auto isQuiet = [&](std::int64_t i) { return kept[static_cast<std::size_t>(i)].energy <= quiet; };
    std::int64_t i = static_cast<std::int64_t>(kept.size()) - 1;
    while (i >= 0) {
        if (!isQuiet(i)) {
            --i;
            continue;
        }
        std::int64_t j = i;
        while (j - 1 >= 0 && isQuiet(j - 1)) --j;
        // Cuts in the middle of the pause, away from speech on both sides; a run from 4 to 7 gives
        // index 5.
        if (i - j + 1 >= 3) return kept[static_cast<std::size_t>((i + j) / 2)].start;
        // Scanning goes on before the run that was too short, so an earlier but longer pause can
        // still be found.
        i = j - 1;
    }
    return std::nullopt;
}

// Chooses a start near each stride target, trying a late pause first if asked, then a clear
// silence within 50 frames, then a milder dip within 6 frames, and finally the plain target. The
// stride must be positive for the loop to end.
std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(
    std::int64_t chunkSamples, std::int64_t stride, bool canUseWarmupPrefix, bool preferLatePause,
    const std::vector<float>* energySums) const {
    const std::int64_t total = totalSamples_;
    std::vector<ChunkStartDecision> starts{{0, false, false}};
    std::vector<float> computed;
    if (preferLatePause && !energySums) computed = frameEnergySums();
    // Without late pauses and without given sums this is an empty list, and the boundary scores
    // are then computed from the samples alone.
    const std::vector<float>& sums = energySums ? *energySums : computed;
    if (stride >= total) return starts;

    constexpr std::int64_t minimumOverlap = 7680;
    std::int64_t previous = 0;
    std::int64_t target = stride;
    while (target < total) {
        if (preferLatePause) {
            if (auto cut = latestPauseCut(previous, chunkSamples, sums)) {
                starts.push_back({*cut, false, true});
                previous = *cut;
                // A pause cut moves the target grid with it, whereas the path below adds a stride
                // to the old target, so small shifts there don't add up.
                target = *cut + stride;
                continue;
            }
        }
        const std::int64_t earliest = previous + frame;
        // Starting later than this would leave less than 7680 samples shared with the previous
        // window.
        const std::int64_t latest = previous + chunkSamples - minimumOverlap;
        const std::int64_t w = target / frame;
        const std::int64_t nominal = w * frame;
        // The target rounded down to a frame, held within the limits; if the two limits conflict,
        // latest wins.
        const std::int64_t fallback = std::min(latest, std::max(earliest, nominal));
        const std::int64_t lastFrame = (total - 1) / frame;

        // Scores every admissible frame boundary within `radius` frames of the target.
        auto search = [&](std::int64_t radius, std::vector<float>& scores, std::int64_t& bestStart,
                          float& best) {
            std::vector<std::int64_t> boundaries;
            for (std::int64_t k = std::max<std::int64_t>(1, w - radius); k <= std::min(w + radius, lastFrame);
                 ++k) {
                const std::int64_t boundary = k * frame;
                if (previous < boundary && boundary <= latest) boundaries.push_back(boundary);
            }
            scores = boundaryEnergyScores(boundaries, frame, sums.empty() ? nullptr : &sums);
            for (std::size_t i = 0; i < scores.size(); ++i) {
                // Ties keep the earlier boundary. With no admissible boundary the outputs stay
                // unset and scores is empty, which callers check first.
                if (i == 0 || scores[i] < best) {
                    best = scores[i];
                    bestStart = boundaries[i];
                }
            }
        };

        std::int64_t start = fallback;
        bool useWarmup = false;
        bool pauseCut = false;
        std::vector<float> wide;
        std::int64_t wideStart = 0;
        float wideBest = 0;
        search(50, wide, wideStart, wideBest);
        bool accepted = false;
        if (!wide.empty()) {
            const float median = medianOf(wide);
            // With a median of 0.01 the best score must be 0.0005 or less. A median of zero means
            // at least half of the area is silent, and then only a score of zero is accepted.
            accepted = median > 0 ? wideBest <= 0.05f * median : wideBest <= 0;
            if (accepted) {
                start = wideStart;
                pauseCut = true;
                if (canUseWarmupPrefix) useWarmup = shouldUseWarmupPrefix(wideStart);
                // An early cut also pulls forward the latest point at which the following window
                // may start. If both that point and the fallback are loud, the plain start is used
                // instead, without warm-up. accepted stays true, so the narrow search is not run
                // afterwards.
                if (median > 0 && useWarmup && wideStart < fallback &&
                    wideStart + chunkSamples - minimumOverlap < total) {
                    const float a = boundaryEnergyScore(fallback, frame);
                    const float b = boundaryEnergyScore(wideStart + chunkSamples - minimumOverlap, frame);
                    if (a > 0.8f * median && b > 0.8f * median) {
                        start = fallback;
                        useWarmup = false;
                        pauseCut = false;
                    }
                }
            }
        }
        if (!accepted) {
            std::vector<float> narrow;
            std::int64_t narrowStart = 0;
            float narrowBest = 0;
            search(6, narrow, narrowStart, narrowBest);
            if (!narrow.empty()) {
                const float median = medianOf(narrow);
                // Near the target a boundary at 35 percent of the median is good enough, but it
                // isn't marked as a pause cut and gets no warm-up.
                const bool quiet = median > 0 ? narrowBest <= 0.35f * median : narrowBest <= 0;
                start = quiet ? narrowStart : fallback;
            }
        }
        // The limits can push the fallback back to the previous start when a chunk is hardly
        // longer than the minimum overlap; a plain stride keeps the starts rising.
        if (start <= previous) {
            start = std::min(total, previous + stride);
            pauseCut = false;
        }
        starts.push_back({start, useWarmup, pauseCut});
        previous = start;
        target += stride;
    }
    return starts;
}

// Turns start decisions into windows, tracking how much of the model window goes to audio before
// the start. Stops at the first window that reaches the end of the recording or has no audio left.
std::vector<ChunkProcessor::PlannedWindow> ChunkProcessor::plannedWindows(
    const std::vector<ChunkStartDecision>& decisions, const ChunkLayout& layout, std::int64_t speechEnd,
    bool trimming, bool preferLatePause) const {
    std::vector<PlannedWindow> windows;
    const std::int64_t total = totalSamples_;
    if (total <= 0 || decisions.empty()) return windows;
    const std::int64_t chunk = layout.chunkSamples;
    std::int64_t start = decisions[0].start;
    bool useWarmup = decisions[0].useWarmupPrefix;
    for (std::size_t i = 0;; ++i) {
        // Limited to start, so the prefix can't reach before the beginning of the recording. The
        // first window has nothing before it and gets none.
        std::int64_t warmup = (i > 0 && useWarmup) ? std::min(start, layout.warmupPrefixSamples) : 0;
        const std::int64_t remaining = std::min(total, speechEnd) - start;
        if (trimming && start >= 1 && start + std::max(chunk - warmup, frame) >= total && remaining >= 1) {
            // The last window reaches back before its start so that it still fills a model window.
            std::int64_t extra = floorToFrame(chunk - remaining);
            if (extra >= 1) {
                // With a chunk of 100 frames and 30 frames of speech left, 70 frames are free for
                // earlier audio, or fewer if the start lies closer to the beginning. A larger
                // warm-up already chosen is kept.
                extra = std::min(extra, floorToFrame(start));
                warmup = std::max(warmup, extra);
            }
        }
        // The prefix uses up part of the chunk, so new audio ends that much earlier, though at
        // least one frame remains.
        const std::int64_t nominalEnd = start + std::max(chunk - warmup, frame);
        const std::int64_t chunkEnd = std::min(nominalEnd, total);
        const bool isLast = nominalEnd >= total;
        std::int64_t audioEnd = (trimming && isLast) ? std::min(speechEnd, chunkEnd) : chunkEnd;
        // When the next window starts at a pause, this one's audio stops there, so the two meet in
        // silence instead of overlapping.
        if (preferLatePause && !isLast && i + 1 < decisions.size() && decisions[i + 1].pauseCut)
            audioEnd = std::min(audioEnd, decisions[i + 1].start);
        if (start >= audioEnd) break;
        // Mel context is given only where no warm-up audio already precedes the start.
        const std::int64_t context = (i > 0 && warmup == 0) ? layout.melContextSamples : 0;
        windows.push_back({static_cast<std::int64_t>(i), start, warmup, context, chunkEnd, audioEnd, isLast});
        if (isLast) break;
        if (i + 1 < decisions.size()) {
            start = decisions[i + 1].start;
            useWarmup = decisions[i + 1].useWarmupPrefix;
        } else {
            // Once the decisions run out, windows continue at the regular stride.
            start += layout.strideSamples;
            useWarmup = false;
        }
        if (start >= total) break;
    }
    return windows;
}

std::vector<ChunkProcessor::WindowFrames> ChunkProcessor::windowFrames(
    const std::vector<PlannedWindow>& windows) {
    std::vector<WindowFrames> frames;
    frames.reserve(windows.size());
    for (const auto& w : windows) {
        // Decoding begins at the warm-up audio where there is some: a start at frame 50 with 10
        // warm-up frames gives 40. Mel context alone doesn't move it, so such a window counts from
        // its start.
        const std::int64_t decodeStart = w.warmupSamples >= 1
                                             ? (w.start - std::max(w.contextSamples, w.warmupSamples)) / frame
                                             : w.start / frame;
        frames.push_back({decodeStart, w.audioEnd / frame});
    }
    return frames;
}

}  // namespace aurelon
