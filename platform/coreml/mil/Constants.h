#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
    // The first value that 32-bit integer storage could not hold and holds saturated instead, with
    // the constant's place ("model.mil:L:C: constant 'c': holds the value 4294967295"); empty when
    // every value is held as written.
    std::string unheld;

private:
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
    std::size_t allocated_ = 0;
};

// Builds the constants of one function: literals written in the program and blobs of the bundle's
// weight files. Blobs are converted once to run-time storage (half precision to single) and shared
// through a process-wide cache, so functions of one bundle loaded as separate models hold each weight
// once. Owners of every constant built are kept in `owners`.
class ConstantBuilder {
public:
    // `maxTensorBytes` above 0 bounds the run-time storage of each constant by bytes instead of the
    // element limit (kMaxTensorElements); the bound is checked before a constant is expanded, so a
    // small blob of packed bits cannot ask for more.
    explicit ConstantBuilder(std::filesystem::path bundleDirectory, std::int64_t maxTensorBytes = 0);

    // A constant of the declared type from a literal or BLOBFILE value. `key`, when given, receives
    // what identifies the constant's values across functions and bundles: the weight file, offset
    // and type of a blob, the contents of a literal. Integers are held in 32 bits: an int64, uint32
    // or uint64 value past them is held saturated, and `unheld`, when given, receives the first such
    // value with the constant's place (empty when there is none), for the reader to refuse.
    Tensor build(const Type& declared, const Value& value, const std::string& what,
                 std::string* key = nullptr, std::string* unheld = nullptr);
    // A constant from an untyped literal written directly as an op argument (1, 0.5, "same", [1, 2]).
    Tensor buildUntyped(const Value& value, const std::string& what, std::string* key = nullptr);
    // Fresh storage for a constant computed at load (folded ops).
    Tensor allocate(DType dtype, const Shape& shape);

    std::vector<std::shared_ptr<ConstantStorage>>& owners() { return owners_; }

private:
    Tensor fromBlob(const Type& declared, const Value& blob, const std::string& what, std::string* key,
                    std::string* unheld);
    Tensor fromLiteral(const Type& declared, const Value& value, const std::string& what,
                       std::string* unheld = nullptr);
    std::shared_ptr<WeightFile> weightFile(const std::string& modelPath, const Value& where);

    void checkBudget(const Type& type, std::int64_t count, const Value& where, const std::string& what) const;

    std::filesystem::path bundle_;
    std::int64_t maxTensorBytes_ = 0;
    std::map<std::filesystem::path, std::shared_ptr<WeightFile>> files_;
    std::vector<std::shared_ptr<ConstantStorage>> owners_;
};

// The type an untyped literal argument is built as: one value, or a list of as many as it holds;
// strings, bools, int32 when every item is written as an integer, fp32 otherwise.
Type untypedLiteralType(const Value& value);

// What identifies a constant by its contents: element type, shape and values (a digest of them for
// large constants).
std::string contentKey(const Tensor& constant);

// Process-wide cache of the results of ops evaluated at load (dequantised weights, folded shape
// arithmetic), keyed by the op and the identity of its constant inputs, so that functions of one
// bundle loaded as separate models hold each result once. Entries are weak: results go away with the
// last plan that holds them.
class FoldCache {
public:
    static FoldCache& shared();
    struct Entry {
        std::vector<Tensor> outputs;
        std::vector<std::shared_ptr<ConstantStorage>> storage;  // what the outputs point into
    };
    // The entry when every storage it names is still alive.
    std::optional<Entry> find(const std::string& key);
    void insert(const std::string& key, const Entry& entry);

private:
    struct Weak {
        std::vector<Tensor> outputs;
        std::vector<std::weak_ptr<ConstantStorage>> storage;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Weak> entries_;
};

// Unpacks `count` packed integers of `bits` bits each (least significant bits first), sign-extending
// when `isSigned`.
void unpackBits(const std::uint8_t* packed, std::size_t count, int bits, bool isSigned, std::int32_t* out);

float float8e4m3ToFloat(std::uint8_t bits);
float float8e5m2ToFloat(std::uint8_t bits);

}  // namespace platform::coreml::mil
