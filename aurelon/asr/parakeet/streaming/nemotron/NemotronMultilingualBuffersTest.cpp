/*
 * Checks the buffer operations with arrays whose values are computed from their positions, so that
 * a wrong offset or stride shows up as a wrong number. The copying tests repeat the same
 * expectations for float32 and float16, contiguous and padded. Another test feeds buffers and
 * sources that must be refused and looks for stray writes. The gate settings are tested through
 * the parse functions, so the result does not depend on the environment of the test process.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualBuffers.h"

#include <gtest/gtest.h>

#include <limits>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

using B = NemotronMultilingualBuffers;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

// A [1, a, b] array whose element (i, j) is value(i, j): float32 or float16, contiguous or with every
// dimension padded and the innermost stride 3.
template <class Value>
std::shared_ptr<MLMultiArray> array(std::int64_t a, std::int64_t b, Value value, bool padded = false,
                                    MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    // The padded strides leave gaps in each dimension. For a = 12 and b = 14 they are 624, 48 and
    // 3, where a contiguous array has 168, 14 and 1, so code that ignores strides reads wrong
    // elements.
    auto out = padded ? MLMultiArray::create({1, a, b}, type, {(a + 1) * (b + 2) * 3, (b + 2) * 3, 3})
                      : MLMultiArray::create({1, a, b}, type);
    // Writing by index rather than through a raw pointer keeps this loop the same for each layout
    // and type.
    for (std::int64_t i = 0; i < a; ++i)
        for (std::int64_t j = 0; j < b; ++j) out->setValue({0, i, j}, value(i, j));
    return out;
}

// Values that float16 holds exactly.
float cell(std::int64_t i, std::int64_t j) {
    // The + 1 keeps zero out of the data, so a real element cannot pass for zero filling: cell(0,
    // 0) is 0.25 and cell(2, 5) is 38 / 4 = 9.5.
    return static_cast<float>(i * 16 + j + 1) / 4.0f;
}
// The negative sign sets carried frames apart from chunk frames, whose values are positive.
float earlier(std::int64_t i, std::int64_t j) {
    return -cell(i, j);
}

struct Layout {
    const char* name;
    bool padded;
    MLMultiArrayDataType type;
};
// The name goes into the failure trace, since the assertions themselves do not tell which layout
// was in use.
const Layout kLayouts[] = {
    {"contiguous float32", false, MLMultiArrayDataType::float32},
    {"padded float32", true, MLMultiArrayDataType::float32},
    {"contiguous float16", false, MLMultiArrayDataType::float16},
    {"padded float16", true, MLMultiArrayDataType::float16},
};

// Checks both halves of the mel hand-over for each layout: the assembled encoder input, then the
// frames kept for the next chunk.
TEST(NemotronMultilingualBuffersTest, PutsTheCarriedFramesAndTheChunkInTheirColumns) {
    // Eight bands, a cache of 9 frames and an encoder input of 30 (21 chunk frames fit).
    constexpr std::int64_t bands = 8, pre = 9, total = 30;
    struct Case {
        const char* name;
        std::int64_t cacheFrames;  // -1: no cache (first chunk)
        std::int64_t chunkFrames;
    };
    // With 9 columns reserved and 30 in total, 21 chunk frames end exactly at column 29. Forty are
    // cut to 21, and 5 end at column 13, leaving columns 14 to 29 zero.
    const Case cases[] = {
        {"first chunk", -1, 21},
        {"short cache", 4, 21},
        {"full cache", 9, 21},
        {"long chunk is cut", 9, 40},
        {"short chunk leaves zeros", 9, 5},
    };
    for (const auto& layout : kLayouts) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(layout.name) + ", " + c.name);
            const auto chunk = array(bands, c.chunkFrames, cell, layout.padded, layout.type);
            const auto cache = c.cacheFrames < 0
                                   ? nullptr
                                   : array(bands, c.cacheFrames, earlier, layout.padded, layout.type);
            // On the first chunk the cache is a null pointer, and the reserved columns must still
            // be there, filled with zeros.
            const auto input = B::prependMelCachePure(cache.get(), *chunk, total, bands, pre);
            ASSERT_EQ(input->shape(), (Shape{1, bands, total}));
            ASSERT_EQ(input->dataType(), MLMultiArrayDataType::float32);
            ASSERT_TRUE(input->isContiguous());
            // The -1 that marks a missing cache becomes zero frames.
            const std::int64_t n = std::max<std::int64_t>(c.cacheFrames, 0);
            const std::int64_t m = std::min(total - pre, c.chunkFrames);
            for (std::int64_t i = 0; i < bands; ++i) {
                for (std::int64_t j = 0; j < total; ++j) {
                    // The four ranges in column order. For "short cache" they are 0 to 3 from the
                    // cache, 4 to 8 zero and 9 to 29 from the chunk; the last range is empty
                    // because 9 + 21 = 30.
                    const double expected = j < n         ? earlier(i, j)
                                            : j < pre     ? 0.0
                                            : j < pre + m ? cell(i, j - pre)
                                                          : 0.0;
                    ASSERT_EQ(input->value({0, i, j}), expected) << i << " " << j;
                }
            }
            // The next cache: the chunk's own last frames, all of them when it is shorter.
            const auto next = B::extractMelCachePure(*chunk, bands, pre);
            // Forty frames keep the last 9, frames 31 to 39; a chunk of 5 keeps all 5.
            const std::int64_t kept = std::min(c.chunkFrames, pre);
            ASSERT_EQ(next->shape(), (Shape{1, bands, kept}));
            for (std::int64_t i = 0; i < bands; ++i)
                for (std::int64_t j = 0; j < kept; ++j)
                    ASSERT_EQ(next->value({0, i, j}), cell(i, c.chunkFrames - kept + j));
        }
    }
    // A chunk with another band count than the model's is refused, not read past its end.
    const auto narrow = array(4, 21, cell);
    // Four bands against the model's eight. No cache is passed, so the chunk alone causes the
    // refusal.
    EXPECT_THROW(B::prependMelCachePure(nullptr, *narrow, total, bands, pre), ASRError);
    EXPECT_THROW(B::extractMelCachePure(*narrow, bands, pre), ASRError);
}

// Compares the fill and extract forms with the same expected frame, so the two cannot drift apart.
TEST(NemotronMultilingualBuffersTest, CutsOneFrameOutOfEveryLayout) {
    for (const auto& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        // "encoded" [1, D, T] is channel-major; "encoder_proj" [1, T, P] time-major.
        const auto encoded = array(12, 14, cell, layout.padded, layout.type);
        // Here the 14 frames are rows, while in the array above they are columns.
        const auto projected = array(14, 10, cell, layout.padded, layout.type);
        auto stepBuffer = MLMultiArray::create({1, 12, 1}, MLMultiArrayDataType::float32);
        auto projBuffer = MLMultiArray::create({1, 1, 10}, MLMultiArrayDataType::float32);
        // The first, a middle and the last of the 14 frames. The two buffers are reused, so each
        // pass must overwrite the whole frame before it.
        for (const std::int64_t t : {0, 5, 13}) {
            ASSERT_TRUE(B::fillEncoderStep(*stepBuffer, *encoded, t));
            const auto step = B::extractEncoderStep(*encoded, t);
            ASSERT_EQ(step->shape(), (Shape{1, 12, 1}));
            for (std::int64_t d = 0; d < 12; ++d) {
                ASSERT_EQ(stepBuffer->value(d), cell(d, t));
                ASSERT_EQ(step->value(d), cell(d, t));
            }
            ASSERT_TRUE(B::fillEncoderProjStep(*projBuffer, *projected, t));
            const auto row = B::extractEncoderProjStep(*projected, t);
            ASSERT_EQ(row->shape(), (Shape{1, 1, 10}));
            for (std::int64_t p = 0; p < 10; ++p) {
                ASSERT_EQ(projBuffer->value(p), cell(t, p));
                ASSERT_EQ(row->value(p), cell(t, p));
            }
        }
        // With three steps per channel, taking step 0 means skipping the other two; a plain copy
        // of the first six elements would fail.
        const auto decoderOutput = array(6, 3, cell, layout.padded, layout.type);
        const auto first = B::sliceDecoderOutput(*decoderOutput);
        ASSERT_EQ(first->shape(), (Shape{1, 6, 1}));
        for (std::int64_t h = 0; h < 6; ++h) EXPECT_EQ(first->value(h), cell(h, 0));
    }
}

TEST(NemotronMultilingualBuffersTest, NeverWritesPastABufferOrReadsPastASource) {
    const auto encoded = array(12, 14, cell);
    const auto projected = array(14, 10, cell);
    // A buffer too small for the frame, of another type or not contiguous is left alone: the caller
    // takes the extract form.
    const std::shared_ptr<MLMultiArray> buffers[] = {
        MLMultiArray::create({1, 11, 1}, MLMultiArrayDataType::float32),
        MLMultiArray::create({1, 12, 1}, MLMultiArrayDataType::float16),
        MLMultiArray::create({1, 12, 1}, MLMultiArrayDataType::float32, {24, 2, 1}),
    };
    // The third buffer has 12 float32 elements but a stride of 2 between them, so contiguity alone
    // rules it out.
    for (const auto& buffer : buffers) {
        SCOPED_TRACE(buffer->description());
        // A full copy taken beforehand also reveals a partial write made before the refusal.
        const auto before = buffer->toFloatVector();
        EXPECT_FALSE(B::fillEncoderStep(*buffer, *encoded, 0));
        EXPECT_EQ(buffer->toFloatVector(), before);
    }
    // Nine elements for a row of ten.
    auto small = MLMultiArray::create({1, 1, 9}, MLMultiArrayDataType::float32);
    EXPECT_FALSE(B::fillEncoderProjStep(*small, *projected, 0));
    // A larger buffer takes the frame in its first elements.
    auto large = MLMultiArray::create({1, 20, 1}, MLMultiArrayDataType::float32);
    ASSERT_TRUE(B::fillEncoderStep(*large, *encoded, 2));
    // The twelfth and last value, (11 * 16 + 2 + 1) / 4 = 44.75, lands in element 11, and element
    // 12 keeps its initial zero.
    EXPECT_EQ(large->value(11), cell(11, 2));
    EXPECT_EQ(large->value(12), 0.0);

    // Frames outside the source, and sources that are no float arrays of rank 3.
    auto buffer = MLMultiArray::create({1, 12, 1}, MLMultiArrayDataType::float32);
    const auto integers = MLMultiArray::create({1, 12, 14}, MLMultiArrayDataType::int32);
    const auto flat = MLMultiArray::create({12, 14}, MLMultiArrayDataType::float32);
    // The indices just before the first and just after the last of the 14 frames.
    for (const std::int64_t t : {-1, 14}) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(B::fillEncoderStep(*buffer, *encoded, t));
        EXPECT_THROW(B::extractEncoderStep(*encoded, t), ASRError);
        EXPECT_THROW(B::extractEncoderProjStep(*projected, t), ASRError);
    }
    EXPECT_FALSE(B::fillEncoderStep(*buffer, *integers, 0));
    EXPECT_FALSE(B::fillEncoderStep(*buffer, *flat, 0));
    EXPECT_THROW(B::extractEncoderStep(*integers, 0), ASRError);
    EXPECT_THROW(B::sliceDecoderOutput(*flat), ASRError);
    // Float and rank 3, but without a time step, so there is no step 0 to take.
    EXPECT_THROW(B::sliceDecoderOutput(*MLMultiArray::create({1, 6, 0}, MLMultiArrayDataType::float32)),
                 ASRError);
}

TEST(NemotronMultilingualBuffersTest, ReadsTheGateSwitches) {
    // "1" and "0" lie on the excluded bounds, and "0,5" fails because parsing stops at the comma
    // whatever the locale.
    const std::pair<const char*, float> thresholds[] = {
        {"0.01", 0.01f}, {"1e-2", 0.01f},  {".5", 0.5f},    {"+0.25", 0.25f}, {"0x1p-2", 0.25f},
        {"1", 0.0f},     {"0", 0.0f},      {"-0.5", 0.0f},  {"nan", 0.0f},    {"inf", 0.0f},
        {" 0.01", 0.0f}, {"\t0.01", 0.0f}, {"0.01x", 0.0f}, {"0.01 ", 0.0f},  {"", 0.0f},
        {"--0.5", 0.0f}, {"+-0.5", 0.0f},  {"0,5", 0.0f},   {"0x", 0.0f},     {nullptr, 0.0f},
    };
    for (const auto& [text, expected] : thresholds) {
        SCOPED_TRACE(text ? text : "(unset)");
        EXPECT_EQ(B::parseVadRmsThreshold(text), expected);
    }
    // The largest 64-bit value is kept, while the 20-digit number overflows and gives 2 like the
    // malformed texts.
    const std::pair<const char*, std::int64_t> hangovers[] = {
        {"3", 3},     {"+3", 3},
        {"007", 7},   {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"0", 2},     {"-1", 2},
        {"3 ", 2},    {" 3", 2},
        {"three", 2}, {"", 2},
        {"+", 2},     {"12345678901234567890", 2},
        {"+-3", 2},   {"3.0", 2},
        {nullptr, 2},
    };
    for (const auto& [text, expected] : hangovers) {
        SCOPED_TRACE(text ? text : "(unset)");
        EXPECT_EQ(B::parseVadHangoverChunks(text), expected);
    }
}

}  // namespace
}  // namespace aurelon
