#include "platform/coreml/mil/CompressedWeights.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <unordered_map>

#include "platform/accelerate/CompressedProduct.h"
#include "platform/accelerate/Float16.h"
#include "platform/accelerate/VectorFunctions.h"
#include "platform/coreml/mil/PackedWeights.h"

namespace platform::coreml::mil {

namespace {

std::atomic<std::uint64_t> threshold{std::uint64_t{64} << 20};

using Decoder = accelerate::PackedMatrix::Decoder;

const Tensor* argument(const std::vector<ArgBinding>& args, const std::vector<Tensor>& values,
                       const char* name) {
    for (const auto& arg : args) {
        if (arg.name == name && arg.values.size() == 1)
            return &values[static_cast<std::size_t>(arg.values[0])];
    }
    return nullptr;
}

double valueAt(const Tensor& t, std::int64_t k) {
    return t.isFloat() ? static_cast<double>(t.f()[k]) : static_cast<double>(t.i()[k]);
}

// Where element (kk, j) of B lies in the weight as the program holds it.
std::int64_t sourceIndex(std::int64_t kk, std::int64_t j, std::int64_t k, std::int64_t n,
                         bool outputsAreRows) {
    return outputsAreRows ? j * k + kk : kk * n + j;
}

// Codes of every element of B's source, one byte each, in the weight's own order.
std::vector<std::uint8_t> codesOf(const Tensor& t) {
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(t.count()));
    for (std::int64_t e = 0; e < t.count(); ++e)
        codes[static_cast<std::size_t>(e)] = static_cast<std::uint8_t>(t.i()[e]);
    return codes;
}

bool byteCodes(const Tensor& t, bool& isSigned) {
    isSigned = t.dtype == DType::int8 || t.dtype == DType::int4;
    return !t.isFloat() && (t.dtype == DType::int8 || t.dtype == DType::uint8 || subByteBits(t.dtype) > 0);
}

// The decoded values of a slice, finished: rounded to half when the op's result is half precision.
void finish(float* out, std::size_t count, bool half) {
    if (half) accelerate::vroundToHalf(out, count);
}

std::vector<float> floatsOf(const Tensor& t) {
    std::vector<float> v(static_cast<std::size_t>(t.count()));
    for (std::int64_t k = 0; k < t.count(); ++k)
        v[static_cast<std::size_t>(k)] = static_cast<float>(valueAt(t, k));
    return v;
}

// Columns of the tables the few-row products read: whole panels of any width the packing uses.
std::int64_t paddedColumns(std::int64_t n) {
    return (n + 31) / 32 * 32;
}

class CodeDecoder;

// Whether the kernels may form these values in half precision: scales that are half-precision
// values, shifts that are small whole numbers (see CodeMatrix::halfScales).
bool halfForm(const std::vector<float>& scale, const std::vector<float>& shift) {
    const bool halves = std::all_of(scale.begin(), scale.end(), [](float v) {
        return accelerate::halfBitsToFloat(accelerate::floatToHalfBits(v)) == v;
    });
    return halves && std::all_of(shift.begin(), shift.end(),
                                 [](float v) { return std::nearbyint(v) == v && std::abs(v) <= 1792; });
}

// Whether every shift is zero (code - 0 is the code: the kernels then skip the subtraction).
bool noShift(const std::vector<float>& shift) {
    return std::all_of(shift.begin(), shift.end(), [](float v) { return v == 0.0f; });
}

// A decoder that also describes its values to the few-row products (accelerate::CodeMatrix), once it
// knows where its packed matrix keeps the codes. The packed matrix owns its decoder, so the form's
// pointer to the codes stays valid for as long as products can reach the decoder.
class CodeDecoder : public Decoder {
public:
    void decode(const std::uint8_t* codes, std::int64_t k0, std::int64_t count, std::int64_t j0, int width,
                int W, float* out) const final {
        decodeSlice(codes, k0, count, j0, width, W, out);
    }

    // Points the few-row form at `matrix`'s codes (packed with this decoder) when the kernels take its
    // panel width; otherwise products keep to the packed path.
    void attach(const accelerate::PackedMatrix& matrix) {
        if (!form_.scale && !form_.table) return;
        const int W = matrix.panelWidth();
        if (matrix.decoder() != this || !matrix.codes() || (W != 16 && W != 32)) return;
        form_.codes = matrix.codes();
        form_.k = matrix.rows();
        form_.n = matrix.columns();
        form_.panelWidth = W;
    }

