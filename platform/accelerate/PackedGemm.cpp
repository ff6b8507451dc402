#include "platform/accelerate/PackedGemm.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/accelerate/Bfloat16.h"
#include "platform/accelerate/Float16.h"
#include "platform/accelerate/Isa.h"
#include "platform/accelerate/LargeMemory.h"
#include "platform/accelerate/Parallel.h"
#include "platform/accelerate/TargetRegion.h"
#include "platform/accelerate/VectorFunctions.h"
#include "platform/accelerate/VectorMath.h"
#include "platform/dispatch/SpinWait.h"
#include "platform/dispatch/ThreadPool.h"

namespace platform::accelerate {

namespace {

// Rows of A per kernel call and columns of B per panel, for each instruction set.
constexpr int kRows512 = 12, kColumns512 = 32;
constexpr int kRows256 = 6, kColumns256 = 16;
// The slice of the inner dimension worked on at once: a panel slice (kSlice x 32 floats, 24 KB) stays
// in the first-level cache while every row panel of A passes over it, with room left for the row
// panel streaming past (a 256 slice, 32 KB, ran 1-2% slower on 48 KB caches).
constexpr std::int64_t kSlice = 192;
// Products work on groups of at most kGroupPanels panels whose results (kGroupFloats at most, unless
// one panel is more) stay in the second-level cache, and on blocks of rows of A whose slice takes at
// most kRowBlockFloats.
constexpr std::int64_t kGroupPanels = 16;
constexpr std::int64_t kGroupFloats = std::int64_t{1} << 18;
constexpr std::int64_t kRowBlockFloats = std::int64_t{1} << 16;

// Products below this many multiply-adds stay on one thread; each band gets at least kBandWork.
constexpr std::int64_t kSplitWork = std::int64_t{1} << 21;
constexpr std::int64_t kBandWork = std::int64_t{1} << 20;
// Parts per thread wanted when a product is split: with fewer panels than that, rows are split too.
constexpr std::int64_t kPartsPerThread = 2;
// 8-bit codes need a row's (or a weight column's) largest magnitude. It is taken NaN-sticky here
// (std::max and the max instructions drop a NaN that follows a number), and a row or column holding
// a NaN or an infinity gets no codes but a NaN scale: its results come out NaN, non-finite as single
// precision's would be, where quantising it gave finite values of no meaning.
inline float largerMagnitude(float largest, float value) {
    const float size = std::fabs(value);
    return size > largest || std::isnan(size) ? size : largest;
}
inline bool quantisable(float largest) {
    return largest <= std::numeric_limits<float>::max();
}

// The reduced-precision products keep the results of up to this many panels of a part before writing
// them row by row: a row of C is then written as a run of several panels instead of two cache lines
// per panel at a stride of a whole row, which left a large product's epilogue waiting on memory.
constexpr std::int64_t kWrittenPanels = 4;
// On the tile unit, one part per thread and runs of at least four panels: every run reads all its rows'
// pieces of A (8 bytes a value, more than the second-level cache holds for large products) from the
// third level, so shorter runs made eight threads slower than the vector kernels (measured at eight
// threads, 188 x 1024 x 4096: 2.5 ms with two parts per thread and single-panel runs, 2.1 ms so).
// With few threads runs end no shorter than half of an even share of the panels either: two threads
// ran 188-row products 5-10% faster so than with runs ending four panels long.
constexpr std::int64_t kTilePartsPerThread = 1, kTileShortestRun = 4;
// With more than two threads, parts on the tile unit take bands of at least six row panels (192 rows)
// where there are more: each thread then reads a band's pieces of A instead of all of them, and B's
// pieces, made per panel slice, still serve six row panels (measured at eight threads, 375 x 1024 x
// 1024: 1.08-1.19 ms with all rows in every part, 0.93-0.96 ms so; 188-row products lost with bands
// of three row panels).
constexpr std::int64_t kTileBandRowPanels = 6;

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// The bytes a block for `bytes` takes: whole huge pages from `hugeFrom` bytes on, else whole cache
// lines.
std::size_t blockBytes(std::size_t bytes, std::size_t hugeFrom) {
    if (bytes >= hugeFrom) return (bytes + kHugePage - 1) / kHugePage * kHugePage;
    return std::max<std::size_t>((bytes + 63) / 64 * 64, 64);
}

// A block of blockBytes(bytes, hugeFrom), which `bytes` comes back as, aligned to its pages or lines.
void* alignedBytes(std::size_t& bytes, std::size_t hugeFrom) {
    const bool huge = bytes >= hugeFrom;
    bytes = blockBytes(bytes, hugeFrom);
    void* p = std::aligned_alloc(huge ? kHugePage : 64, bytes);
    if (p == nullptr) throw std::bad_alloc();
    if (huge) madvise(p, bytes, MADV_HUGEPAGE);
    return p;
}

// Bytes of every scratch block there is.
std::atomic<std::size_t> scratchHeld{0};

// Grow-only scratch memory, 64-byte aligned.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        std::free(data_);
        scratchHeld.fetch_sub(capacity_, std::memory_order_relaxed);
    }
    std::size_t capacity() const { return capacity_; }
    void* bytes(std::size_t count, std::size_t hugeFrom) {
        if (count > capacity_) {
            std::free(data_);
            data_ = nullptr;
            scratchHeld.fetch_sub(capacity_, std::memory_order_relaxed);
            capacity_ = 0;
            data_ = alignedBytes(count, hugeFrom);
            capacity_ = count;
            scratchHeld.fetch_add(capacity_, std::memory_order_relaxed);
        }
        return data_;
    }

private:
    void* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// The scratch blocks of products, shared by every thread that runs them. A product, or a thread's
// share of the parts of one, takes a block and gives it back when done, so there are only as many
// blocks as products and parts have run at once, whichever threads ran them, each grown to the
// largest need it has met. Scratch kept per thread held a block for every pool thread that ever took
// a large part instead, and the resident memory of a long run climbed a huge page at a time as more
// threads took their first one. The lock is held only to take or give back a block, never while it
// is used.
class ScratchPool {
public:
    // The free block that fits `bytes` most closely, else the largest free one (its user grows it),
    // else a new one.
    std::unique_ptr<Scratch> take(std::size_t bytes) {
        const std::lock_guard lock(mutex_);
        std::size_t best = free_.size();
        for (std::size_t b = 0; b < free_.size(); ++b) {
            if (best == free_.size()) {
                best = b;
                continue;
            }
            const std::size_t have = free_[b]->capacity(), kept = free_[best]->capacity();
            const bool fits = have >= bytes, keptFits = kept >= bytes;
            if (fits ? !keptFits || have < kept : !keptFits && have > kept) best = b;
        }
        if (best == free_.size()) return std::make_unique<Scratch>();
        auto block = std::move(free_[best]);
        free_[best] = std::move(free_.back());
        free_.pop_back();
        return block;
    }
    void give(std::unique_ptr<Scratch> block) {
        const std::lock_guard lock(mutex_);
        free_.push_back(std::move(block));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Scratch>> free_;
};

// What a block is for: a product's packed left operand, a thread's share of the parts of one, both
// operands of a product packed per call, or a band of a column-major A turned into rows before it is
// rounded or quantised (PreparedRows). Each use keeps blocks of its own, so a block sized for
// one use is not taken by another while one of its own size is busy (which made blocks grow again).
enum class ScratchUse { operand, parts, local, rows };

// From which size a block of each use is made of huge pages. A thread's results (a megabyte at most,
// unless one panel's results are more) stay in 4 KB pages: rounded up to a huge page, every thread
// that ran parts at once held a second megabyte it never touched.
std::size_t hugeFrom(ScratchUse use) {
    return use == ScratchUse::parts || use == ScratchUse::rows ? kHugePage : kHugePage / 4;
}

// Never destroyed: a pool thread may still give a block back while the process exits.
ScratchPool& scratchPool(ScratchUse use) {
    static ScratchPool* const pools = new ScratchPool[4];
    return pools[static_cast<int>(use)];
}

// A block of the shared scratch, taken when first asked for and given back when this goes; areas of
// it stay valid until the next call.
class ScratchLease {
public:
    explicit ScratchLease(ScratchUse use) : use_(use) {}
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    ~ScratchLease() {
        if (block_) scratchPool(use_).give(std::move(block_));
    }
    // Room for `first` floats, then `second` floats from the next 64-byte boundary.
    std::pair<float*, float*> floats(std::size_t first, std::size_t second = 0) {
        const std::size_t offset = (first * sizeof(float) + 63) / 64 * 64;
        const std::size_t bytes = offset + second * sizeof(float);
        if (!block_) block_ = scratchPool(use_).take(bytes);
        auto* data = static_cast<char*>(block_->bytes(bytes, hugeFrom(use_)));
        return {reinterpret_cast<float*>(data), reinterpret_cast<float*>(data + offset)};
    }

private:
    ScratchUse use_;
    std::unique_ptr<Scratch> block_;
};

}  // namespace

struct PackedMatrix::Access {
    static std::int64_t panelWidth(const PackedMatrix& m) { return m.panelWidth_; }
    static std::int64_t panels(const PackedMatrix& m) { return m.panels_; }
    static const void* data(const PackedMatrix& m) { return m.data_; }
    static bool wide(const PackedMatrix& m) { return m.wide_; }
    static bool tiles(const PackedMatrix& m) { return m.tiles_; }
    static const Decoder* decoder(const PackedMatrix& m) { return m.decoder_.get(); }
};

#if defined(__x86_64__)

// GCC 12 reports the undefined vectors of the AVX-512 intrinsics' masked forms as maybe used
// uninitialised; they are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// The kernels, once for each instruction set: PackedGemmKernels.inc written against V (the vector
// type), L (its operations), kRows and kColumns.

VOXTIL_TARGET_BEGIN("avx512f,avx512dq,avx2,fma,f16c")
namespace {
namespace wide {
using V = __m512;
constexpr int kRows = kRows512, kColumns = kColumns512;
#include "platform/accelerate/Lanes512.inc"
struct L : Lanes {
    static V loadAligned(const float* p) { return _mm512_load_ps(p); }
    static void storeAligned(float* p, V v) { _mm512_store_ps(p, v); }
    static void storeStreaming(float* p, V v) { _mm512_stream_ps(p, v); }
    static V broadcast(const float* p) { return _mm512_set1_ps(*p); }
    static V widen(const std::uint16_t* p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    // r[q] (sixteen values of row q) into r[j] (the sixteen rows' values at j), in registers.
    static void transposeSquare(V* r) {
        V t[16], u[16];
        for (int q = 0; q < 16; q += 2) {
            t[q] = _mm512_unpacklo_ps(r[q], r[q + 1]);
            t[q + 1] = _mm512_unpackhi_ps(r[q], r[q + 1]);
        }
        for (int q = 0; q < 16; q += 4) {
            const __m512d t0 = _mm512_castps_pd(t[q]), t1 = _mm512_castps_pd(t[q + 1]);
            const __m512d t2 = _mm512_castps_pd(t[q + 2]), t3 = _mm512_castps_pd(t[q + 3]);
            u[q] = _mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2));      // columns 0, 4, 8, 12
            u[q + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2));  // 1, 5, 9, 13
            u[q + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3));  // 2, 6, 10, 14
            u[q + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3));  // 3, 7, 11, 15
        }
        for (int c = 0; c < 4; ++c) {
            // u[c], u[4 + c], u[8 + c], u[12 + c]: four rows each, columns c, c + 4, c + 8, c + 12.
            const __m512 lo0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88);
            const __m512 lo1 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88);
            const __m512 hi0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xDD);
            const __m512 hi1 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xDD);
            r[c] = _mm512_shuffle_f32x4(lo0, lo1, 0x88);
            r[c + 8] = _mm512_shuffle_f32x4(lo0, lo1, 0xDD);
            r[c + 4] = _mm512_shuffle_f32x4(hi0, hi1, 0x88);
            r[c + 12] = _mm512_shuffle_f32x4(hi0, hi1, 0xDD);
        }
    }
};
#include "platform/accelerate/PackedGemmKernels.inc"

// Rows 0 ... count - 1 of a row-major matrix (count <= 16) transposed into dst, Stride floats per k
// (the first min(Stride, 16) of them written, zeros past count), sixteen values of k at a time: a
// 16 x 16 transposition in registers.
template <int Stride>
void transposeRows(const float* a, std::int64_t lda, std::int64_t k, int count, float* dst) {
    constexpr int kWritten = Stride < 16 ? Stride : 16;
    constexpr __mmask16 kLanes = static_cast<__mmask16>((1u << kWritten) - 1u);
    std::int64_t p = 0;
    for (; p + 16 <= k; p += 16) {
        __m512 v[16];  // v[q]: row q's values from p, then v[j]: the sixteen rows' values at p + j
        for (int q = 0; q < 16; ++q)
            v[q] = q < count ? _mm512_loadu_ps(a + q * lda + p) : _mm512_setzero_ps();
        L::transposeSquare(v);
        if constexpr (Stride == 12) {
            // Four steps of twelve values are three whole vectors: stored unmasked, in order.
            const __m512i first = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19);
            const __m512i second =
                _mm512_setr_epi32(4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23);
            const __m512i third =
                _mm512_setr_epi32(8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27);
            for (int j = 0; j < 16; j += 4) {
                float* d = dst + (p + j) * Stride;
                _mm512_storeu_ps(d, _mm512_permutex2var_ps(v[j], first, v[j + 1]));
                _mm512_storeu_ps(d + 16, _mm512_permutex2var_ps(v[j + 1], second, v[j + 2]));
                _mm512_storeu_ps(d + 32, _mm512_permutex2var_ps(v[j + 2], third, v[j + 3]));
            }
            continue;
        }
        for (int j = 0; j < 16; ++j) _mm512_mask_storeu_ps(dst + (p + j) * Stride, kLanes, v[j]);
    }
    for (; p < k; ++p) {
        float* d = dst + p * Stride;
        for (int q = 0; q < kWritten; ++q) d[q] = q < count ? a[q * lda + p] : 0.0f;
    }
}

// Rows i0 ... i0 + count - 1 of a row-major A (count <= kRows) into one row panel (kRows values per
// k, zeros past count).
void packRowPanel(const float* a, std::int64_t lda, std::int64_t k, int count, float* dst) {
    static_assert(kRows <= 16);
    transposeRows<kRows>(a, lda, k, count, dst);
}

// Columns j0 ... j0 + count - 1 (count <= kColumns) of a B given per call into one panel (kColumns
// values per k, zeros past count): B at b[kk * ldb + j], or b[j * ldb + kk] when transposed.
void packPanel(const float* b, std::int64_t ldb, bool transposed, std::int64_t k, int count, float* dst) {
    static_assert(kColumns == 32);
    if (transposed) {
        transposeRows<kColumns>(b, ldb, k, std::min(count, 16), dst);
        transposeRows<kColumns>(count > 16 ? b + 16 * ldb : b, ldb, k, std::max(count - 16, 0), dst + 16);
        return;
    }
    const auto mask = [](int lanes) {
        return lanes >= 16 ? static_cast<__mmask16>(0xFFFF)
                           : static_cast<__mmask16>((1u << std::max(lanes, 0)) - 1u);
    };
    const __mmask16 low = mask(count), high = mask(count - 16);
    for (std::int64_t p = 0; p < k; ++p) {
        _mm512_store_ps(dst + p * kColumns, _mm512_maskz_loadu_ps(low, b + p * ldb));
        _mm512_store_ps(dst + p * kColumns + 16, _mm512_maskz_loadu_ps(high, b + p * ldb + 16));
    }
}

// C (rows x width at c, stride ldc) = alpha times a tile's results (stride kColumns).
void writeTile(const float* tile, int rows, int width, float alpha, float* c, std::int64_t ldc) {
    const __m512 scale = _mm512_set1_ps(alpha);
    for (int r = 0; r < rows; ++r) {
        for (int jj = 0; jj < width; jj += 16) {
            __m512 v = _mm512_load_ps(tile + r * kColumns + jj);
            if (alpha != 1.0f) v = _mm512_mul_ps(v, scale);
            L::store(c + r * ldc + jj, v, std::min(16, width - jj));
        }
    }
}

// Sixteen rows of a column-major A as a row-major 16 x 16 block (dst[r * 16 + q] = the value of row
// r at the block's k + q): `rows` rows, `count` values of k (zeros past count; rows past `rows` are
// left as they were).
void transposeBlock(const float* a, std::int64_t lda, std::int64_t rows, int count, float* dst) {
    transposeRows<16>(a, lda, rows, count, dst);
}

