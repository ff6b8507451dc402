#include "platform/coreml/mil/CompressedWeights.h"

#include <atomic>
#include <cmath>
#include <filesystem>

#include "platform/accelerate/Float16.h"
#include "platform/accelerate/VectorFunctions.h"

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
// multiply rounds as the expansion at load (in double precision, then to float) does.
class AffineDecoder : public Decoder {
public:
    enum class Channels { none, columns, rows };
    AffineDecoder(bool isSigned, Channels channels, std::vector<float> zero, std::vector<float> scale,
                  bool half)
        : signed_(isSigned),
          channels_(channels),
          zero_(std::move(zero)),
          scale_(std::move(scale)),
          half_(half) {
        for (float z : zero_) wholeZero_ = wholeZero_ && std::nearbyint(z) == z;
    }

    void decode(const std::uint8_t* codes, std::int64_t k0, std::int64_t count, std::int64_t j0, int width,
                int W, float* out) const override {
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
};

// table[group of the column][code]: palettes per group of columns of B (or one for all).
class PaletteDecoder : public Decoder {
public:
    PaletteDecoder(std::vector<float> table, std::int64_t entries, std::int64_t columnsPerGroup, bool half)
        : table_(std::move(table)), entries_(entries), perGroup_(columnsPerGroup), half_(half) {}

    void decode(const std::uint8_t* codes, std::int64_t, std::int64_t count, std::int64_t j0, int width,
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
        finish(out, static_cast<std::size_t>(count * W), half_);
    }

private:
    std::vector<float> table_;
    std::int64_t entries_, perGroup_;
    bool half_;
};

// (data - offset[block]) * scale[block], blocks of the weight as the program holds it.
class BlockwiseDecoder : public Decoder {
public:
    BlockwiseDecoder(bool isSigned, Shape shape, Shape blocks, std::vector<float> scale,
                     std::vector<float> offset, std::int64_t k, std::int64_t n, bool outputsAreRows,
                     bool half)
        : signed_(isSigned),
          shape_(shape),
          blocks_(blocks),
          scale_(std::move(scale)),
          offset_(std::move(offset)),
          k_(k),
          n_(n),
          rows_(outputsAreRows),
          half_(half) {
        for (float o : offset_) wholeShift_ = wholeShift_ && std::nearbyint(o) == o && std::abs(o) < 65536;
        if (!rows_ && shape_.rank() != 2) return;
        // An element's block is the sum of a part that depends only on its row of B and a part that
        // depends only on its column; both are tabled here once.
        rowParts_.resize(static_cast<std::size_t>(k_));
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
            rowParts_[static_cast<std::size_t>(kk)] = part;
        }
        columnParts_.resize(static_cast<std::size_t>(n_));
        for (std::int64_t j = 0; j < n_; ++j)
            columnParts_[static_cast<std::size_t>(j)] = blockPart(rows_ ? 0 : 1, j);
    }

    void decode(const std::uint8_t* codes, std::int64_t k0, std::int64_t count, std::int64_t j0, int width,
                int W, float* out) const override {
        if (rowParts_.empty()) return decodeAnyShape(codes, k0, count, j0, width, W, out);
        const std::int64_t* columnPart = columnParts_.data() + j0;
        double shift[64], scale[64];
        float shiftF[64], scaleF[64];
        std::int64_t lastRowPart = -1;
        for (std::int64_t p = 0; p < count; ++p) {
            const std::int64_t rowPart = rowParts_[static_cast<std::size_t>(k0 + p)];
            // Rows of one block share their scales and shifts (blocks usually run along the inputs).
            if (rowPart != lastRowPart) {
                lastRowPart = rowPart;
                for (int jj = 0; jj < width; ++jj) {
                    const auto block = static_cast<std::size_t>(rowPart + columnPart[jj]);
                    shiftF[jj] = offset_.empty() ? 0.0f : offset_[block];
                    scaleF[jj] = scale_[block];
                    shift[jj] = shiftF[jj];
                    scale[jj] = scaleF[jj];
                }
            }
            const std::uint8_t* c = codes + p * W;
            float* o = out + p * W;
            if (wholeShift_) {
                // code - shift is a whole number a float holds exactly, and the product of two floats
                // rounds to the same float whether it is formed in single or double precision.
                decodeRow(c, signed_, shiftF, scaleF, width, o);
            } else if (signed_) {
                for (int jj = 0; jj < width; ++jj)
                    o[jj] = static_cast<float>((static_cast<std::int8_t>(c[jj]) - shift[jj]) * scale[jj]);
            } else {
                for (int jj = 0; jj < width; ++jj)
                    o[jj] = static_cast<float>((c[jj] - shift[jj]) * scale[jj]);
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
    std::vector<float> scale_, offset_;
    std::int64_t k_, n_;
    bool rows_, half_;
    bool wholeShift_ = true;
    std::vector<std::int64_t> rowParts_, columnParts_;  // empty: decodeAnyShape
};

std::vector<float> floatsOf(const Tensor& t) {
    std::vector<float> v(static_cast<std::size_t>(t.count()));
    for (std::int64_t k = 0; k < t.count(); ++k)
        v[static_cast<std::size_t>(k)] = static_cast<float>(valueAt(t, k));
    return v;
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

std::shared_ptr<const accelerate::PackedMatrix> compressedWeight(
    const Operation& op, const std::vector<ArgBinding>& args, const std::vector<Tensor>& values,
    DType resultType, const Shape& resultShape, std::int64_t k, std::int64_t n, bool outputsAreRows) {
    if (!accelerate::PackedMatrix::available() || !isFloat(resultType) || resultShape.count() != k * n)
        return nullptr;
    const bool half = resultType == DType::fp16;
    const std::string& type = op.opType;
    std::vector<std::uint8_t> codes;
    std::shared_ptr<const Decoder> decoder;
    bool isSigned = false;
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
        decoder =
            std::make_shared<AffineDecoder>(isSigned, channels, floatsOf(*zero), floatsOf(*scale), half);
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
        decoder = std::make_shared<BlockwiseDecoder>(isSigned, resultShape, scale->shape, floatsOf(*scale),
                                                     offset ? floatsOf(*offset) : std::vector<float>{}, k, n,
                                                     outputsAreRows, half);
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
        decoder = std::make_shared<PaletteDecoder>(floatsOf(*lut), entries,
                                                   groups > 1 ? resultShape[0] / groups : 0, half);
    } else {
        return nullptr;
    }
    return accelerate::PackedMatrix::packCodes(codes.data(), k, n, outputsAreRows ? k : n, outputsAreRows,
                                               decoder);
}

}  // namespace platform::coreml::mil