    // The few-row form, or null when the kernels cannot read this matrix's codes.
    const accelerate::CodeMatrix* form() const { return form_.codes ? &form_ : nullptr; }

protected:
    virtual void decodeSlice(const std::uint8_t* codes, std::int64_t k0, std::int64_t count, std::int64_t j0,
                             int width, int W, float* out) const = 0;
    // Set by each decoder whose values the few-row kernels can form exactly as decodeSlice does
    // (scale or table left null otherwise).
    accelerate::CodeMatrix form_;
};

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define VOXTIL_DECODE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VOXTIL_DECODE_CLONES
#endif

// (code - shift) * scale along one row of a slice, in single precision; a build for the machine's
// vector width is picked when the library loads (a decoder step of a language model decodes every
// weight it reads).
VOXTIL_DECODE_CLONES void decodeRow(const std::uint8_t* codes, bool isSigned, const float* shift,
                                    const float* scale, int width, float* out) {
    if (isSigned) {
        for (int jj = 0; jj < width; ++jj)
            out[jj] = (static_cast<float>(static_cast<std::int8_t>(codes[jj])) - shift[jj]) * scale[jj];
    } else {
        for (int jj = 0; jj < width; ++jj) out[jj] = (static_cast<float>(codes[jj]) - shift[jj]) * scale[jj];
    }
}

// (code - zero) * scale, with the zero point and scale of the element's channel: per column of B,
// per row of B, or one for all. With whole-number zero points the difference is exact and one float
// multiply rounds as the expansion at load (in double precision, then to float) does; the few-row
// products then read the codes directly.
class AffineDecoder : public CodeDecoder {
public:
    enum class Channels { none, columns, rows };
    AffineDecoder(bool isSigned, Channels channels, std::vector<float> zero, std::vector<float> scale,
                  std::int64_t k, std::int64_t n, bool half)
        : signed_(isSigned),
          channels_(channels),
          zero_(std::move(zero)),
          scale_(std::move(scale)),
          half_(half) {
        for (float z : zero_) wholeZero_ = wholeZero_ && std::nearbyint(z) == z;
        if (!wholeZero_) return;
        // The same values laid out for the kernels: per row of B, or per (padded) column.
        const bool rows = channels_ == Channels::rows;
        const std::int64_t length = rows ? k : paddedColumns(n);
        formZero_.resize(static_cast<std::size_t>(length));
        formScale_.resize(static_cast<std::size_t>(length));
        for (std::int64_t i = 0; i < length; ++i) {
            const auto channel =
                static_cast<std::size_t>(channels_ == Channels::none || (!rows && i >= n) ? 0 : i);
            formZero_[static_cast<std::size_t>(i)] = zero_[zero_.size() == 1 ? 0 : channel];
            formScale_[static_cast<std::size_t>(i)] = scale_[scale_.size() == 1 ? 0 : channel];
        }
        form_.kind =
            rows ? accelerate::CodeMatrix::Kind::rowScaled : accelerate::CodeMatrix::Kind::columnScaled;
        form_.isSigned = signed_;
        form_.roundToHalf = half_;
        form_.scale = formScale_.data();
        form_.shift = noShift(formZero_) ? nullptr : formZero_.data();
        form_.halfScales = !rows && halfForm(formScale_, formZero_);
    }

protected:
    void decodeSlice(const std::uint8_t* codes, std::int64_t k0, std::int64_t count, std::int64_t j0,
                     int width, int W, float* out) const override {
        // The zero point and scale of each column of the slice (the same for all when per row).
        float zero[64], scale[64];
        for (int jj = 0; jj < W; ++jj) {
            const std::size_t channel =
                channels_ == Channels::columns && jj < width ? static_cast<std::size_t>(j0 + jj) : 0;
            zero[jj] = zero_[zero_.size() == 1 ? 0 : channel];
            scale[jj] = scale_[scale_.size() == 1 ? 0 : channel];
        }
        for (std::int64_t p = 0; p < count; ++p) {
            const std::uint8_t* c = codes + p * W;
            float* o = out + p * W;
            if (channels_ == Channels::rows) {
                const auto row = static_cast<std::size_t>(k0 + p);
                const float z = zero_[zero_.size() == 1 ? 0 : row], m = scale_[scale_.size() == 1 ? 0 : row];
                for (int jj = 0; jj < W; ++jj) {
                    zero[jj] = z;
                    scale[jj] = m;
                }
            }
            if (wholeZero_) {
                if (signed_) {
                    for (int jj = 0; jj < W; ++jj)
                        o[jj] = (static_cast<float>(static_cast<std::int8_t>(c[jj])) - zero[jj]) * scale[jj];
                } else {
                    for (int jj = 0; jj < W; ++jj) o[jj] = (static_cast<float>(c[jj]) - zero[jj]) * scale[jj];
                }
            } else {
                for (int jj = 0; jj < W; ++jj) {
                    const double q = signed_ ? static_cast<std::int8_t>(c[jj]) : c[jj];
                    o[jj] = static_cast<float>((q - zero[jj]) * static_cast<double>(scale[jj]));
                }
            }
        }
        finish(out, static_cast<std::size_t>(count * W), half_);
    }

private:
    bool signed_;
    Channels channels_;
    std::vector<float> zero_, scale_;
    bool half_;
    bool wholeZero_ = true;
    std::vector<float> formZero_, formScale_;
};

// table[group of the column][code]: palettes per group of columns of B (or one for all). The table
// holds its values as the op's result type does (rounded to half for a half result).
class PaletteDecoder : public CodeDecoder {
public:
    PaletteDecoder(std::vector<float> table, std::int64_t entries, std::int64_t columnsPerGroup,
                   std::int64_t n, bool half)
        : table_(std::move(table)), entries_(entries), perGroup_(columnsPerGroup) {
        if (half) accelerate::vroundToHalf(table_.data(), table_.size());
        base_.resize(static_cast<std::size_t>(paddedColumns(n)));
        for (std::int64_t j = 0; j < n; ++j)
            base_[static_cast<std::size_t>(j)] =
                static_cast<std::int32_t>(perGroup_ > 0 ? j / perGroup_ * entries_ : 0);
        form_.kind = accelerate::CodeMatrix::Kind::palette;
        form_.table = table_.data();
        form_.base = base_.data();
    }

protected:
    void decodeSlice(const std::uint8_t* codes, std::int64_t, std::int64_t count, std::int64_t j0, int width,
                     int W, float* out) const override {
        std::int64_t base[64];
        for (int jj = 0; jj < W; ++jj)
            base[jj] = jj < width && perGroup_ > 0 ? (j0 + jj) / perGroup_ * entries_ : 0;
        for (std::int64_t p = 0; p < count; ++p) {
            const std::uint8_t* c = codes + p * W;
            float* o = out + p * W;
            for (int jj = 0; jj < W; ++jj)
                o[jj] = table_[static_cast<std::size_t>(base[jj] + (c[jj] % entries_))];
        }
    }

public:
    // The palettes, each value as the op's result holds it.
    const std::vector<float>& table() const { return table_; }

private:
    std::vector<float> table_;
    std::int64_t entries_, perGroup_;
    std::vector<std::int32_t> base_;
};

// (data - offset[block]) * scale[block], blocks of the weight as the program holds it.
//
// An element's block is the sum of a part that depends only on its row of B and a part that depends
// only on its column. The scales and offsets are kept in the form the few-row products read: one
// value per row of B when the blocks span every column, else one row of (padded) columns for each
// distinct row part. Other shapes keep the blocks as held.
class BlockwiseDecoder : public CodeDecoder {
public:
    // The scales and offsets are read from the op's constants (without a copy in the blocks' order
    // unless kept so: the tables are built straight from them).
    BlockwiseDecoder(bool isSigned, Shape shape, Shape blocks, const Tensor& scale, const Tensor* offset,
                     std::int64_t k, std::int64_t n, bool outputsAreRows, bool half)
        : signed_(isSigned),
          shape_(shape),
          blocks_(blocks),
          k_(k),
          n_(n),
          rows_(outputsAreRows),
          half_(half) {
        if (offset) {
            for (std::int64_t e = 0; e < offset->count(); ++e) {
                const auto o = static_cast<float>(valueAt(*offset, e));
                wholeShift_ = wholeShift_ && std::nearbyint(o) == o && std::abs(o) < 65536;
            }
        }
        auto keepBlocks = [&] {
            scale_ = floatsOf(scale);
            if (offset) offset_ = floatsOf(*offset);
        };
        if (!rows_ && shape_.rank() != 2) {
            keepBlocks();
            return;
        }
        std::vector<std::int64_t> rowParts(static_cast<std::size_t>(k_)),
            columnParts(static_cast<std::size_t>(n_));
        for (std::int64_t kk = 0; kk < k_; ++kk) {
            std::int64_t part = 0;
            if (rows_) {
                // The row of B runs over every axis after the first, in order.
                std::int64_t rest = kk;
                for (int d = shape_.rank() - 1; d >= 1; --d) {
                    part += blockPart(d, rest % shape_[d]);
                    rest /= shape_[d];
                }
            } else {
                part = blockPart(0, kk);
            }
            rowParts[static_cast<std::size_t>(kk)] = part;
        }
        for (std::int64_t j = 0; j < n_; ++j)
            columnParts[static_cast<std::size_t>(j)] = blockPart(rows_ ? 0 : 1, j);
        const bool oneColumnBlock = std::all_of(columnParts.begin(), columnParts.end(),
                                                [&](std::int64_t p) { return p == columnParts[0]; });
        auto scaleOf = [&](std::int64_t block) { return static_cast<float>(valueAt(scale, block)); };
        auto shiftOf = [&](std::int64_t block) { return static_cast<float>(valueAt(*offset, block)); };
        // Shifts of zero are not kept (the table would be as large as the scales').
        bool shifted = false;
        for (std::int64_t e = 0; offset && e < offset->count() && !shifted; ++e)
            shifted = valueAt(*offset, e) != 0;
        if (oneColumnBlock) {
            rowScale_.resize(static_cast<std::size_t>(k_));
            if (shifted) rowShift_.resize(static_cast<std::size_t>(k_));
            for (std::int64_t kk = 0; kk < k_; ++kk) {
                const std::int64_t block = rowParts[static_cast<std::size_t>(kk)] + columnParts[0];
                rowScale_[static_cast<std::size_t>(kk)] = scaleOf(block);
                if (shifted) rowShift_[static_cast<std::size_t>(kk)] = shiftOf(block);
            }
        } else {
            std::unordered_map<std::int64_t, std::int32_t> groups;
            rowGroup_.resize(static_cast<std::size_t>(k_));
            for (std::int64_t kk = 0; kk < k_; ++kk) {
                auto [it, fresh] = groups.emplace(rowParts[static_cast<std::size_t>(kk)],
                                                  static_cast<std::int32_t>(groups.size()));
                rowGroup_[static_cast<std::size_t>(kk)] = it->second;
            }
            groups_ = static_cast<std::int64_t>(groups.size());
            const std::int64_t tableSize = groups_ * paddedColumns(n_);
            // Only while the table stays small beside the codes (blocks of one row of B spanning a
            // few columns each would not): else the blocks are read as held.
            if (tableSize > k_ * n_ / 4) {
                rowGroup_ = {};
                groups_ = 0;
                keepBlocks();
                return;
            }
            groupScale_.assign(static_cast<std::size_t>(tableSize), 0.0f);
            if (shifted) groupShift_.assign(static_cast<std::size_t>(tableSize), 0.0f);
            for (const auto& [rowPart, g] : groups) {
                for (std::int64_t j = 0; j < n_; ++j) {
                    const std::int64_t block = rowPart + columnParts[static_cast<std::size_t>(j)];
                    groupScale_[static_cast<std::size_t>(tiled(g, j))] = scaleOf(block);
                    if (shifted) groupShift_[static_cast<std::size_t>(tiled(g, j))] = shiftOf(block);
                }
            }
        }
        if (!wholeShift_) return;
        form_.kind = oneColumnBlock ? accelerate::CodeMatrix::Kind::rowScaled
                                    : accelerate::CodeMatrix::Kind::columnScaled;
        form_.isSigned = signed_;
        form_.roundToHalf = half_;
        form_.scale = oneColumnBlock ? rowScale_.data() : groupScale_.data();
        const std::vector<float>& shift = oneColumnBlock ? rowShift_ : groupShift_;
        form_.shift = shift.empty() ? nullptr : shift.data();
        form_.halfScales = !oneColumnBlock && halfForm(groupScale_, groupShift_);
        form_.rowGroup = oneColumnBlock ? nullptr : rowGroup_.data();
        form_.groups = groups_;
    }

protected:
    void decodeSlice(const std::uint8_t* codes, std::int64_t k0, std::int64_t count, std::int64_t j0,
                     int width, int W, float* out) const override {
        if (!scale_.empty()) return decodeAnyShape(codes, k0, count, j0, width, W, out);
        static const float zeros[64] = {};
        float shiftF[64], scaleF[64];
        const bool shifted = !rowShift_.empty() || !groupShift_.empty();
        for (std::int64_t p = 0; p < count; ++p) {
            const std::int64_t kk = k0 + p;
            const float *shift = shifted ? shiftF : zeros, *scale = scaleF;
            if (rowGroup_.empty()) {
                if (shifted) std::fill_n(shiftF, width, rowShift_[static_cast<std::size_t>(kk)]);
                std::fill_n(scaleF, width, rowScale_[static_cast<std::size_t>(kk)]);
            } else {
                const std::int64_t at = tiled(rowGroup_[static_cast<std::size_t>(kk)], j0);
                if (shifted) shift = groupShift_.data() + at;
                scale = groupScale_.data() + at;
            }
            const std::uint8_t* c = codes + p * W;
            float* o = out + p * W;
            if (wholeShift_) {
                // code - shift is a whole number a float holds exactly, and the product of two floats
                // rounds to the same float whether it is formed in single or double precision.
                decodeRow(c, signed_, shift, scale, width, o);
            } else if (signed_) {
                for (int jj = 0; jj < width; ++jj)
                    o[jj] = static_cast<float>(
                        (static_cast<std::int8_t>(c[jj]) - static_cast<double>(shift[jj])) *
                        static_cast<double>(scale[jj]));
            } else {
                for (int jj = 0; jj < width; ++jj)
                    o[jj] = static_cast<float>((c[jj] - static_cast<double>(shift[jj])) *
                                               static_cast<double>(scale[jj]));
            }
            for (int jj = width; jj < W; ++jj) o[jj] = 0.0f;
        }
        finish(out, static_cast<std::size_t>(count * W), half_);
    }

private:
    // What index `i` along axis `d` of the weight adds to the index of its block.
    std::int64_t blockPart(int d, std::int64_t i) const {
        std::int64_t stride = 1;
        for (int e = shape_.rank() - 1; e > d; --e) stride *= blocks_[e];
        return i / (shape_[d] / blocks_[d]) * stride;
    }