// The same from a column-major A (rows i0 ... at a[p * lda + q]): each k's `count` values are
// contiguous already, one masked load and store apiece.
void packColumns(const float* a, std::int64_t lda, std::int64_t k, int count, float* dst) {
    static_assert(kRows <= 16);
    const __mmask16 load = static_cast<__mmask16>((1u << count) - 1u);
    constexpr __mmask16 kLanes = static_cast<__mmask16>((1u << kRows) - 1u);
    for (std::int64_t p = 0; p < k; ++p)
        _mm512_mask_storeu_ps(dst + p * kRows, kLanes, _mm512_maskz_loadu_ps(load, a + p * lda));
}

// Rows i0 ... i0 + count - 1 of a column-major A (row i's value at k = p at a[p * lda + i]) as
// row-major rows of k values (stride k) in dst, in 16 x 16 squares transposed in registers: a
// reduced-precision product rounds or quantises A a row at a time, and reading a row down the
// columns one value at a time took longer than the product's own share of the work.
void rowsFromColumns(const float* a, std::int64_t lda, std::int64_t i0, std::int64_t count, std::int64_t k,
                     float* dst) {
    const auto lanes = [](std::int64_t n) {
        return n >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << n) - 1u);
    };
    for (std::int64_t i = 0; i < count; i += 16) {
        const std::int64_t rows = std::min<std::int64_t>(16, count - i);
        const __mmask16 rowLanes = lanes(rows);
        for (std::int64_t p = 0; p < k; p += 16) {
            const std::int64_t values = std::min<std::int64_t>(16, k - p);
            __m512 v[16];  // v[q]: the rows' values at p + q, then v[j]: row i + j's values from p
            for (int q = 0; q < 16; ++q)
                v[q] = q < values ? _mm512_maskz_loadu_ps(rowLanes, a + (p + q) * lda + i0 + i)
                                  : _mm512_setzero_ps();
            L::transposeSquare(v);
            const __mmask16 valueLanes = lanes(values);
            for (std::int64_t j = 0; j < rows; ++j)
                _mm512_mask_storeu_ps(dst + (i + j) * k + p, valueLanes, v[j]);
        }
    }
}
}  // namespace wide
}  // namespace
VOXTIL_TARGET_END()

// Products in bfloat16 with single-precision sums (AVX512_BF16). B's panels hold, for each pair of
// values of k, the pair of every column side by side (64 values, two vectors); A's rows are rounded
// to bfloat16 the same way, so each 32-bit word of a row is the pair vdpbf16ps multiplies into a
// column's pair.
VOXTIL_TARGET_BEGIN("avx512f,avx512dq,avx512bw,avx512vl,avx512bf16,avx2,fma,f16c")
namespace {
namespace bf16 {

// Rows i0 ... i0 + count - 1 of A as bfloat16 pairs: dst[r * pairs + q] holds the values at k = 2q
// and 2q + 1 of row r (zero past k). `stream`: whole 64-byte lines go out with streaming stores.
void packRows(const float* a, std::int64_t lda, bool transposeA, std::int64_t i0, std::int64_t count,
              std::int64_t k, std::int64_t pairs, std::uint32_t* dst, bool stream) {
    for (std::int64_t r = 0; r < count; ++r) {
        std::uint32_t* out = dst + r * pairs;
        if (transposeA) {
            for (std::int64_t q = 0; q < pairs; ++q) {
                const float lo = a[2 * q * lda + i0 + r];
                const float hi = 2 * q + 1 < k ? a[(2 * q + 1) * lda + i0 + r] : 0.0f;
                out[q] = floatToBfloat16Bits(lo) | (std::uint32_t{floatToBfloat16Bits(hi)} << 16);
            }
            continue;
        }
        const float* row = a + (i0 + r) * lda;
        std::int64_t p = 0;
        const bool streamed = stream && reinterpret_cast<std::uintptr_t>(out) % 64 == 0;
        for (; p + 32 <= k; p += 32) {
            const __m512bh v = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(row + p + 16), _mm512_loadu_ps(row + p));
            if (streamed) {
                _mm512_stream_si512(reinterpret_cast<__m512i*>(out + p / 2),
                                    reinterpret_cast<const __m512i&>(v));
            } else {
                _mm512_storeu_si512(out + p / 2, reinterpret_cast<const __m512i&>(v));
            }
        }
        if (p < k) {
            const auto lanes = [](std::int64_t left) {
                return left >= 16 ? static_cast<__mmask16>(0xFFFF)
                                  : static_cast<__mmask16>((1u << std::max<std::int64_t>(left, 0)) - 1u);
            };
            const __m512bh v = _mm512_cvtne2ps_pbh(_mm512_maskz_loadu_ps(lanes(k - p - 16), row + p + 16),
                                                   _mm512_maskz_loadu_ps(lanes(k - p), row + p));
            const std::int64_t left = pairs - p / 2;
            _mm512_mask_storeu_epi32(out + p / 2, static_cast<__mmask16>((1u << left) - 1u),
                                     reinterpret_cast<const __m512i&>(v));
        }
    }
    if (stream) _mm_sfence();
}

// c[r * 32 + j] = the sum over all pairs of row r of A times column j of the panel, for R rows.
template <int R>
void tile(std::int64_t pairs, const std::uint32_t* a, std::int64_t lda, const std::uint16_t* b, float* c) {
    __m512 low[R], high[R];
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) low[r] = high[r] = _mm512_setzero_ps();
    for (std::int64_t q = 0; q < pairs; ++q) {
        const __m512i b0 = _mm512_load_si512(b + q * 64), b1 = _mm512_load_si512(b + q * 64 + 32);
#pragma GCC unroll 12
        for (int r = 0; r < R; ++r) {
            const __m512i x = _mm512_set1_epi32(static_cast<int>(a[r * lda + q]));
            low[r] = _mm512_dpbf16_ps(low[r], reinterpret_cast<const __m512bh&>(x),
                                      reinterpret_cast<const __m512bh&>(b0));
            high[r] = _mm512_dpbf16_ps(high[r], reinterpret_cast<const __m512bh&>(x),
                                       reinterpret_cast<const __m512bh&>(b1));
        }
    }
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
        _mm512_store_ps(c + r * 32, low[r]);
        _mm512_store_ps(c + r * 32 + 16, high[r]);
    }
}

template <int... R>
void dispatch(int rows, std::int64_t pairs, const std::uint32_t* a, std::int64_t lda, const std::uint16_t* b,
              float* c, std::integer_sequence<int, R...>) {
    ((rows == R + 1 ? tile<R + 1>(pairs, a, lda, b, c) : void()), ...);
}

// Columns 0 ... count - 1 (count <= 32) of a row-major B given per call (b[kk * ldb + j]) as one
// panel of bfloat16 pairs laid out as packed matrices hold them (zeros past count and past k): both
// rows of a pair rounded in one conversion, then their values interleaved column by column.
void packPanel(const float* b, std::int64_t ldb, std::int64_t k, std::int64_t pairs, int count,
               std::uint16_t* dst) {
    const auto lanes = [](int left) {
        return left >= 16 ? static_cast<__mmask16>(0xFFFF)
                          : static_cast<__mmask16>((1u << std::max(left, 0)) - 1u);
    };
    const __m512i interleave =
        _mm512_set_epi16(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8, 23, 7, 22, 6, 21, 5,
                         20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
    for (std::int64_t q = 0; q < pairs; ++q) {
        const float* low = b + 2 * q * ldb;
        const float* high = 2 * q + 1 < k ? low + ldb : nullptr;
        for (int h = 0; h < 2; ++h) {
            const __mmask16 mask = lanes(count - 16 * h);
            const __m512 lo = _mm512_maskz_loadu_ps(mask, low + 16 * h);
            const __m512 hi = high ? _mm512_maskz_loadu_ps(mask, high + 16 * h) : _mm512_setzero_ps();
            const __m512bh both = _mm512_cvtne2ps_pbh(hi, lo);
            _mm512_storeu_si512(dst + q * 64 + 32 * h,
                                _mm512_permutexvar_epi16(interleave, reinterpret_cast<const __m512i&>(both)));
        }
    }
}

void kernel(int rows, std::int64_t pairs, const std::uint32_t* a, std::int64_t lda, const std::uint16_t* b,
            float* c) {
    dispatch(rows, pairs, a, lda, b, c, std::make_integer_sequence<int, kRows512>{});
}

}  // namespace bf16
}  // namespace
VOXTIL_TARGET_END()

// Products in 8-bit integers (AVX512_VNNI). B's panels hold, for each quad of values of k, the four
// codes of every column side by side (128 bytes, two vectors), then the panels' column scales and code
// sums; A's rows are quantised as products run, each to unsigned bytes offset by 128 (vpdpbusd
// multiplies unsigned by signed bytes), with a scale per row; the offset's share, 128 times a column's
// code sum, is taken off the exact integer sums.
VOXTIL_TARGET_BEGIN("avx512f,avx512dq,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c")
namespace {
namespace i8 {

// Rows i0 ... i0 + count - 1 of A as offset bytes, `quads` 32-bit words a row (bytes past k hold 128,
// a zero), and each row's scale. `stream`: whole 64-byte lines of codes go out with streaming stores
// (see int8Gemm).
void quantiseRows(const float* a, std::int64_t lda, bool transposeA, std::int64_t i0, std::int64_t count,
                  std::int64_t k, std::int64_t quads, std::uint32_t* dst, float* rowScale, bool stream) {
    for (std::int64_t r = 0; r < count; ++r) {
        auto* out = reinterpret_cast<std::uint8_t*>(dst + r * quads);
        auto value = [&](std::int64_t kk) { return transposeA ? a[kk * lda + i0 + r] : a[(i0 + r) * lda + kk]; };
        float largest = 0.0f;
        if (transposeA) {
            for (std::int64_t kk = 0; kk < k; ++kk) largest = largerMagnitude(largest, value(kk));
        } else {
            const float* row = a + (i0 + r) * lda;
            __m512 m = _mm512_setzero_ps();
            __mmask16 unordered = 0;
            std::int64_t p = 0;
            for (; p + 16 <= k; p += 16) {
                const __m512 v = _mm512_loadu_ps(row + p);
                unordered |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
                m = _mm512_max_ps(m, _mm512_abs_ps(v));
            }
            if (p < k) {
                const auto lanes = static_cast<__mmask16>((1u << (k - p)) - 1u);
                const __m512 v = _mm512_maskz_loadu_ps(lanes, row + p);
                unordered |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
                m = _mm512_max_ps(m, _mm512_abs_ps(v));
            }
            largest = unordered ? std::numeric_limits<float>::quiet_NaN() : _mm512_reduce_max_ps(m);
        }
        if (!quantisable(largest)) {
            rowScale[r] = std::numeric_limits<float>::quiet_NaN();
            std::memset(out, 128, static_cast<std::size_t>(quads * 4));
            continue;
        }
        // A row of zeros (or of values too small to scale) is all zero codes.
        const float scale = largest > 1e-30f ? largest / 127.0f : 1.0f;
        rowScale[r] = scale;
        const float inverse = 1.0f / scale;
        std::int64_t p = 0;
        if (!transposeA) {
            const float* row = a + (i0 + r) * lda;
            const __m512 by = _mm512_set1_ps(inverse);
            const __m512i offset = _mm512_set1_epi32(128);
            const auto codes = [&](std::int64_t at) {
                return _mm512_cvtusepi32_epi8(_mm512_add_epi32(
                    _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(row + at), by)), offset));
            };
            if (stream && reinterpret_cast<std::uintptr_t>(out) % 64 == 0) {
                for (; p + 64 <= k; p += 64) {
                    __m512i line = _mm512_castsi128_si512(codes(p));
                    line = _mm512_inserti32x4(line, codes(p + 16), 1);
                    line = _mm512_inserti32x4(line, codes(p + 32), 2);
                    line = _mm512_inserti32x4(line, codes(p + 48), 3);
                    _mm512_stream_si512(reinterpret_cast<__m512i*>(out + p), line);
                }
            }
            for (; p < k; p += 16) {
                const std::int64_t left = std::min<std::int64_t>(16, k - p);
                const auto lanes = static_cast<__mmask16>(left >= 16 ? 0xFFFFu : (1u << left) - 1u);
                const __m512i q = _mm512_add_epi32(
                    _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, row + p), by)), offset);
                _mm512_mask_cvtusepi32_storeu_epi8(out + p, lanes, q);
            }
            p = k;
        }
        for (; p < k; ++p) {
            const float q = std::nearbyint(value(p) * inverse);
            out[p] = static_cast<std::uint8_t>(static_cast<int>(std::clamp(q, -127.0f, 127.0f)) + 128);
        }
        for (std::int64_t pad = k; pad < quads * 4; ++pad) out[pad] = 128;
    }
    // Streamed lines are ordered by nothing else: they must be out before the rows count as done.
    if (stream) _mm_sfence();
}

// c[r * 32 + j] = the product of row r and column j of the panel, for R rows, from the exact integer
// sums.
// sum += the dot products of x's unsigned and b's signed byte quads. The instruction written out, its
// sum tied to its destination: from the intrinsic GCC 12 copies every sum to a fresh register and
// spills them, so that a tile's loop stored all its sums at every step.
inline void dotBytes(__m512i& sum, __m512i x, __m512i b) {
    __asm__("vpdpbusd %2, %1, %0" : "+v"(sum) : "v"(x), "v"(b));
}

template <int R>
void tile(std::int64_t quads, const std::uint32_t* a, std::int64_t lda, const float* rowScale,
          const std::int8_t* b, const float* columnScale, const std::int32_t* columnSum, float* c) {
    __m512i low[R], high[R];
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) low[r] = high[r] = _mm512_setzero_si512();
    for (std::int64_t q = 0; q < quads; ++q) {
        const __m512i b0 = _mm512_load_si512(b + q * 128), b1 = _mm512_load_si512(b + q * 128 + 64);
#pragma GCC unroll 12
        for (int r = 0; r < R; ++r) {
            const __m512i x = _mm512_set1_epi32(static_cast<int>(a[r * lda + q]));
            dotBytes(low[r], x, b0);
            dotBytes(high[r], x, b1);
        }
    }
    const __m512i offset0 = _mm512_slli_epi32(_mm512_loadu_si512(columnSum), 7);
    const __m512i offset1 = _mm512_slli_epi32(_mm512_loadu_si512(columnSum + 16), 7);
    const __m512 scale0 = _mm512_loadu_ps(columnScale), scale1 = _mm512_loadu_ps(columnScale + 16);
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
        const __m512 row = _mm512_set1_ps(rowScale[r]);
        _mm512_store_ps(c + r * 32, _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(low[r], offset0)), scale0), row));
        _mm512_store_ps(c + r * 32 + 16, _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(high[r], offset1)), scale1), row));
    }
}

template <int... R>
void dispatch(int rows, std::int64_t quads, const std::uint32_t* a, std::int64_t lda, const float* rowScale,
              const std::int8_t* b, const float* columnScale, const std::int32_t* columnSum, float* c,
              std::integer_sequence<int, R...>) {
    ((rows == R + 1 ? tile<R + 1>(quads, a, lda, rowScale, b, columnScale, columnSum, c) : void()), ...);
}

void kernel(int rows, std::int64_t quads, const std::uint32_t* a, std::int64_t lda, const float* rowScale,
            const std::int8_t* b, const float* columnScale, const std::int32_t* columnSum, float* c) {
    dispatch(rows, quads, a, lda, rowScale, b, columnScale, columnSum, c,
             std::make_integer_sequence<int, kRows512>{});
}

}  // namespace i8
}  // namespace
VOXTIL_TARGET_END()

