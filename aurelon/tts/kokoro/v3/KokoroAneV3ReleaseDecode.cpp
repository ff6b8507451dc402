// The decode half of the version-3 release pipeline: bucket choice and loading, the three routes.
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>

#include "aurelon/shared/ModelOutputs.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Arrays.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Error.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3ReleasePipeline.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneArrays.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace cm = platform::coreml;
using Arrays = KokoroAneV3Arrays;
using Clock = std::chrono::steady_clock;

namespace {

// The steady clock does not jump when the wall clock is set, so a duration taken here cannot come
// out negative.
double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::shared_ptr<cm::MLMultiArray> optionalArray(const cm::MLFeatureProvider& output, const std::string& name) {
    return ModelOutputs::optionalArray(output, name);
}

// The local shared pointer is gone on return, so the reference is good only while something else
// still owns the array. The callers here keep the output provider in a local variable for as long
// as they read from it.
const cm::MLMultiArray& requireArray(const cm::MLFeatureProvider& output, const std::string& name) {
    const auto array = optionalArray(output, name);
    if (!array) throw KokoroAneV3Error::missingOutput(name);
    return *array;
}

// An empty vector passes, which is why the callers compare the sample count first and ask this
// second.
bool allFinite(const std::vector<float>& values) {
    for (const float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// `all` counts as the GPU because it leaves Core ML free to pick it.
bool onGpu(cm::MLComputeUnits units) {
    return units == cm::MLComputeUnits::cpuAndGPU || units == cm::MLComputeUnits::all;
}

// The harmonic source of one pass (and, on the folded route, the generator inputs that follow from
// it), computed on the shared pool while the decoder predicts; waited for on every way out, so it
// never outlives the pass or the buffers it writes.
struct SourceJob {
    // The job measures its own times and hands them back here, so the timings map is written by
    // the decoding thread alone and needs no lock.
    struct Outcome {
        double sourceMilliseconds = 0;
        double inputMilliseconds = 0;
        // A chunk the folded inputs refused: a failure of the folded generator, not of the pass.
        std::exception_ptr inputError;
    };
    std::future<Outcome> outcome;
    ~SourceJob() {
        // get() leaves the future invalid, so this waits only when the pass left before collecting
        // the outcome, for instance because the decoder's prediction threw. wait() does not
        // rethrow what the job threw, which a destructor could not let out.
        if (outcome.valid()) outcome.wait();
    }
};

}  // namespace

// Crops or pads the last dimension to `length` and packs the result tightly, whatever strides the
// input has. The copy does not write the steps beyond the input's end, so the zeros there have to
// come from makeArray.
KokoroAneV3ReleasePipeline::Array KokoroAneV3ReleasePipeline::resizeTime(const cm::MLMultiArray& array,
                                                                       std::int64_t length) {
    const auto& shape = array.shape();
    // The copy below moves 16-bit elements and walks one channel and one time dimension, so
    // another element type, another rank or a larger first dimension would be read wrongly.
    if (array.dataType() != cm::MLMultiArrayDataType::float16 || (shape.size() != 2 && shape.size() != 3) ||
        shape[0] != 1 || length <= 0)
        throw KokoroAneV3Error::invalidInput("Invalid resize shape");
    std::vector<std::int64_t> resized = shape;
    resized.back() = length;
    Array out = KokoroAneArrays::makeArray(resized, cm::MLMultiArrayDataType::float16,
                                           KokoroAneArrays::currentAllocation());
    // A rank-2 array is treated as a single channel; its channel stride is then multiplied by zero
    // only, so 0 will do.
    const std::int64_t channels = shape.size() == 3 ? shape[1] : 1;
    const std::int64_t channelStride = shape.size() == 3 ? array.strides()[1] : 0;
    const std::int64_t timeStride = array.strides().back();
    const std::int64_t copied = std::min(length, shape.back());
    const auto* in = static_cast<const std::uint16_t*>(array.dataPointer());
    auto* to = static_cast<std::uint16_t*>(out->dataPointer());
    // With a packed {1, 2, 3} input and length 5, the last value of the second channel (k = 1, t =
    // 2) goes from in[1 * 3 + 2] = in[5] to to[1 * 5 + 2] = to[7]; to[3], to[4], to[8] and to[9]
    // are the padding.
    for (std::int64_t k = 0; k < channels; ++k)
        for (std::int64_t t = 0; t < copied; ++t) to[k * length + t] = in[k * channelStride + t * timeStride];
    return out;
}

// Picks and loads the bucket, then runs the pass under the stage lock and checks the audio before
// handing it out. The timings begin as a copy of the encoding's, so one result covers both halves
// and the encoded record stays unchanged for another decode.
KokoroAneV3Pipeline::Result KokoroAneV3ReleasePipeline::decode(const Encoded& encoded, std::stop_token stop) {
    const Encoding& e = encoding(encoded);
    const int frames = e.acousticFrames;
    // This comes before the stage lock, so a slow bucket load does not hold up another pass that
    // is ready to decode.
    const auto [bucket, loadMilliseconds] = bucketForDecode(frames, stop);
    // One pass at a time from here: the source buffers and the folded workspace are members that
    // each pass overwrites.
    std::lock_guard stage(decodeStage_);
    observe("decode");
    // Declared after the lock and so destroyed before it: "decode end" is observed while the stage
    // is still held, on a normal return and on an exception alike.
    struct Leave {
        const KokoroAneV3ReleasePipeline& pipeline;
        ~Leave() { pipeline.observe("decode end"); }
    } leave{*this};
    StageMilliseconds timings = e.stageMilliseconds;
    // The entry is made only for a pass that had to load, so its absence tells that the bucket was
    // already there.
    if (loadMilliseconds > 0) timings["BucketLoad"] += loadMilliseconds;
    Decoded decoded;
    try {
        decoded = decodeAudio(e, bucket, timings, stop);
    } catch (...) {
        // A pass may switch folding off and still fail later on the base chain, so the clean-up is
        // needed on this way out too.
        releaseFoldedWorkspace();
        releaseFoldedBuckets();
        throw;
    }
    releaseFoldedWorkspace();
    releaseFoldedBuckets();
    // A frame is 600 samples, so 11 frames must give 6,600. The size is checked as well because an
    // empty vector would count as finite.
    if (decoded.audio.size() != static_cast<std::size_t>(frames) * 600 || !allFinite(decoded.audio))
        throw KokoroAneV3Error::invalidInput("Invalid audio output");
    Result result;
    result.samples = std::move(decoded.audio);
    result.acousticFrames = frames;
    result.durations = e.durations;
    result.stageMilliseconds = std::move(timings);
    result.usedFastVocoder = decoded.usedFastVocoder;
    // A bucket route runs no base vocoder; the field keeps the half-precision default then.
    result.vocoderPrecision = decoded.precision.value_or(KokoroAneVocoderPrecision::float16);
    return result;
}

// Returns the bucket together with the time its loading took, or 0 when the first candidate was
// already loaded or no bucket fits. If the first candidate fails and the next one loads, the time
// covers both attempts.
std::pair<std::optional<KokoroAneV3ReleasePipeline::LoadedBucket>, double> KokoroAneV3ReleasePipeline::bucketForDecode(
    int frames, const std::stop_token& stop) {
    const auto candidate = bucket(frames, decoderBuckets(), {});
    const bool wasLoaded = !candidate || buckets_.isLoaded(*candidate);
    const auto start = Clock::now();
    auto loaded = loadedBucket(frames, stop);
    return {std::move(loaded), wasLoaded ? 0.0 : millisecondsSince(start)};
}

// Tries one bucket after another until one loads; nullopt sends the pass to the base chain. With
// buckets 120 and 140 and a damaged 120, a 100-frame pass excludes 120, asks again and gets 140.
std::optional<KokoroAneV3ReleasePipeline::LoadedBucket> KokoroAneV3ReleasePipeline::loadedBucket(int frames,
                                                                                                 std::stop_token stop) {
    // Each size that fails goes in here before the next choice, so the loop does not come back to
    // it within this call.
    std::set<int> excluded;
    auto n = bucket(frames, decoderBuckets(), excluded);
    while (n) {
        const int size = *n;
        try {
            // The load itself never sees the caller's stop: a cancelled caller must not fail the
            // bucket for everyone after it.
            return buckets_.value(size, [this, size] { return loadBucket(size); }, stop);
        } catch (const platform::dispatch::CancellationError&) {
            // A cancelled wait says nothing about the bucket, so it must not reach the handler
            // below, which would exclude the size and log a warning.
            throw;
        } catch (const KokoroAneV3FoldedGenerator::PlacementRefusal& refusal) {
            // A refused placement ends folding as a whole, so no larger bucket is tried.
            disableFoldedGenerator(refusal.what(), size);
            return std::nullopt;
        } catch (const std::exception& error) {
            if (excluded.insert(size).second && !stop.stop_requested())
                logger_.warning("ANE-v3 bucket " + std::to_string(size) + " is unavailable (" + error.what() +
                                "); passes up to " + std::to_string(size) + " frames take the next " +
                                "bucket or the base chain");
            // The load may have failed while the caller was being cancelled; this ends the call
            // there instead of starting on another bucket.
            platform::dispatch::checkCancellation(stop);
            n = bucket(frames, decoderBuckets(), excluded);
        }
    }
    return std::nullopt;
}

// Loads the decoder of one size and, when there is a fold directory, the generator package of the
// same size. An exception from either load or from the gate leaves nothing behind, and
// loadedBucket() decides from its type whether to try another size or give up folding.
KokoroAneV3ReleasePipeline::LoadedBucket KokoroAneV3ReleasePipeline::loadBucket(int frames) const {
    const auto start = Clock::now();
    LoadedBucket loaded;
    loaded.frames = frames;
    loaded.decoder = loadModel(decoderDirectory_, "KokoroDecoderPre_" + std::to_string(frames),
                               cm::MLComputeUnits::cpuAndNeuralEngine, false)
                         .model;
    std::string detail;
    if (foldDirectory_) {
        // Naming the one size keeps the generator from holding packages for buckets that no pass
        // has asked for.
        const int only[] = {frames};
        auto generator = std::make_shared<KokoroAneV3FoldedGenerator>(*foldDirectory_, only);
        // The gate runs before the generator is stored, so a bucket that comes out of here with a
        // folded generator has passed it. The hook stands in for the current system's description
        // when one is set.
        KokoroAneV3FoldedGenerator::gate(*generator, *foldDirectory_, {},
                                         hooks_.gateSystem.value_or(KokoroAneV3FoldedGenerator::currentGateSystem()));
        loaded.folded = std::move(generator);
        detail = " and fold package";
    }
    logger_.info("Loaded the ANE-v3 " + std::to_string(frames) + "-frame bucket (decoder" + detail + ") in " +
                 std::to_string(static_cast<long long>(millisecondsSince(start))) + " ms");
    return loaded;
}

// Does nothing while folding is active. decode() calls it after every pass, failed or not.
void KokoroAneV3ReleasePipeline::releaseFoldedBuckets() {
    // A load that was running when folding went off ends after the switch: what it kept goes at the
    // end of the next pass.
    if (foldDirectory_ && !isFoldedGeneratorActive()) buckets_.dropValues();
}

// Separate from disableFoldedGenerator() because that can run from loadedBucket(), outside the
// stage lock, while another pass is still using the workspace. decode() calls this with the lock
// held.
void KokoroAneV3ReleasePipeline::releaseFoldedWorkspace() {
    if (foldDirectory_ && !isFoldedGeneratorActive()) foldedWorkspace_.release();
}

// Switches folding off for the life of the pipeline. The flag is tested and set under one lock, so
// of several failing passes just the first drops the buckets and logs; `frames` serves only to
// name the package in the warning.
void KokoroAneV3ReleasePipeline::disableFoldedGenerator(const std::string& description, int frames) {
    {
        std::lock_guard lock(foldedMutex_);
        if (foldedDisabled_) return;
        foldedDisabled_ = true;
    }
    // For good: the buckets folding loaded go now (a pass holding one keeps it until it ends).
    buckets_.dropValues();
    logger_.warning("ANE-v3 folded generator disabled: KokoroGeneratorFold_" + std::to_string(frames) + " failed (" +
                    description + "); this and later requests run the base Noise/Vocoder/Tail chain");
}

// Chooses among three routes: the decoder bucket with the folded generator, the same bucket with
// the source generator, or Noise, Vocoder and Tail. A folded failure falls through to the third,
// which starts again from the encoding, so the pass still ends with audio.
KokoroAneV3ReleasePipeline::Decoded KokoroAneV3ReleasePipeline::decodeAudio(const Encoding& e,
                                                                           const std::optional<LoadedBucket>& bucket,
                                                                           StageMilliseconds& timings,
                                                                           const std::stop_token& stop) {
    const std::int64_t frames = e.acousticFrames;
    // The first 128 voice values are the timbre; the source generator's ref_s layout takes the
    // voice itself. The minimum keeps the span inside the vector.
    const std::span<const float> timbre(e.voice.data(), std::min<std::size_t>(128, e.voice.size()));
    const Array timbre16 = Arrays::float16Array(std::vector<std::int64_t>{1, 128}, timbre);
    const Array asr16 =
        Arrays::float16Array(std::vector<std::int64_t>{1, e.asrChannels, frames}, std::span<const std::uint16_t>(e.asr));
    const Array f0Array = Arrays::float32Array(e.f0Shape, e.f0);
    const Array noiseArray = Arrays::float32Array(e.noiseShape, e.noise);
    const Array f016 = Arrays::float16Array(e.f0Shape, *f0Array);
    const Array noise16 = Arrays::float16Array(e.noiseShape, *noiseArray);

    // Folding is asked about again because another pass may have switched it off after this one
    // got its bucket and while it waited for the stage lock. Both bucket routes need source_ for
    // the harmonics.
    bool bucketRoute = bucket && bucket->frames >= frames && (!bucket->folded || isFoldedGeneratorActive()) &&
                       source_.has_value();
    // The folded route lays its inputs out for the bucket over the buffers every bucket shares.
    KokoroAneV3FoldedGenerator::Workspace* workspace = nullptr;
    if (bucketRoute && bucket->folded) {
        const auto geometry = bucket->folded->geometries.find(bucket->frames);
        if (geometry != bucket->folded->geometries.end()) {
            try {
                // If the layout cannot be made, folding goes off and the pass takes the base chain
                // before any decoder work is spent on it.
                foldedWorkspace_.use(geometry->second);
                workspace = &foldedWorkspace_;
            } catch (const std::exception& error) {
                disableFoldedGenerator(error.what(), bucket->frames);
                bucketRoute = false;
            }
        }
    }
    if (bucketRoute) {
        const std::int64_t n = bucket->frames;
        // The harmonic spectrum, and on the folded route every generator input but the decoder's
        // features, are made on the pool while the decoder predicts; they go into buffers this stage
        // reuses pass after pass.
        SourceJob job;
        // The job holds spans into the encoding and a pointer to the shared workspace. That works
        // because SourceJob waits for it before this block is left, while the caller's encoding is
        // still alive.
        job.outcome = platform::dispatch::ThreadPool::shared().submit(
            [this, f0 = std::span<const float>(e.f0), workspace, timbre, frames]() -> SourceJob::Outcome {
                SourceJob::Outcome outcome;
                auto start = Clock::now();
                source_->harmonics(f0, sourceBuffers_);
                outcome.sourceMilliseconds = millisecondsSince(start);
                if (workspace) {
                    start = Clock::now();
                    try {
                        workspace->writeSource(sourceBuffers_.spectrum, timbre, static_cast<int>(frames));
                    } catch (...) {
                        // Kept aside instead of thrown, so that get() throws only for a failure of
                        // the harmonics, which ends the pass.
                        outcome.inputError = std::current_exception();
                    }
                    outcome.inputMilliseconds = millisecondsSince(start);
                }
                return outcome;
            });
        // Ones mark real frames and zeros the bucket's padding: 11 frames in bucket 120 give 11
        // ones and 109 zeros.
        std::vector<float> mask(static_cast<std::size_t>(n), 0.0f);
        std::fill_n(mask.begin(), frames, 1.0f);
        // The pitch curve and the noise carry two values per frame, so they are stretched to 2 * n
        // where asr goes to n: 240 against 120.
        const auto decoded = predict("Decoder_" + std::to_string(n),
                                     {{"asr", resizeTime(*asr16, n)},
                                      {"F0_curve", resizeTime(*f016, 2 * n)},
                                      {"N_pred", resizeTime(*noise16, 2 * n)},
                                      {"style_timbre", timbre16},
                                      {"mask", Arrays::float16Array(std::vector<std::int64_t>{1, 1, n}, mask)}},
                                     bucket->decoder, timings, stop);
        // Nothing may read the source buffers or the workspace's source inputs before this line,
        // since the job writes them until it ends.
        const SourceJob::Outcome prepared = job.outcome.get();
        timings["NativeSource"] += prepared.sourceMilliseconds;
        const std::span<const float> har = sourceBuffers_.spectrum;
        const cm::MLMultiArray& features = requireArray(*decoded, "features");

        if (workspace) {
            const auto& generator = *bucket->folded;
            const auto& geometry = workspace->geometry();
            try {
                // Rethrown inside the try, so the handler below switches folding off and the base
                // chain takes over.
                if (prepared.inputError) std::rethrow_exception(prepared.inputError);
                auto start = Clock::now();
                workspace->writeFeatures(features, static_cast<int>(frames));
                // The first part ran beside the decoder's prediction, so the stage times can add
                // up to more than the pass took.
                timings["FoldedInputs"] += prepared.inputMilliseconds + millisecondsSince(start);
                // The pool's threads keep watching for work from the generator's last split to the
                // transform's bands instead of falling asleep in between.
                const platform::dispatch::ThreadPool::Burst burst(platform::dispatch::ThreadPool::shared());
                start = Clock::now();
                generator.predict(static_cast<int>(n), workspace->inputs(), stop, workspace->logits);
                timings["FoldedGenerator"] += millisecondsSince(start);
                start = Clock::now();
                std::vector<float> audio = KokoroAneV3FoldedGenerator::audio(workspace->logits, static_cast<int>(frames),
                                                                             geometry, workspace->transform);
                timings["FoldedTail"] += millisecondsSince(start);
                // decode() checks the same things, but a failure there loses the pass. Caught
                // here, it disables folding and the base chain still delivers.
                if (audio.size() != static_cast<std::size_t>(frames) * 600 || !allFinite(audio))
                    throw KokoroAneV3Error::invalidInput("Folded generator audio is not finite");
                return {std::move(audio), true, std::nullopt};
            } catch (const platform::dispatch::CancellationError&) {
                // A caller's cancellation is no fault of the generator and must not disable it for
                // later passes.
                throw;
            } catch (const std::exception& error) {
                disableFoldedGenerator(error.what(), static_cast<int>(n));
            }
        } else {
            bool isAudio = false;
            // The features are cut back to two steps per real frame, 22 for 11 frames, so the
            // generator does not see the bucket's padding.
            const Array produced = runSourceGenerator(resizeTime(features, 2 * frames), har, e.voice, timbre16,
                                                      static_cast<int>(frames), timings, isAudio, stop);
            if (isAudio) {
                std::vector<float> audio = Arrays::readFloats(*produced);
                // The gain applies to audio the model returns itself; an x_pre result goes to the
                // Tail model without it.
                for (float& sample : audio) sample *= 0.6666667f;
                return {std::move(audio), true, std::nullopt};
            }
            return {tailPass(produced, timings, stop), true, std::nullopt};
        }
    }

    // The base chain takes the real frame count with no padding. Noise gets 32-bit inputs, so f0
    // and the timbre are converted for it, while the vocoder below gets the 16-bit arrays made at
    // the top.
    const Array timbre32 = Arrays::float32Array(std::vector<std::int64_t>{1, 128}, timbre);
    const auto noise = predict("Noise",
                               {{"F0_curve", Arrays::float32Array(f0Array->shape(), *f0Array)}, {"style_timbre", timbre32}},
                               nullptr, timings, stop);
    KokoroAneVocoderPrecision precision = vocoderPrecision_;
    // Only the automatic setting is resolved here. Off the GPU, a pass of exactly float32Frames
    // frames already takes float32; on the GPU the length makes no difference.
    if (precision == KokoroAneVocoderPrecision::automatic)
        precision = frames >= KokoroAneVocoderPrecision::float32Frames && !onGpu(vocoderUnits_)
                        ? KokoroAneVocoderPrecision::float32
                        : KokoroAneVocoderPrecision::float16;
    const Model vocoder = vocoderModel(precision, static_cast<int>(frames), timings);
    const auto x0 = Arrays::float16Array(requireArray(*noise, "x_source_0").shape(), requireArray(*noise, "x_source_0"));
    const auto x1 = Arrays::float16Array(requireArray(*noise, "x_source_1").shape(), requireArray(*noise, "x_source_1"));
    // The vocoder is handed over explicitly because the one stage name stands for either
    // precision.
    const auto voiced = predict("Vocoder",
                                {{"asr", asr16},
                                 {"F0_curve", f016},
                                 {"N_pred", noise16},
                                 {"style_timbre", timbre16},
                                 {"x_source_0", x0},
                                 {"x_source_1", x1}},
                                vocoder, timings, stop);
    // Checked here so that the error names x_pre alone; tailPass() would report a null array as
    // "audio/x_pre".
    requireArray(*voiced, "x_pre");
    return {tailPass(optionalArray(*voiced, "x_pre"), timings, stop), false, precision};
}

// The last step of both the base chain and a source generator that answers with x_pre. It accepts
// a null array and turns it into a missing-output error.
std::vector<float> KokoroAneV3ReleasePipeline::tailPass(const Array& xPre, StageMilliseconds& timings,
                                                        const std::stop_token& stop) const {
    if (!xPre) throw KokoroAneV3Error::missingOutput("audio/x_pre");
    const auto out = predict("Tail", {{"x_pre", Arrays::float32Array(xPre->shape(), *xPre)}}, nullptr, timings, stop);
    return Arrays::readFloats(requireArray(*out, "audio"));
}

// Returns the constructed "Vocoder" model, except when the automatic setting has settled on
// float32: that model is loaded by the first pass that needs it and then kept.
KokoroAneV3Pipeline::Model KokoroAneV3ReleasePipeline::vocoderModel(KokoroAneVocoderPrecision precision, int frames,
                                                                    StageMilliseconds& timings) {
    if (precision == KokoroAneVocoderPrecision::float32 && vocoderPrecision_ == KokoroAneVocoderPrecision::automatic &&
        !onGpu(vocoderUnits_)) {
        {
            // The mutex is not held during the load. Passes come here under the stage lock, so two
            // of them do not load the model at once.
            std::lock_guard lock(vocoderMutex_);
            if (vocoderFloat32_) return vocoderFloat32_;
        }
        const auto start = Clock::now();
        const std::string name = "KokoroVocoder_v2";
        Model model = loadModel(baseDirectory_, name, vocoderUnits_, true).model;
        const double milliseconds = millisecondsSince(start);
        timings["VocoderLoad"] += milliseconds;
        logger_.info("Loaded " + name + " (fp32) in " + std::to_string(static_cast<long long>(milliseconds)) +
                     " ms for a " + std::to_string(frames) + "-frame pass: from " +
                     std::to_string(KokoroAneVocoderPrecision::float32Frames) +
                     " acoustic frames the fp16 Vocoder corrupts the opening on the Core ML CPU path");
        std::lock_guard lock(vocoderMutex_);
        // Stored only after a successful load, so a failed one is tried again by the next long
        // pass.
        vocoderFloat32_ = model;
        return model;
    }
    const auto found = models_.find("Vocoder");
    if (found == models_.end() || !found->second) throw KokoroAneV3Error::missingModel("Vocoder");
    return found->second;
}

// Fits the inputs to what the loaded model declares and tells through isAudio whether the result
// is finished audio or still needs the Tail model.
KokoroAneV3ReleasePipeline::Array KokoroAneV3ReleasePipeline::runSourceGenerator(
    const Array& features, std::span<const float> har, std::span<const float> voice, const Array& timbre, int frames,
    StageMilliseconds& timings, bool& isAudio, const std::stop_token& stop) const {
    // 120 spectrum steps per frame and one more: 11 frames give 1,321 steps, and with 22 rows
    // 29,062 values.
    const std::int64_t t = frames, steps = 120 * t + 1;
    // The array below is wrapped around a bare pointer, so a shorter spectrum would be read past
    // its end.
    if (har.size() != static_cast<std::size_t>(22 * steps))
        throw KokoroAneV3Error::invalidInput("Harmonic spectrum of " + std::to_string(har.size()) +
                                             " values for " + std::to_string(t) + " frames");
    // The spectrum is read where it lies, in the buffers the decode stage reuses: a pass copies none
    // of its 2.5 MB (at 240 frames) and allocates nothing of its size.
    const Array harArray = cm::MLMultiArray::wrap(const_cast<float*>(har.data()), {1, 22, steps},
                                                  cm::MLMultiArrayDataType::float32, {22 * steps, steps, 1});
    Inputs inputs{{"features", features}, {"har", harArray}, {"style_timbre", timbre}};
    const auto found = models_.find("SourceGenerator");
    const Model model = found != models_.end() ? found->second : nullptr;
    if (model) {
        const auto& declared = model->modelDescription().inputDescriptionsByName;
        const auto ones = [](std::int64_t count) { return std::vector<float>(static_cast<std::size_t>(count), 1.0f); };
        // This layout replaces the whole map: the features are called x_pre, and the model wants
        // the longer voice vector and three masks. The inputs hold real frames alone, so the masks
        // are all ones: 22, 220 and 1,321 of them for 11 frames.
        if (declared.contains("ref_s")) {
            inputs = {{"x_pre", features},
                      {"har", harArray},
                      {"ref_s", Arrays::float32Array(std::vector<std::int64_t>{1, 256}, voice)},
                      {"mask", Arrays::float32Array(std::vector<std::int64_t>{1, 1, 2 * t}, ones(2 * t))},
                      {"mask_x10", Arrays::float32Array(std::vector<std::int64_t>{1, 1, 20 * t}, ones(20 * t))},
                      {"mask_x60", Arrays::float32Array(std::vector<std::int64_t>{1, 1, steps}, ones(steps))}};
        }
        // Independent of ref_s, and it must come after that block, whose assignment would throw
        // these entries away. The fill value is exactly 1/1024, which float16 holds without
        // rounding.
        if (const auto weights = declared.find("weights_x10"); weights != declared.end()) {
            const auto& constraint = weights->second.multiArrayConstraint;
            // A declared second dimension of 1 means {1, 1, count}; anything else, including a
            // missing constraint, means {1, count, 1}.
            const bool rows = constraint && constraint->shape.size() >= 2 && constraint->shape[1] == 1;
            const auto filled = [](std::int64_t count) {
                return std::vector<float>(static_cast<std::size_t>(count), 0.0009765625f);
            };
            const auto shape = [rows](std::int64_t count) {
                return rows ? std::vector<std::int64_t>{1, 1, count} : std::vector<std::int64_t>{1, count, 1};
            };
            inputs["weights_x10"] = Arrays::float16Array(shape(20 * t), filled(20 * t));
            inputs["weights_x60"] = Arrays::float16Array(shape(steps), filled(steps));
        }
    }
    const auto out = predict("SourceGenerator", inputs, nullptr, timings, stop);
    // Finished audio is looked for first, so a model that offers both audio and x_pre skips the
    // Tail model.
    for (const char* name : {"audio", "waveform"})
        if (auto array = optionalArray(*out, name)) {
            isAudio = true;
            return array;
        }
    if (auto array = optionalArray(*out, "x_pre")) {
        isAudio = false;
        return array;
    }
    throw KokoroAneV3Error::missingOutput("x_pre");
}

}  // namespace aurelon