    // Where the value of group g for column j lies: in tiles of 32 columns, group after group, so
    // that the columns of a panel (16 or 32 wide) read theirs in order.
    std::int64_t tiled(std::int64_t g, std::int64_t j) const {
        return ((j / 32) * groups_ + g) * 32 + j % 32;
    }

    void decodeAnyShape(const std::uint8_t* codes, std::int64_t k0, std::int64_t count, std::int64_t j0,
                        int width, int W, float* out) const {
        const int rank = shape_.rank();
        for (std::int64_t p = 0; p < count; ++p) {
            for (int jj = 0; jj < W; ++jj) {
                float& o = out[p * W + jj];
                if (jj >= width) {
                    o = 0.0f;
                    continue;
                }
                std::int64_t e = sourceIndex(k0 + p, j0 + jj, k_, n_, rows_), block = 0, stride = 1;
                for (int d = rank - 1; d >= 0; --d) {
                    const std::int64_t i = e % shape_[d];
                    e /= shape_[d];
                    block += i / (shape_[d] / blocks_[d]) * stride;
                    stride *= blocks_[d];
                }
                const std::uint8_t c = codes[p * W + jj];
                const double q = signed_ ? static_cast<std::int8_t>(c) : c;
                const double shift = offset_.empty() ? 0.0 : offset_[static_cast<std::size_t>(block)];
                o = static_cast<float>((q - shift) *
                                       static_cast<double>(scale_[static_cast<std::size_t>(block)]));
            }
        }
        finish(out, static_cast<std::size_t>(count * W), half_);
    }