// 8-bit products on the AVX2 kernels' panels: A's rows quantised as for the AVX-512 form, with AVX2
// alone, for both narrow forms; and the products themselves for processors without AVX-VNNI, from
// AVX2's byte multiplies. vpmaddubsw multiplies unsigned by signed bytes and adds pairs into 16 bits
// with saturation, so an offset row code (up to 255) times a weight code (up to 127) could overflow a
// pair. Instead the row codes here are signed bytes x (within +-127, no offset), and x b is formed as
// |b| times x with b's sign: every pair of those is at most 2 * 127 * 127 = 32258 in magnitude, so the
// 16-bit pairs, then vpmaddwd's 32-bit quads, are exact. They sum to what the VNNI forms have once
// the offset's share is taken off, so the results are theirs to the bit.
VOXTIL_TARGET_BEGIN("avx2,fma,f16c")
namespace {
namespace i8avx2 {

constexpr int kWidth = kColumns256;

// As i8::quantiseRows (AVX2 alone: both narrow forms quantise with it), the codes offset by `offset`:
// 128 for AVX-VNNI, 0 (signed bytes) for AVX2's byte multiplies; streamed in whole 32-byte runs.
void quantiseRows(const float* a, std::int64_t lda, bool transposeA, std::int64_t i0, std::int64_t count,
                  std::int64_t k, std::int64_t quads, std::uint32_t* dst, float* rowScale, int offset,
                  bool stream) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    // The low byte of each 32-bit lane to the front of its half, then both halves' four side by side.
    const __m256i lowBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0,
                                              4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i joined = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
    for (std::int64_t r = 0; r < count; ++r) {
        auto* out = reinterpret_cast<std::uint8_t*>(dst + r * quads);
        auto value = [&](std::int64_t kk) {
            return transposeA ? a[kk * lda + i0 + r] : a[(i0 + r) * lda + kk];
        };
        float largest = 0.0f;
        std::int64_t p = 0;
        if (!transposeA) {
            const float* row = a + (i0 + r) * lda;
            __m256 m = _mm256_setzero_ps(), unordered = _mm256_setzero_ps();
            for (; p + 8 <= k; p += 8) {
                const __m256 v = _mm256_loadu_ps(row + p);
                unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
                m = _mm256_max_ps(m, _mm256_and_ps(v, magnitude));
            }
            alignas(32) float lanes[8];
            _mm256_store_ps(lanes, m);
            for (const float v : lanes) largest = std::max(largest, v);
            if (_mm256_movemask_ps(unordered) != 0) largest = std::numeric_limits<float>::quiet_NaN();
        }
        for (; p < k; ++p) largest = largerMagnitude(largest, value(p));
        if (!quantisable(largest)) {
            rowScale[r] = std::numeric_limits<float>::quiet_NaN();
            std::memset(out, offset, static_cast<std::size_t>(quads * 4));
            continue;
        }
        const float scale = largest > 1e-30f ? largest / 127.0f : 1.0f;
        rowScale[r] = scale;
        const float inverse = 1.0f / scale;
        p = 0;
        if (!transposeA) {
            const float* row = a + (i0 + r) * lda;
            const __m256 by = _mm256_set1_ps(inverse);
            const __m256i shift = _mm256_set1_epi32(offset), lowest = _mm256_set1_epi32(offset - 127),
                          highest = _mm256_set1_epi32(offset + 127);
            // Eight codes in the low half.
            const auto codes = [&](std::int64_t at) {
                __m256i q =
                    _mm256_add_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(row + at), by)), shift);
                q = _mm256_min_epi32(_mm256_max_epi32(q, lowest), highest);
                return _mm256_castsi256_si128(
                    _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(q, lowBytes), joined));
            };
            if (stream && reinterpret_cast<std::uintptr_t>(out) % 32 == 0) {
                for (; p + 32 <= k; p += 32) {
                    const __m128i low = _mm_unpacklo_epi64(codes(p), codes(p + 8));
                    const __m128i high = _mm_unpacklo_epi64(codes(p + 16), codes(p + 24));
                    _mm256_stream_si256(reinterpret_cast<__m256i*>(out + p), _mm256_set_m128i(high, low));
                }
            }
            for (; p + 8 <= k; p += 8) _mm_storel_epi64(reinterpret_cast<__m128i*>(out + p), codes(p));
        }
        for (; p < k; ++p) {
            const float q = std::nearbyint(value(p) * inverse);
            out[p] = static_cast<std::uint8_t>(static_cast<int>(std::clamp(q, -127.0f, 127.0f)) + offset);
        }
        for (std::int64_t pad = k; pad < quads * 4; ++pad) out[pad] = static_cast<std::uint8_t>(offset);
    }
    if (stream) _mm_sfence();
}

// c[r * 16 + j] = the product of row r and column j of the panel, for R rows (R <= 6).
// sum += t: the add written out so that GCC keeps most sums in registers (as i8::dotBytes). Twelve
// sums, two vectors of B and their magnitudes take every register, so a few sums still go through
// the stack; broadcasting each row's quad once per vector instead, to keep them all, measured slower.
inline void addSums(__m256i& sum, __m256i t) {
    __asm__("vpaddd %1, %0, %0" : "+x"(sum) : "x"(t));
}

template <int R>
void tile(std::int64_t quads, const std::uint32_t* a, std::int64_t lda, const float* rowScale,
          const std::int8_t* b, const float* columnScale, float* c) {
    __m256i low[R], high[R];
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) low[r] = high[r] = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    for (std::int64_t q = 0; q < quads; ++q) {
        const __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b + q * 64));
        const __m256i size0 = _mm256_abs_epi8(b0);
        const __m256i b1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b + q * 64 + 32));
        const __m256i size1 = _mm256_abs_epi8(b1);
#pragma GCC unroll 12
        for (int r = 0; r < R; ++r) {
            const __m256i x = _mm256_set1_epi32(static_cast<int>(a[r * lda + q]));
            addSums(low[r], _mm256_madd_epi16(_mm256_maddubs_epi16(size0, _mm256_sign_epi8(x, b0)), ones));
            addSums(high[r], _mm256_madd_epi16(_mm256_maddubs_epi16(size1, _mm256_sign_epi8(x, b1)), ones));
        }
    }
    const __m256 scale0 = _mm256_loadu_ps(columnScale), scale1 = _mm256_loadu_ps(columnScale + 8);
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
        const __m256 row = _mm256_set1_ps(rowScale[r]);
        _mm256_store_ps(c + r * kWidth,
                        _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(low[r]), scale0), row));
        _mm256_store_ps(c + r * kWidth + 8,
                        _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(high[r]), scale1), row));
    }
}

template <int... R>
void dispatch(int rows, std::int64_t quads, const std::uint32_t* a, std::int64_t lda, const float* rowScale,
              const std::int8_t* b, const float* columnScale, float* c, std::integer_sequence<int, R...>) {
    ((rows == R + 1 ? tile<R + 1>(quads, a, lda, rowScale, b, columnScale, c) : void()), ...);
}

// The column code sums are not needed here (the signature is the AVX-VNNI form's).
void kernel(int rows, std::int64_t quads, const std::uint32_t* a, std::int64_t lda, const float* rowScale,
            const std::int8_t* b, const float* columnScale, const std::int32_t* /*columnSum*/, float* c) {
    dispatch(rows, quads, a, lda, rowScale, b, columnScale, c, std::make_integer_sequence<int, kRows256>{});
}

}  // namespace i8avx2
}  // namespace
VOXTIL_TARGET_END()

// The same products on AVX-VNNI, the VEX form of vpdpbusd on 256-bit vectors, for processors that
// have it without AVX-512: the AVX2 kernels' panels of 16 columns (a quad of them is 64 bytes, two
// vectors) and row panels of six rows. The integer sums and their scaling are those of the AVX-512
// form, so both give the same results to the bit.
VOXTIL_TARGET_BEGIN("avx2,fma,f16c,avxvnni")
namespace {
namespace i8vex {

constexpr int kWidth = kColumns256;

// c[r * 16 + j] = the product of row r and column j of the panel, for R rows (R <= 6: twelve sums,
// two columns of B and a row's quad in registers).
// As i8::dotBytes, in the VEX form (the register operands limited to the first sixteen, which
// AVX-VNNI can encode).
inline void dotBytes(__m256i& sum, __m256i x, __m256i b) {
    __asm__("%{vex%} vpdpbusd %2, %1, %0" : "+x"(sum) : "x"(x), "x"(b));
}

template <int R>
void tile(std::int64_t quads, const std::uint32_t* a, std::int64_t lda, const float* rowScale,
          const std::int8_t* b, const float* columnScale, const std::int32_t* columnSum, float* c) {
    __m256i low[R], high[R];
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) low[r] = high[r] = _mm256_setzero_si256();
    for (std::int64_t q = 0; q < quads; ++q) {
        const __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b + q * 64));
        const __m256i b1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b + q * 64 + 32));
#pragma GCC unroll 12
        for (int r = 0; r < R; ++r) {
            const __m256i x = _mm256_set1_epi32(static_cast<int>(a[r * lda + q]));
            dotBytes(low[r], x, b0);
            dotBytes(high[r], x, b1);
        }
    }
    const __m256i offset0 =
        _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(columnSum)), 7);
    const __m256i offset1 =
        _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(columnSum + 8)), 7);
    const __m256 scale0 = _mm256_loadu_ps(columnScale), scale1 = _mm256_loadu_ps(columnScale + 8);
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
        const __m256 row = _mm256_set1_ps(rowScale[r]);
        _mm256_store_ps(
            c + r * kWidth,
            _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(low[r], offset0)), scale0), row));
        _mm256_store_ps(
            c + r * kWidth + 8,
            _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(high[r], offset1)), scale1),
                          row));
    }
}

template <int... R>
void dispatch(int rows, std::int64_t quads, const std::uint32_t* a, std::int64_t lda, const float* rowScale,
              const std::int8_t* b, const float* columnScale, const std::int32_t* columnSum, float* c,
              std::integer_sequence<int, R...>) {
    ((rows == R + 1 ? tile<R + 1>(quads, a, lda, rowScale, b, columnScale, columnSum, c) : void()), ...);
}

void kernel(int rows, std::int64_t quads, const std::uint32_t* a, std::int64_t lda, const float* rowScale,
            const std::int8_t* b, const float* columnScale, const std::int32_t* columnSum, float* c) {
    dispatch(rows, quads, a, lda, rowScale, b, columnScale, columnSum, c,
             std::make_integer_sequence<int, kRows256>{});
}

}  // namespace i8vex
}  // namespace
VOXTIL_TARGET_END()

VOXTIL_TARGET_BEGIN("avx2,fma,f16c")
namespace {
namespace narrow {
using V = __m256;
constexpr int kRows = kRows256, kColumns = kColumns256;
#include "platform/accelerate/Lanes256.inc"
struct L : Lanes {
    static V loadAligned(const float* p) { return _mm256_load_ps(p); }
    static void storeAligned(float* p, V v) { _mm256_store_ps(p, v); }
    static void storeStreaming(float* p, V v) { _mm256_stream_ps(p, v); }
    static V broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static V widen(const std::uint16_t* p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    // r[q] (eight values of row q) into r[j] (the eight rows' values at j).
    static void transposeSquare(V* r) {
        alignas(32) float rows[n][n], columns[n][n];
        for (int q = 0; q < n; ++q) _mm256_store_ps(rows[q], r[q]);
        for (int q = 0; q < n; ++q)
            for (int j = 0; j < n; ++j) columns[j][q] = rows[q][j];
        for (int j = 0; j < n; ++j) r[j] = _mm256_load_ps(columns[j]);
    }
};
#include "platform/accelerate/PackedGemmKernels.inc"

// r[q] (eight values of row q) into r[j] (the eight rows' values at j), in registers.
inline void transpose8(V* r) {
    V t[8], u[8];
    for (int q = 0; q < 8; q += 2) {
        t[q] = _mm256_unpacklo_ps(r[q], r[q + 1]);
        t[q + 1] = _mm256_unpackhi_ps(r[q], r[q + 1]);
    }
    for (int q = 0; q < 8; q += 4) {
        u[q] = _mm256_shuffle_ps(t[q], t[q + 2], 0x44);
        u[q + 1] = _mm256_shuffle_ps(t[q], t[q + 2], 0xEE);
        u[q + 2] = _mm256_shuffle_ps(t[q + 1], t[q + 3], 0x44);
        u[q + 3] = _mm256_shuffle_ps(t[q + 1], t[q + 3], 0xEE);
    }
    for (int q = 0; q < 4; ++q) {
        r[q] = _mm256_permute2f128_ps(u[q], u[q + 4], 0x20);
        r[q + 4] = _mm256_permute2f128_ps(u[q], u[q + 4], 0x31);
    }
}

// As wide::packPanel, for panels of sixteen columns. A transposed B (its columns are rows of
// memory) goes eight rows by eight values at a time through transpose8.
void packPanel(const float* b, std::int64_t ldb, bool transposed, std::int64_t k, int count, float* dst) {
    if (!transposed) {
        const int low = std::min(count, L::n), high = std::max(count - L::n, 0);
        for (std::int64_t p = 0; p < k; ++p) {
            _mm256_store_ps(dst + p * kColumns, low > 0 ? L::load(b + p * ldb, low) : L::zero());
            _mm256_store_ps(dst + p * kColumns + L::n, high > 0 ? L::load(b + p * ldb + L::n, high) : L::zero());
        }
        return;
    }
    std::int64_t p = 0;
    for (; p + 8 <= k; p += 8) {
        for (int half = 0; half < 2; ++half) {
            V r[8];
            for (int q = 0; q < 8; ++q) {
                const int j = 8 * half + q;
                r[q] = j < count ? _mm256_loadu_ps(b + j * ldb + p) : _mm256_setzero_ps();
            }
            transpose8(r);
            for (int q = 0; q < 8; ++q) _mm256_store_ps(dst + (p + q) * kColumns + 8 * half, r[q]);
        }
    }
    for (; p < k; ++p) {
        float* row = dst + p * kColumns;
        for (int j = 0; j < kColumns; ++j) row[j] = j < count ? b[j * ldb + p] : 0.0f;
    }
}

// As wide::rowsFromColumns (rows i0 ... i0 + count - 1 of an A stored down its columns, as rows of k
// values), eight rows by eight values at a time through transpose8.
void rowsFromColumns(const float* a, std::int64_t lda, std::int64_t i0, std::int64_t count, std::int64_t k,
                     float* dst) {
    for (std::int64_t i = 0; i < count; i += 8) {
        const int rows = static_cast<int>(std::min<std::int64_t>(8, count - i));
        for (std::int64_t p = 0; p < k; p += 8) {
            const int values = static_cast<int>(std::min<std::int64_t>(8, k - p));
            V v[8];  // v[q]: the rows' values at p + q, then v[j]: row i + j's values from p
            for (int q = 0; q < 8; ++q)
                v[q] = q < values ? L::load(a + (p + q) * lda + i0 + i, rows) : _mm256_setzero_ps();
            transpose8(v);
            for (int j = 0; j < rows; ++j) L::store(dst + (i + j) * k + p, v[j], values);
        }
    }
}

// As wide::writeTile.
void writeTile(const float* tile, int rows, int width, float alpha, float* c, std::int64_t ldc) {
    const V scale = _mm256_set1_ps(alpha);
    for (int r = 0; r < rows; ++r) {
        for (int jj = 0; jj < width; jj += L::n) {
            V v = _mm256_load_ps(tile + r * kColumns + jj);
            if (alpha != 1.0f) v = _mm256_mul_ps(v, scale);
            L::store(c + r * ldc + jj, v, std::min(L::n, width - jj));
        }
    }
}
}  // namespace narrow
}  // namespace
VOXTIL_TARGET_END()

// Products on the tile unit. Each single-precision value x is split exactly into three bfloat16
// pieces: x0 = x rounded to bfloat16, x1 = (x - x0) rounded, x2 = x - x0 - x1 (at most 8 significant
// bits are left, so it is a bfloat16 too). The tile unit multiplies bfloat16 pairs exactly and adds
// in single precision, so a b is taken as a0 b0 + a0 b1 + a1 b0 + a1 b1 + a0 b2 + a2 b0, dropping only
// terms below 2^-23 |a b|. Values are stored in pairs along k, and the six terms become three tile
// products over blocks of 16 values of k, with A as (a0, a1) and (a2, a0). Single-precision weights
// take B as (b0, b1) and (b2, b0): (a0, a1)(b2, b0) + (a0, a1)(b0, b1) + (a2, a0)(b0, b1), two layouts
// of B and two of A, so a 32 x 32 block of results loads eight tiles per 16 values of k. Half-precision
// weights (b2 = 0) take B as (b0, b1), (b1, b0) and (b0, b2): when A's rows are half-precision values
// too (a2 = 0) the third product is zero and is skipped. The tile unit takes subnormal bfloat16 inputs
// as zero, so pieces below 2^-126 (of values below about 2^-110) are lost: far below the rounding of
// any sum they take part in, unless every term of it is that small.
VOXTIL_TARGET_BEGIN(
    "avx512f,avx512dq,avx512bw,avx512vl,avx512bf16,avx512vbmi2,amx-tile,amx-bf16,avx2,fma,f16c")
namespace {
namespace tiles {

// Rows of A per row panel (two tiles of 16 rows), values of k per slice (a slice of B's pieces, 24 KB
// for a single-precision panel, stays in the first-level cache with room for A; 96 and 128 ran 15-20%
// slower, 32 and 48 the same) and per block (one tile product), 32-bit words per tile (16 rows of 64
// bytes).
constexpr int kRows = 32;
constexpr std::int64_t kSlice = 64;
constexpr std::int64_t kBlock = 16;
constexpr std::int64_t kTileWords = 256;
// A row panel's words per block of k: two tiles of rows, each as (a0, a1) and as (a0, a2).
constexpr std::int64_t kBlockWords = 4 * kTileWords;

struct Config {
    std::uint8_t palette, startRow, reserved[14];
    std::uint16_t bytesPerRow[16];
    std::uint8_t rows[16];
};
// Eight tiles of 16 rows of 64 bytes. A constant, not a local filled in before the load: GCC 12 does
// not see the configuration load read its operand and dropped the stores.
alignas(64) const Config kConfig = {
    1, 0, {}, {64, 64, 64, 64, 64, 64, 64, 64}, {16, 16, 16, 16, 16, 16, 16, 16}};

void begin() {
    _tile_loadconfig(&kConfig);
}
// Tiles are released when a part of a product ends, so pool threads do not carry their state.
void end() {
    _tile_release();
}

// x rounded to the nearest bfloat16 (ties to even), as single precision.
inline __m512 toBfloat(__m512 x) {
    const __m256bh h = _mm512_cvtneps_pbh(x);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(reinterpret_cast<__m256i>(h)), 16));
}

struct Pieces {
    __m512 p0, p1, p2;
    __mmask16 special;  // lanes holding an infinity or a NaN
};

// The three pieces of each value. A value that is not finite is its own first piece, with zeros
// (products holding one are not computed from pieces at all: see kSpecial); one so large that
// rounding would overflow is cut to its first 8 bits instead, which leaves a remainder the other two
// pieces still hold exactly.
inline Pieces split(__m512 x) {
    const __mmask16 special = _mm512_fpclass_ps_mask(x, 0x99);  // NaNs and infinities
    __m512 x0 = toBfloat(x);
    const __mmask16 overflow = static_cast<__mmask16>(_mm512_fpclass_ps_mask(x0, 0x18) & ~special);
    x0 = _mm512_mask_mov_ps(x0, overflow,
                            _mm512_castsi512_ps(_mm512_and_si512(
                                _mm512_castps_si512(x), _mm512_set1_epi32(static_cast<int>(0xFFFF0000u)))));
    const __m512 r = _mm512_maskz_sub_ps(static_cast<__mmask16>(~special), x, x0);
    const __m512 x1 = toBfloat(r);
    return {x0, x1, _mm512_sub_ps(r, x1), special};
}

// Sixteen pairs (low, high) of bfloat16 pieces, one 32-bit word per column or row.
inline __m512i pairs(__m512 low, __m512 high) {
    return _mm512_or_si512(_mm512_castps_si512(high), _mm512_srli_epi32(_mm512_castps_si512(low), 16));
}

// The pairs (x0, x1) and (x2, x0) of sixteen values and their third pieces x2, the same as split()
// gives, in fewer instructions: false (nothing made) when a value is not finite or rounding it would
// overflow, which split() handles.
inline bool finitePairs(__m512 x, __m512i& first, __m512i& second, __m512& third) {
    const __m512i z0 = _mm512_cvtepu16_epi32(reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(x)));
    const __m512 x0 = _mm512_castsi512_ps(_mm512_slli_epi32(z0, 16));
    if (_mm512_fpclass_ps_mask(x0, 0x99) != 0) return false;  // NaNs and infinities
    const __m512 r = _mm512_sub_ps(x, x0);
    const __m512i z1 = _mm512_cvtepu16_epi32(reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(r)));
    const __m512 x1 = _mm512_castsi512_ps(_mm512_slli_epi32(z1, 16));
    third = _mm512_sub_ps(r, x1);
    first = _mm512_or_si512(_mm512_castps_si512(x1), z0);
    second = _mm512_shrdi_epi32(_mm512_castps_si512(third), z0, 16);
    return true;
}

