#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

// The small array operations every decode path of the multilingual Nemotron recogniser shares: the mel
// context carried from one chunk to the next, one encoder frame or projected frame cut out of a model
// output, the first step of a decoder output, and the two switches of the loudness gate. Pure functions
// of their arguments, so the next-chunk prefetch may run them beside the recogniser.
//
// Arrays are rank 3 with batch 0 used: a chunk's mel [1, melFeatures, T], "encoded" [1, D, T],
// "encoder_proj" [1, T, P], a decoder output [1, H, U]. Sources are read through their strides and
// their element type (float16 is widened; anything else but float32 is refused); the arrays made here
// are new contiguous float32 arrays. Nothing reads or writes past an array: a source whose shape does
// not fit, or a frame index outside it, is ASRError::processingFailed for the operations that make an
// array, and leaves the destination untouched (false) for the fill forms.
//
//   auto input = NemotronMultilingualBuffers::prependMelCachePure(melCache.get(), *chunkMel, 121, 128, 9);
//   melCache = NemotronMultilingualBuffers::extractMelCachePure(*chunkMel, 128, 9);
//   if (!NemotronMultilingualBuffers::fillEncoderStep(*stepBuffer, *encoded, t))
//       step = NemotronMultilingualBuffers::extractEncoderStep(*encoded, t);
struct NemotronMultilingualBuffers {
    NemotronMultilingualBuffers() = delete;
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    // The encoder's mel input [1, melFeatures, totalMelFrames]: zeros, the cache's n frames in columns
    // 0 ... n - 1 (none without a cache), and the chunk's frames from column preEncodeCache on, as many
    // as fit. The chunk and the cache must have melFeatures bands, and 0 <= preEncodeCache <=
    // totalMelFrames.
    static Array prependMelCachePure(const platform::coreml::MLMultiArray* melCache,
                                     const platform::coreml::MLMultiArray& chunkMel,
                                     std::int64_t totalMelFrames, std::int64_t melFeatures,
                                     std::int64_t preEncodeCache);
    // The chunk's last min(T, preEncodeCache) frames, [1, melFeatures, that many].
    static Array extractMelCachePure(const platform::coreml::MLMultiArray& chunkMel, std::int64_t melFeatures,
                                     std::int64_t preEncodeCache);

    // Time step 0 of a decoder output, [1, H, 1].
    static Array sliceDecoderOutput(const platform::coreml::MLMultiArray& decoderOutput);

    // Column t of "encoded" written to the first D elements of `into` (a contiguous float32 buffer of at
    // least D elements, its shape otherwise not consulted). False, and nothing written, when the buffer
    // or the source does not fit: the caller then takes extractEncoderStep.
    static bool fillEncoderStep(platform::coreml::MLMultiArray& into,
                                const platform::coreml::MLMultiArray& encoded, std::int64_t t);
    // Column t of "encoded" as a new [1, D, 1] array.
    static Array extractEncoderStep(const platform::coreml::MLMultiArray& encoded, std::int64_t t);
    // Row t of "encoder_proj" written to the first P elements of `into`, as fillEncoderStep.
    static bool fillEncoderProjStep(platform::coreml::MLMultiArray& into,
                                    const platform::coreml::MLMultiArray& encoderProj, std::int64_t t);
    // Row t of "encoder_proj" as a new [1, 1, P] array.
    static Array extractEncoderProjStep(const platform::coreml::MLMultiArray& encoderProj, std::int64_t t);

    // The loudness gate's threshold from "AURELON_VAD_RMS_THRESHOLD", read once per process; 0 (gate
    // off) unless the text is a number strictly between 0 and 1.
    static float vadRmsThreshold();
    // Low chunks before the gate skips, from "AURELON_VAD_HANGOVER_CHUNKS", read once per process; 2
    // unless the text is a positive whole number.
    static std::int64_t vadHangoverChunks();

    // The rules behind the two switches, for a variable's text (nullptr: not set). The threshold is the
    // whole text read as a C-locale floating-point number (exponents, hexadecimal forms, "inf" and
    // "nan" included; no leading white space), kept only when 0 < value < 1. The hangover count is an
    // optional sign and decimal digits only, within 64 bits, kept only when positive.
    static float parseVadRmsThreshold(const char* text);
    // The whole text as the C library reads a float in the C locale, or nothing (nullptr, empty, white
    // space in front, anything left over).
    static std::optional<float> parseCLocaleFloat(const char* text);
    static std::int64_t parseVadHangoverChunks(const char* text);
};

}  // namespace aurelon