    bool signed_;
    Shape shape_, blocks_;
    std::vector<float> scale_, offset_;  // the blocks as held (other shapes), else empty
    std::int64_t k_, n_;
    bool rows_, half_;
    bool wholeShift_ = true;
    std::vector<float> rowScale_, rowShift_;      // blocks spanning every column: per row of B
    std::vector<std::int32_t> rowGroup_;          // else the group of each row of B ...
    std::vector<float> groupScale_, groupShift_;  // ... and its values per column (tiled)
    std::int64_t groups_ = 0;
};

// Whether a plan may hold this k x n kept-compressed weight in an 8-bit product's form: the mode
// forces 8-bit products, or selects automatically and the product is large enough to be worth it;
// and the processor has them.
bool bytesWanted(std::int64_t k, std::int64_t n) {
    const ReducedProducts mode = reducedProducts();
    return (mode == ReducedProducts::int8 ||
            (mode == ReducedProducts::automatic && k * n >= kSmallestReducedWeight)) &&
           accelerate::PackedMatrix::int8Available();
}

// The 8-bit product of `codes` (within +-127, in the weight's own order) times each column's scale,
// when the mode forces 8-bit products or the product keeps to the accuracy rule against `exact`, the
// codes' exact product; null otherwise.
std::shared_ptr<const accelerate::PackedMatrix> checkedBytes(const std::vector<std::int8_t>& codes,
                                                             const std::vector<float>& columnScale,
                                                             std::int64_t k, std::int64_t n,
                                                             bool outputsAreRows,
                                                             const accelerate::PackedMatrix& exact) {
    std::shared_ptr<const accelerate::PackedMatrix> bytes = accelerate::PackedMatrix::packBytes(
        codes.data(), columnScale.data(), k, n, outputsAreRows ? k : n, outputsAreRows);
    if (!bytes || (reducedProducts() == ReducedProducts::automatic && !keepsAccuracy(*bytes, exact)))
        return nullptr;
    return bytes;
}

// Codes quantised per output channel (a column of B) or for the whole weight, with whole zero points,
// as an 8-bit product's weights: each code less its zero point (when all lie within +-127) times its
// channel's scale, exactly the expanded values, multiplied with activations quantised per row.
std::shared_ptr<const accelerate::PackedMatrix> byteProduct(const Tensor& q, const std::vector<float>& zero,
                                                            const std::vector<float>& scale, std::int64_t k,
                                                            std::int64_t n, bool outputsAreRows,
                                                            const accelerate::PackedMatrix& exact) {
    for (const float z : zero) {
        if (std::nearbyint(z) != z) return nullptr;
    }
    std::vector<std::int8_t> codes(static_cast<std::size_t>(k * n));
    for (std::int64_t e = 0; e < k * n; ++e) {
        const std::int64_t j = outputsAreRows ? e / k : e % n;
        const float shifted =
            static_cast<float>(q.i()[e]) - zero[zero.size() == 1 ? 0 : static_cast<std::size_t>(j)];
        if (!(shifted >= -127.0f && shifted <= 127.0f)) return nullptr;
        codes[static_cast<std::size_t>(e)] = static_cast<std::int8_t>(shifted);
    }
    std::vector<float> columnScale(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j)
        columnScale[static_cast<std::size_t>(j)] = scale[scale.size() == 1 ? 0 : static_cast<std::size_t>(j)];
    return checkedBytes(codes, columnScale, k, n, outputsAreRows, exact);
}

// Whether one palette's entries lie on a grid step * c for whole numbers c within +-127 (an affine
// grid whose zero point is a whole number of steps, as uniform palettisation leaves), each entry
// within `tolerance` of its point (0: to the bit, so the 8-bit product's weights are the palette's
// own values): then `step` and each entry's code.
bool paletteGrid(const float* entries, std::int64_t count, float tolerance, float& step, std::int8_t* code) {
    std::vector<float> sorted(entries, entries + count);
    std::sort(sorted.begin(), sorted.end());
    float largest = 0.0f, gap = 0.0f;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (!std::isfinite(sorted[i])) return false;
        largest = std::max(largest, std::fabs(sorted[i]));
        const float d = i > 0 ? sorted[i] - sorted[i - 1] : 0.0f;
        if (d > 2.0f * tolerance && (gap == 0.0f || d < gap)) gap = d;
    }
    if (largest == 0.0f) {
        step = 1.0f;
        std::fill_n(code, count, std::int8_t{0});
        return true;
    }
    // With no two entries apart, the one magnitude is its own step.
    if (gap == 0.0f) gap = largest;
    // Entries a whole number of steps apart: the closest two are `m` steps apart for some m.
    for (int m = 1; largest / (gap / static_cast<float>(m)) <= 127.5f; ++m) {
        float s = gap / static_cast<float>(m);
        bool fits = true;
        double cv = 0, cc = 0;
        for (std::int64_t e = 0; e < count && fits; ++e) {
            const float c = std::nearbyint(entries[e] / s);
            fits = std::fabs(c) <= 127.0f;
            if (fits) code[e] = static_cast<std::int8_t>(c);
            cv += double{c} * entries[e];
            cc += double{c} * c;
        }
        if (!fits) continue;
        // Near a grid, the step that fits the entries best (least squares) rather than the gap's.
        if (tolerance > 0.0f && cc > 0) s = static_cast<float>(cv / cc);
        for (std::int64_t e = 0; e < count && fits; ++e)
            fits = std::fabs(static_cast<float>(code[e]) * s - entries[e]) <= tolerance;
        if (fits) {
            step = s;
            return true;
        }
    }
    return false;
}