// The same for any values: finitePairs' way where it applies, else split()'s. Returns the lanes that
// held an infinity or a NaN.
inline __mmask16 piecePairs(__m512 x, __m512i& first, __m512i& second, __m512& third) {
    if (finitePairs(x, first, second, third)) return 0;
    const Pieces p = split(x);
    first = pairs(p.p0, p.p1);
    second = pairs(p.p2, p.p0);
    third = p.p2;
    return p.special;
}

// What packing a slice found: values whose third pieces are not zero (not all half-precision
// values), and infinities or NaNs. Piece products cannot carry those (an infinite piece meets the
// other operand's smaller pieces, which may have other signs or be zero, giving NaN for a product IEEE
// arithmetic makes infinite), so slices holding one are summed from the values themselves instead.
constexpr unsigned kThird = 1, kSpecial = 2;

// Values [s0, s0 + length) of k of rows i0 ... i0 + count - 1 (count <= 32) into a row panel's slice:
// per block of 16 values of k, tile t (rows 16 t ...) as (a0, a1) at dst + (2 t) * kTileWords and as
// (a2, a0) at dst + (2 t + 1) * kTileWords, one row of 16 words per row (zeros past count and past
// the slice). Returns what it found (kThird, kSpecial).
unsigned packChunk(const float* a, std::int64_t lda, bool transposeA, std::int64_t i0, int count,
                   std::int64_t s0, std::int64_t length, std::uint32_t* dst) {
    const std::int64_t blocks = (length + kBlock - 1) / kBlock;
    __mmask16 third = 0, special = 0;
    alignas(64) float block[16 * 16];
    for (int t = 0; t < 2; ++t) {
        const int rows = std::clamp(count - 16 * t, 0, 16);
        for (std::int64_t b = 0; b < blocks; ++b) {
            const int width = static_cast<int>(std::min<std::int64_t>(kBlock, length - b * kBlock));
            const std::int64_t k0 = s0 + b * kBlock, row0 = i0 + 16 * t;
            const __mmask16 lanes = static_cast<__mmask16>((1u << width) - 1u);
            if (transposeA && rows > 0) {
                if (rows < 16) std::fill_n(block, 16 * 16, 0.0f);
                wide::transposeBlock(a + k0 * lda + row0, lda, rows, width, block);
            }
            std::uint32_t* out = dst + b * kBlockWords + 2 * t * kTileWords;
            for (int r = 0; r < 16; ++r) {
                __m512 x = _mm512_setzero_ps();
                if (r < rows)
                    x = transposeA ? _mm512_load_ps(block + r * 16)
                                   : _mm512_maskz_loadu_ps(lanes, a + (row0 + r) * lda + k0);
                __m512i first, second;
                __m512 x2;
                special |= piecePairs(x, first, second, x2);
                third |= _mm512_test_epi32_mask(_mm512_castps_si512(x2), _mm512_castps_si512(x2));
                _mm512_store_si512(out + r * 16, first);
                _mm512_store_si512(out + kTileWords + r * 16, second);
            }
        }
    }
    return (third != 0 ? kThird : 0u) | (special != 0 ? kSpecial : 0u);
}

// Rows [0, length) of a 32-column half-precision panel slice as pieces for the kernel: per block of 16
// rows, `patterns` (2 or 3) layouts (b0, b1), (b1, b0), (b0, b2), each as two tiles (columns 0-15,
// 16-31) of 16 rows of 16 pairs: layout q of block b, columns h at
// out + ((b * patterns + q) * 2 + h) * kTileWords. Rows past length are zeros. Returns whether the
// slice holds an infinity or a NaN.
bool packSlice(const std::uint16_t* panel, std::int64_t length, int patterns, std::uint32_t* out) {
    __mmask16 special = 0;
    for (std::int64_t kk = 0; kk < length; ++kk) {
        const std::int64_t b = kk / kBlock, row = kk % kBlock;
        for (int h = 0; h < 2; ++h) {
            const __m512 x = _mm512_cvtph_ps(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + kk * 32 + h * 16)));
            const Pieces p = split(x);
            special |= p.special;
            std::uint32_t* d = out + (b * patterns * 2 + h) * kTileWords + row * 16;
            _mm512_store_si512(d, pairs(p.p0, p.p1));
            _mm512_store_si512(d + 2 * kTileWords, pairs(p.p1, p.p0));
            if (patterns > 2) _mm512_store_si512(d + 4 * kTileWords, pairs(p.p0, p.p2));
        }
    }
    if (const std::int64_t tail = length % kBlock; tail != 0) {
        const std::int64_t b = length / kBlock;
        for (int q = 0; q < 2 * patterns; ++q)
            std::fill_n(out + (b * patterns * 2 + q) * kTileWords + tail * 16, (kBlock - tail) * 16, 0u);
    }
    return special != 0;
}

// A 32-column single-precision panel slice of `length` rows being made into pieces for the kernel, a
// few rows at a time, so that the vector units make the next slice while the tile unit multiplies this
// one: per block of 16 rows, the layouts (b0, b1) and (b2, b0), each as two tiles (columns 0-15,
// 16-31), layout q of block b, columns h at out + ((b * 2 + q) * 2 + h) * kTileWords; zeros past
// length. `special` gathers the lanes that held an infinity or a NaN.
struct Making {
    static constexpr std::int64_t kBlockWords = 4 * kTileWords;

    const float* panel = nullptr;
    std::int64_t row = 0, length = 0;
    std::uint32_t* out = nullptr;
    __mmask16 special = 0;

    bool active() const { return row < length; }
    // The next `count` rows (the zeros past length come with the last).
    void rows(std::int64_t count) {
        if (!active()) return;
        // Locals: the members would be reloaded after every vector store, which may alias them.
        const std::int64_t end = std::min(length, row + count);
        const float* from = panel;
        std::uint32_t* to = out;
        __mmask16 found = 0;
        for (std::int64_t kk = row; kk < end; ++kk) {
            std::uint32_t* d = to + kk / kBlock * kBlockWords + kk % kBlock * 16;
            for (int h = 0; h < 2; ++h) {
                const __m512 x = _mm512_load_ps(from + kk * 32 + h * 16);
                __m512i first, second;
                __m512 third;
                found |= piecePairs(x, first, second, third);
                _mm512_store_si512(d + h * kTileWords, first);
                _mm512_store_si512(d + (2 + h) * kTileWords, second);
            }
        }
        special |= found;
        row = end;
        if (row == length && length % kBlock != 0) {
            const std::int64_t tail = length % kBlock;
            for (int q = 0; q < 4; ++q)
                std::fill_n(to + length / kBlock * kBlockWords + q * kTileWords + tail * 16,
                            (kBlock - tail) * 16, 0u);
        }
    }
};

// The results of `count` rows and one panel (stride 32 floats at c) (+)= rows i0 ... of A times the
// panel's slice [s0, s0 + length), summed in single precision from the values themselves: for slices
// holding infinities or NaNs, so they give what IEEE arithmetic gives.
template <bool Half>
void sumValues(const float* a, std::int64_t lda, bool transposeA, std::int64_t i0, std::int64_t count,
               std::int64_t s0, std::int64_t length, const void* panel, float* c, bool accumulate) {
    for (std::int64_t r = 0; r < count; ++r) {
        for (int j = 0; j < 32; ++j) {
            float sum = accumulate ? c[r * 32 + j] : 0.0f;
            for (std::int64_t p = 0; p < length; ++p) {
                const float x = transposeA ? a[(s0 + p) * lda + i0 + r] : a[(i0 + r) * lda + s0 + p];
                float y;
                if constexpr (Half) {
                    y = halfBitsToFloat(static_cast<const std::uint16_t*>(panel)[p * 32 + j]);
                } else {
                    y = static_cast<const float*>(panel)[p * 32 + j];
                }
                sum += x * y;
            }
            c[r * 32 + j] = sum;
        }
    }
}

// Result tiles 0-1 (and 2-3 when Two: rows 16-31) of a 32-column block of results at c (stride 32
// floats): loaded to add to, or zeroed; and stored back.
constexpr std::int64_t kResultStride = 128;  // bytes per row of results
template <bool Two>
inline void beginResults(float* c, bool accumulate) {
    if (accumulate) {
        _tile_loadd(0, c, kResultStride);
        _tile_loadd(1, c + 16, kResultStride);
        if (Two) {
            _tile_loadd(2, c + 16 * 32, kResultStride);
            _tile_loadd(3, c + 16 * 32 + 16, kResultStride);
        }
    } else {
        _tile_zero(0);
        _tile_zero(1);
        if (Two) {
            _tile_zero(2);
            _tile_zero(3);
        }
    }
}
template <bool Two>
inline void storeResults(float* c) {
    _tile_stored(0, c, kResultStride);
    _tile_stored(1, c + 16, kResultStride);
    if (Two) {
        _tile_stored(2, c + 16 * 32, kResultStride);
        _tile_stored(3, c + 16 * 32 + 16, kResultStride);
    }
}

// The results of one row panel and one B panel (Two: 32 rows, else 16; 32 columns; stride 32 floats
// at c) (+)= its slice of A (`blocks` blocks of kBlockWords from a) times the slice of half-precision
// B's pieces (`patterns` layouts per block), using the first Terms (2 or 3) layouts. Tile registers: results
// 0-3, A 4-5, B 6-7; each B tile is used by both row tiles before it is reloaded. Meanwhile the
// `ahead` lines from `next` (this row panel's share of the next B slice) are fetched into the
// second-level cache, a few per block.
template <int Terms, bool Two>
void product(const std::uint32_t* a, const std::uint32_t* b, int patterns, std::int64_t blocks, float* c,
             bool accumulate, const char* next, std::int64_t ahead) {
    beginResults<Two>(c, accumulate);
    const std::int64_t perBlock = (ahead + blocks - 1) / blocks;
    const std::uint32_t* a1 = a + 2 * kTileWords;
    for (std::int64_t k = 0; k < blocks; ++k) {
        for (std::int64_t q = 0; q < perBlock && ahead > 0; ++q, --ahead, next += 64)
            _mm_prefetch(next, _MM_HINT_T1);
        const std::uint32_t* bb = b + k * patterns * 2 * kTileWords;
        _tile_loadd(4, a, 64);
        _tile_loadd(6, bb, 64);
        _tile_dpbf16ps(0, 4, 6);
        if (Two) {
            _tile_loadd(5, a1, 64);
            _tile_dpbf16ps(2, 5, 6);
        }
        _tile_loadd(7, bb + kTileWords, 64);
        _tile_dpbf16ps(1, 4, 7);
        _tile_loadd(6, bb + 2 * kTileWords, 64);
        if (Two) _tile_dpbf16ps(3, 5, 7);
        _tile_dpbf16ps(0, 4, 6);
        if (Two) _tile_dpbf16ps(2, 5, 6);
        _tile_loadd(7, bb + 3 * kTileWords, 64);
        _tile_dpbf16ps(1, 4, 7);
        if constexpr (Terms == 3) {
            _tile_loadd(6, bb + 4 * kTileWords, 64);
            _tile_loadd(4, a + kTileWords, 64);
            if (Two) _tile_dpbf16ps(3, 5, 7);
            _tile_dpbf16ps(0, 4, 6);
            if (Two) {
                _tile_loadd(5, a1 + kTileWords, 64);
                _tile_dpbf16ps(2, 5, 6);
            }
            _tile_loadd(7, bb + 5 * kTileWords, 64);
            _tile_dpbf16ps(1, 4, 7);
            if (Two) _tile_dpbf16ps(3, 5, 7);
        } else {
            if (Two) _tile_dpbf16ps(3, 5, 7);
        }
        a += kBlockWords;
        a1 += kBlockWords;
    }
    storeResults<Two>(c);
}

