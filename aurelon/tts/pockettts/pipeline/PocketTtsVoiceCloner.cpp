/*
 * Checks a recording, runs it through a Core ML encoder and copies the result out as dense rows of
 * floats, and it writes such rows to voice files or reads them back. Cloning from a file decodes
 * and resamples it first, then takes the same path as cloning from samples: checks, a fixed-size
 * input array, prediction, extraction and, last, the optional re-projection. The size and shape
 * checks stand before the raw copies and matrix products that rely on them, so their order
 * matters. Nothing but the logger is kept between calls.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsVoiceCloner.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/PocketTtsConstants.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsLayerKeys.h"
#include "platform/accelerate/Blas.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/FileIO.h"

namespace aurelon::PocketTtsVoiceCloner {

namespace {

namespace fs = std::filesystem;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Voice files and projection files hold little-endian floats, as every machine this runs on does.
static_assert(std::endian::native == std::endian::little);

constexpr int kDim = PocketTtsConstants::embeddingDim;
constexpr int kLatent = 32;
// 1024 x 32 = 32768 values, the size cloneVoice demands of both projection matrices.
constexpr std::size_t kProjectionValues = static_cast<std::size_t>(kDim) * kLatent;
constexpr std::size_t kRowBytes = static_cast<std::size_t>(kDim) * sizeof(float);

// Built on first use; the language makes that initialization happen once even when several threads
// arrive together.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

std::vector<float> loadAudio(const fs::path& file) {
    const auto format = platform::avfoundation::AVAudioFormat::make(
        platform::avfoundation::AVAudioCommonFormat::pcmFormatFloat32, sampleRate, 1, false);
    // Thrown outside the try block, so this message does not get the "Failed to load audio file"
    // prefix.
    if (!format) throw PocketTTSError::processingFailed("Failed to create target audio format");
    try {
        AudioConverter converter(*format, AudioConverter::ResamplerQuality::balanced, false);
        std::vector<float> samples = converter.resampleAudioFile(file);
        // The handler below catches this one too, so an empty recording is reported with the load
        // prefix in front of this text.
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed("Failed to load audio file: " + std::string(error.what()));
    }
}

// Refuses a voice file by its size alone: not whole rows, or more rows than a voice can have.
std::size_t voiceRows(std::uintmax_t size) {
    // Integer division drops up to 3 trailing bytes: 4097 bytes give 1024 values and pass as one
    // row, while 4100 give 1025 and fail.
    const std::uintmax_t values = size / 4;
    // The size < 4 test is needed because 0 values also leave remainder 0 and would otherwise pass
    // as a voice of no rows.
    if (size < 4 || values % kDim != 0)
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(size) +
                                               " bytes (not divisible by embedding dim " +
                                               std::to_string(kDim) + ")");
    // Compared at full width before the narrowing return, so a huge size cannot wrap into an
    // acceptable row count.
    const std::uintmax_t rows = values / kDim;
    if (rows > static_cast<std::uintmax_t>(maxVoiceFrames))
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(rows) +
                                               " frames (max " + std::to_string(maxVoiceFrames) + ")");
    return static_cast<std::size_t>(rows);
}

}  // namespace

PocketTtsVoiceData cloneVoice(const fs::path& file, const platform::coreml::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection) {
    const std::vector<float> samples = loadAudio(file);
    return cloneVoice(std::span<const float>(samples), encoder, projection);
}

PocketTtsVoiceData cloneVoice(std::span<const float> samples, const platform::coreml::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection) {
    // The comparison uses the exact length and the message a rounded one: 23999 samples last
    // 0.99996 s and are refused, though the text says "1.0s".
    const double duration = static_cast<double>(samples.size()) / sampleRate;
    if (duration < minDurationSeconds)
        throw PocketTTSError::processingFailed(
            "Audio too short for voice cloning: " + fixedDecimal(duration, 1) + "s (minimum " +
            fixedDecimal(minDurationSeconds, 1) + "s required)");
    // reproject hands these matrices to sgemm as bare pointers, so a short one would be read past
    // its end. Checking here also fails before the costly prediction.
    if (projection && (projection->encoderRecoverPinv.size() != kProjectionValues ||
                       projection->targetProj.size() != kProjectionValues))
        throw PocketTTSError::processingFailed("Speaker projection matrices must hold " +
                                               std::to_string(kProjectionValues) + " values each");

    // Shorter recordings are padded with silence (the array starts zeroed), longer ones cut after 10 s.
    const std::size_t used = std::min(samples.size(), static_cast<std::size_t>(encoderInputSamples));
    // A NaN or an infinity would reach every row the encoder makes near it, and from them every frame
    // spoken in the voice; what is cut off is never read.
    const std::span<const float> read = samples.first(used);
    if (const auto bad = std::find_if_not(read.begin(), read.end(), [](float s) { return std::isfinite(s); });
        bad != read.end())
        throw PocketTTSError::processingFailed("Audio for voice cloning holds a non-finite sample (sample " +
                                               std::to_string(bad - read.begin()) + ")");
    // The count is what the encoder gets, the duration is that of the whole recording: 480000
    // samples log as 240000 samples (20.0s).
    logger().info("Encoding " + std::to_string(used) + " samples (" + fixedDecimal(duration, 1) +
                  "s) padded/truncated to " + std::to_string(encoderInputSamples));
    auto audio = MLMultiArray::create({1, 1, encoderInputSamples}, MLMultiArrayDataType::float32);
    std::memcpy(audio->data<float>(), samples.data(), used * sizeof(float));
    const platform::coreml::MLDictionaryFeatureProvider input(
        {{"audio", platform::coreml::MLFeatureValue(audio)}});
    const auto output = encoder.prediction(input);

    // The feature names "audio" and "conditioning" must match those the model declares.
    const auto value = output->featureValue("conditioning");
    if (!value || !value->multiArrayValue())
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const MLMultiArray& conditioning = *value->multiArrayValue();
    // Rows of any other width are no voice prompt: the voice file, the prefill and the projection all
    // take 1024 values per row.
    if (conditioning.rank() < 3 || conditioning.shape()[2] != kDim)
        throw PocketTTSError::processingFailed("Unexpected encoder conditioning shape " +
                                               pocket_tts_keys::shapeText(conditioning.shape()) +
                                               " (expected [1, frames, " + std::to_string(kDim) + "])");
    const auto frames = static_cast<int>(conditioning.shape()[1]);
    const int dim = static_cast<int>(conditioning.shape()[2]);
    // Rounds up so that a partly filled last frame keeps its row: 24000 samples are 12.5 frames
    // and give (24000 + 1919) / 1920 = 13. The rows after that come from padding alone and are
    // dropped. The encoder's own frame count is the upper limit.
    const int valid = std::min(static_cast<int>((used + frameSize - 1) / frameSize), frames);
    logger().info("Encoded to " + std::to_string(frames) + " frames, using " + std::to_string(valid));

    std::vector<float> rows = extractConditioning(conditioning, valid, dim);
    // extractConditioning answers with an empty vector when the array's storage is too small for
    // the request; comparing sizes turns that into an error instead of a voice with missing rows.
    const std::size_t expected = static_cast<std::size_t>(std::max(valid, 0)) * static_cast<std::size_t>(dim);
    if (rows.size() != expected)
        throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " +
                                               std::to_string(rows.size()) + ", expected " +
                                               std::to_string(expected));
    // Runs after the size check because sgemm reads valid x 1024 values from rows without a check
    // of its own here.
    if (projection) rows = reproject(rows, valid, *projection);
    return PocketTtsVoiceData{std::move(rows), std::max(valid, 0), std::nullopt};
}

// Works out where the last wanted value lies, gives up with an empty result if that is outside the
// storage, and otherwise copies with one of four loops chosen by element type and layout.
std::vector<float> extractConditioning(const MLMultiArray& output, int frames, int embDim) {
    if (frames <= 0 || embDim <= 0) return {};
    const std::vector<std::int64_t>& strides = output.strides();
    // An array of fewer than three dimensions is taken as tightly packed rows of embDim values.
    std::int64_t frameStride = embDim, dimStride = 1;
    bool dense = true;
    if (strides.size() >= 3) {
        frameStride = strides[1];
        dimStride = strides[2];
        // Dense means the wanted values form one unbroken run, so a single bulk copy does. Rows of
        // 5 with a frame stride of 8 have 3 unused values between them and need the element loops.
        dense = dimStride == 1 && frameStride == embDim;
    }
    // Never read past the array's storage, whatever the caller asks for.
    const bool half = output.dataType() == MLMultiArrayDataType::float16;
    // Anything but float16 is read as 4-byte floats, so callers must pass one of the two types.
    const std::size_t elementBytes = half ? 2 : 4;
    // Offset, in elements, of the last value of the last frame. For 3 frames of 5 values with
    // strides 8 and 1 it is 2 * 8 + 4 = 20, so 21 elements must be present.
    const std::int64_t lastOffset = (frames - 1) * frameStride + (embDim - 1) * dimStride;
    if (static_cast<std::size_t>(lastOffset + 1) * elementBytes > output.storageByteCount()) return {};

    const std::size_t count = static_cast<std::size_t>(frames) * static_cast<std::size_t>(embDim);
    std::vector<float> rows(count);
    if (half) {
        const auto* data = static_cast<const std::uint16_t*>(output.dataPointer());
        if (dense) {
            platform::accelerate::convertHalfToFloat(data, rows.data(), count);
        } else {
            for (int i = 0; i < frames; ++i)
                for (int j = 0; j < embDim; ++j)
                    rows[static_cast<std::size_t>(i) * embDim + j] =
                        platform::accelerate::halfBitsToFloat(data[i * frameStride + j * dimStride]);
        }
    } else {
        const auto* data = static_cast<const float*>(output.dataPointer());
        if (dense) {
            std::memcpy(rows.data(), data, count * sizeof(float));
        } else {
            for (int i = 0; i < frames; ++i)
                for (int j = 0; j < embDim; ++j)
                    rows[static_cast<std::size_t>(i) * embDim + j] = data[i * frameStride + j * dimStride];
        }
    }
    return rows;
}

// Needs frames x 1024 values in conditioning and full-size matrices; cloneVoice checks both, a
// direct caller must do so itself.
std::vector<float> reproject(std::span<const float> conditioning, int frames,
                             const SpeakerProjection& projection) {
    if (frames <= 0) return {};
    std::vector<float> latent(static_cast<std::size_t>(frames) * kLatent);
    std::vector<float> out(static_cast<std::size_t>(frames) * kDim);
    // (frames x 1024) times (1024 x 32) gives one 32-value latent per frame. The zero beta makes
    // sgemm overwrite the target instead of adding to it.
    platform::accelerate::sgemm(false, false, frames, kLatent, kDim, 1.0f, conditioning.data(), kDim,
                                projection.encoderRecoverPinv.data(), kLatent, 0.0f, latent.data(), kLatent);
    // targetProj is stored as 1024 rows of 32, hence the row length of 32 together with the
    // transpose flag: (frames x 32) times (32 x 1024) restores full-width rows.
    platform::accelerate::sgemm(false, true, frames, kDim, kLatent, 1.0f, latent.data(), kLatent,
                                projection.targetProj.data(), kLatent, 0.0f, out.data(), kDim);
    return out;
}

// Writes audioPrompt alone. The row count is recovered from the file size on loading, and a cache
// snapshot is not saved.
void saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    std::string bytes(voice.audioPrompt.size() * sizeof(float), '\0');
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(bytes.data(), voice.audioPrompt.data(), bytes.size());
    // A reader (or a crash) never meets half a voice file.
    platform::foundation::writeFileAtomically(file, bytes);
    logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) +
                  " KB)");
}

PocketTtsVoiceData loadVoice(const fs::path& file) {
    // Called for its exceptions; the row count is dropped. A missing file already fails here, with
    // the filesystem_error that file_size throws.
    voiceRows(fs::file_size(file));
    const std::string bytes = platform::foundation::readFile(file);
    // The file may have changed since it was measured.
    const std::size_t rows = voiceRows(bytes.size());
    std::vector<float> prompt(rows * kDim);
    // Copies whole rows, which leaves out any trailing bytes voiceRows let through.
    std::memcpy(prompt.data(), bytes.data(), rows * kRowBytes);
    logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(rows) +
                  " frames (" + std::to_string(bytes.size() / 1024) + " KB)");
    return PocketTtsVoiceData{std::move(prompt), static_cast<int>(rows), std::nullopt};
}

}  // namespace aurelon::PocketTtsVoiceCloner