// Palettised codes (`table`: `entries` values per group of `perGroup` columns of B, or one palette
// for all when 0, as the products see them) as an 8-bit product's weights. Where every palette is a
// grid the codes map through a table of 8-bit codes, with the group's step as its columns' scale (the
// weights are then the palette's values, or within half precision's rounding of them). Otherwise each
// column is quantised on its own, a scale of its largest value over 127. Either way the accuracy rule
// (or a forced mode) decides, as activations are quantised too.
std::shared_ptr<const accelerate::PackedMatrix> paletteBytes(
    const Tensor& indices, const std::vector<float>& table, std::int64_t entries, std::int64_t perGroup,
    std::int64_t k, std::int64_t n, bool outputsAreRows, const accelerate::PackedMatrix& exact) {
    const std::int64_t groups = static_cast<std::int64_t>(table.size()) / entries;
    // Infinities and NaNs have no 8-bit code: such palettes keep their exact products.
    if (!std::all_of(table.begin(), table.end(), [](float v) { return std::isfinite(v); })) return nullptr;
    auto groupOf = [&](std::int64_t j) { return perGroup > 0 ? j / perGroup : 0; };
    std::vector<std::int8_t> gridCode(table.size());
    std::vector<float> gridStep(static_cast<std::size_t>(groups));
    // Palettes on a grid to the bit, else within the rounding of half precision (uniform palettes
    // stored in half precision), else none.
    bool grid = false;
    for (const bool exactly : {true, false}) {
        grid = true;
        for (std::int64_t g = 0; g < groups && grid; ++g) {
            const float* palette = table.data() + g * entries;
            float largest = 0.0f;
            for (std::int64_t e = 0; e < entries; ++e) largest = std::max(largest, std::fabs(palette[e]));
            grid = paletteGrid(palette, entries, exactly ? 0.0f : std::ldexp(largest, -11),
                               gridStep[static_cast<std::size_t>(g)], gridCode.data() + g * entries);
        }
        if (grid) break;
    }
    std::vector<float> columnScale(static_cast<std::size_t>(n));
    if (grid) {
        for (std::int64_t j = 0; j < n; ++j)
            columnScale[static_cast<std::size_t>(j)] = gridStep[static_cast<std::size_t>(groupOf(j))];
    } else {
        // Each column's largest magnitude over the entries its codes use.
        std::vector<float> largest(static_cast<std::size_t>(n), 0.0f);
        for (std::int64_t e = 0; e < k * n; ++e) {
            const std::int64_t j = outputsAreRows ? e / k : e % n;
            float& most = largest[static_cast<std::size_t>(j)];
            most = std::max(
                most, std::fabs(table[static_cast<std::size_t>(groupOf(j) * entries + indices.i()[e])]));
        }
        for (std::int64_t j = 0; j < n; ++j) {
            const float most = largest[static_cast<std::size_t>(j)];
            columnScale[static_cast<std::size_t>(j)] =
                most > 1e-30f && std::isfinite(most) ? most / 127.0f : 1.0f;
        }
    }
    std::vector<std::int8_t> codes(static_cast<std::size_t>(k * n));
    for (std::int64_t e = 0; e < k * n; ++e) {
        const std::int64_t j = outputsAreRows ? e / k : e % n;
        const auto at = static_cast<std::size_t>(groupOf(j) * entries + indices.i()[e]);
        if (grid) {
            codes[static_cast<std::size_t>(e)] = gridCode[at];
        } else {
            const float c = std::nearbyint(table[at] / columnScale[static_cast<std::size_t>(j)]);
            codes[static_cast<std::size_t>(e)] = static_cast<std::int8_t>(std::clamp(c, -127.0f, 127.0f));
        }
    }
    return checkedBytes(codes, columnScale, k, n, outputsAreRows, exact);
}

}  // namespace