// The same for single-precision weights: B's slice holds the layouts (b0, b1) and (b2, b0) per block
// (4 tiles), and each result tile takes (a0, a1)(b2, b0), (a0, a1)(b0, b1) and (a2, a0)(b0, b1) in
// that order. With two row tiles, each of the eight operand tiles per block is loaded once, into the
// register whose previous tile has just had its last use, one or two tile products before its first
// use, and the next block's first tiles are loaded during this block's last products: the tile unit
// waits for loads much less than when a block's loads come in a group. `making`, if any, makes a share
// of the next slice of B's pieces per block meanwhile.
template <bool Two>
void productSingle(const std::uint32_t* a, const std::uint32_t* b, std::int64_t blocks, float* c,
                   bool accumulate, const char* next, std::int64_t ahead, Making* making,
                   std::int64_t makePerBlock) {
    constexpr std::int64_t kB = Making::kBlockWords;
    beginResults<Two>(c, accumulate);
    const std::int64_t perBlock = (ahead + blocks - 1) / blocks;
    if (Two) {
        _tile_loadd(4, a, 64);                   // (a0, a1), rows 0-15
        _tile_loadd(6, b + 2 * kTileWords, 64);  // (b2, b0), columns 0-15
        _tile_loadd(5, a + 2 * kTileWords, 64);  // (a0, a1), rows 16-31
        _tile_loadd(7, b + 3 * kTileWords, 64);  // (b2, b0), columns 16-31
    }
    for (std::int64_t k = 0; k < blocks; ++k) {
        for (std::int64_t q = 0; q < perBlock && ahead > 0; ++q, --ahead, next += 64)
            _mm_prefetch(next, _MM_HINT_T1);
        if (making) making->rows(makePerBlock);
        const std::uint32_t* aa = a + k * kBlockWords;
        const std::uint32_t* bb = b + k * kB;
        if constexpr (Two) {
            _tile_dpbf16ps(0, 4, 6);
            _tile_dpbf16ps(2, 5, 6);
            _tile_loadd(6, bb, 64);  // (b0, b1), columns 0-15
            _tile_dpbf16ps(1, 4, 7);
            _tile_dpbf16ps(3, 5, 7);
            _tile_loadd(7, bb + kTileWords, 64);  // (b0, b1), columns 16-31
            _tile_dpbf16ps(0, 4, 6);
            _tile_dpbf16ps(1, 4, 7);
            _tile_loadd(4, aa + kTileWords, 64);  // (a2, a0), rows 0-15
            _tile_dpbf16ps(2, 5, 6);
            _tile_dpbf16ps(3, 5, 7);
            _tile_loadd(5, aa + 3 * kTileWords, 64);  // (a2, a0), rows 16-31
            _tile_dpbf16ps(0, 4, 6);
            _tile_dpbf16ps(1, 4, 7);
            const bool more = k + 1 < blocks;
            if (more) _tile_loadd(4, aa + kBlockWords, 64);
            _tile_dpbf16ps(2, 5, 6);
            if (more) _tile_loadd(6, bb + kB + 2 * kTileWords, 64);
            _tile_dpbf16ps(3, 5, 7);
            if (more) {
                _tile_loadd(5, aa + kBlockWords + 2 * kTileWords, 64);
                _tile_loadd(7, bb + kB + 3 * kTileWords, 64);
            }
        } else {
            _tile_loadd(4, aa, 64);
            _tile_loadd(6, bb + 2 * kTileWords, 64);
            _tile_loadd(7, bb + 3 * kTileWords, 64);
            _tile_dpbf16ps(0, 4, 6);
            _tile_dpbf16ps(1, 4, 7);
            _tile_loadd(6, bb, 64);
            _tile_loadd(7, bb + kTileWords, 64);
            _tile_dpbf16ps(0, 4, 6);
            _tile_dpbf16ps(1, 4, 7);
            _tile_loadd(4, aa + kTileWords, 64);
            _tile_dpbf16ps(0, 4, 6);
            _tile_dpbf16ps(1, 4, 7);
        }
    }
    storeResults<Two>(c);
}

void kernelSingle(bool two, const std::uint32_t* a, const std::uint32_t* b, std::int64_t blocks, float* c,
                  bool accumulate, const char* next, std::int64_t ahead, Making* making,
                  std::int64_t makePerBlock) {
    if (two) {
        productSingle<true>(a, b, blocks, c, accumulate, next, ahead, making, makePerBlock);
    } else {
        productSingle<false>(a, b, blocks, c, accumulate, next, ahead, making, makePerBlock);
    }
}

void kernel(int terms, bool two, const std::uint32_t* a, const std::uint32_t* b, int patterns,
            std::int64_t blocks, float* c, bool accumulate, const char* next, std::int64_t ahead) {
    if (terms == 3) {
        if (two) {
            product<3, true>(a, b, patterns, blocks, c, accumulate, next, ahead);
        } else {
            product<3, false>(a, b, patterns, blocks, c, accumulate, next, ahead);
        }
    } else if (two) {
        product<2, true>(a, b, patterns, blocks, c, accumulate, next, ahead);
    } else {
        product<2, false>(a, b, patterns, blocks, c, accumulate, next, ahead);
    }
}

}  // namespace tiles
}  // namespace
VOXTIL_TARGET_END()
#pragma GCC diagnostic pop

#endif

namespace {

// Slice [s0, s0 + length) of the inner dimension of row panel `panel` of A (rows panel * rows ...,
// `rows` values per k, zeros past m) into its place in the packed A, where panel i holds its rows for
// every k at out + i * k * rows.
void packChunk(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, bool transposeA, int rows,
               std::int64_t panel, std::int64_t s0, std::int64_t length, float* out) {
    float* dst = out + panel * k * rows + s0 * rows;
    const std::int64_t i0 = panel * rows;
    const int count = static_cast<int>(std::min<std::int64_t>(rows, m - i0));
    if (transposeA) {
#if defined(__x86_64__)
        if (rows == kRows512) {
            wide::packColumns(a + s0 * lda + i0, lda, length, count, dst);
            return;
        }
#endif
        for (std::int64_t p = 0; p < length; ++p) {
            const float* src = a + (s0 + p) * lda + i0;
            float* d = dst + p * rows;
            for (int r = 0; r < count; ++r) d[r] = src[r];
            for (int r = count; r < rows; ++r) d[r] = 0.0f;
        }
    } else if (rows == kRows512) {
#if defined(__x86_64__)
        wide::packRowPanel(a + i0 * lda + s0, lda, length, count, dst);
#endif
    } else {
        for (int r = 0; r < rows; ++r) {
            if (r < count) {
                const float* src = a + (i0 + r) * lda + s0;
                for (std::int64_t p = 0; p < length; ++p) dst[p * rows + r] = src[p];
            } else {
                for (std::int64_t p = 0; p < length; ++p) dst[p * rows + r] = 0.0f;
            }
        }
    }
}

// Grow-only per-thread flags, one per chunk of packed A: 0 not begun, 1 being packed, 2 ready.
class ChunkFlags {
public:
    std::atomic<std::uint8_t>* cleared(std::size_t count) {
        if (count > capacity_) {
            flags_ = std::make_unique<std::atomic<std::uint8_t>[]>(count);
            capacity_ = count;
        }
        for (std::size_t i = 0; i < count; ++i) flags_[i].store(0, std::memory_order_relaxed);
        return flags_.get();
    }

private:
    std::unique_ptr<std::atomic<std::uint8_t>[]> flags_;
    std::size_t capacity_ = 0;
};

thread_local ChunkFlags chunkFlags;

// The epilogue of row i of C seen as row 0.
GemmEpilogue fromRow(const GemmEpilogue& e, std::int64_t i, bool transposeC) {
    GemmEpilogue row = e;
    if (row.rowBias) row.rowBias += i;
    if (row.residual) row.residual += transposeC ? i : i * row.residualStride;
    if (row.parts) row.partRow += i;
    return row;
}

}  // namespace

namespace {

// Runs run(u0, u1) over consecutive ranges covering [0, units) on the caller and threads - 1 threads
// of the pool; a range never crosses a multiple of `segment`. Each thread claims the next range as it
// finishes one, a share of what is left (half of an even split), so ranges start long, which keeps
// the blocking inside them effective, and end one unit long, so the threads finish close together
// however late some of them started (or `shortest` units long, where shorter runs cost more than
// they balance). As with inBands (Parallel.h), a helper that wakes after all
// units are taken does nothing, and state it may still read lives on the heap.
// Each thread's runs share one lease of scratch (run(u0, u1, lease)), given back before the thread
// counts its last run done, so the next product finds it free.
template <class Run>
void inRuns(std::int64_t threads, std::int64_t units, std::int64_t segment, std::int64_t shortest,
            const Run& run) {
    if (threads <= 1 || units <= 1) {
        ScratchLease lease(ScratchUse::parts);
        for (std::int64_t u = 0; u < units; u += segment) run(u, std::min(units, u + segment), lease);
        return;
    }
    struct Shared {
        std::atomic<std::int64_t> next{0};
        std::atomic<std::int64_t> done{0};
        std::int64_t units = 0, segment = 1, share = 1, shortest = 1;
        const Run* run = nullptr;
        void work() {
            std::optional<ScratchLease> lease;
            std::int64_t u = next.load(std::memory_order_relaxed);
            while (u < units) {
                const std::int64_t end = std::min((u / segment + 1) * segment, units);
                const std::int64_t length =
                    std::clamp<std::int64_t>((units - u) / share, std::min(shortest, end - u), end - u);
                if (!next.compare_exchange_weak(u, u + length, std::memory_order_relaxed)) continue;
                if (!lease) lease.emplace(ScratchUse::parts);
                (*run)(u, u + length, *lease);
                u = next.load(std::memory_order_relaxed);
                if (u >= units) lease.reset();
                done.fetch_add(length, std::memory_order_release);
            }
        }
    };
    auto shared = std::make_shared<Shared>();
    shared->units = units;
    shared->segment = std::max<std::int64_t>(segment, 1);
    shared->share = 2 * threads;
    shared->shortest = std::max<std::int64_t>(shortest, 1);
    shared->run = &run;
    startHelpers(std::min(threads, units) - 1, [shared] { shared->work(); });
    shared->work();
    dispatch::waitUntil([&] { return shared->done.load(std::memory_order_acquire) >= units; });
}

// Runs chunk(q0, q1) over row panels [r0, r1) in chunks whose results, `panelFloats` a row panel and
// panel, take at most a group's worth (kGroupFloats) for one panel. A tall band (a long signal split
// over few threads) then holds no more scratch than any other, whatever the split, instead of the
// results of all its rows: a split over fewer threads asked for blocks several times larger, which
// the threads then kept.
template <class Chunk>
void inRowChunks(std::int64_t r0, std::int64_t r1, std::int64_t panelFloats, const Chunk& chunk) {
    const std::int64_t most = std::max<std::int64_t>(1, kGroupFloats / panelFloats);
    const std::int64_t chunks = (r1 - r0 + most - 1) / most;
    for (std::int64_t q = 0; q < chunks; ++q) chunk(r0 + (r1 - r0) * q / chunks, r0 + (r1 - r0) * (q + 1) / chunks);
}

}  // namespace

bool PackedMatrix::available() {
    return vectorIsa() != Isa::none;
}

namespace {

std::atomic<bool> tileUnitEnabled{true};
std::atomic<bool> tileUnitForSingle{true};

// Rows from which a product runs on the tile unit. Splitting B into pieces and A's rows into pieces
// costs the same whatever the rows, so below these the vector kernels are as fast: measured on
// 1024 x 1024 weights on one core, about 60 rows break even with single-precision weights, 48 with
// half-precision ones. Single precision keeps a margin, since on all cores every thread reads all of
// A's pieces, a fixed cost per thread.
constexpr std::int64_t kTileRowsSingle = 112, kTileRowsHalf = 48;

}  // namespace

bool PackedMatrix::bfloat16Available() {
    return vectorIsa() == Isa::avx512 && processorHasBfloat16Products();
}

namespace {

// Which form 8-bit products take with a matrix packed for `kernels`: AVX512_VNNI on the AVX-512
// panels, else the AVX2 panels (AVX-VNNI where the processor has it and the products may use it,
// else AVX2's byte multiplies: both give the same results), or none.
enum class ByteForm { none, wide, vex, avx2 };

std::atomic<bool> vexByteProductsEnabled{true};

ByteForm byteForm(PackedMatrix::Kernels kernels) {
    const Isa isa = vectorIsa();
    if (isa == Isa::none || kernels == PackedMatrix::Kernels::tileUnit) return ByteForm::none;
    if (isa == Isa::avx512 && kernels != PackedMatrix::Kernels::avx2 && processorHasByteProducts())
        return ByteForm::wide;
    return processorHasVexByteProducts() && vexByteProductsEnabled.load(std::memory_order_relaxed)
               ? ByteForm::vex
               : ByteForm::avx2;
}

}  // namespace

bool PackedMatrix::int8Available(Kernels kernels) {
    return byteForm(kernels) != ByteForm::none;
}

void PackedMatrix::useVexByteProducts(bool enabled) {
    vexByteProductsEnabled.store(enabled, std::memory_order_relaxed);
}

bool PackedMatrix::tileUnitAvailable() {
    return kernelsUse(KernelFamily::tileUnit);
}

void PackedMatrix::enableTileUnit(bool enabled) {
    tileUnitEnabled.store(enabled, std::memory_order_relaxed);
}

void PackedMatrix::useTileUnitForSinglePrecision(bool enabled) {
    tileUnitForSingle.store(enabled, std::memory_order_relaxed);
}

bool PackedMatrix::usesTileUnit() const {
    if (!tiles_ || !tileUnitEnabled.load(std::memory_order_relaxed)) return false;
    return kernels_ == Kernels::tileUnit || precision_ == Precision::float16 ||
           tileUnitForSingle.load(std::memory_order_relaxed);
}

PackedMatrix::~PackedMatrix() {
    freeLarge(data_, bytes_);
}

namespace {

template <class T, class Read>
void fillPanels(T* data, std::int64_t k, std::int64_t n, std::int64_t width, std::int64_t panels, Read read) {
    for (std::int64_t p = 0; p < panels; ++p) {
        T* panel = data + p * k * width;
        for (std::int64_t kk = 0; kk < k; ++kk) {
            for (std::int64_t jj = 0; jj < width; ++jj) {
                const std::int64_t j = p * width + jj;
                panel[kk * width + jj] = j < n ? read(kk, j) : T{};
            }
        }
    }
}

}  // namespace

namespace {

// An int8 matrix's panels from its columns: column(j, codes) writes column j's k codes (within
// +-127) and returns its scale. Panel p, quad q holds the codes (k = 4q ... 4q + 3) of each of the
// panel's columns side by side; after all panels come the columns' scales and code sums (zero codes
// and a scale of 1 past n).
template <class Column>
void fillBytes(PackedMatrix& m, std::int64_t panelWidth, std::int64_t panels, void* bytes,
               const Column& column) {
    const std::int64_t k = m.rows(), n = m.columns();
    auto* data = static_cast<std::int8_t*>(bytes);
    const std::int64_t quads = (k + 3) / 4, W = panelWidth, columns = panels * W;
    auto* scales = reinterpret_cast<float*>(data + panels * quads * 4 * W);
    auto* sums = reinterpret_cast<std::int32_t*>(scales + columns);
    std::vector<std::int8_t> codes(static_cast<std::size_t>(quads * 4));
    for (std::int64_t j = 0; j < columns; ++j) {
        std::fill(codes.begin(), codes.end(), std::int8_t{0});
        scales[j] = j < n ? column(j, codes.data()) : 1.0f;
        std::int32_t sum = 0;
        const std::int64_t p = j / W, jj = j % W;
        for (std::int64_t kk = 0; kk < quads * 4; ++kk) {
            data[((p * quads + kk / 4) * W + jj) * 4 + kk % 4] = codes[static_cast<std::size_t>(kk)];
            sum += codes[static_cast<std::size_t>(kk)];
        }
        sums[j] = sum;
    }
}

}  // namespace

