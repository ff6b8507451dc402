#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreml/mil/Program.h"
#include "platform/coreml/mil/Tensor.h"
#include "platform/coreml/mil/WeightFile.h"

namespace platform::coreml::mil {

// Memory of one constant: 64-byte aligned, immutable once built, shared by every plan that uses it.
class ConstantStorage {
public:
    explicit ConstantStorage(std::size_t bytes);
    ~ConstantStorage();
    ConstantStorage(const ConstantStorage&) = delete;
    ConstantStorage& operator=(const ConstantStorage&) = delete;

    void* data() const { return data_; }
    std::size_t bytes() const { return bytes_; }
    std::string text;  // string constants

private:
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// Builds the constants of one function: literals written in the program and blobs of the bundle's
// weight files. Blobs are converted once to run-time storage (half precision to single) and shared
// through a process-wide cache, so functions of one bundle loaded as separate models hold each weight
// once. Owners of every constant built are kept in `owners`.
class ConstantBuilder {
public:
    explicit ConstantBuilder(std::filesystem::path bundleDirectory);

    // A constant of the declared type from a literal or BLOBFILE value.
    Tensor build(const Type& declared, const Value& value, const std::string& what);
    // A constant from an untyped literal written directly as an op argument (1, 0.5, "same", [1, 2]).
    Tensor buildUntyped(const Value& value, const std::string& what);
    // Fresh storage for a constant computed at load (folded ops).
    Tensor allocate(DType dtype, const Shape& shape);

    std::vector<std::shared_ptr<ConstantStorage>>& owners() { return owners_; }

private:
    Tensor fromBlob(const Type& declared, const Value& blob, const std::string& what);
    Tensor fromLiteral(const Type& declared, const Value& value, const std::string& what);
    std::shared_ptr<WeightFile> weightFile(const std::string& modelPath, const Value& where);

    std::filesystem::path bundle_;
    std::map<std::filesystem::path, std::shared_ptr<WeightFile>> files_;
    std::vector<std::shared_ptr<ConstantStorage>> owners_;
};

// Unpacks `count` packed integers of `bits` bits each (least significant bits first), sign-extending
// when `isSigned`.
void unpackBits(const std::uint8_t* packed, std::size_t count, int bits, bool isSigned, std::int32_t* out);

float float8e4m3ToFloat(std::uint8_t bits);
float float8e5m2ToFloat(std::uint8_t bits);

}  // namespace platform::coreml::mil
