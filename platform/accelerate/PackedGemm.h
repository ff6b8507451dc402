#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::accelerate {

// Matrix products against a right-hand operand packed once (the weights of a model), with the
// element-wise work that follows a product done as its results are written.
//
// The packed operand B (k x n) is cut into panels of a few columns, each holding its columns for
// every k contiguously, in single or half precision; products read it as it lies (half-precision
// panels are widened a slice at a time into a buffer the size of the first-level cache), so weights
// are never re-packed per call and half-precision weights take half the memory. The left operand is
// packed once per call, then column bands of the product run on the shared thread pool (see
// Parallel.h). The kernels use AVX-512 where the processor has it, else AVX2 with FMA and F16C;
// without those, available() is false and callers keep to plain sgemm (the families in force, which
// the environment may narrow, are Isa.h's).
//
// Where the processor also has a tile unit for bfloat16 products (AMX-BF16), products of more than a
// few rows with half-precision weights run there (and with single-precision weights when asked): every
// single-precision value is split exactly into three bfloat16 pieces (two for half-precision values), and the
// products of the pieces whose sum matters at single precision are accumulated in single precision by the
// tile unit. What is dropped is at most about 2^-23 of each |a||b| (nothing when both operands are
// half-precision values), so results agree with the vector kernels to single-precision rounding, though not
// bit for bit.

// Element-wise work applied to each result on its way out:
//   v = alpha * (A B)[i][j] + columnBias[j] + rowBias[i];  v = activation(v);
//   v = residual[i][j] + residualScale * v (a multiply, then an add, as two ops would do it).
// With roundToHalf each of these stages is rounded to half precision, as separate half-precision
// ops would round their results.
struct GemmParts;

// A's rows normalised on their way into a product, as layerNormRows (VectorFunctions.h) without gamma
// or beta leaves them (rounded to half precision with roundToHalf): a layer norm whose only reader is
// the product, its scale and shift folded into the weights, then needs no pass, no pool hand-off and no
// matrix of its own. bfloat16 and 8-bit products normalise each band of rows as they prepare it;
// other products normalise A whole first. Either way the results are those of
// the norm followed by the product, to the bit.
struct RowNormalisation {
    float epsilon = 1e-5f;
    bool roundToHalf = false;
};

struct GemmEpilogue {
    enum class Activation { none, relu, silu, sigmoid, tanh };
    float alpha = 1.0f;
    const float* columnBias = nullptr;
    const float* rowBias = nullptr;
    Activation activation = Activation::none;
    const float* residual = nullptr;  // laid out like C (same transposition)
    std::int64_t residualStride = 0;
    float residualScale = 1.0f;
    bool roundToHalf = false;
    // Products side by side handed back apart (see GemmParts), or null; partRow is the row of the
    // parts that C's row 0 stands for.
    const GemmParts* parts = nullptr;
    std::int64_t partRow = 0;
    // Work before the product rather than after it, carried here so that every product takes it:
    // A's rows normalised first (see RowNormalisation), or null.
    const RowNormalisation* normaliseRows = nullptr;
};

// Columns of C from start[0] on that go to matrices of their own (products side by side, each
// written where its own result lives): part s takes width[s] columns from start[s] (the parts follow
// one another to n), its row i at data[s] + i * width[s]; C holds the columns before start[0], ldc
// apart. Only with C not transposed and no residual.
struct GemmParts {
    static constexpr int kMost = 7;
    int count = 0;
    std::int64_t start[kMost] = {};
    std::int64_t width[kMost] = {};
    float* data[kMost] = {};
};

class PackedMatrix {
public:
    // float32, float16: values as stored. codes: 8-bit codes a Decoder turns into values a slice at a
    // time (weights kept compressed: quantised or palettized). bfloat16: values rounded (to nearest,
    // ties to even) to bfloat16, multiplied with the left operand rounded alike, products accumulated
    // in single precision (AVX512_BF16); a reduced-precision format for callers that allow one.
    // int8: each column of B quantised to 8-bit integers with a scale of its own (its largest
    // magnitude over 127), multiplied with A's rows quantised alike per row as products run, sums
    // exact in 32-bit integers (AVX512_VNNI; with the AVX2 kernels AVX-VNNI, or AVX2's byte
    // multiplies where the processor lacks it); the other reduced format.
    enum class Precision { float32, float16, codes, bfloat16, int8 };

