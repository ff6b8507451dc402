#include "platform/coreml/mil/Tensor.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/accelerate/VectorFunctions.h"
#include "platform/coreml/MLModelError.h"

namespace platform::coreml::mil {

Shape::Shape(std::initializer_list<std::int64_t> dims) {
    for (auto d : dims) push_back(d);
}

Shape Shape::of(std::span<const std::int64_t> dims) {
    Shape s;
    for (auto d : dims) s.push_back(d);
    return s;
}

std::int64_t Shape::count() const {
    // Shapes come from model files: a product that does not fit would size a buffer far smaller
    // than the tensor, so it is an error, never a wrapped number. A shape with a zero dimension has
    // no element whatever its other dimensions, and wherever the zero stands.
    for (int i = 0; i < rank_; ++i) {
        if (dims_[static_cast<std::size_t>(i)] == 0) return 0;
    }
    std::int64_t n = 1;
    for (int i = 0; i < rank_; ++i) {
        if (__builtin_mul_overflow(n, dims_[static_cast<std::size_t>(i)], &n)) {
            throw MLModelError(MLModelError::Code::parameters,
                               "tensor shape " + toString() + " has more elements than can be counted");
        }
    }
    return n;
}

void Shape::push_back(std::int64_t d) {
    if (rank_ >= kMaxRank) {
        throw MLModelError(
            MLModelError::Code::unsupported,
            "tensors of more than " + std::to_string(kMaxRank) + " dimensions are not supported");
    }
    dims_[static_cast<std::size_t>(rank_++)] = d;
}

void Shape::insert(int position, std::int64_t d) {
    push_back(0);
    for (int i = rank_ - 1; i > position; --i)
        dims_[static_cast<std::size_t>(i)] = dims_[static_cast<std::size_t>(i - 1)];
    dims_[static_cast<std::size_t>(position)] = d;
}

void Shape::erase(int position) {
    for (int i = position; i + 1 < rank_; ++i)
        dims_[static_cast<std::size_t>(i)] = dims_[static_cast<std::size_t>(i + 1)];
    --rank_;
}

std::string Shape::toString() const {
    std::string text = "[";
    for (int i = 0; i < rank_; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(dims_[static_cast<std::size_t>(i)]);
    }
    return text + "]";
}

bool Shape::operator==(const Shape& other) const {
    if (rank_ != other.rank_) return false;
    for (int i = 0; i < rank_; ++i) {
        if (dims_[static_cast<std::size_t>(i)] != other.dims_[static_cast<std::size_t>(i)]) return false;
    }
    return true;
}

std::array<std::int64_t, kMaxRank> contiguousStrides(const Shape& shape) {
    std::array<std::int64_t, kMaxRank> strides{};
    std::int64_t stride = 1;
    for (int i = shape.rank(); i-- > 0;) {
        strides[static_cast<std::size_t>(i)] = stride;
        // Only a tensor with no element (a zero dimension further out) gets here past 64 bits; its
        // strides address nothing, and stay at the largest value rather than wrapping.
        if (__builtin_mul_overflow(stride, shape[i], &stride))
            stride = std::numeric_limits<std::int64_t>::max();
    }
    return strides;
}

void roundToHalf(float* values, std::size_t count) {
    accelerate::vroundToHalf(values, count);
}

std::int32_t saturateToInt(double value, DType type) {
    if (type == DType::bool_) return value != 0 ? 1 : 0;
    if (std::isnan(value)) return 0;
    double lo = std::numeric_limits<std::int32_t>::min();
    double hi = std::numeric_limits<std::int32_t>::max();
    switch (type) {
        case DType::int8:
            lo = -128;
            hi = 127;
            break;
        case DType::uint8:
            lo = 0;
            hi = 255;
            break;
        case DType::int16:
            lo = -32768;
            hi = 32767;
            break;
        case DType::uint16:
            lo = 0;
            hi = 65535;
            break;
        case DType::uint32:
        case DType::uint64:
            lo = 0;
            break;
        default:
            break;
    }
    value = std::trunc(value);
    if (value <= lo) return static_cast<std::int32_t>(lo);
    if (value >= hi) return static_cast<std::int32_t>(hi);
    return static_cast<std::int32_t>(value);
}

}  // namespace platform::coreml::mil
