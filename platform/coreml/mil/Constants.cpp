/*
 * Turns the constants of a model program, written as literals or as references into weight files,
 * into tensors whose elements sit in shared storage blocks. ConstantBuilder::build picks the
 * route: a literal is flattened, checked against its type and written element by element, while a
 * blob is looked up in a process-wide cache and read and converted on a miss. Tensors carry only a
 * raw data pointer, so the builder's owners_ list keeps the storage alive. Both routes can also
 * yield a key that identifies the value. The two caches hold weak references behind a mutex, and
 * the bit unpacker and 8-bit float decoders serve the conversion.
 */
#include "platform/coreml/mil/Constants.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/accelerate/Float16.h"
#include "platform/accelerate/LargeMemory.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/mil/Kernel.h"
#include "platform/coreml/mil/Numbers.h"

namespace platform::coreml::mil {

namespace {

// Throws with the line and column of the value passed as `where`, so callers hand in the innermost
// offending item when they have it and the whole constant otherwise.
[[noreturn]] void fail(const std::string& what, const Value& where, const std::string& message,
                       MLModelError::Code code = MLModelError::Code::parameters) {
    throw MLModelError(code, "model.mil:" + std::to_string(where.location.line) + ":" +
                                 std::to_string(where.location.column) + ": constant '" + what +
                                 "': " + message);
}

// Process-wide cache of converted blobs: file identity + offset + type -> storage. Entries are weak,
// so weights go away with the last model that uses them.
class BlobCache {
public:
    static BlobCache& shared() {
        static BlobCache cache;
        return cache;
    }
    // The weak reference is locked while the mutex is held, so the caller gets either an owning
    // pointer or null. An expired entry is erased on the way out, and the caller then converts the
    // blob again and inserts it.
    std::shared_ptr<ConstantStorage> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        auto storage = it->second.lock();
        if (!storage) entries_.erase(it);
        return storage;
    }
    void insert(const std::string& key, const std::shared_ptr<ConstantStorage>& storage) {
        std::lock_guard lock(mutex_);
        // Drop dead entries now and then so the map does not grow with every load.
        if (entries_.size() > 4096) {
            // Only expired entries go; live ones stay however many there are, so the map can
            // remain above the threshold. erase returns the next iterator, which keeps the loop
            // valid while it removes.
            for (auto it = entries_.begin(); it != entries_.end();) {
                it = it->second.expired() ? entries_.erase(it) : std::next(it);
            }
        }
        entries_[key] = storage;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<ConstantStorage>> entries_;
};

// Collects the leaves in written order, looking through lists, tuples and typed wrappers. The
// pointers refer into `value`, which must outlive `out`. [[1, 2], [3, 4]] gives 1, 2, 3, 4, the
// row-major order in which the tensor is filled.
void flatten(const Value& value, std::vector<const Value*>& out) {
    switch (value.kind) {
        case Value::Kind::list:
        case Value::Kind::tuple:
            for (const auto& item : value.items) flatten(item, out);
            return;
        case Value::Kind::typed:
            flatten(value.items[0], out);
            return;
        default:
            out.push_back(&value);
    }
}

bool isSequence(const Value& v) {
    return v.kind == Value::Kind::list || v.kind == Value::Kind::tuple;
}

// The shape a literal's nesting spells, when every level is even: a run of numbers is one axis, a
// run of runs of one shape one more. Uneven nesting spells none.
std::optional<std::vector<std::int64_t>> nestedShape(const Value& v) {
    // A scalar gives an empty shape, which is different from no shape at all. So [[1, 2, 3], [4,
    // 5, 6]] gives [2, 3], [[], []] gives [2, 0], and [1, [2]] gives none because its items have
    // shapes [] and [1].
    if (!isSequence(v)) return std::vector<std::int64_t>{};
    std::optional<std::vector<std::int64_t>> inner;
    for (const auto& item : v.items) {
        auto shape = nestedShape(item);
        if (!shape || (inner && *shape != *inner)) return std::nullopt;
        inner = std::move(shape);
    }
    std::vector<std::int64_t> shape{static_cast<std::int64_t>(v.items.size())};
    if (inner) shape.insert(shape.end(), inner->begin(), inner->end());
    return shape;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

// A literal written flat fills its type's shape in order. One written nested says its shape by the
// nesting, which must be the type's: [[1, 2, 3], [4]] or [[1, 2, 3], [4, 5, 6]] for a [2, 2] or a
// [3, 2] tensor holds the right number of values, but not in the places the writer put them.
void checkNesting(const Type& type, const Value& value, const std::string& what) {
    // A sequence without any inner sequence counts as flat and passes here whatever its length;
    // fromLiteral later compares the number of values with the type. A nested one must match
    // exactly, so [[1, 2], [3, 4]] is refused for a type of shape [4].
    if (!isSequence(value) ||
        std::none_of(value.items.begin(), value.items.end(), [](const Value& v) { return isSequence(v); }))
        return;
    const auto shape = nestedShape(value);
    if (!shape) fail(what, value, "its values are nested unevenly for its type " + type.toString());
    if (*shape != type.shape)
        fail(what, value,
             "its values are nested as " + shapeText(*shape) + ", not as its type " + type.toString());
}

// Multiplies the dimensions out, giving 1 for a scalar. The order of the checks matters: negative
// dimensions are refused first and a zero returns early, so the division below never has a zero
// divisor.
std::int64_t elementCount(const Type& type, const std::string& what, const Value& where) {
    for (auto d : type.shape) {
        if (d < 0) fail(what, where, "a constant needs a static shape, not " + type.toString());
    }
    // No element, wherever the zero stands: the dimensions before it may multiply past any limit.
    if (std::find(type.shape.begin(), type.shape.end(), 0) != type.shape.end()) return 0;
    std::int64_t count = 1;
    for (auto d : type.shape) {
        // Dividing the limit instead of multiplying the count means the product cannot overflow.
        // With count 2^30 and d 2048 the quotient is 2^29, so the constant is refused before the
        // multiplication happens.
        if (count > (std::int64_t{1} << 40) / d) fail(what, where, "is too large");
        count *= d;
    }
    return count;
}

// The whole numbers an element type holds; none for floating types, which take any number.
struct WholeRange {
    // The two bounds differ in signedness because no single 64-bit type holds both INT64_MIN and
    // UINT64_MAX. Comparisons must therefore pick the side that fits the sign of the value, as
    // holdsWhole does.
    std::int64_t lowest;
    std::uint64_t highest;
};

// Sub-byte types come first, with int4 the one signed case among them; the others run from 0 to
// 2^bits - 1, so 4 bits give 0 to 15. An empty result means that no whole-number limit applies.
std::optional<WholeRange> wholeRangeOf(DType type) {
    if (const int bits = subByteBits(type)) {
        if (type == DType::int4) return WholeRange{-8, 7};
        return WholeRange{0, (std::uint64_t{1} << bits) - 1};
    }
    switch (type) {
        case DType::bool_:
            return WholeRange{0, 1};
        case DType::int8:
            return WholeRange{INT8_MIN, INT8_MAX};
        case DType::uint8:
            return WholeRange{0, UINT8_MAX};
        case DType::int16:
            return WholeRange{INT16_MIN, INT16_MAX};
        case DType::uint16:
            return WholeRange{0, UINT16_MAX};
        case DType::int32:
            return WholeRange{INT32_MIN, INT32_MAX};
        case DType::uint32:
            return WholeRange{0, UINT32_MAX};
        case DType::int64:
            return WholeRange{INT64_MIN, INT64_MAX};
        case DType::uint64:
            return WholeRange{0, UINT64_MAX};
        default:
            return std::nullopt;
    }
}

// Digits between 2^63 and 2^64 - 1 keep their bits in `integer` (negative) beside the positive `number`.
bool spellsPastSignedRange(const Value& item) {
    // The digits 18446744073709551615 arrive as integer -1 with number about 1.8e19. A real -1 has
    // a negative number too, so the two signs together tell them apart.
    return item.integer < 0 && item.number > 0;
}

// A truly negative value can only break the lower bound and is compared as signed. Everything else
// is compared as unsigned against the upper bound, which is enough because no range starts above
// zero. For int8, -129 fails the first test and 300 the second.
bool holdsWhole(const WholeRange& range, const Value& item) {
    if (!spellsPastSignedRange(item) && item.integer < 0) return item.integer >= range.lowest;
    return static_cast<std::uint64_t>(item.integer) <= range.highest;
}

std::string wholeText(const Value& item) {
    return spellsPastSignedRange(item) ? std::to_string(static_cast<std::uint64_t>(item.integer))
                                       : std::to_string(item.integer);
}

// Whether a whole number its type holds is past the 32-bit integers it is held in.
bool pastStorage(const Value& item) {
    return spellsPastSignedRange(item) || item.integer > INT32_MAX || item.integer < INT32_MIN;
}

// Builds the same prefix as fail, for notes that go back to the caller without an exception.
std::string placeOf(const std::string& what, const Value& where) {
    return "model.mil:" + std::to_string(where.location.line) + ":" + std::to_string(where.location.column) +
           ": constant '" + what + "'";
}

}  // namespace

ConstantStorage::ConstantStorage(std::size_t bytes) : bytes_(bytes) {
    // Rounds up to a multiple of 64 bytes with a minimum of 64, so even a request for 0 bytes, as
    // a string constant makes, gets a real block. 65 bytes become 128.
    const std::size_t rounded = std::max<std::size_t>((bytes + 63) / 64 * 64, 64);
    data_ = accelerate::allocateLarge(rounded);
    allocated_ = rounded;
}

ConstantStorage::~ConstantStorage() {
    // The release takes the rounded size that was allocated, not the requested one, which is why
    // allocated_ is kept beside bytes_.
    accelerate::freeLarge(data_, allocated_);
}

ConstantBuilder::ConstantBuilder(std::filesystem::path bundleDirectory, std::int64_t maxTensorBytes)
    : bundle_(std::move(bundleDirectory)), maxTensorBytes_(maxTensorBytes) {}

void ConstantBuilder::checkBudget(const Type& type, std::int64_t count, const Value& where,
                                  const std::string& what) const {
    // Dividing the budget by the element size avoids overflowing count times size. The element
    // size is that of the storage, not of the packed form in a weight file. A budget of zero or
    // less means none was set, and the fixed element limit applies instead.
    const auto element = static_cast<std::int64_t>(storageSize(type.dtype));
    if (maxTensorBytes_ > 0) {
        if (count > maxTensorBytes_ / element)
            fail(what, where,
                 type.toString() + " needs more than the memory budget of " +
                     std::to_string(maxTensorBytes_) + " bytes");
    } else if (count > kMaxTensorElements) {
        fail(what, where,
             type.toString() + " has more than " + std::to_string(kMaxTensorElements) + " elements");
    }
}

Tensor ConstantBuilder::allocate(DType dtype, const Shape& shape) {
    // The block is sized by kStorageElementSize for every type, since elements are held as 32-bit
    // floats or integers whatever their declared width. The owners_ entry must outlast the
    // returned tensor, which has only the raw pointer.
    auto storage =
        std::make_shared<ConstantStorage>(static_cast<std::size_t>(shape.count()) * kStorageElementSize);
    owners_.push_back(storage);
    Tensor t;
    t.dtype = dtype;
    t.shape = shape;
    t.data = storage->data();
    return t;
}

Tensor ConstantBuilder::build(const Type& declared, const Value& value, const std::string& what,
                              std::string* key, std::string* unheld) {
    // Cleared before anything can throw or return, so a note left from an earlier constant is not
    // taken for this one.
    if (unheld) unheld->clear();
    const Value* inner = &value;
    const Type* type = &declared;
    // A typed value brings its own type, which replaces the declared one; the two are not compared
    // here.
    if (value.kind == Value::Kind::typed) {
        type = value.type.get();
        inner = &value.items[0];
    }
    if (!type->isTensor() || type->dtype == DType::complex64)
        fail(what, value, "unsupported constant type " + type->toString());
    // Said here, where the constant's place is known; its tensor could not be made.
    if (type->shape.size() > static_cast<std::size_t>(kMaxRank))
        fail(what, value,
             type->toString() + " has more than " + std::to_string(kMaxRank) +
                 " dimensions; tensors of more are not supported",
             MLModelError::Code::unsupported);
    if (inner->kind == Value::Kind::blob) return fromBlob(*type, *inner, what, key, unheld);
    checkNesting(*type, *inner, what);
    Tensor t = fromLiteral(*type, *inner, what, unheld);
    // A literal is keyed by its finished contents, so two spellings that end in the same type,
    // shape and stored values share a key. A blob is keyed by its place in the file instead,
    // without reading the data.
    if (key) *key = contentKey(t);
    return t;
}

Type untypedLiteralType(const Value& value) {
    std::vector<const Value*> items;
    flatten(value, items);
    Type type;
    // Nesting is dropped: any sequence becomes one axis as long as its number of leaves, so [[1,
    // 2], [3, 4]] gets shape [4]. A single value keeps an empty shape.
    if (value.kind == Value::Kind::list || value.kind == Value::Kind::tuple) {
        type.shape.push_back(static_cast<std::int64_t>(items.size()));
    }
    bool allInts = true, allBools = true, allStrings = true;
    for (const Value* v : items) {
        allInts = allInts && v->kind == Value::Kind::number && v->isInteger;
        allBools = allBools && v->kind == Value::Kind::boolean;
        allStrings = allStrings && v->kind == Value::Kind::string;
    }
    // Tested first because all three flags are still true for an empty list. Mixed kinds fall
    // through to fp32, so [true, 2] becomes 1.0 and 2.0, while a string among numbers is refused
    // later by fromLiteral.
    if (items.empty()) {
        type.dtype = DType::int32;
    } else if (allStrings) {
        type.dtype = DType::string;
    } else if (allBools) {
        type.dtype = DType::bool_;
    } else if (allInts) {
        type.dtype = DType::int32;
    } else {
        type.dtype = DType::fp32;
    }
    return type;
}

Tensor ConstantBuilder::buildUntyped(const Value& value, const std::string& what, std::string* key) {
    // The nesting check of build is not needed, because the shape was counted from the flattened
    // items. Range checks still apply: 3000000000 is typed int32 and so refused.
    Tensor t = fromLiteral(untypedLiteralType(value), value, what);
    if (key) *key = contentKey(t);
    return t;
}

Tensor ConstantBuilder::fromLiteral(const Type& type, const Value& value, const std::string& what,
                                    std::string* unheld) {
    std::vector<const Value*> items;
    flatten(value, items);
    if (type.dtype == DType::string) {
        // A string constant is one string, whatever shape the type states. The text lives in the
        // storage object, and the tensor points to it and leaves its data pointer unset.
        if (items.size() != 1 || items[0]->kind != Value::Kind::string)
            fail(what, value, "expected one string");
        auto storage = std::make_shared<ConstantStorage>(0);
        storage->text = items[0]->text;
        owners_.push_back(storage);
        Tensor t;
        t.dtype = DType::string;
        t.text = &storage->text;
        return t;
    }
    // Count and budget are checked before allocating, and the number of items must equal the
    // count, so the loop below writes exactly the elements that were allocated.
    const std::int64_t count = elementCount(type, what, value);
    checkBudget(type, count, value, what);
    if (static_cast<std::int64_t>(items.size()) != count) {
        fail(what, value,
             "has " + std::to_string(items.size()) + " values but its type " + type.toString() + " needs " +
                 std::to_string(count));
    }
    Tensor t = allocate(type.dtype, Shape::of(type.shape));
    for (std::size_t k = 0; k < items.size(); ++k) {
        const Value& item = *items[k];
        double number = 0;
        if (item.kind == Value::Kind::number) {
            number = item.number;
        } else if (item.kind == Value::Kind::boolean) {
            number = item.boolean ? 1 : 0;
        } else {
            fail(what, item, "expected a number");
        }
        if (isFloat(type.dtype)) {
            // Rounded once to half for a half-precision constant (by the rounding below).
            t.f()[k] = type.dtype == DType::fp16 ? floatRoundedToOdd(number) : static_cast<float>(number);
        } else {
            // Bool is let past this test so that 1.0 and 0.0 can be accepted; the range test below
            // then refuses another fraction such as 0.5.
            if (item.kind == Value::Kind::number && !item.isInteger && type.dtype != DType::bool_) {
                fail(what, item, "expected an integer for " + std::string(dtypeName(type.dtype)));
            }
            // A value the type cannot hold is refused, as a package's constant is: taken to the
            // nearest value it holds, bool(2) or int8(300) would load as some other constant.
            if (item.kind == Value::Kind::number) {
                const auto range = wholeRangeOf(type.dtype);
                const bool holds =
                    !range || (item.isInteger ? holdsWhole(*range, item) : number == 0 || number == 1);
                if (!holds)
                    fail(what, item,
                         "holds the value " + (item.isInteger ? wholeText(item) : formatNumber(number)) +
                             ", which its type " + type.toString() + " cannot hold");
                // Only the first such value is noted. The type can hold it, so the constant is
                // still built, and the note is how the caller learns that the stored element
                // differs, as with 4294967296 in an int64.
                if (unheld && unheld->empty() && item.isInteger && pastStorage(item))
                    *unheld = placeOf(what, item) + ": holds the value " + wholeText(item);
            }
            // `number`, not the integer's bits: digits past the signed 64-bit range (a uint64 holds them)
            // keep their bits as a negative integer, while the number is the positive value they spell.
            t.i()[k] = saturateToInt(number, type.dtype);
        }
    }
    // Rounding to odd above keeps a trace of the bits a float drops. 1 + 2^-11 + 2^-40 rounded to
    // the nearest float would become 1 + 2^-11, a tie that half precision resolves down to 1; with
    // the odd last bit it correctly goes up to 1 + 2^-10.
    if (type.dtype == DType::fp16) roundToHalf(t.f(), static_cast<std::size_t>(count));
    return t;
}

// Maps a path from the model to an opened file below the bundle directory. Opened files are kept
// in files_, so many constants in one weight file share a single WeightFile.
std::shared_ptr<WeightFile> ConstantBuilder::weightFile(const std::string& modelPath, const Value& where) {
    static const std::string prefix = "@model_path/";
    if (modelPath.rfind(prefix, 0) != 0)
        fail("BLOBFILE", where, "path '" + modelPath + "' is not inside the bundle");
    const std::filesystem::path relative =
        std::filesystem::path(modelPath.substr(prefix.size())).lexically_normal();
    // Normalising first moves any remaining ".." to the front, so "a/../../b" becomes "../b" and
    // testing the first component is enough. An absolute path has to be refused because joining it
    // to bundle_ would discard the bundle directory.
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
        fail("BLOBFILE", where, "path '" + modelPath + "' is not inside the bundle");
    }
    const auto full = bundle_ / relative;
    auto found = files_.find(full);
    if (found != files_.end()) return found->second;
    auto file = WeightFile::open(full);
    files_[full] = file;
    return file;
}

Tensor ConstantBuilder::fromBlob(const Type& type, const Value& blobValue, const std::string& what,
                                 std::string* keyOut, std::string* unheld) {
    const auto stored = blobDataTypeFor(type.dtype);
    if (!stored)
        fail(what, blobValue, std::string("cannot load ") + dtypeName(type.dtype) + " from a weight file");
    const BlobDataType expected = *stored;
    const std::int64_t count = elementCount(type, what, blobValue);
    checkBudget(type, count, blobValue, what);
    auto file = weightFile(blobValue.text, blobValue);
    const auto offset = static_cast<std::uint64_t>(blobValue.integer);

    // The key includes the full type with its shape, so the same bytes read under another shape or
    // element type get their own entry.
    const std::string key = file->identity() + "@" + std::to_string(offset) + ":" + type.toString();
    if (keyOut) *keyOut = "blob:" + key;
    Tensor t;
    t.dtype = type.dtype;
    t.shape = Shape::of(type.shape);
    // The place of the constant is this program's; which value was past 32 bits is the blob's own.
    auto noteUnheld = [&](const ConstantStorage& storage) {
        if (unheld && !storage.unheld.empty()) *unheld = placeOf(what, blobValue) + ": " + storage.unheld;
    };
    // A hit skips the header checks below, because an entry is inserted only after its blob passed
    // them and was converted. The stored note is repeated with this constant's own place.
    if (auto cached = BlobCache::shared().find(key)) {
        owners_.push_back(cached);
        t.data = cached->data();
        noteUnheld(*cached);
        return t;
    }

    const WeightFile::Blob blob = file->blob(offset);
    if (blob.type != expected) {
        fail(what, blobValue,
             "blob at offset " + std::to_string(offset) + " holds data type " +
                 std::to_string(static_cast<std::uint32_t>(blob.type)) + " but the constant is " +
                 type.toString());
    }
    const int bits = blobBits(static_cast<std::uint32_t>(blob.type));
    // Sizes are counted in bits and rounded up to whole bytes, so three 4-bit values need (12 + 7)
    // / 8 = 2 bytes. The match must be exact, which keeps the readers below within the blob.
    const std::uint64_t needed =
        (static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(bits) + 7) / 8;
    if (blob.size != needed) {
        fail(what, blobValue,
             "blob at offset " + std::to_string(offset) + " has " + std::to_string(blob.size) +
                 " bytes but " + type.toString() + " needs " + std::to_string(needed));
    }
    auto storage = std::make_shared<ConstantStorage>(static_cast<std::size_t>(count) * kStorageElementSize);
    const auto n = static_cast<std::size_t>(count);
    auto* f = static_cast<float*>(storage->data());
    auto* i = static_cast<std::int32_t*>(storage->data());
    const std::uint8_t* src = blob.data;
    // Copies through memcpy because the offset in the file need not suit the alignment of T. The
    // tag argument only selects the type; its value is not used.
    auto readAt = [&](std::size_t k, auto tag) {
        using T = decltype(tag);
        T v;
        std::memcpy(&v, src + k * sizeof(T), sizeof(T));
        return v;
    };
    switch (blob.type) {
        case BlobDataType::float16: {
            // The mapping may not be 2-byte aligned in theory; convert through a small bounce buffer.
            std::uint16_t chunk[1024];
            for (std::size_t k = 0; k < n; k += 1024) {
                const std::size_t m = std::min<std::size_t>(1024, n - k);
                std::memcpy(chunk, src + 2 * k, 2 * m);
                accelerate::convertHalfToFloat(chunk, f + k, m);
            }
            break;
        }
        case BlobDataType::float32:
            std::memcpy(f, src, n * 4);
            break;
        // A bfloat16 is the upper half of a 32-bit float, so a shift rebuilds it exactly: 0x3F80
        // becomes 0x3F800000, which is 1.0.
        case BlobDataType::bfloat16:
            for (std::size_t k = 0; k < n; ++k) {
                const std::uint32_t bitsValue = static_cast<std::uint32_t>(readAt(k, std::uint16_t{})) << 16;
                std::memcpy(&f[k], &bitsValue, 4);
            }
            break;
        case BlobDataType::uint8:
            for (std::size_t k = 0; k < n; ++k) i[k] = src[k];
            break;
        case BlobDataType::int8:
            for (std::size_t k = 0; k < n; ++k) i[k] = static_cast<std::int8_t>(src[k]);
            break;
        case BlobDataType::int16:
            for (std::size_t k = 0; k < n; ++k) i[k] = readAt(k, std::int16_t{});
            break;
        case BlobDataType::uint16:
            for (std::size_t k = 0; k < n; ++k) i[k] = readAt(k, std::uint16_t{});
            break;
        case BlobDataType::int32:
            std::memcpy(i, src, n * 4);
            break;
        // Values above 2147483647 do not fit the signed storage and are clamped to it, so
        // 4294967295 is held as 2147483647. The first one is recorded in the storage, not the
        // builder, so that later cache hits can report it too.
        case BlobDataType::uint32:
            for (std::size_t k = 0; k < n; ++k) {
                const std::uint32_t v = readAt(k, std::uint32_t{});
                if (v > 0x7FFFFFFFu && storage->unheld.empty())
                    storage->unheld =
                        "holds the value " + std::to_string(v) + " at element " + std::to_string(k);
                i[k] = static_cast<std::int32_t>(std::min<std::uint32_t>(v, 0x7FFFFFFFu));
            }
            break;
        case BlobDataType::float8E4M3FN:
            for (std::size_t k = 0; k < n; ++k) f[k] = float8e4m3ToFloat(src[k]);
            break;
        case BlobDataType::float8E5M2:
            for (std::size_t k = 0; k < n; ++k) f[k] = float8e5m2ToFloat(src[k]);
            break;
        // The remaining types go through the bit unpacker with the width from blobBits; only int4
        // is sign-extended.
        default:
            unpackBits(src, n, bits, blob.type == BlobDataType::int4, i);
            break;
    }
    // `src` points into this blob, so the release has to follow the conversion. The storage enters
    // the cache only when complete, since other loaders may pick it up at once. Two loaders that
    // both miss each convert their own copy, and the later insert replaces the entry.
    file->release(blob);
    BlobCache::shared().insert(key, storage);
    owners_.push_back(storage);
    t.data = storage->data();
    noteUnheld(*storage);
    return t;
}

// Type and shape come before the bytes, so equal bits of different types or shapes stay distinct,
// and the "lit:" prefix keeps these keys apart from blob keys. The result can hold raw bytes,
// including zeros, and is not meant as printable text.
std::string contentKey(const Tensor& t) {
    std::string key = std::string("lit:") + dtypeName(t.dtype) + t.shape.toString() + ":";
    if (t.text != nullptr) return key + "\"" + *t.text;
    const auto* bytes = static_cast<const std::uint8_t*>(t.data);
    const std::size_t size =
        t.data == nullptr ? 0 : static_cast<std::size_t>(t.count()) * storageSize(t.dtype);
    // Up to 256 bytes the contents themselves are the key, so small constants cannot collide.
    // Larger ones use their size and two digests. Null data counts as size 0.
    if (size <= 256) return key.append(reinterpret_cast<const char*>(bytes), size);
    // Two independent 64-bit digests: a collision would hand one weight another's values.
    std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    for (std::size_t k = 0; k < size; ++k) {
        a = (a ^ bytes[k]) * 0x100000001b3ull;
        b = (b + bytes[k] + (b << 6) + (b >> 2)) * 0x9e3779b97f4a7c15ull;
    }
    return key + std::to_string(size) + "#" + std::to_string(a) + "#" + std::to_string(b);
}

FoldCache& FoldCache::shared() {
    static FoldCache cache;
    return cache;
}

// An entry is usable only if every storage block recorded with it is still alive. One expired
// block drops the whole entry and reports a miss. On a hit the returned Entry owns all the blocks,
// so they cannot vanish while the caller uses the outputs.
std::optional<FoldCache::Entry> FoldCache::find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    Entry entry{it->second.outputs, {}};
    for (const auto& weak : it->second.storage) {
        auto storage = weak.lock();
        if (!storage) {
            entries_.erase(it);
            return std::nullopt;
        }
        entry.storage.push_back(std::move(storage));
    }
    return entry;
}