std::uint64_t compressedWeightThreshold() {
    return threshold.load(std::memory_order_relaxed);
}

void setCompressedWeightThreshold(std::uint64_t bytes) {
    threshold.store(bytes, std::memory_order_relaxed);
}

std::uint64_t bundleWeightBytes(const std::filesystem::path& bundleDirectory) {
    std::uint64_t total = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(bundleDirectory / "weights", error)) {
        if (entry.is_regular_file(error)) total += entry.file_size(error);
    }
    return total;
}

std::shared_ptr<const accelerate::PackedMatrix> compressedWeight(const Operation& op,
                                                                 const std::vector<ArgBinding>& args,
                                                                 const std::vector<Tensor>& values,
                                                                 DType resultType, const Shape& resultShape,
                                                                 std::int64_t k, std::int64_t n,
                                                                 bool outputsAreRows, bool reducedAllowed) {
    if (!accelerate::PackedMatrix::available() || !isFloat(resultType) || resultShape.count() != k * n)
        return nullptr;
    const bool half = resultType == DType::fp16;
    const std::string& type = op.opType;
    std::vector<std::uint8_t> codes;
    std::shared_ptr<CodeDecoder> decoder;
    bool isSigned = false;
    // Where the plan allows reduced precision: the same weight as an 8-bit product's, or null, given
    // the codes' exact product to check it against.
    std::function<std::shared_ptr<const accelerate::PackedMatrix>(const accelerate::PackedMatrix&)> toBytes;
    if (type == "constexpr_affine_dequantize") {
        const Tensor* q = argument(args, values, "quantized_data");
        const Tensor* zero = argument(args, values, "zero_point");
        const Tensor* scale = argument(args, values, "scale");
        if (!q || !zero || !scale || !byteCodes(*q, isSigned) || q->shape != resultShape) return nullptr;
        // The channel axis: 0 is each row of the weight as held; in B that is a column when rows are
        // outputs, else a row.
        std::int64_t axis = 0;
        if (const Tensor* a = argument(args, values, "axis"))
            axis = static_cast<std::int64_t>(valueAt(*a, 0));
        if (axis < 0) axis += resultShape.rank();
        const bool perChannel = zero->count() != 1 || scale->count() != 1;
        auto channels = AffineDecoder::Channels::none;
        if (perChannel) {
            const bool leading = axis == 0 && resultShape.rank() >= 2;
            const bool trailing = axis == resultShape.rank() - 1 && resultShape.rank() == 2;
            if (leading) {
                channels = outputsAreRows ? AffineDecoder::Channels::columns : AffineDecoder::Channels::rows;
            } else if (trailing) {
                channels = outputsAreRows ? AffineDecoder::Channels::rows : AffineDecoder::Channels::columns;
            } else {
                return nullptr;
            }
            const std::int64_t length = resultShape[static_cast<int>(axis)];
            if ((zero->count() != 1 && zero->count() != length) ||
                (scale->count() != 1 && scale->count() != length))
                return nullptr;
        }
        codes = codesOf(*q);
        decoder = std::make_shared<AffineDecoder>(isSigned, channels, floatsOf(*zero), floatsOf(*scale), k, n,
                                                  half);
        if (reducedAllowed && channels != AffineDecoder::Channels::rows) {
            toBytes = [&, q, zero, scale](const accelerate::PackedMatrix& exact) {
                return byteProduct(*q, floatsOf(*zero), floatsOf(*scale), k, n, outputsAreRows, exact);
            };
        }
    } else if (type == "constexpr_blockwise_shift_scale") {
        const Tensor* data = argument(args, values, "data");
        const Tensor* scale = argument(args, values, "scale");
        const Tensor* offset = argument(args, values, "offset");
        if (!data || !scale || !byteCodes(*data, isSigned) || data->shape != resultShape ||
            scale->shape.rank() != resultShape.rank() || (offset && offset->shape != scale->shape))
            return nullptr;
        for (int d = 0; d < resultShape.rank(); ++d) {
            if (scale->shape[d] < 1 || resultShape[d] % scale->shape[d] != 0) return nullptr;
        }
        codes = codesOf(*data);
        decoder = std::make_shared<BlockwiseDecoder>(isSigned, resultShape, scale->shape, *scale, offset, k,
                                                     n, outputsAreRows, half);
    } else if (type == "constexpr_lut_to_dense") {
        const Tensor* indices = argument(args, values, "indices");
        const Tensor* lut = argument(args, values, "lut");
        if (!indices || !lut || argument(args, values, "shape") || indices->isFloat() ||
            indices->shape != resultShape)
            return nullptr;
        const int rank = resultShape.rank();
        if (lut->shape.rank() != rank + 2 || lut->shape[rank + 1] != 1) return nullptr;
        const std::int64_t entries = lut->shape[rank];
        if (entries < 1 || entries > 256) return nullptr;
        // Palettes only per group of the weight's leading axis, the outputs of B's columns.
        for (int d = 1; d < rank; ++d) {
            if (lut->shape[d] != 1) return nullptr;
        }
        const std::int64_t groups = lut->shape[0];
        if (groups < 1 || resultShape[0] % groups != 0 || (groups > 1 && !outputsAreRows)) return nullptr;
        for (std::int64_t e = 0; e < indices->count(); ++e) {
            if (indices->i()[e] < 0 || indices->i()[e] >= entries) return nullptr;
        }
        codes = codesOf(*indices);
        const std::int64_t perGroup = groups > 1 ? resultShape[0] / groups : 0;
        auto palette = std::make_shared<PaletteDecoder>(floatsOf(*lut), entries, perGroup, n, half);
        if (reducedAllowed) {
            toBytes = [&, indices, palette, entries, perGroup](const accelerate::PackedMatrix& exact) {
                return paletteBytes(*indices, palette->table(), entries, perGroup, k, n, outputsAreRows,
                                    exact);
            };
        }
        decoder = std::move(palette);
    } else {
        return nullptr;
    }
    std::shared_ptr<const accelerate::PackedMatrix> packed = accelerate::PackedMatrix::packCodes(
        codes.data(), k, n, outputsAreRows ? k : n, outputsAreRows, decoder);
    if (!packed) return nullptr;
    decoder->attach(*packed);
    if (toBytes && bytesWanted(k, n)) {
        if (auto bytes = toBytes(*packed)) return bytes;
    }
    return packed;
}

namespace {

const accelerate::CodeMatrix* fewRowForm(const accelerate::PackedMatrix& b) {
    const auto* decoder = dynamic_cast<const CodeDecoder*>(b.decoder());
    return decoder ? decoder->form() : nullptr;
}

}  // namespace

bool fewRowProduct(std::int64_t m, const float* a, std::int64_t lda, const accelerate::PackedMatrix& b,
                   float* c, std::int64_t ldc, const accelerate::GemmEpilogue& epilogue) {
    if (m > kFewRows) return false;
    const accelerate::CodeMatrix* form = fewRowForm(b);
    if (!form || !accelerate::compressedProductFits(*form, epilogue)) return false;
    accelerate::compressedProduct(m, a, lda, *form, c, ldc, epilogue);
    return true;
}

bool readsCodesDirectly(const accelerate::PackedMatrix& b) {
    const accelerate::CodeMatrix* form = fewRowForm(b);
    return form && accelerate::compressedProductFits(*form, {});
}

}  // namespace platform::coreml::mil