    // Turns codes into values for products.
    class Decoder {
    public:
        virtual ~Decoder() = default;
        // out[p * W + jj] for p < count and jj < W: the values of rows k0 ... k0 + count - 1 and columns
        // j0 ... j0 + W - 1, from codes laid out alike (codes[p * W + jj]). Columns from `width` on are
        // padding past the matrix: any finite value will do.
        virtual void decode(const std::uint8_t* codes, std::int64_t k0, std::int64_t count, std::int64_t j0,
                            int width, int W, float* out) const = 0;
    };

    // Whether this processor has kernels for packed products (within the kernel families in force:
    // Isa.h).
    static bool available();

    // Which kernels products with the matrix use: the best the processor has (the tile unit where
    // there is one, for single-precision weights unless useTileUnitForSinglePrecision is off), the tile
    // unit for any weights, the AVX-512 vector kernels, or the AVX2 ones (the last three for tests and
    // comparisons on any processor that has them; each falls back to the next narrower set).
    enum class Kernels { widest, tileUnit, avx512, avx2 };

    // Whether products in bfloat16 run here: the processor has AVX512_BF16 (with BW and VL) and the
    // AVX-512 kernels are in force (Isa.h). Where they do not, packing asked for bfloat16 packs single
    // precision instead (precision() tells which), so callers need no check of their own.
    static bool bfloat16Available();
    // The same for 8-bit integer products with `kernels`: AVX512_VNNI (with BW and VL) for the AVX-512
    // kernels, else the AVX2 ones, which the AVX-512 kernels fall back to on a processor without
    // AVX512_VNNI: AVX-VNNI (the 256-bit VEX form) where the processor has it, else AVX2's byte
    // multiplies, which give the same results (wherever AVX2 runs). Never with the tile unit's
    // kernels.
    static bool int8Available(Kernels kernels = Kernels::widest);
    // The longest inner dimension an 8-bit product takes: its sums are exact 32-bit integers, and a
    // row of codes at +-127 against a column at +-127 sums to 127 * 127 * k, which this k still holds.
    // Packing a longer B in 8 bits packs single precision instead (packBytes gives null).
    static constexpr std::int64_t kLongestByteInner = std::int64_t{1} << 17;
    // Whether 8-bit products on the AVX2 kernels' panels use AVX-VNNI where the processor has it (from
    // the next product on; on by default). Off runs AVX2's byte multiplies instead, so tests and
    // benchmarks can compare both forms on one processor.
    static void useVexByteProducts(bool enabled);

    // Whether products may use the processor's tile unit (asked of the processor and the system once;
    // never when the kernel family in force is narrower: Isa.h).
    static bool tileUnitAvailable();
    // Turns the tile unit off (or back on) for products of every matrix from the next product on, so
    // a benchmark can compare both kernel families on the same loaded model. On by default.
    static void enableTileUnit(bool enabled);
    // Whether products with single-precision matrices packed for the widest kernels run on the tile
    // unit too (from the next product on; on by default). Off keeps them on the vector kernels, whose
    // results differ in the last bits.
    static void useTileUnitForSinglePrecision(bool enabled);
    // Whether products of at least a few rows with this matrix run on the tile unit now.
    bool usesTileUnit() const;

    // B (k x n) from single-precision values: source[kk * ld + j] when !sourceTransposed, or
    // source[j * ld + kk] when the source holds Bᵀ (a linear layer's weight [n, k], B = Wᵀ).
    // Half precision stores the values rounded to half, bfloat16 to bfloat16, int8 quantised (single
    // precision where those products do not run with `kernels`). Null when the processor has no kernels.
    static std::shared_ptr<PackedMatrix> pack(const float* source, std::int64_t k, std::int64_t n,
                                              std::int64_t ld, bool sourceTransposed, Precision precision,
                                              Kernels kernels = Kernels::widest);
    // The same from half-precision bits, kept in half precision.
    static std::shared_ptr<PackedMatrix> packHalf(const std::uint16_t* source, std::int64_t k, std::int64_t n,
                                                  std::int64_t ld, bool sourceTransposed,
                                                  Kernels kernels = Kernels::widest);
    // An int8 matrix from codes already 8-bit (laid out like the sources above) and a scale per column
    // (B = code * columnScale[j]; a code of -128 is taken as -127): weights quantised per output
    // channel go into 8-bit products as they are. Null where 8-bit products do not run with
    // `kernels` (int8Available), or k is past kLongestByteInner.
    static std::shared_ptr<PackedMatrix> packBytes(const std::int8_t* source, const float* columnScale,
                                                   std::int64_t k, std::int64_t n, std::int64_t ld,
                                                   bool sourceTransposed, Kernels kernels = Kernels::widest);
    // B from 8-bit codes laid out like the sources above, decoded by `decoder` as products read them.
    static std::shared_ptr<PackedMatrix> packCodes(const std::uint8_t* source, std::int64_t k, std::int64_t n,
                                                   std::int64_t ld, bool sourceTransposed,
                                                   std::shared_ptr<const Decoder> decoder,
                                                   Kernels kernels = Kernels::widest);
    ~PackedMatrix();
    PackedMatrix(const PackedMatrix&) = delete;
    PackedMatrix& operator=(const PackedMatrix&) = delete;