void FoldCache::insert(const std::string& key, const Entry& entry) {
    std::lock_guard lock(mutex_);
    // Drop dead entries now and then so the map does not grow with every load.
    if (entries_.size() > 4096) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            bool dead = false;
            // One expired block makes the entry dead, the same rule as in find; an entry recorded
            // without storage never expires.
            for (const auto& weak : it->second.storage) dead = dead || weak.expired();
            it = dead ? entries_.erase(it) : std::next(it);
        }
    }
    // The outputs are kept as given but the storage only weakly, so the cache does not prolong the
    // life of the blocks.
    Weak weak{entry.outputs, {}};
    for (const auto& storage : entry.storage) weak.storage.push_back(storage);
    entries_[key] = std::move(weak);
}

// Reads `count` fields of `bits` bits, lowest bits first, and widens each to 32 bits. `bits` must
// be 1 to 8. With 4 bits, the byte 0xF1 gives 1 and then 15, or -1 when signed.
void unpackBits(const std::uint8_t* packed, std::size_t count, int bits, bool isSigned, std::int32_t* out) {
    const std::uint32_t mask = (1u << bits) - 1u;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t bit = k * static_cast<std::size_t>(bits);
        // Two bytes always cover a field of up to 8 bits; the second only when the field crosses into it.
        std::uint32_t word = packed[bit / 8];
        // With 3-bit fields, element 2 starts at bit 6 and ends in the next byte, so that byte is
        // needed. Reading it only then also avoids stepping past the end of the data at the last
        // element.
        if ((bit % 8) + static_cast<std::size_t>(bits) > 8)
            word |= static_cast<std::uint32_t>(packed[bit / 8 + 1]) << 8;
        std::uint32_t v = (word >> (bit % 8)) & mask;
        // A set top bit means a negative two's complement value, so 2^bits is subtracted: the
        // 4-bit pattern 1000 is 8 - 16 = -8.
        if (isSigned && (v & (1u << (bits - 1)))) {
            out[k] = static_cast<std::int32_t>(v) - static_cast<std::int32_t>(1u << bits);
        } else {
            out[k] = static_cast<std::int32_t>(v);
        }
    }
}

float float8e4m3ToFloat(std::uint8_t bits) {
    const bool negative = bits & 0x80;
    const int exponent = (bits >> 3) & 0xF;
    const int mantissa = bits & 0x7;
    float value;
    // This format has no infinities: only all ones in exponent and mantissa is NaN, and the rest
    // of the top exponent is ordinary numbers. 0x7E is 1.75 * 2^8 = 448.
    if (exponent == 0xF && mantissa == 0x7) {
        value = std::nanf("");
    } else if (exponent == 0) {
        // A zero exponent means a subnormal without the implicit leading 1, so 0x01 is 1/8 * 2^-6
        // = 2^-9. Zero comes out here too and keeps its sign through the negation below.
        value = std::ldexp(static_cast<float>(mantissa) / 8.0f, -6);
    } else {
        value = std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, exponent - 7);
    }
    return negative ? -value : value;
}

float float8e5m2ToFloat(std::uint8_t bits) {
    // The same layout as the upper byte of a half-precision number.
    return accelerate::halfBitsToFloat(static_cast<std::uint16_t>(bits << 8));
}

}  // namespace platform::coreml::mil