std::shared_ptr<PackedMatrix> PackedMatrix::make(std::int64_t k, std::int64_t n, Precision precision,
                                                 Kernels kernels) {
    const Isa isa = vectorIsa();
    if (isa == Isa::none || k < 1 || n < 1) return nullptr;
    std::shared_ptr<PackedMatrix> m(new PackedMatrix());
    m->k_ = k;
    m->n_ = n;
    m->wide_ = precision == Precision::int8 ? byteForm(kernels) == ByteForm::wide
                                            : isa == Isa::avx512 && kernels != Kernels::avx2;
    m->kernels_ = kernels;
    m->tiles_ = m->wide_ && (kernels == Kernels::widest || kernels == Kernels::tileUnit) &&
                (precision == Precision::float32 || precision == Precision::float16) && tileUnitAvailable();
    m->panelWidth_ = m->wide_ ? kColumns512 : kColumns256;
    m->panels_ = (n + m->panelWidth_ - 1) / m->panelWidth_;
    m->precision_ = precision;
    const std::size_t element = precision == Precision::float32                                   ? sizeof(float)
                                : precision == Precision::codes || precision == Precision::int8 ? sizeof(std::uint8_t)
                                                                                                : sizeof(std::uint16_t);
    // bfloat16 panels hold k rounded up to whole pairs, int8 ones to whole quads, followed by a scale
    // and a code sum per column.
    const std::int64_t stored = precision == Precision::bfloat16 ? (k + 1) / 2 * 2
                                : precision == Precision::int8   ? (k + 3) / 4 * 4
                                                                 : k;
    m->bytes_ = static_cast<std::size_t>(m->panels_ * stored * m->panelWidth_) * element;
    if (precision == Precision::int8)
        m->bytes_ += static_cast<std::size_t>(m->panels_ * m->panelWidth_) * (sizeof(float) + sizeof(std::int32_t));
    m->data_ = allocateLarge(m->bytes_);
    madvise(m->data_, m->bytes_, MADV_HUGEPAGE);
    return m;
}

std::shared_ptr<PackedMatrix> PackedMatrix::pack(const float* source, std::int64_t k, std::int64_t n,
                                                 std::int64_t ld, bool sourceTransposed, Precision precision,
                                                 Kernels kernels) {
    const bool vectorKernels = kernels != Kernels::avx2 && kernels != Kernels::tileUnit;
    if (precision == Precision::bfloat16 && (!bfloat16Available() || !vectorKernels))
        precision = Precision::float32;
    if (precision == Precision::int8 && (!int8Available(kernels) || k > kLongestByteInner))
        precision = Precision::float32;
    auto m = make(k, n, precision, kernels);
    if (!m) return nullptr;
    auto read = [&](std::int64_t kk, std::int64_t j) {
        return sourceTransposed ? source[j * ld + kk] : source[kk * ld + j];
    };
    if (precision == Precision::int8) {
        fillBytes(*m, m->panelWidth_, m->panels_, m->data_, [&](std::int64_t j, std::int8_t* codes) {
            float largest = 0.0f;
            for (std::int64_t kk = 0; kk < k; ++kk) largest = largerMagnitude(largest, read(kk, j));
            if (!quantisable(largest)) return std::numeric_limits<float>::quiet_NaN();  // codes stay 0
            const float scale = largest > 1e-30f ? largest / 127.0f : 1.0f;
            for (std::int64_t kk = 0; kk < k; ++kk) {
                const float q = std::nearbyint(read(kk, j) / scale);
                codes[kk] = static_cast<std::int8_t>(std::clamp(q, -127.0f, 127.0f));
            }
            return scale;
        });
    } else if (precision == Precision::bfloat16) {
        // Panel p, pair q: the pair (k = 2q, 2q + 1) of each of the panel's columns side by side.
        auto* data = static_cast<std::uint16_t*>(m->data_);
        const std::int64_t pairs = (k + 1) / 2, W = m->panelWidth_;
        for (std::int64_t p = 0; p < m->panels_; ++p) {
            for (std::int64_t q = 0; q < pairs; ++q) {
                std::uint16_t* out = data + (p * pairs + q) * 2 * W;
                for (std::int64_t jj = 0; jj < W; ++jj) {
                    const std::int64_t j = p * W + jj;
                    for (std::int64_t h = 0; h < 2; ++h) {
                        const std::int64_t kk = 2 * q + h;
                        out[2 * jj + h] = j < n && kk < k ? floatToBfloat16Bits(read(kk, j)) : 0;
                    }
                }
            }
        }
    } else if (precision == Precision::float32) {
        fillPanels(static_cast<float*>(m->data_), k, n, m->panelWidth_, m->panels_, read);
    } else {
        fillPanels(static_cast<std::uint16_t*>(m->data_), k, n, m->panelWidth_, m->panels_,
                   [&](std::int64_t kk, std::int64_t j) { return floatToHalfBits(read(kk, j)); });
    }
    return m;
}

std::shared_ptr<PackedMatrix> PackedMatrix::packHalf(const std::uint16_t* source, std::int64_t k,
                                                     std::int64_t n, std::int64_t ld, bool sourceTransposed,
                                                     Kernels kernels) {
    auto m = make(k, n, Precision::float16, kernels);
    if (!m) return nullptr;
    fillPanels(static_cast<std::uint16_t*>(m->data_), k, n, m->panelWidth_, m->panels_,
               [&](std::int64_t kk, std::int64_t j) {
                   return sourceTransposed ? source[j * ld + kk] : source[kk * ld + j];
               });
    return m;
}

std::shared_ptr<PackedMatrix> PackedMatrix::packBytes(const std::int8_t* source, const float* columnScale,
                                                      std::int64_t k, std::int64_t n, std::int64_t ld,
                                                      bool sourceTransposed, Kernels kernels) {
    if (!int8Available(kernels) || k > kLongestByteInner) return nullptr;
    auto m = make(k, n, Precision::int8, kernels);
    if (!m) return nullptr;
    fillBytes(*m, m->panelWidth_, m->panels_, m->data_, [&](std::int64_t j, std::int8_t* codes) {
        for (std::int64_t kk = 0; kk < k; ++kk) {
            const std::int8_t code = sourceTransposed ? source[j * ld + kk] : source[kk * ld + j];
            codes[kk] = std::max(code, std::int8_t{-127});
        }
        return columnScale[j];
    });
    return m;
}

std::shared_ptr<PackedMatrix> PackedMatrix::packCodes(const std::uint8_t* source, std::int64_t k,
                                                      std::int64_t n, std::int64_t ld, bool sourceTransposed,
                                                      std::shared_ptr<const Decoder> decoder,
                                                      Kernels kernels) {
    if (!decoder) return nullptr;
    auto m = make(k, n, Precision::codes, kernels);
    if (!m) return nullptr;
    m->decoder_ = std::move(decoder);
    fillPanels(static_cast<std::uint8_t*>(m->data_), k, n, m->panelWidth_, m->panels_,
               [&](std::int64_t kk, std::int64_t j) {
                   return sourceTransposed ? source[j * ld + kk] : source[kk * ld + j];
               });
    return m;
}

const std::uint8_t* PackedMatrix::codes() const {
    return precision_ == Precision::codes ? static_cast<const std::uint8_t*>(data_) : nullptr;
}

float PackedMatrix::at(std::int64_t kk, std::int64_t j) const {
    const std::int64_t panel = j / panelWidth_;
    if (precision_ == Precision::int8) {
        const std::int64_t quads = (k_ + 3) / 4;
        const auto* data = static_cast<const std::int8_t*>(data_);
        const auto* scales = reinterpret_cast<const float*>(data + panels_ * quads * 4 * panelWidth_);
        return static_cast<float>(data[((panel * quads + kk / 4) * panelWidth_ + j % panelWidth_) * 4 + kk % 4]) *
               scales[j];
    }
    if (precision_ == Precision::bfloat16) {
        const std::int64_t pairs = (k_ + 1) / 2;
        return bfloat16BitsToFloat(static_cast<const std::uint16_t*>(
            data_)[((panel * pairs + kk / 2) * panelWidth_ + j % panelWidth_) * 2 + kk % 2]);
    }
    const std::int64_t index = panel * k_ * panelWidth_ + kk * panelWidth_ + j % panelWidth_;
    if (precision_ == Precision::float32) return static_cast<const float*>(data_)[index];
    if (precision_ == Precision::float16)
        return halfBitsToFloat(static_cast<const std::uint16_t*>(data_)[index]);
    std::vector<float> row(static_cast<std::size_t>(panelWidth_));
    const int width = static_cast<int>(std::min<std::int64_t>(panelWidth_, n_ - panel * panelWidth_));
    decoder_->decode(static_cast<const std::uint8_t*>(data_) + panel * k_ * panelWidth_ + kk * panelWidth_,
                     kk, 1, panel * panelWidth_, width, static_cast<int>(panelWidth_), row.data());
    return row[static_cast<std::size_t>(j % panelWidth_)];
}

namespace {

#if defined(__x86_64__)
// A's rows prepared for a reduced-precision product (rounded or quantised) by the threads of the
// product itself, before each one's first part: prepare(rows, ld, transposed, i0, count, r0) prepares
// `count` rows whose first is row i0 of `rows` (stride ld, transposed as given) into the places of
// rows r0 ... r0 + count - 1. Serial, this took a sixth of an encoder's time on eight threads; as a
// split of its own it cost a round of handoffs per product. Each thread claims bands of rows until
// none is left and then waits only for bands others are preparing just now, so a thread that comes
// late never holds the others up. A column-major A is first turned into rows a band at a time in
// scratch where the kernels allow (`Wide`). Each row is prepared alone, so the bands do
// not change its bits.
template <bool Wide, class Prepare>
class PreparedRows {
public:
    // `normalise`: each row is normalised (RowNormalisation) before it is prepared.
    PreparedRows(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, bool transposeA,
                 const Prepare& prepare, const RowNormalisation* normalise = nullptr)
        : m_(m),
          k_(k),
          lda_(lda),
          a_(a),
          transposeA_(transposeA),
          prepare_(prepare),
          normalise_(normalise),
          bands_((m + kUnit - 1) / kUnit) {}

    // Returns once every row is prepared, having prepared what no thread had claimed.
    void ensure() {
        if (done_.load(std::memory_order_acquire) == bands_) return;
        for (std::int64_t band = next_.fetch_add(1); band < bands_; band = next_.fetch_add(1)) {
            const std::int64_t r0 = band * kUnit, r1 = std::min(m_, r0 + kUnit);
            prepareBand(r0, r1);
            done_.fetch_add(1, std::memory_order_release);
        }
        dispatch::waitUntil([&] { return done_.load(std::memory_order_acquire) >= bands_; });
    }

private:
    static constexpr std::int64_t kUnit = 16;

    void prepareBand(std::int64_t r0, std::int64_t r1) {
        if (!normalise_ && !transposeA_) {
            prepare_(a_, lda_, false, r0, r1 - r0, r0);
            return;
        }
        // The band's rows in this thread's scratch (a few rows, in its caches): gathered from A's
        // columns first (preparing them down the columns went value by value), then normalised in
        // place where asked.
        ScratchLease lease(ScratchUse::rows);
        float* rows = lease.floats(static_cast<std::size_t>((r1 - r0) * k_)).first;
        const float* from = a_ + r0 * lda_;
        std::int64_t ld = lda_;
        if (transposeA_) {
            if constexpr (Wide) {
                wide::rowsFromColumns(a_, lda_, r0, r1 - r0, k_, rows);
            } else {
                narrow::rowsFromColumns(a_, lda_, r0, r1 - r0, k_, rows);
            }
            from = rows;
            ld = k_;
        }
        if (normalise_) {
            for (std::int64_t r = 0; r < r1 - r0; ++r)
                layerNormRowHere(from + r * ld, rows + r * k_, static_cast<std::size_t>(k_), nullptr, nullptr,
                                 normalise_->epsilon, normalise_->roundToHalf);
        }
        prepare_(rows, k_, false, std::int64_t{0}, r1 - r0, r0);
    }

    const std::int64_t m_, k_, lda_;
    const float* a_;
    const bool transposeA_;
    const Prepare& prepare_;
    const RowNormalisation* normalise_;
    const std::int64_t bands_;
    std::atomic<std::int64_t> next_{0}, done_{0};
};

// packedGemm with a bfloat16 matrix: A rounded to bfloat16 pairs once (PreparedRows), then column
// bands (and row bands when there are few panels) on the pool; each tile sums all of k in order, so
// results do not depend on the split.
void bfloat16Gemm(std::int64_t m, const float* a, std::int64_t lda, bool transposeA, const PackedMatrix& b,
                  float* c, std::int64_t ldc, bool transposeC, const GemmEpilogue& e) {
    constexpr int rows = kRows512, W = kColumns512;
    const std::int64_t k = b.rows(), n = b.columns(), panels = PackedMatrix::Access::panels(b);
    const std::int64_t pairs = (k + 1) / 2, rowPanels = (m + rows - 1) / rows;
    ScratchLease operand(ScratchUse::operand);
    auto* aPairs = reinterpret_cast<std::uint32_t*>(operand.floats(static_cast<std::size_t>(m * pairs)).first);
    const std::int64_t threads = bandsFor(m * n * k, panels * rowPanels, 1, kSplitWork, kBandWork);
    // Streamed when split over threads, as int8Gemm's codes are.
    const auto round = [&](const float* source, std::int64_t ld, bool transposed, std::int64_t i0,
                           std::int64_t count, std::int64_t r0) {
        bf16::packRows(source, ld, transposed, i0, count, k, pairs, aPairs + r0 * pairs, threads > 1);
    };
    PreparedRows<true, decltype(round)> prepared(m, k, a, lda, transposeA, round, e.normaliseRows);
    const auto* data = static_cast<const std::uint16_t*>(PackedMatrix::Access::data(b));

    const std::int64_t wanted = threads > 1 ? threads * kPartsPerThread : 1;
    std::int64_t panelBands = std::min(wanted, panels), rowBands = 1;
    for (std::int64_t pb = panelBands; pb >= 1 && panelBands * rowBands < wanted; --pb) {
        const std::int64_t rb = std::min(rowPanels, wanted / pb);
        if (pb * rb > panelBands * rowBands) panelBands = pb, rowBands = rb;
    }
    inRuns(threads, panels * rowBands, panels, 1, [&](std::int64_t u0, std::int64_t u1, ScratchLease& scratch) {
        prepared.ensure();
        const std::int64_t rb = u0 / panels, p0 = u0 % panels, p1 = p0 + (u1 - u0);
        const std::int64_t r0 = rowPanels * rb / rowBands, r1 = rowPanels * (rb + 1) / rowBands;
        const std::int64_t written = std::min(p1 - p0, kWrittenPanels);
        inRowChunks(r0, r1, written * rows * W, [&](std::int64_t q0, std::int64_t q1) {
            const std::int64_t row0 = q0 * rows, rowCount = std::min(m, q1 * rows) - row0;
            const std::int64_t panelStride = (q1 - q0) * rows * W;
            float* result = scratch.floats(static_cast<std::size_t>(written * panelStride)).first;
            float* c0 = c + (transposeC ? row0 : row0 * ldc);
            const GemmEpilogue e0 = fromRow(e, row0, transposeC);
            for (std::int64_t g = p0; g < p1; g += kWrittenPanels) {
                const std::int64_t g1 = std::min(p1, g + kWrittenPanels);
                for (std::int64_t p = g; p < g1; ++p) {
                    const std::uint16_t* panel = data + p * pairs * 2 * W;
                    for (std::int64_t i = q0; i < q1; ++i) {
                        const int count = static_cast<int>(std::min<std::int64_t>(rows, m - i * rows));
                        bf16::kernel(count, pairs, aPairs + i * rows * pairs, pairs, panel,
                                     result + (p - g) * panelStride + (i - q0) * rows * W);
                    }
                }
                wide::writePanels(result, panelStride, rowCount, g, g1, n, c0, ldc, transposeC, e0,
                                  threads > 1);
            }
        });
    });
}

// packedGemm with an int8 matrix: A's rows quantised once (PreparedRows), then split as bfloat16Gemm
// does; AVX512_VNNI on wide panels, AVX-VNNI or AVX2's byte multiplies on narrow ones.
template <bool Wide>
void int8Gemm(std::int64_t m, const float* a, std::int64_t lda, bool transposeA, const PackedMatrix& b,
              float* c, std::int64_t ldc, bool transposeC, const GemmEpilogue& e) {
    constexpr int rows = Wide ? kRows512 : kRows256, W = Wide ? kColumns512 : kColumns256;
    const std::int64_t k = b.rows(), n = b.columns(), panels = PackedMatrix::Access::panels(b);
    const std::int64_t quads = (k + 3) / 4, rowPanels = (m + rows - 1) / rows;
    ScratchLease operand(ScratchUse::operand);
    const auto areas = operand.floats(static_cast<std::size_t>(m * quads), static_cast<std::size_t>(m));
    auto* aQuads = reinterpret_cast<std::uint32_t*>(areas.first);
    float* rowScale = areas.second;
    // The narrow panels' products: AVX-VNNI, or AVX2's byte multiplies (asked once a call).
    const bool vex = !Wide && byteForm(PackedMatrix::Kernels::avx2) == ByteForm::vex;
    const std::int64_t threads = bandsFor(m * n * k, panels * rowPanels, 1, kSplitWork, kBandWork);
    // Split over threads, every thread reads all the codes, and so did the last product's threads,
    // from this same scratch: an ordinary store must first take its line back from all their caches,
    // which made quantising a band of rows three times slower on eight threads than on one (measured
    // at eight threads on 188 x 4096 x 1024: about 80 of 600 us a product until the codes were all
    // written, 30 us with streaming stores; reading them back costs the same either way). On one
    // thread the lines are in its own cache and stay there.
    const bool stream = threads > 1;
    const auto quantise = [&](const float* source, std::int64_t ld, bool transposed, std::int64_t i0,
                              std::int64_t count, std::int64_t r0) {
        if constexpr (Wide) {
            i8::quantiseRows(source, ld, transposed, i0, count, k, quads, aQuads + r0 * quads, rowScale + r0,
                             stream);
        } else {
            i8avx2::quantiseRows(source, ld, transposed, i0, count, k, quads, aQuads + r0 * quads,
                                 rowScale + r0, vex ? 128 : 0, stream);
        }
    };
    PreparedRows<Wide, decltype(quantise)> prepared(m, k, a, lda, transposeA, quantise, e.normaliseRows);
    const auto narrowKernel = vex ? &i8vex::kernel : &i8avx2::kernel;
    const auto* data = static_cast<const std::int8_t*>(PackedMatrix::Access::data(b));
    const auto* scales = reinterpret_cast<const float*>(data + panels * quads * 4 * W);
    const auto* sums = reinterpret_cast<const std::int32_t*>(scales + panels * W);

    const std::int64_t wanted = threads > 1 ? threads * kPartsPerThread : 1;
    std::int64_t panelBands = std::min(wanted, panels), rowBands = 1;
    for (std::int64_t pb = panelBands; pb >= 1 && panelBands * rowBands < wanted; --pb) {
        const std::int64_t rb = std::min(rowPanels, wanted / pb);
        if (pb * rb > panelBands * rowBands) panelBands = pb, rowBands = rb;
    }
    inRuns(threads, panels * rowBands, panels, 1, [&](std::int64_t u0, std::int64_t u1, ScratchLease& scratch) {
        prepared.ensure();
        const std::int64_t rb = u0 / panels, p0 = u0 % panels, p1 = p0 + (u1 - u0);
        const std::int64_t r0 = rowPanels * rb / rowBands, r1 = rowPanels * (rb + 1) / rowBands;
        const std::int64_t written = std::min(p1 - p0, kWrittenPanels);
        inRowChunks(r0, r1, written * rows * W, [&](std::int64_t q0, std::int64_t q1) {
            const std::int64_t row0 = q0 * rows, rowCount = std::min(m, q1 * rows) - row0;
            const std::int64_t panelStride = (q1 - q0) * rows * W;
            float* result = scratch.floats(static_cast<std::size_t>(written * panelStride)).first;
            float* c0 = c + (transposeC ? row0 : row0 * ldc);
            const GemmEpilogue e0 = fromRow(e, row0, transposeC);
            for (std::int64_t g = p0; g < p1; g += kWrittenPanels) {
                const std::int64_t g1 = std::min(p1, g + kWrittenPanels);
                // Each row panel of A's codes goes through all the group's panels at once. Panel by
                // panel, every panel read all the codes again, and with a long inner size (4096: 770 KB
                // for 188 rows) they are more than the second-level cache keeps beside the panel
                // (eight threads, 188 x 4096 x 1024: 2-4% faster so; the same on one thread).
                for (std::int64_t i = q0; i < q1; ++i) {
                    const int count = static_cast<int>(std::min<std::int64_t>(rows, m - i * rows));
                    for (std::int64_t p = g; p < g1; ++p) {
                        const std::int8_t* panel = data + p * quads * 4 * W;
                        float* out = result + (p - g) * panelStride + (i - q0) * rows * W;
                        if constexpr (Wide) {
                            i8::kernel(count, quads, aQuads + i * rows * quads, quads, rowScale + i * rows,
                                       panel, scales + p * W, sums + p * W, out);
                        } else {
                            narrowKernel(count, quads, aQuads + i * rows * quads, quads, rowScale + i * rows,
                                         panel, scales + p * W, sums + p * W, out);
                        }
                    }
                }
                if constexpr (Wide) {
                    wide::writePanels(result, panelStride, rowCount, g, g1, n, c0, ldc, transposeC, e0,
                                      stream);
                } else {
                    narrow::writePanels(result, panelStride, rowCount, g, g1, n, c0, ldc, transposeC, e0,
                                        stream);
                }
            }
        });
    });
}
#endif

}  // namespace