    std::int64_t rows() const { return k_; }
    std::int64_t columns() const { return n_; }
    Precision precision() const { return precision_; }
    std::size_t bytes() const { return bytes_; }
    // Element (kk, j) as stored (rounded when half precision).
    float at(std::int64_t kk, std::int64_t j) const;

    // A code matrix's codes, for kernels that read them directly: panels of panelWidth() columns,
    // the code of (kk, j) at codes()[((j / W) * rows() + kk) * W + j % W] with W = panelWidth()
    // (columns past n are padding). Null for the other precisions.
    const std::uint8_t* codes() const;
    int panelWidth() const { return static_cast<int>(panelWidth_); }
    // The decoder of a code matrix (null otherwise); it lives as long as the matrix.
    const Decoder* decoder() const { return decoder_.get(); }

    struct Access;  // the kernels' view

private:
    PackedMatrix() = default;
    static std::shared_ptr<PackedMatrix> make(std::int64_t k, std::int64_t n, Precision precision,
                                              Kernels kernels);
    std::int64_t k_ = 0, n_ = 0, panelWidth_ = 0, panels_ = 0;
    bool wide_ = false;   // AVX-512 panels
    bool tiles_ = false;  // products may run on the tile unit
    Kernels kernels_ = Kernels::widest;
    std::shared_ptr<const Decoder> decoder_;
    Precision precision_ = Precision::float32;
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
    friend struct Access;
};

// C = epilogue(A B) for A (m x k) and a packed B (k x n):
//   A at a[i * lda + kk], or a[kk * lda + i] when transposeA;
//   C at c[i * ldc + j], or c[j * ldc + i] when transposeC (the residual too).
// Work is split into column bands on the pool as Parallel.h describes; every element is computed by
// one thread over the whole inner dimension, in an order that does not depend on the split.
void packedGemm(std::int64_t m, const float* a, std::int64_t lda, bool transposeA, const PackedMatrix& b,
                float* c, std::int64_t ldc, bool transposeC, const GemmEpilogue& epilogue = {});

// C = alpha op(A) op(B) (m x n at c[i * ldc + j]) with the kernels of the packed products, all on the
// calling thread, both operands packed per call: for products whose right-hand side changes with
// every call (attention scores and contexts). op(A) at a[i * lda + kk], or a[kk * lda + i] when
// transposeA; op(B) at b[kk * ldb + j], or b[j * ldb + kk] when transposeB. Every element sums its
// products over the inner dimension in order, so it does not depend on the strides, nor on the vector
// width (AVX-512 or AVX2) that runs it. False (nothing done) when the processor has no such kernels.
// With columnRanges (two per row of C), row i needs
// only columns [columnRanges[2 i], columnRanges[2 i + 1]): tiles holding none of a row panel's are
// skipped, so other columns may be left as they were.
bool localGemm(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
               const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c, std::int64_t ldc,
               const std::int32_t* columnRanges = nullptr);

// localGemm in bfloat16 with single-precision sums (both operands rounded to bfloat16 as they are
// packed, as products with a bfloat16 matrix round A), for callers that allow reduced precision. False
// (nothing done) where bfloat16 products do not run (bfloat16Available).
bool localGemmBfloat16(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k,
                       float alpha, const float* a, std::int64_t lda, const float* b, std::int64_t ldb,
                       float* c, std::int64_t ldc, const std::int32_t* columnRanges = nullptr);

// Bytes of scratch memory the products above hold between them (packed left operands, partial
// results): blocks shared by every thread that runs products and taken per product, so as many as
// have run at once, each as large as the largest need it has met, whichever threads ran them.
std::size_t productScratchBytes();

}  // namespace platform::accelerate
