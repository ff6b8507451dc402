#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "platform/coreml/mil/Program.h"

namespace platform::accelerate {
class PackedMatrix;
}

namespace platform::coreml::mil {

constexpr int kMaxRank = 8;

// A tensor shape held inline, so passing shapes between kernels never allocates.
class Shape {
public:
    Shape() = default;
    Shape(std::initializer_list<std::int64_t> dims);
    static Shape of(std::span<const std::int64_t> dims);  // throws past kMaxRank

    int rank() const { return rank_; }
    std::int64_t operator[](int i) const { return dims_[static_cast<std::size_t>(i)]; }
    std::int64_t& operator[](int i) { return dims_[static_cast<std::size_t>(i)]; }
    std::int64_t count() const;
    void push_back(std::int64_t d);
    void insert(int position, std::int64_t d);
    void erase(int position);
    const std::int64_t* begin() const { return dims_.data(); }
    const std::int64_t* end() const { return dims_.data() + rank_; }
    std::vector<std::int64_t> toVector() const { return {begin(), end()}; }
    std::string toString() const;
    bool operator==(const Shape& other) const;
    bool operator!=(const Shape& other) const { return !(*this == other); }

private:
    std::array<std::int64_t, kMaxRank> dims_{};
    int rank_ = 0;
};

// Row-major strides (in elements) of a shape.
std::array<std::int64_t, kMaxRank> contiguousStrides(const Shape& shape);

// A model state as a prediction computes with it: its values in storage form (single precision for
// floating states, whose half-precision values are kept rounded; 32-bit integers otherwise), owned by
// the state object for the whole prediction. Ops that write it note the elements they touched, so only
// those are carried back to the state's own buffer afterwards. A half-precision state whose plan reads
// it only through ops that widen half-precision values themselves is instead computed on in place:
// `half` is set and `data` is the state's own buffer of 16-bit values.
struct StateStorage {
    void* data = nullptr;
    Shape shape;
    DType dtype = DType::fp32;  // the state's declared element type
    bool half = false;          // data holds 16-bit half-precision values
    // The elements written during the prediction, as one range (nothing when begin >= end).
    std::int64_t writtenBegin = 0;
    std::int64_t writtenEnd = 0;

    void noteWritten(std::int64_t begin, std::int64_t end) {
        if (begin >= end) return;
        if (writtenBegin >= writtenEnd) {
            writtenBegin = begin;
            writtenEnd = end;
            return;
        }
        writtenBegin = begin < writtenBegin ? begin : writtenBegin;
        writtenEnd = end > writtenEnd ? end : writtenEnd;
    }
};

// A value during execution. Storage is float for floating element types (fp16 values are kept in
// single precision, rounded to half precision where an op computes them), 32-bit integers for every
// integer type and bool. Tensors never own memory: constants belong to the plan, activations to a
// prediction's workspace, inputs to the caller.
struct Tensor {
    DType dtype = DType::fp32;
    Shape shape;
    void* data = nullptr;
    const std::string* text = nullptr;  // string constants
    StateStorage* state = nullptr;      // state inputs: the state's values
    // Weights packed at load for the products that read them (linear, conv, matmul). When every
    // reader takes the packed form, `data` is null: the dense values are not kept.
    const accelerate::PackedMatrix* packed = nullptr;
    // `data` holds 16-bit half-precision values: a view of a half-precision state read in place, or a
    // half-precision result of the function its op wrote in that form (see OpContext::writesHalf).
    // Only the arguments an op lists in OpDefinition::halfInputs are ever given such a tensor.
    bool halfStored = false;

    std::int64_t count() const { return shape.count(); }
    bool isFloat() const { return mil::isFloat(dtype); }
    float* f() const { return static_cast<float*>(data); }
    std::int32_t* i() const { return static_cast<std::int32_t*>(data); }
};

// Storage bytes per element at run time: 4 for every real numeric type, 8 for complex values.
constexpr std::size_t kStorageElementSize = 4;
constexpr std::size_t storageSize(DType type) {
    return type == DType::complex64 ? 2 * kStorageElementSize : kStorageElementSize;
}

// How values of a type are held at run time: floating types in single precision, every integer type
// and bool in 32-bit integers, complex values as pairs of floats, strings as text. A value an op makes
// must be held as its declared type says: the checks of the ops that read it go by the declared type.
enum class Storage : std::uint8_t { real, integer, complex, text };
inline Storage storageOf(DType type) {
    if (type == DType::complex64) return Storage::complex;
    if (type == DType::string) return Storage::text;
    return isFloat(type) ? Storage::real : Storage::integer;
}

// Rounds single-precision values to the nearest half-precision value (ties to even), in place; values
// beyond the half range become infinities, as storing them in half precision would.
void roundToHalf(float* values, std::size_t count);

// Converts a float to the element type's range (integers truncate toward zero and saturate; bool is
// 0 or 1) and back, for casts and constants.
std::int32_t saturateToInt(double value, DType type);

}  // namespace platform::coreml::mil