void packedGemm(std::int64_t m, const float* a, std::int64_t lda, bool transposeA, const PackedMatrix& b,
                float* c, std::int64_t ldc, bool transposeC, const GemmEpilogue& e) {
#if defined(__x86_64__)
    if (m < 1) return;
    const bool prepared =
        b.precision() == PackedMatrix::Precision::bfloat16 || b.precision() == PackedMatrix::Precision::int8;
    if (e.normaliseRows && !prepared) {
        // Products that pack A as they go: A normalised whole first.
        const std::int64_t k = b.rows();
        ScratchLease whole(ScratchUse::operand);
        float* rows = whole.floats(static_cast<std::size_t>(m * k)).first;
        parallelFor(m, k * 4, [&](std::int64_t r0, std::int64_t r1) {
            ScratchLease lease(ScratchUse::rows);
            float* column = transposeA ? lease.floats(static_cast<std::size_t>(k)).first : nullptr;
            for (std::int64_t r = r0; r < r1; ++r) {
                const float* row = a + r * lda;
                if (transposeA) {
                    for (std::int64_t kk = 0; kk < k; ++kk) column[kk] = a[kk * lda + r];
                    row = column;
                }
                layerNormRowHere(row, rows + r * k, static_cast<std::size_t>(k), nullptr, nullptr,
                                 e.normaliseRows->epsilon, e.normaliseRows->roundToHalf);
            }
        });
        GemmEpilogue rest = e;
        rest.normaliseRows = nullptr;
        packedGemm(m, rows, k, false, b, c, ldc, transposeC, rest);
        return;
    }
    if (b.precision() == PackedMatrix::Precision::bfloat16) {
        bfloat16Gemm(m, a, lda, transposeA, b, c, ldc, transposeC, e);
        return;
    }
    if (b.precision() == PackedMatrix::Precision::int8) {
        if (PackedMatrix::Access::wide(b)) {
            int8Gemm<true>(m, a, lda, transposeA, b, c, ldc, transposeC, e);
        } else {
            int8Gemm<false>(m, a, lda, transposeA, b, c, ldc, transposeC, e);
        }
        return;
    }
    const bool wide = PackedMatrix::Access::wide(b);
    const bool useTiles =
        m >= (b.precision() == PackedMatrix::Precision::float16 ? kTileRowsHalf : kTileRowsSingle) &&
        b.usesTileUnit();
    const int rows = useTiles ? tiles::kRows : wide ? kRows512 : kRows256;
    const int W = static_cast<int>(PackedMatrix::Access::panelWidth(b));
    const std::int64_t k = b.rows(), n = b.columns(), panels = PackedMatrix::Access::panels(b);
    const std::int64_t rowPanels = (m + rows - 1) / rows;
    const std::int64_t threads = bandsFor(m * n * k, panels * rowPanels, 1, kSplitWork, kBandWork);
    // Results of a product split over threads go out in streaming stores (see writePanels).
    const bool streamC = threads > 1;
    const bool half = b.precision() == PackedMatrix::Precision::float16;
    const std::int64_t element = half ? 2 : b.precision() == PackedMatrix::Precision::codes ? 1 : 4;
    const PackedMatrix::Decoder* decoder =
        b.precision() == PackedMatrix::Precision::codes ? PackedMatrix::Access::decoder(b) : nullptr;

    // A is packed a slice of the inner dimension of one row panel at a time, by whichever thread
    // first needs it: threads that reach the same rows together pack different panels, then wait for
    // the few others are packing, so packing needs no pass of its own and every thread starts on
    // products at once. Packed A is shared by every part of the product.
    // For the tile unit, a row panel holds the pieces of its rows for every block of 16 values of k.
    const std::int64_t sliceLength = useTiles ? tiles::kSlice : kSlice;
    const std::int64_t slices = (k + sliceLength - 1) / sliceLength;
    const std::int64_t tileBlocks = (k + tiles::kBlock - 1) / tiles::kBlock;
    const std::int64_t panelFloats = useTiles ? tileBlocks * tiles::kBlockWords : k * rows;
    ScratchLease operand(ScratchUse::operand);
    float* aPacked = operand.floats(static_cast<std::size_t>(rowPanels * panelFloats)).first;
    auto* aPieces = reinterpret_cast<std::uint32_t*>(aPacked);
    // Per chunk: 0 not begun, 1 being packed, 2 or more ready; for the tile unit, 2 plus what packing
    // found (tiles::kThird, tiles::kSpecial).
    std::atomic<std::uint8_t>* ready = chunkFlags.cleared(static_cast<std::size_t>(rowPanels * slices));
    auto ensurePacked = [&](std::int64_t s, std::int64_t i0, std::int64_t i1, std::int64_t start) {
        const std::int64_t count = i1 - i0;
        const std::int64_t slice = s / sliceLength;
        const std::int64_t length = std::min(sliceLength, k - s);
        for (std::int64_t q = 0; q < count; ++q) {
            const std::int64_t i = i0 + (start + q) % count;
            auto& flag = ready[i * slices + slice];
            std::uint8_t expected = 0;
            if (flag.load(std::memory_order_acquire) == 0 &&
                flag.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
                std::uint8_t packed = 2;
                if (useTiles) {
                    const int count = static_cast<int>(std::min<std::int64_t>(rows, m - i * rows));
                    packed = static_cast<std::uint8_t>(
                        2 +
                        tiles::packChunk(a, lda, transposeA, i * rows, count, s, length,
                                         aPieces + i * panelFloats + s / tiles::kBlock * tiles::kBlockWords));
                } else {
                    packChunk(m, k, a, lda, transposeA, rows, i, s, length, aPacked);
                }
                flag.store(packed, std::memory_order_release);
            }
        }
        for (std::int64_t i = i0; i < i1; ++i) {
            // Whoever packs it is running (it claimed the chunk inside its own part).
            while (ready[i * slices + slice].load(std::memory_order_acquire) < 2) std::this_thread::yield();
        }
    };

    // The B slice used after panel p's slice s (of `length` values of k): the next panel's, or, after
    // the group's last panel and only when `lastBlock` (the last block of rows at this slice), the
    // group's first panel at the next slice. It is fetched into the second-level cache while this slice
    // is worked on, a share per kernel call of the `calls` row panels that use this slice.
    struct Ahead {
        const char* next = nullptr;
        std::int64_t lines = 0, perCall = 0;
        // The lines the row panel `call` fetches: where they start and how many.
        std::pair<const char*, std::int64_t> share(std::int64_t call) const {
            const std::int64_t first = std::min(lines, call * perCall);
            return {next + first * 64, std::min(lines - first, perCall)};
        }
    };
    auto aheadOf = [&](std::int64_t p, std::int64_t g0, std::int64_t g1, std::int64_t s, std::int64_t length,
                       bool lastBlock, std::int64_t calls) {
        std::int64_t offset = -1, values = 0;
        if (p + 1 < g1) {
            offset = ((p + 1) * k + s) * W;
            values = length * W;
        } else if (lastBlock && s + sliceLength < k) {
            offset = (g0 * k + s + sliceLength) * W;
            values = std::min(sliceLength, k - s - sliceLength) * W;
        }
        Ahead ahead;
        ahead.next = static_cast<const char*>(PackedMatrix::Access::data(b)) +
                     std::max<std::int64_t>(offset, 0) * element;
        ahead.lines = offset < 0 ? 0 : (values * element + 63) / 64;
        ahead.perCall = (ahead.lines + calls - 1) / calls;
        return ahead;
    };

    // A part of the product: panels [firstPanel, lastPanel) of row panels [firstRow, lastRow). It works
    // on groups of panels whose results stay in the second-level cache; within a group the inner
    // dimension is walked a slice at a time, and rows in blocks whose slice of A stays in the
    // second-level cache while each panel slice of B (in the first-level cache) passes over it. A is
    // so read a few times per product instead of once per panel. Every tile sums its slices in order,
    // so results depend neither on the blocking nor on the split into parts.
    auto part = [&](std::int64_t firstPanel, std::int64_t lastPanel, std::int64_t firstRow,
                    std::int64_t lastRow, std::int64_t start, ScratchLease& scratch) {
        const std::int64_t panelResultFloats = (lastRow - firstRow) * rows * W;
        const std::int64_t group =
            std::clamp<std::int64_t>(kGroupFloats / panelResultFloats, 1, kGroupPanels);
        const std::int64_t rowBlock = std::max<std::int64_t>(1, kRowBlockFloats / (kSlice * rows));
        const std::int64_t groupPanels = std::min(group, lastPanel - firstPanel);
        const auto [result, widened] =
            scratch.floats(static_cast<std::size_t>(panelResultFloats * groupPanels),
                           half || decoder ? static_cast<std::size_t>(kSlice * W) : 0);
        float* slice = half || decoder ? widened : nullptr;
        for (std::int64_t g0 = firstPanel; g0 < lastPanel; g0 += groupPanels) {
            const std::int64_t g1 = std::min(lastPanel, g0 + groupPanels);
            for (std::int64_t s = 0; s < k; s += kSlice) {
                const std::int64_t length = std::min(kSlice, k - s);
                for (std::int64_t i0 = firstRow; i0 < lastRow; i0 += rowBlock) {
                    const std::int64_t i1 = std::min(lastRow, i0 + rowBlock);
                    ensurePacked(s, i0, i1, start);
                    for (std::int64_t p = g0; p < g1; ++p) {
                        const std::int64_t j0 = p * W;
                        const Ahead ahead = aheadOf(p, g0, g1, s, length, i1 == lastRow, i1 - i0);
                        const float* bSlice;
                        if (decoder) {
                            const auto* codes =
                                static_cast<const std::uint8_t*>(PackedMatrix::Access::data(b)) +
                                (p * k + s) * W;
                            decoder->decode(codes, s, length, j0,
                                            static_cast<int>(std::min<std::int64_t>(W, n - j0)), W, slice);
                            bSlice = slice;
                        } else if (half) {
                            const auto* from =
                                static_cast<const std::uint16_t*>(PackedMatrix::Access::data(b)) +
                                (p * k + s) * W;
                            if (wide) {
                                wide::widen(from, slice, length * W);
                            } else {
                                narrow::widen(from, slice, length * W);
                            }
                            bSlice = slice;
                        } else {
                            bSlice =
                                static_cast<const float*>(PackedMatrix::Access::data(b)) + (p * k + s) * W;
                        }
                        float* panelTiles = result + (p - g0) * panelResultFloats;
                        for (std::int64_t i = i0; i < i1; ++i) {
                            const int count = static_cast<int>(std::min<std::int64_t>(rows, m - i * rows));
                            const float* aSlice = aPacked + i * k * rows + s * rows;
                            const float* nextA = p == g0 && s + kSlice < k ? aSlice + length * rows : nullptr;
                            float* tile = panelTiles + (i - firstRow) * rows * W;
                            const auto [next, lines] = ahead.share(i - i0);
                            if (wide) {
                                wide::kernel(count, length, aSlice, bSlice, tile, s > 0, next, lines, nextA);
                            } else {
                                narrow::kernel(count, length, aSlice, bSlice, tile, s > 0, next, lines,
                                               nextA);
                            }
                        }
                    }
                }
            }
            const std::int64_t row0 = firstRow * rows, rowCount = std::min(m, lastRow * rows) - row0;
            float* c0 = c + (transposeC ? row0 : row0 * ldc);
            const GemmEpilogue e0 = fromRow(e, row0, transposeC);
            if (wide) {
                wide::writePanels(result, panelResultFloats, rowCount, g0, g1, n, c0, ldc, transposeC, e0,
                                  streamC);
            } else {
                narrow::writePanels(result, panelResultFloats, rowCount, g0, g1, n, c0, ldc, transposeC, e0,
                                    streamC);
            }
        }
    };

    // The same on the tile unit: all the part's rows at once (a slice of their pieces, 8 bytes per
    // value, stays in the second-level cache), each panel slice of B split into pieces as it is
    // reached (no copy of the weights is kept), and results summed over the slices in order.
    auto tilePart = [&](std::int64_t firstPanel, std::int64_t lastPanel, std::int64_t firstRow,
                        std::int64_t lastRow, std::int64_t start, ScratchLease& scratch) {
        const std::int64_t panelResultFloats = (lastRow - firstRow) * rows * W;
        const std::int64_t group =
            std::clamp<std::int64_t>(kGroupFloats / panelResultFloats, 1, kGroupPanels);
        const std::int64_t groupPanels = std::min(group, lastPanel - firstPanel);
        const std::int64_t sliceBlocks = tiles::kSlice / tiles::kBlock;
        // Half-precision weights: one slice of B's pieces (up to 3 layouts); single-precision ones: two
        // of 2 layouts, the one in use and the next, made meanwhile.
        const std::int64_t bufferWords = sliceBlocks * 4 * tiles::kTileWords;
        const auto [result, pieceFloats] =
            scratch.floats(static_cast<std::size_t>(panelResultFloats * groupPanels),
                           static_cast<std::size_t>(sliceBlocks * 8 * tiles::kTileWords));
        auto* bPieces = reinterpret_cast<std::uint32_t*>(pieceFloats);
        int current = 0;  // which buffer holds the slice in use
        bool made = false, madeSpecial = false;
        tiles::begin();
        for (std::int64_t g0 = firstPanel; g0 < lastPanel; g0 += groupPanels) {
            const std::int64_t g1 = std::min(lastPanel, g0 + groupPanels);
            made = false;
            for (std::int64_t s = 0; s < k; s += tiles::kSlice) {
                const std::int64_t length = std::min(tiles::kSlice, k - s);
                const std::int64_t blocks = (length + tiles::kBlock - 1) / tiles::kBlock;
                const std::int64_t slice = s / tiles::kSlice;
                ensurePacked(s, firstRow, lastRow, start);
                // Half-precision weights need their third layout only for rows that are not all
                // half-precision values.
                auto found = [&](std::int64_t i) {
                    return static_cast<unsigned>(ready[i * slices + slice].load(std::memory_order_relaxed) -
                                                 2);
                };
                int patterns = 2;
                for (std::int64_t i = firstRow; i < lastRow; ++i) {
                    if (half && (found(i) & tiles::kThird) != 0) patterns = 3;
                }
                for (std::int64_t p = g0; p < g1; ++p) {
                    const std::int64_t calls = lastRow - firstRow;
                    const char* from =
                        static_cast<const char*>(PackedMatrix::Access::data(b)) + (p * k + s) * W * element;
                    const auto* weights = static_cast<const float*>(PackedMatrix::Access::data(b));
                    std::uint32_t* pieces = bPieces + current * bufferWords;
                    bool specialB = false;
                    // Single-precision weights: this panel slice's pieces were made during the
                    // previous one's products unless it begins the group, and the next one's are made
                    // during this one's (the vector units are idle while the tile unit works), so the
                    // fetch ahead is for the one after that.
                    tiles::Making making;
                    std::int64_t makePerBlock = 0;
                    if (half) {
                        specialB = tiles::packSlice(
                            static_cast<const std::uint16_t*>(PackedMatrix::Access::data(b)) +
                                (p * k + s) * W,
                            length, patterns, pieces);
                    } else {
                        if (made) {
                            specialB = madeSpecial;
                        } else {
                            tiles::Making now{weights + (p * k + s) * W, 0, length, pieces};
                            now.rows(length);
                            specialB = now.special != 0;
                        }
                        const std::int64_t np = p + 1 < g1 ? p + 1 : g0,
                                           ns = p + 1 < g1 ? s : s + tiles::kSlice;
                        made = ns < k;
                        if (made) {
                            making = {weights + (np * k + ns) * W, 0, std::min(tiles::kSlice, k - ns),
                                      bPieces + (current ^ 1) * bufferWords};
                            makePerBlock = ((making.length + calls - 1) / calls + blocks - 1) / blocks;
                        }
                    }
                    const Ahead ahead =
                        aheadOf(!half && p + 1 < g1 ? p + 1 : p, g0, g1, s, length, true, calls);
                    float* panelTiles = result + (p - g0) * panelResultFloats;
                    for (std::int64_t i = firstRow; i < lastRow; ++i) {
                        const std::int64_t count = std::min<std::int64_t>(rows, m - i * rows);
                        float* tile = panelTiles + (i - firstRow) * rows * W;
                        if (specialB || (found(i) & tiles::kSpecial) != 0) {
                            if (half) {
                                tiles::sumValues<true>(a, lda, transposeA, i * rows, count, s, length, from,
                                                       tile, s > 0);
                            } else {
                                tiles::sumValues<false>(a, lda, transposeA, i * rows, count, s, length, from,
                                                        tile, s > 0);
                            }
                            making.rows(makePerBlock * blocks);
                            continue;
                        }
                        const auto [next, lines] = ahead.share(i - firstRow);
                        const std::uint32_t* aSlice =
                            aPieces + i * panelFloats + s / tiles::kBlock * tiles::kBlockWords;
                        if (half) {
                            tiles::kernel((found(i) & tiles::kThird) != 0 ? 3 : 2, count > 16, aSlice, pieces,
                                          patterns, blocks, tile, s > 0, next, lines);
                        } else {
                            tiles::kernelSingle(count > 16, aSlice, pieces, blocks, tile, s > 0, next, lines,
                                                making.active() ? &making : nullptr, makePerBlock);
                        }
                    }
                    if (made) {
                        making.rows(making.length);
                        madeSpecial = making.special != 0;
                        current ^= 1;
                    }
                }
            }
            const std::int64_t row0 = firstRow * rows, rowCount = std::min(m, lastRow * rows) - row0;
            float* c0 = c + (transposeC ? row0 : row0 * ldc);
            wide::writePanels(result, panelResultFloats, rowCount, g0, g1, n, c0, ldc, transposeC,
                              fromRow(e, row0, transposeC), streamC);
        }
        tiles::end();
    };

    // The work is split by panels, and when there are fewer panels than parts wanted, into bands of
    // rows as well (each row band packs only its own rows). Threads take runs of panels within a row
    // band, long ones first and single panels at the end, so a thread that wakes late or is held up
    // costs the others a share of its lateness instead of a whole part.
    const std::int64_t wanted =
        threads > 1 ? threads * (useTiles ? kTilePartsPerThread : kPartsPerThread) : 1;
    std::int64_t panelBands = std::min(wanted, panels), rowBands = 1;
    for (std::int64_t pb = panelBands; pb >= 1 && panelBands * rowBands < wanted; --pb) {
        const std::int64_t rb = std::min(rowPanels, wanted / pb);
        if (pb * rb > panelBands * rowBands) panelBands = pb, rowBands = rb;
    }
    if (useTiles && threads > 2) rowBands = std::max(rowBands, rowPanels / kTileBandRowPanels);
    const std::int64_t shortest =
        useTiles ? std::max(kTileShortestRun, panels / (2 * std::max<std::int64_t>(threads, 1))) : 1;
    inRuns(threads, panels * rowBands, panels, shortest,
           [&](std::int64_t u0, std::int64_t u1, ScratchLease& scratch) {
        const std::int64_t rb = u0 / panels, p0 = u0 % panels, p1 = p0 + (u1 - u0);
        const std::int64_t r0 = rowPanels * rb / rowBands, r1 = rowPanels * (rb + 1) / rowBands;
        inRowChunks(r0, r1, rows * W, [&](std::int64_t q0, std::int64_t q1) {
            if (useTiles) {
                tilePart(p0, p1, q0, q1, (q1 - q0) * p0 / panels, scratch);
            } else {
                part(p0, p1, q0, q1, (q1 - q0) * p0 / panels, scratch);
            }
        });
    });
#else
    (void)m, (void)a, (void)lda, (void)transposeA, (void)b, (void)c, (void)ldc, (void)transposeC, (void)e;
#endif
}

std::size_t productScratchBytes() {
    return scratchHeld.load(std::memory_order_relaxed);
}

#if defined(__x86_64__)
namespace {

// Whether any of `count` rows from `firstRow` needs a column of [j0, j0 + width), each row needing
// [columnRanges[2 r], columnRanges[2 r + 1]) of the product's `n` columns.
bool rangesMeet(const std::int32_t* columnRanges, std::int64_t firstRow, int count, std::int64_t n,
                std::int64_t j0, int width) {
    std::int64_t lo = n, hi = 0;
    for (std::int64_t r = firstRow; r < firstRow + count; ++r) {
        if (columnRanges[2 * r + 1] <= columnRanges[2 * r]) continue;
        lo = std::min<std::int64_t>(lo, columnRanges[2 * r]);
        hi = std::max<std::int64_t>(hi, columnRanges[2 * r + 1]);
    }
    return hi > j0 && lo < j0 + width;
}

}  // namespace
#endif

#if defined(__x86_64__)
namespace {
template <bool Wide>
void localGemmOn(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k,
                 float alpha, const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
                 std::int64_t ldc, const std::int32_t* columnRanges) {
    constexpr int rows = Wide ? kRows512 : kRows256, W = Wide ? kColumns512 : kColumns256;
    const std::int64_t rowPanels = (m + rows - 1) / rows, panels = (n + W - 1) / W;
    ScratchLease scratch(ScratchUse::local);
    const auto [aPacked, bPacked] =
        scratch.floats(static_cast<std::size_t>(rowPanels * k * rows), static_cast<std::size_t>(panels * k * W));
    for (std::int64_t i = 0; i < rowPanels; ++i) packChunk(m, k, a, lda, transposeA, rows, i, 0, k, aPacked);
    for (std::int64_t p = 0; p < panels; ++p) {
        const std::int64_t j0 = p * W;
        const int count = static_cast<int>(std::min<std::int64_t>(W, n - j0));
        if constexpr (Wide) {
            wide::packPanel(b + (transposeB ? j0 * ldb : j0), ldb, transposeB, k, count, bPacked + p * k * W);
        } else {
            narrow::packPanel(b + (transposeB ? j0 * ldb : j0), ldb, transposeB, k, count,
                              bPacked + p * k * W);
        }
    }
    // Each panel of B (in the first-level cache while k is small) meets every row panel of A; a
    // tile's sums run over the whole inner dimension in order, a slice at a time.
    alignas(64) float tile[rows * W];
    for (std::int64_t p = 0; p < panels; ++p) {
        const std::int64_t j0 = p * W;
        const int width = static_cast<int>(std::min<std::int64_t>(W, n - j0));
        for (std::int64_t i = 0; i < rowPanels; ++i) {
            const int count = static_cast<int>(std::min<std::int64_t>(rows, m - i * rows));
            if (columnRanges && !rangesMeet(columnRanges, i * rows, count, n, j0, width)) continue;
            for (std::int64_t s = 0; s < k; s += kSlice) {
                if constexpr (Wide) {
                    wide::kernel(count, std::min(kSlice, k - s), aPacked + (i * k + s) * rows,
                                 bPacked + (p * k + s) * W, tile, s > 0, nullptr, 0, nullptr);
                } else {
                    narrow::kernel(count, std::min(kSlice, k - s), aPacked + (i * k + s) * rows,
                                   bPacked + (p * k + s) * W, tile, s > 0, nullptr, 0, nullptr);
                }
            }
            if constexpr (Wide) {
                wide::writeTile(tile, count, width, alpha, c + i * rows * ldc + j0, ldc);
            } else {
                narrow::writeTile(tile, count, width, alpha, c + i * rows * ldc + j0, ldc);
            }
        }
    }
}
}  // namespace
#endif

bool localGemm(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
               const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c, std::int64_t ldc,
               const std::int32_t* columnRanges) {
#if defined(__x86_64__)
    const Isa isa = vectorIsa();
    if (isa != Isa::avx512 && isa != Isa::avx2) return false;
    if (m < 1 || n < 1) return true;
    if (k < 1) {
        for (std::int64_t i = 0; i < m; ++i) std::fill_n(c + i * ldc, n, 0.0f);
        return true;
    }
    if (isa == Isa::avx512) {
        localGemmOn<true>(transposeA, transposeB, m, n, k, alpha, a, lda, b, ldb, c, ldc, columnRanges);
    } else {
        localGemmOn<false>(transposeA, transposeB, m, n, k, alpha, a, lda, b, ldb, c, ldc, columnRanges);
    }
    return true;
#else
    (void)transposeA, (void)transposeB, (void)m, (void)n, (void)k, (void)alpha, (void)a, (void)lda, (void)b;
    (void)ldb, (void)c, (void)ldc, (void)columnRanges;
    return false;
#endif
}

bool localGemmBfloat16(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k,
                       float alpha, const float* a, std::int64_t lda, const float* b, std::int64_t ldb,
                       float* c, std::int64_t ldc, const std::int32_t* columnRanges) {
#if defined(__x86_64__)
    if (!PackedMatrix::bfloat16Available()) return false;
    if (m < 1 || n < 1) return true;
    if (k < 1) {
        for (std::int64_t i = 0; i < m; ++i) std::fill_n(c + i * ldc, n, 0.0f);
        return true;
    }
    constexpr int rows = kRows512, W = kColumns512;
    const std::int64_t pairs = (k + 1) / 2, rowPanels = (m + rows - 1) / rows, panels = (n + W - 1) / W;
    ScratchLease scratch(ScratchUse::local);
    // A's rows as pairs, then B's panels (32 pairs of 16 bits per pair of k), then room for one panel's
    // columns as rows of pairs when B comes transposed.
    const auto [aArea, bArea] = scratch.floats(static_cast<std::size_t>(m * pairs),
                                               static_cast<std::size_t>(panels * pairs * W + W * pairs));
    auto* aPairs = reinterpret_cast<std::uint32_t*>(aArea);
    auto* bPairs = reinterpret_cast<std::uint16_t*>(bArea);
    auto* columnPairs = reinterpret_cast<std::uint32_t*>(bArea + panels * pairs * W);
    bf16::packRows(a, lda, transposeA, 0, m, k, pairs, aPairs, false);
    for (std::int64_t p = 0; p < panels; ++p) {
        const std::int64_t j0 = p * W;
        const int count = static_cast<int>(std::min<std::int64_t>(W, n - j0));
        std::uint16_t* panel = bPairs + p * pairs * 2 * W;
        if (!transposeB) {
            bf16::packPanel(b + j0, ldb, k, pairs, count, panel);
            continue;
        }
        // Each column of B is a row in memory: rounded into pairs as A's rows are, then the pairs
        // (32 bits apiece, moved as they are) transposed into the panel.
        bf16::packRows(b + j0 * ldb, ldb, false, 0, count, k, pairs, columnPairs, false);
        const float* from = reinterpret_cast<const float*>(columnPairs);
        float* to = reinterpret_cast<float*>(panel);
        wide::transposeRows<W>(from, pairs, pairs, std::min(count, 16), to);
        wide::transposeRows<W>(count > 16 ? from + 16 * pairs : from, pairs, pairs, std::max(count - 16, 0),
                               to + 16);
    }
    alignas(64) float tile[rows * W];
    for (std::int64_t p = 0; p < panels; ++p) {
        const std::int64_t j0 = p * W;
        const int width = static_cast<int>(std::min<std::int64_t>(W, n - j0));
        for (std::int64_t i = 0; i < rowPanels; ++i) {
            const int count = static_cast<int>(std::min<std::int64_t>(rows, m - i * rows));
            if (columnRanges && !rangesMeet(columnRanges, i * rows, count, n, j0, width)) continue;
            bf16::kernel(count, pairs, aPairs + i * rows * pairs, pairs, bPairs + p * pairs * 2 * W, tile);
            wide::writeTile(tile, count, width, alpha, c + i * rows * ldc + j0, ldc);
        }
    }
    return true;
#else
    (void)transposeA, (void)transposeB, (void)m, (void)n, (void)k, (void)alpha, (void)a, (void)lda, (void)b;
    (void)ldb, (void)c, (void)ldc, (void)columnRanges;
    return false;
#endif
}

}  // namespace platform::accelerate
