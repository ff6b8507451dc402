/*
 * Turns a model package, a folder with a JSON manifest and a model file, into a program plus
 * metadata in memory, and writes those out as a compiled bundle. Reading goes from the manifest to
 * the root model file, which holds either MIL text or a protocol buffer; both end as a
 * mil::Program that is checked against its description. While a protocol buffer is converted,
 * large constants are not expanded but planned as blobs at fixed offsets in one extra weight file,
 * and they keep pointing into the parsed model, which therefore lives as long as the plan. Writing
 * copies the package's weight files, streams the planned blobs, then writes the program text and
 * the metadata. Reading must come first, because the write step relies on the blob plan, the file
 * name chosen for it and the kept text.
 */
#include "platform/coreml/package/ModelPackage.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <unordered_map>

#include "platform/coreml/MLModelDescription.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/ModelBundle.h"
#include "platform/coreml/mil/Numbers.h"
#include "platform/coreml/mil/WeightFile.h"
#include "platform/coreml/package/Model.pb.h"
#include "platform/coreml/package/ProtoTypes.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"

namespace platform::coreml {

namespace fs = std::filesystem;
using nlohmann::json;
namespace proto = CoreML::Specification;
namespace milproto = CoreML::Specification::MILSpec;

namespace {

// Throws with the package path in front of the message, so callers give just the rest of the
// sentence. Being [[noreturn]], it can end a branch of a function that returns a value, or guard
// an optional that is dereferenced right after.
[[noreturn]] void fail(MLModelError::Code code, const fs::path& package, const std::string& message) {
    throw MLModelError(code, "model package " + package.string() + ": " + message);
}

// ---- Manifest.json ----

// "1.0.0" -> {1, 0, 0}; nothing for text that is not three dot-separated numbers.
std::optional<std::array<unsigned, 3>> versionOf(const std::string& text) {
    std::array<unsigned, 3> parts{};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t k = 0; k < 3; ++k) {
        auto [next, error] = std::from_chars(at, end, parts[k]);
        // For an unsigned number from_chars takes neither a sign nor leading space and reports
        // overflow as an error, so "-1.0.0", " 1.0.0" and "99999999999.0.0" all give nothing.
        if (error != std::errc{} || next == at) return std::nullopt;
        at = next;
        if (k < 2) {
            if (at == end || *at != '.') return std::nullopt;
            ++at;
        }
    }
    // Text left over after the third number is refused: "1.0.0-beta" stops here, while "1.0"
    // already failed above at its missing second dot.
    if (at != end) return std::nullopt;
    return parts;
}

// Decides on the text of the path alone and does not look at the disk. A ".." component is refused
// wherever it stands, so "a/../b" fails even though it would lead back inside. An empty path is
// refused first, which also makes relative[0] valid below.
bool staysInside(const std::string& relative) {
    if (relative.empty()) return false;
    const fs::path path(relative);
    if (path.is_absolute() || relative[0] == '/' || relative[0] == '\\') return false;
    for (const auto& part : path) {
        if (part == "..") return false;
    }
    return true;
}

// Checks the manifest and returns the path of the root model file, without testing that this file
// exists; read() finds that out when it opens it. An entry whose path is "a/model.mlmodel" gives
// "<package>/Data/a/model.mlmodel".
fs::path rootModelFile(const fs::path& package) {
    auto text = foundation::readFileIfPresent(package / "Manifest.json");
    if (!text) fail(MLModelError::Code::io, package, "has no Manifest.json");
    const json manifest = foundation::parseBoundedJson(*text);
    if (manifest.is_discarded() || !manifest.is_object())
        fail(MLModelError::Code::parameters, package, "Manifest.json is not a JSON object");
    auto version = manifest.find("fileFormatVersion");
    if (version == manifest.end() || !version->is_string())
        fail(MLModelError::Code::parameters, package, "Manifest.json has no fileFormatVersion");
    const auto parts = versionOf(version->get<std::string>());
    if (!parts)
        fail(MLModelError::Code::parameters, package,
             "Manifest.json has a malformed fileFormatVersion '" + version->get<std::string>() + "'");
    // Arrays compare number by number from the left, so {1, 0, 1} and {2, 0, 0} are greater and
    // refused, while {0, 9, 0} is not greater and passes.
    if (*parts > std::array<unsigned, 3>{1, 0, 0})
        fail(MLModelError::Code::unsupported, package,
             "Manifest.json has fileFormatVersion " + version->get<std::string>() +
                 "; only 1.0.0 is supported");
    auto items = manifest.find("itemInfoEntries");
    if (items == manifest.end() || !items->is_object())
        fail(MLModelError::Code::parameters, package, "Manifest.json has no itemInfoEntries");
    // Each entry is checked, not just the root one, so a malformed entry that nothing refers to
    // still refuses the package.
    for (const auto& [id, entry] : items->items()) {
        for (const char* key : {"author", "description", "name", "path"}) {
            // The order of the three tests matters: contains and the key lookup have meaning only
            // once the entry is known to be an object.
            if (!entry.is_object() || !entry.contains(key) || !entry[key].is_string())
                fail(MLModelError::Code::parameters, package,
                     "Manifest.json entry " + id + " has no '" + key + "'");
        }
        if (!staysInside(entry["path"].get<std::string>()))
            fail(MLModelError::Code::parameters, package,
                 "Manifest.json entry " + id + " has path '" + entry["path"].get<std::string>() +
                     "' outside the package");
    }
    auto root = manifest.find("rootModelIdentifier");
    // The last test makes sure that the identifier is a key of the entries. The lookup in the
    // return statement works on a const object, where nlohmann's operator[] has undefined
    // behaviour for a missing key.
    if (root == manifest.end() || !root->is_string() || !items->contains(root->get<std::string>()))
        fail(MLModelError::Code::parameters, package, "Manifest.json names no root model");
    return package / "Data" / (*items)[root->get<std::string>()]["path"].get<std::string>();
}

// ---- the protocol buffer ----

// Field numbers at the top level of a message, read without trusting it: the walk stops at anything
// malformed. Used only to name a model kind this runtime does not run.
std::vector<std::uint64_t> topLevelFields(const std::string& bytes) {
    std::vector<std::uint64_t> fields;
    std::size_t at = 0;
    // Decodes a base-128 number: seven bits per byte, lowest group first, with the high bit set
    // while more bytes follow. The shift limit allows ten bytes at most. It returns false when the
    // bytes run out or the tenth still asks for more.
    auto varint = [&](std::uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
            const auto byte = static_cast<std::uint8_t>(bytes[at++]);
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return true;
        }
        return false;
    };
    while (at < bytes.size()) {
        std::uint64_t key = 0, skip = 0;
        if (!varint(key)) break;
        // A key holds the field number above three bits of wire type. The bytes A2 1F decode to 34
        // + (31 << 7) = 4002, which is field 500 with wire type 2. The number is recorded before
        // the payload is skipped, so a field with a cut-off payload is still reported.
        fields.push_back(key >> 3);
        switch (key & 7) {
            case 0:
                if (!varint(skip)) return fields;
                break;
            case 1:
                skip = 8;
                // Comparing against the bytes that remain cannot wrap, because `at` never passes
                // the end. With a huge length read from the file, at + skip could wrap round and
                // look small.
                if (bytes.size() - at < skip) return fields;
                at += skip;
                break;
            case 2:
                if (!varint(skip) || bytes.size() - at < skip) return fields;
                at += static_cast<std::size_t>(skip);
                break;
            case 5:
                if (bytes.size() - at < 4) return fields;
                at += 4;
                break;
            // Wire types 3, 4, 6 and 7 end the walk; the fields found so far are returned.
            default:
                return fields;
        }
    }
    return fields;
}

// Gives the two kinds listed here by name and any other by number, so field 300 reads as "field
// 300" in the error message.
std::string kindName(std::uint64_t field) {
    switch (field) {
        case 202:
            return "'pipeline' (field 202)";
        case 500:
            return "'neuralNetwork' (field 500)";
        default:
            return "field " + std::to_string(field);
    }
}

// Large constants of the model file, planned as blobs of one weight file of the compiled bundle. They
// are read from the parsed model file when the bundle is written, so compiling never holds them in
// any other form.
struct ImmediateWeights {
    struct Blob {
        // Borrowed from the parsed model. The pointer stays valid because ModelPackage::Immediates
        // keeps that model alive next to the plan.
        const milproto::TensorValue* tensor = nullptr;
        mil::BlobDataType type = mil::BlobDataType::float32;
        std::uint64_t offset = 0;  // of the blob's metadata record; its data follows the record
        std::uint64_t size = 0;    // bytes of data
    };
    std::vector<Blob> blobs;
    std::uint64_t end = kBlobAlignment;  // where the next record goes (after the 64-byte header)
    std::string file;                    // as the program names it ("@model_path/weights/...")

    static constexpr std::uint64_t kBlobAlignment = 64;
    // Fewer elements stay literals of the program text: shapes, axes and scalars read best there.
    static constexpr std::int64_t kSmallestBlob = 16;
    // Stands for the file's name until the program is read and a name no package file has is known.
    static constexpr const char* kPendingFile = "\x01immediates";

    // Rounds up to the next multiple of 64 and leaves multiples alone: 64 stays 64, 65 becomes
    // 128.
    static std::uint64_t aligned(std::uint64_t offset) {
        return (offset + kBlobAlignment - 1) / kBlobAlignment * kBlobAlignment;
    }
    // Reserves room for one constant and returns the offset of its record, the number a BLOBFILE
    // value carries. For 100 float32 elements as the first blob, the record is at 64, the data
    // takes 400 bytes from 128 to 528, and `end` moves to 576 for the next one. No data is copied
    // here; writeImmediates() must later follow exactly these offsets.
    std::uint64_t add(const milproto::TensorValue& tensor, mil::BlobDataType type, std::int64_t count) {
        Blob blob;
        blob.tensor = &tensor;
        blob.type = type;
        blob.offset = end;
        const auto bits = static_cast<std::uint64_t>(mil::blobBits(static_cast<std::uint32_t>(type)));
        // Rounds up to whole bytes for packed types: 17 elements of 4 bits are 68 bits, which need
        // 9 bytes.
        blob.size = (static_cast<std::uint64_t>(count) * bits + 7) / 8;
        end = aligned(end + kBlobAlignment + blob.size);
        blobs.push_back(blob);
        return blob.offset;
    }
};

// Whether integer `v` is a value of element type `type` (floating types take every integer).
bool integerFits(std::int64_t v, mil::DType type) {
    // Types narrower than a byte: int4 is the signed one and runs from -8 to 7, the others start
    // at zero, so 4 unsigned bits hold 0 to 15.
    if (const int bits = mil::subByteBits(type)) {
        if (type == mil::DType::int4) return v >= -8 && v <= 7;
        return v >= 0 && v < (std::int64_t{1} << bits);
    }
    switch (type) {
        case mil::DType::bool_:
            return v == 0 || v == 1;
        case mil::DType::int8:
            return v >= INT8_MIN && v <= INT8_MAX;
        case mil::DType::uint8:
            return v >= 0 && v <= UINT8_MAX;
        case mil::DType::int16:
            return v >= INT16_MIN && v <= INT16_MAX;
        case mil::DType::uint16:
            return v >= 0 && v <= UINT16_MAX;
        case mil::DType::int32:
            return v >= INT32_MIN && v <= INT32_MAX;
        case mil::DType::uint32:
            return v >= 0 && v <= static_cast<std::int64_t>(UINT32_MAX);
        // The argument is signed, so for uint64 just the negative values are out of range.
        case mil::DType::uint64:
            return v >= 0;
        default:
            return true;
    }
}

// Converts the program of a package's model description, renaming values whose names program text cannot
// spell; names seen by callers (function inputs and results) must be spellable.
class ProgramReader {
public:
    // A budget of zero or less selects the default. It is divided by the size of one mil::Value to
    // get the number of elements that may be expanded. The reader keeps a reference to
    // `immediates`, which must outlive it and which it fills as it meets large constants.
    ProgramReader(const fs::path& package, ImmediateWeights& immediates, std::int64_t memoryBudgetBytes)
        : package_(package),
          immediates_(immediates),
          expandable_(static_cast<std::uint64_t>(memoryBudgetBytes > 0
                                                     ? memoryBudgetBytes
                                                     : ModelPackage::kDefaultCompileBudgetBytes) /
                      sizeof(mil::Value)),
          budget_(memoryBudgetBytes > 0 ? memoryBudgetBytes : ModelPackage::kDefaultCompileBudgetBytes) {}

    // BLOBFILE paths the package's own weight files are named by.
    const std::set<std::string>& weightFiles() const { return weightFiles_; }

    mil::Program program(const milproto::Program& source) {
        mil::Program result;
        // The file stores a single whole number, which program text writes with a minor part: 1
        // becomes "1.0".
        result.version = std::to_string(source.version()) + ".0";
        std::vector<std::string> names;
        for (const auto& [name, f] : source.functions()) names.push_back(name);
        // A protobuf map has no defined iteration order, so the names are sorted to give the same
        // program for the same model each time.
        std::sort(names.begin(), names.end());
        for (const auto& name : names)
            result.functions.push_back(function(name, source.functions().at(name)));
        return result;
    }

private:
    [[noreturn]] void malformed(const std::string& message) const {
        fail(MLModelError::Code::parameters, package_, message);
    }

    // Unlike valueName(), this refuses a name that text cannot spell, because a caller looks the
    // feature up by that exact name. The message uses function_, so function() sets it beforehand.
    std::string featureName(const std::string& name, const std::string& what) {
        if (!mil::isProgramName(name))
            malformed(what + " '" + name + "' of function '" + function_ + "' is not a usable feature name");
        return name;
    }

    // Returns a spellable name unchanged. Any other gets a fresh name once per function and the
    // same one afterwards, which keeps definitions and uses of a value joined. taken_ must already
    // hold the function's own names, or a fresh name could equal one of them.
    std::string valueName(const std::string& name) {
        if (mil::isProgramName(name)) return name;
        auto found = renamed_.find(name);
        if (found != renamed_.end()) return found->second;
        std::string fresh;
        do {
            // The counter grows on each try as well as with each rename, so the loop moves past
            // taken names and the numbers have gaps. With nothing taken, the first value gets
            // renamed_value_0, and the second has 1 + 1 and gets renamed_value_2.
            fresh = "renamed_value_" + std::to_string(renamed_.size() + collisions_++);
        } while (taken_.count(fresh));
        renamed_[name] = fresh;
        taken_.insert(fresh);
        return fresh;
    }

    // Converts a type, with `what` naming its place in error messages. An unknown dimension
    // becomes -1, which is fine for inputs and outputs but which value() refuses for a constant.
    mil::Type type(const milproto::ValueType& source, const std::string& what) {
        mil::Type t;
        switch (source.type_case()) {
            case milproto::ValueType::kTensorType: {
                const auto& tensor = source.tensortype();
                const auto dtype = package::dtypeForCode(tensor.datatype());
                if (!dtype)
                    malformed(what + " has unsupported data type " + std::to_string(tensor.datatype()));
                t.dtype = *dtype;
                if (tensor.rank() != tensor.dimensions_size() &&
                    !(tensor.rank() == 0 && tensor.dimensions_size() == 0))
                    malformed(what + " has rank " + std::to_string(tensor.rank()) + " but " +
                              std::to_string(tensor.dimensions_size()) + " dimensions");
                for (const auto& d : tensor.dimensions()) {
                    if (d.has_constant()) {
                        // The limit is tested before the cast to a signed number. Without it, a
                        // size of 2^64 - 1 would turn into -1 and be taken for an unknown
                        // dimension.
                        if (d.constant().size() > (std::uint64_t{1} << 40))
                            malformed(what + " has a huge dimension");
                        t.shape.push_back(static_cast<std::int64_t>(d.constant().size()));
                    } else {
                        t.shape.push_back(-1);
                    }
                }
                return t;
            }
            case milproto::ValueType::kStateType: {
                // The wrapped type has to be a tensor, so the call to type() below goes one level
                // deep and no further.
                if (!source.statetype().wrappedtype().has_tensortype())
                    malformed(what + " is a state that does not hold a tensor");
                mil::Type inner = type(source.statetype().wrappedtype(), what);
                t.kind = mil::Type::Kind::state;
                // The state repeats the data type and shape of its tensor, so they can be read
                // without opening the child; the full tensor type is kept as the child.
                t.dtype = inner.dtype;
                t.shape = inner.shape;
                t.children.push_back(std::move(inner));
                return t;
            }
            // For lists, tuples and dictionaries the kind alone is kept; their element types are
            // dropped.
            case milproto::ValueType::kListType:
                t.kind = mil::Type::Kind::list;
                return t;
            case milproto::ValueType::kTupleType:
                t.kind = mil::Type::Kind::tuple;
                return t;
            case milproto::ValueType::kDictionaryType:
                t.kind = mil::Type::Kind::dict;
                return t;
            default:
                malformed(what + " has no type");
        }
    }

    static mil::Value number(double v) {
        mil::Value n;
        n.kind = mil::Value::Kind::number;
        n.number = v;
        return n;
    }
    // Fills both forms of the number. The double rounds above 2^53, so 9007199254740993 becomes
    // 9007199254740992 there, while `integer` stays exact and isInteger marks it as such.
    static mil::Value integer(std::int64_t v) {
        mil::Value n;
        n.kind = mil::Value::Kind::number;
        n.integer = v;
        n.number = static_cast<double>(v);
        n.isInteger = true;
        return n;
    }

    // Elements stored as raw little-endian bytes.
    std::vector<mil::Value> fromBytes(const std::string& bytes, mil::DType dtype, std::int64_t count,
                                      const std::string& what) {
        std::vector<mil::Value> values;
        const int bits = package::storedBits(dtype);
        if (bits == 0) malformed(what + " stores " + mil::dtypeName(dtype) + " values as bytes");
        // The comparison is made in bits, so packed types work: three 4-bit values need 12 bits,
        // which two bytes cover and one does not. It comes before the reserve and the reads, which
        // rely on there being enough bytes. Extra bytes at the end are accepted.
        if (static_cast<std::uint64_t>(bytes.size()) * 8 <
            static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(bits))
            malformed(what + " holds " + std::to_string(bytes.size()) + " bytes, too few for " +
                      std::to_string(count) + " values");
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        values.reserve(static_cast<std::size_t>(count));
        for (std::int64_t k = 0; k < count; ++k) {
            if (dtype == mil::DType::int64 || dtype == mil::DType::uint64) {
                // Read as integers: a double cannot hold every 64-bit value, and one that rounds to
                // 2^63 has no int64 to become.
                std::uint64_t raw = 0;
                // memcpy is used because the bytes of a string need not be aligned for a 64-bit
                // read.
                std::memcpy(&raw, data + 8 * k, 8);
                if (dtype == mil::DType::uint64 && raw > static_cast<std::uint64_t>(INT64_MAX))
                    malformed(what + " holds the uint64 value " + std::to_string(raw) +
                              ", which a program constant cannot hold");
                values.push_back(integer(static_cast<std::int64_t>(raw)));
                continue;
            }
            const double v = package::storedElement(data, static_cast<std::size_t>(k), dtype);
            // The integer types that get here have at most 32 bits, which a double holds exactly,
            // so the cast back loses nothing.
            values.push_back(mil::isFloat(dtype) ? number(v) : integer(static_cast<std::int64_t>(v)));
        }
        return values;
    }

    // A large constant whose elements a blob holds as they are stored: planned as a blob of the
    // immediates' weight file, and a BLOBFILE value naming it. Nothing for the others.
    std::optional<mil::Value> streamed(const milproto::TensorValue& tensor, const mil::Type& type,
                                       std::int64_t count, const std::string& what) {
        // Each early return of nothing sends the constant back to value(), which expands it into
        // program values. A constant of 15 elements goes that way whatever its type; one of 16 may
        // become a blob.
        if (count < ImmediateWeights::kSmallestBlob) return std::nullopt;
        const auto blobType = mil::blobDataTypeFor(type.dtype);
        if (!blobType) return std::nullopt;
        switch (tensor.value_case()) {
            case milproto::TensorValue::kBytes: {
                const auto bits = static_cast<std::uint64_t>(package::storedBits(type.dtype));
                // The bytes are later copied into the weight file unchanged, which works just when
                // an element has the same width in both places.
                if (bits != static_cast<std::uint64_t>(mil::blobBits(static_cast<std::uint32_t>(*blobType))))
                    return std::nullopt;
                // Checked now because writeImmediates() writes the planned size straight from this
                // string and would otherwise read past its end.
                if (static_cast<std::uint64_t>(tensor.bytes().values().size()) * 8 <
                    static_cast<std::uint64_t>(count) * bits)
                    malformed(what + " holds " + std::to_string(tensor.bytes().values().size()) +
                              " bytes, too few for " + std::to_string(count) + " values");
                break;
            }
            case milproto::TensorValue::kFloats:
                // Floats can be copied as they lie in memory just for a 32-bit float type. If the
                // number of values disagrees with the shape, value() takes over and reports both
                // counts.
                if (type.dtype != mil::DType::fp32 || tensor.floats().values_size() != count)
                    return std::nullopt;
                break;
            // The same rule for integers: this list stores 32 bits per element, so an int8
            // constant kept in it is expanded by value(), which also checks the range of each
            // element.
            case milproto::TensorValue::kInts:
                if (type.dtype != mil::DType::int32 || tensor.ints().values_size() != count)
                    return std::nullopt;
                break;
            default:
                return std::nullopt;
        }
        mil::Value blob;
        blob.kind = mil::Value::Kind::blob;
        // A placeholder. The final name depends on the weight files of the whole program, so
        // nameImmediates() puts it in after the last function has been read.
        blob.text = ImmediateWeights::kPendingFile;
        blob.integer = static_cast<std::int64_t>(immediates_.add(tensor, *blobType, count));
        blob.isInteger = true;
        return blob;
    }

    // Counts elements about to become values of the program against the budget, before they do.
    void expand(std::int64_t count, const std::string& what) {
        // The total runs over all functions of the program, so many middling constants count as
        // much as one large one. Since it throws as soon as the limit is passed and one count is
        // at most 2^40, the sum stays far from overflowing.
        expanded_ += static_cast<std::uint64_t>(count);
        if (expanded_ > expandable_)
            fail(MLModelError::Code::parameters, package_,
                 "the constants of its model file need more than the memory budget of " +
                     std::to_string(budget_) + " bytes to compile (" + std::to_string(expanded_) +
                     " values as far as " + what + ")");
    }

    // Converts one constant into a typed value with a single item: a BLOBFILE reference, a bare
    // element for a scalar, or a list of elements for any other shape. A constant that is not a
    // tensor comes back as a list without a type.
    mil::Value value(const milproto::Value& source, const std::string& what) {
        mil::Value result;
        result.kind = mil::Value::Kind::typed;
        result.type = std::make_shared<mil::Type>(type(source.type(), what));
        const mil::Type& t = *result.type;
        if (source.has_blobfilevalue()) {
            if (!t.isTensor()) malformed(what + " reads a weight file but is not a tensor");
            mil::Value blob;
            blob.kind = mil::Value::Kind::blob;
            blob.text = source.blobfilevalue().filename();
            // Remembered so that the file made for large constants can be given a name that
            // differs from this one.
            weightFiles_.insert(blob.text);
            // The offset is unsigned in the file but kept in a signed integer; beyond INT64_MAX it
            // would become negative.
            if (source.blobfilevalue().offset() > static_cast<std::uint64_t>(INT64_MAX))
                malformed(what + " has a bad offset");
            blob.integer = static_cast<std::int64_t>(source.blobfilevalue().offset());
            blob.isInteger = true;
            result.items.push_back(std::move(blob));
            return result;
        }
        if (!source.has_immediatevalue() || !source.immediatevalue().has_tensor()) {
            // Tuples, lists and dictionaries: only in attributes nothing reads.
            result.kind = mil::Value::Kind::list;
            // The missing type is the mark by which attributes() knows such a value and drops it.
            result.type.reset();
            return result;
        }
        if (!t.isTensor()) malformed(what + " holds a tensor but its type is " + t.toString());
        // Has to run before the elements are counted, since a dimension of -1 would make the
        // product negative.
        for (auto d : t.shape)
            if (d < 0) malformed(what + " is a constant of unknown shape " + t.toString());
        // A zero anywhere in the shape makes the constant empty, however long its other axes: a
        // product taken in order would pass the limit before reaching it.
        std::int64_t count = std::find(t.shape.begin(), t.shape.end(), 0) != t.shape.end() ? 0 : 1;
        for (auto d : t.shape) {
            if (count == 0) break;
            // Divides first, so the product is never formed when it is too large: with a count of
            // 2^20 and a dimension of 2^21, the quotient 2^19 is smaller than the count and the
            // constant is refused. The divisor is not zero here, because a zero dimension has
            // already set the count to 0 and ended the loop.
            if (count > (std::int64_t{1} << 40) / d) malformed(what + " is too large");
            count *= d;
        }
        const auto& tensor = source.immediatevalue().tensor();
        // Tried before expand(), so a constant that becomes a blob costs nothing of the budget.
        if (auto blob = streamed(tensor, t, count, what)) {
            result.items.push_back(std::move(*blob));
            return result;
        }
        // Comes before the switch that fills `items`, so a constant over the budget is refused
        // before memory is spent on it.
        expand(count, what);
        std::vector<mil::Value> items;
        std::int64_t given = 0;
        // Refuses a value outside the declared type instead of cutting it down: 300 in a uint8
        // tensor is an error and does not become 44.
        auto whole = [&](std::int64_t v) {
            if (!integerFits(v, t.dtype))
                malformed(what + " holds the value " + std::to_string(v) + ", which its type " +
                          t.toString() + " cannot hold");
            return integer(v);
        };
        switch (tensor.value_case()) {
            case milproto::TensorValue::kFloats:
                given = tensor.floats().values_size();
                for (float v : tensor.floats().values()) items.push_back(number(v));
                break;
            case milproto::TensorValue::kDoubles:
                given = tensor.doubles().values_size();
                for (double v : tensor.doubles().values()) items.push_back(number(v));
                break;
            case milproto::TensorValue::kInts:
                given = tensor.ints().values_size();
                for (std::int32_t v : tensor.ints().values()) items.push_back(whole(v));
                break;
            case milproto::TensorValue::kLongInts:
                given = tensor.longints().values_size();
                for (std::int64_t v : tensor.longints().values()) items.push_back(whole(v));
                break;
            case milproto::TensorValue::kBools:
                given = tensor.bools().values_size();
                for (bool v : tensor.bools().values()) {
                    mil::Value b;
                    b.kind = mil::Value::Kind::boolean;
                    b.boolean = v;
                    items.push_back(b);
                }
                break;
            case milproto::TensorValue::kStrings:
                given = tensor.strings().values_size();
                for (const auto& v : tensor.strings().values()) {
                    mil::Value s;
                    s.kind = mil::Value::Kind::string;
                    s.text = v;
                    items.push_back(s);
                }
                break;
            case milproto::TensorValue::kBytes:
                items = fromBytes(tensor.bytes().values(), t.dtype, count, what);
                // fromBytes() has already compared the length with the shape and returns exactly
                // `count` values, so the test below holds for this case.
                given = count;
                break;
            default:
                malformed(what + " holds no values");
        }
        // Catches both too few and too many values. It also guarantees that items[0] exists for a
        // scalar, whose empty shape has a count of 1.
        if (given != count)
            malformed(what + " holds " + std::to_string(given) + " values but its type " + t.toString() +
                      " needs " + std::to_string(count));
        // A scalar holds its element directly, while shape [1] holds a list of one element; the
        // two stay distinct in the program.
        if (t.shape.empty()) {
            result.items.push_back(std::move(items[0]));
        } else {
            mil::Value list;
            list.kind = mil::Value::Kind::list;
            list.items = std::move(items);
            result.items.push_back(std::move(list));
        }
        return result;
    }

    std::map<std::string, mil::Value> attributes(
        const google::protobuf::Map<std::string, milproto::Value>& source, const std::string& what) {
        std::map<std::string, mil::Value> result;
        for (const auto& [name, v] : source) {
            if (!mil::isProgramName(name)) continue;  // text could not name it; nothing reads it
            mil::Value converted = value(v, what + " attribute '" + name + "'");
            // Leaves out values that were not tensors, recognised as a list without a type. A
            // typed constant is kept even when it has no elements.
            if (converted.kind == mil::Value::Kind::list && !converted.type) continue;
            result[name] = std::move(converted);
        }
        return result;
    }

    // `features` chooses how a name that text cannot spell is treated: refused for function
    // inputs, renamed for values inside the function. Error messages about the type quote the name
    // as the model file has it, not the new one.
    std::vector<std::pair<std::string, mil::Type>> typedNames(
        const google::protobuf::RepeatedPtrField<milproto::NamedValueType>& source, const std::string& what,
        bool features) {
        std::vector<std::pair<std::string, mil::Type>> result;
        for (const auto& named : source) {
            const std::string name = features ? featureName(named.name(), "input") : valueName(named.name());
            result.emplace_back(name, type(named.type(), what + " '" + named.name() + "'"));
        }
        return result;
    }

    // Converts the operations in their given order and calls itself for nested blocks. The nested
    // calls share the renaming tables of the function, so an inner operation that refers to an
    // outer renamed value gets the same new name.
    std::vector<mil::Operation> operations(const milproto::Block& block) {
        std::vector<mil::Operation> result;
        for (const auto& source : block.operations()) {
            mil::Operation op;
            op.opType = source.type();
            if (!mil::isProgramName(op.opType))
                malformed("an operation has the unusable type '" + op.opType + "'");
            const std::string what = "operation " + op.opType + " of function '" + function_ + "'";
            op.outputs = typedNames(source.outputs(), what + " output", false);
            std::vector<std::string> argumentNames;
            for (const auto& [name, argument] : source.inputs()) argumentNames.push_back(name);
            // Arguments come from a protobuf map without a defined order; sorting them makes the
            // resulting program repeatable.
            std::sort(argumentNames.begin(), argumentNames.end());
            for (const auto& name : argumentNames) {
                if (!mil::isProgramName(name))
                    malformed(what + " has the unusable argument name '" + name + "'");
                const auto& argument = source.inputs().at(name);
                mil::Argument arg;
                arg.name = name;
                std::vector<mil::Value> bound;
                for (const auto& binding : argument.arguments()) {
                    if (binding.has_value()) {
                        bound.push_back(value(binding.value(), what + " argument '" + name + "'"));
                    } else {
                        // A binding without a constant refers to another value by name. It goes
                        // through valueName(), the same path as the outputs, so that both sides of
                        // a rename agree.
                        mil::Value id;
                        id.kind = mil::Value::Kind::identifier;
                        id.text = valueName(binding.name());
                        bound.push_back(std::move(id));
                    }
                }
                if (bound.empty()) malformed(what + " argument '" + name + "' is bound to nothing");
                // One binding is stored as it is, several become a tuple in their given order. An
                // argument bound to x alone is thus the identifier x, while x and y give (x, y).
                if (bound.size() == 1) {
                    arg.value = std::move(bound[0]);
                } else {
                    arg.value.kind = mil::Value::Kind::tuple;
                    arg.value.items = std::move(bound);
                }
                op.arguments.push_back(std::move(arg));
            }
            op.attributes = attributes(source.attributes(), what);
            for (const auto& nested : source.blocks()) {
                mil::Block b;
                b.inputs = typedNames(nested.inputs(), what + " block input", false);
                b.operations = operations(nested);
                for (const auto& name : nested.outputs()) b.outputs.push_back(valueName(name));
                op.blocks.push_back(std::move(b));
            }
            result.push_back(std::move(op));
        }
        return result;
    }

    // Prepares the state shared by the helpers, then converts inputs, operations and results in
    // that order. The renaming tables start empty for each function; the weight file names and the
    // count of expanded elements carry on across functions.
    mil::Function function(const std::string& name, const milproto::Function& source) {
        // Set first because the messages of the other methods quote it.
        function_ = name;
        renamed_.clear();
        taken_.clear();
        collisions_ = 0;
        if (!mil::isProgramName(name))
            malformed("function '" + name + "' has a name program text cannot use");
        mil::Function f;
        f.name = name;
        f.opset = source.opset();
        if (!f.opset.empty() && !mil::isProgramName(f.opset))
            malformed("function '" + name + "' has an unusable opset '" + f.opset + "'");
        f.inputs = typedNames(source.inputs(), "input", true);
        // Input names are taken before anything is renamed, so a fresh name cannot hide an input,
        // even one that no operation uses.
        for (const auto& [n, t] : f.inputs) taken_.insert(n);
        const milproto::Block* block = nullptr;
        // Prefers the block made for the function's opset. If there is none but a single block
        // exists, that one is used; with several blocks and no match the function is refused
        // rather than guessing.
        auto own = source.block_specializations().find(source.opset());
        if (own != source.block_specializations().end()) {
            block = &own->second;
        } else if (source.block_specializations().size() == 1) {
            block = &source.block_specializations().begin()->second;
        }
        if (block == nullptr)
            malformed("function '" + name + "' has no block for its opset '" + f.opset + "'");
        // Must run before operations() creates the first new name. Otherwise a value that is
        // really called renamed_value_0 further down could clash with one handed out earlier.
        collectNames(*block);
        f.operations = operations(*block);
        // Results are seen by callers, so a result name that text cannot spell is an error here,
        // even though valueName() has given the value a new name inside the function.
        for (const auto& output : block->outputs()) f.outputs.push_back(featureName(output, "result"));
        return f;
    }

    // Every name a block uses (at any depth) that program text can spell: a renamed value must take
    // none of them.
    void collectNames(const milproto::Block& block) {
        auto take = [&](const std::string& name) {
            // Names that text cannot spell are passed over: a fresh name is spellable and so can
            // never equal one of them.
            if (mil::isProgramName(name)) taken_.insert(name);
        };
        for (const auto& named : block.inputs()) take(named.name());
        for (const auto& name : block.outputs()) take(name);
        for (const auto& op : block.operations()) {
            for (const auto& named : op.outputs()) take(named.name());
            for (const auto& [argument, bound] : op.inputs()) {
                for (const auto& binding : bound.arguments()) {
                    if (binding.has_name()) take(binding.name());
                }
            }
            for (const auto& nested : op.blocks()) collectNames(nested);
        }
    }

    fs::path package_;
    ImmediateWeights& immediates_;
    std::uint64_t expandable_;  // elements that may become program values
    // Kept in bytes for the error message; the limit itself is expandable_.
    std::int64_t budget_;
    std::uint64_t expanded_ = 0;
    std::set<std::string> weightFiles_;
    std::string function_;
    // From the name in the model file to the new name, for the current function.
    std::unordered_map<std::string, std::string> renamed_;
    std::set<std::string> taken_;
    std::size_t collisions_ = 0;
};

// ---- the description ----

class DescriptionReader {
public:
    explicit DescriptionReader(const fs::path& package) : package_(package) {}

    // Gives one schema entry per feature, in the order of the description. `states` tells which
    // kind of list this is, and feature() refuses an entry that belongs in the other kind.
    json schema(const google::protobuf::RepeatedPtrField<proto::FeatureDescription>& features, bool states) {
        json list = json::array();
        for (const auto& f : features) list.push_back(schemaEntryFor(feature(f, states)));
        return list;
    }

private:
    [[noreturn]] void malformed(const std::string& message) const {
        fail(MLModelError::Code::parameters, package_, message);
    }

    MLMultiArrayDataType arrayType(int code, const std::string& what) const {
        switch (code) {
            case proto::ArrayFeatureType::FLOAT32:
                return MLMultiArrayDataType::float32;
            case proto::ArrayFeatureType::DOUBLE:
                return MLMultiArrayDataType::float64;
            case proto::ArrayFeatureType::FLOAT16:
                return MLMultiArrayDataType::float16;
            case proto::ArrayFeatureType::INT32:
                return MLMultiArrayDataType::int32;
            default:
                malformed(what + " has unsupported array data type " + std::to_string(code));
        }
    }

    // Builds the data type, the default shape and the allowed shapes of an array. A negative
    // dimension in the default shape is refused; the default shape is filled in from the allowed
    // shapes when the description gives none.
    MLMultiArrayConstraint constraint(const proto::ArrayFeatureType& a, const std::string& what) const {
        MLMultiArrayConstraint c;
        c.dataType = arrayType(a.datatype(), what);
        for (auto d : a.shape()) {
            if (d < 0) malformed(what + " has a negative dimension");
            c.shape.push_back(d);
        }
        if (a.has_enumeratedshapes()) {
            c.shapeConstraint.type = MLMultiArrayShapeConstraintType::enumerated;
            for (const auto& s : a.enumeratedshapes().shapes())
                c.shapeConstraint.enumeratedShapes.emplace_back(s.shape().begin(), s.shape().end());
            if (c.shapeConstraint.enumeratedShapes.empty()) malformed(what + " enumerates no shapes");
            // Without a default shape, the first of the enumerated ones serves as it. The check
            // above makes sure there is a first one.
            if (c.shape.empty()) c.shape = c.shapeConstraint.enumeratedShapes[0];
        } else if (a.has_shaperange()) {
            c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
            for (const auto& r : a.shaperange().sizeranges()) {
                // The lower bound is unsigned in the file, so it is limited to 2^40 before the
                // cast to a signed number.
                if (r.lowerbound() > (std::uint64_t{1} << 40)) malformed(what + " has a huge lower bound");
                // Any negative upper bound is stored as -1, so readers have one value to test for.
                c.shapeConstraint.sizeRangeForDimension.emplace_back(
                    static_cast<std::int64_t>(r.lowerbound()), r.upperbound() < 0 ? -1 : r.upperbound());
            }
            if (c.shape.empty()) {
                // Without a default shape, the lower bounds form one: the ranges 1 to -1 and 80 to
                // 80 give [1, 80].
                for (const auto& [lo, hi] : c.shapeConstraint.sizeRangeForDimension) c.shape.push_back(lo);
            }
        }
        return c;
    }

    MLFeatureDescription feature(const proto::FeatureDescription& f, bool state) const {
        MLFeatureDescription d;
        d.name = f.name();
        d.isOptional = f.type().isoptional();
        const std::string what = "feature '" + f.name() + "'";
        if (d.name.empty()) malformed("a feature has no name");
        switch (f.type().Type_case()) {
            case proto::FeatureType::kInt64Type:
                d.type = MLFeatureType::int64;
                break;
            case proto::FeatureType::kDoubleType:
                d.type = MLFeatureType::double_;
                break;
            case proto::FeatureType::kStringType:
                d.type = MLFeatureType::string;
                break;
            case proto::FeatureType::kMultiArrayType:
                d.type = MLFeatureType::multiArray;
                d.multiArrayConstraint = constraint(f.type().multiarraytype(), what);
                break;
            case proto::FeatureType::kStateType: {
                d.type = MLFeatureType::state;
                const MLMultiArrayConstraint c = constraint(f.type().statetype().arraytype(), what);
                // A state keeps just its shape and data type. Enumerated shapes or ranges matter
                // here only in that they can supply the shape when none is given.
                d.stateConstraint = MLStateConstraint{c.shape, c.dataType};
                break;
            }
            case proto::FeatureType::kImageType:
                fail(MLModelError::Code::unsupported, package_,
                     what + " is an image; images are not supported");
            case proto::FeatureType::kDictionaryType:
            case proto::FeatureType::kSequenceType:
                fail(MLModelError::Code::unsupported, package_,
                     what + " is a dictionary or sequence; these are not supported");
            default:
                malformed(what + " has no type");
        }
        // Works in both directions: a state among the inputs or outputs is refused, and so is an
        // ordinary feature among the states.
        if (state != (d.type == MLFeatureType::state))
            malformed(what + (state ? " is listed as a state but is not one"
                                    : " is a state listed outside the states"));
        return d;
    }

    fs::path package_;
};

// Builds the metadata as an array holding one object, the form that read() unwraps again for its
// check. It needs the converted program in order to refuse a description that names a function the
// program lacks.
json describe(const fs::path& package, const proto::Model& model, const mil::Program& program) {
    DescriptionReader reader(package);
    const auto& d = model.description();
    json top = json::object();
    top["modelType"] = {{"name", "MLModelType_mlProgram"}};
    top["specificationVersion"] = model.specificationversion();
    top["inputSchema"] = reader.schema(d.input(), false);
    top["outputSchema"] = reader.schema(d.output(), false);
    top["stateSchema"] = reader.schema(d.state(), true);
    if (d.functions_size() > 0) {
        json functions = json::array();
        for (const auto& f : d.functions()) {
            if (program.function(f.name()) == nullptr)
                fail(MLModelError::Code::parameters, package,
                     "the description names function '" + f.name() + "' that the program does not have");
            functions.push_back({{"name", f.name()},
                                 {"inputSchema", reader.schema(f.input(), false)},
                                 {"outputSchema", reader.schema(f.output(), false)},
                                 {"stateSchema", reader.schema(f.state(), true)}});
        }
        top["functions"] = functions;
        std::string fallback = d.functions(0).name();
        // Without an explicit default, the first function of the description is the default one.
        const std::string name = d.defaultfunctionname().empty() ? fallback : d.defaultfunctionname();
        if (program.function(name) == nullptr)
            fail(MLModelError::Code::parameters, package,
                 "the default function '" + name + "' does not exist");
        top["defaultFunctionName"] = name;
        // The top-level schemas are the default function's.
        for (const auto& f : functions) {
            // Replaces the schemas read from the top of the description. If the default function
            // exists in the program but has no entry in the description's list, those earlier
            // schemas stay.
            if (f["name"] == name) {
                for (const char* key : {"inputSchema", "outputSchema", "stateSchema"}) top[key] = f[key];
            }
        }
    }
    const auto& m = d.metadata();
    top["shortDescription"] = m.shortdescription();
    top["version"] = m.versionstring();
    top["author"] = m.author();
    top["license"] = m.license();
    json user = json::object();
    // The json object sorts its keys, so the undefined order of the protobuf map does not reach
    // the written file.
    for (const auto& [key, value] : m.userdefined()) user[key] = value;
    top["userDefinedMetadata"] = user;
    return json::array({top});
}

// Adds the file name of each BLOBFILE value in the attributes and arguments, at any depth of items
// and nested blocks. The set joins repeated names, so a file read by many operations is later
// copied once.
void collectWeightFiles(const std::vector<mil::Operation>& operations, std::set<std::string>& files) {
    // A std::function because the lambda has to call itself, which it does through the captured
    // reference.
    std::function<void(const mil::Value&)> visit = [&](const mil::Value& v) {
        if (v.kind == mil::Value::Kind::blob) files.insert(v.text);
        for (const auto& item : v.items) visit(item);
    };
    for (const auto& op : operations) {
        for (const auto& [name, v] : op.attributes) visit(v);
        for (const auto& arg : op.arguments) visit(arg.value);
        for (const auto& block : op.blocks) collectWeightFiles(block.operations, files);
    }
}

// Names the immediates' weight file in every BLOBFILE value that waits for it.
void nameImmediates(std::vector<mil::Operation>& operations, const std::string& file) {
    // The same walk as in collectWeightFiles(), but changing the values. Names other than the
    // placeholder stay as they are.
    std::function<void(mil::Value&)> visit = [&](mil::Value& v) {
        if (v.kind == mil::Value::Kind::blob && v.text == ImmediateWeights::kPendingFile) v.text = file;
        for (auto& item : v.items) visit(item);
    };
    for (auto& op : operations) {
        for (auto& [name, v] : op.attributes) visit(v);
        for (auto& arg : op.arguments) visit(arg.value);
        for (auto& block : op.blocks) nameImmediates(block.operations, file);
    }
}

// Stands for the folder that holds the model file; it is cut off wherever such a name is turned
// into a path on disk.
const std::string kModelPath = "@model_path/";

// A weight file name of the form "@model_path/weights/immediates.bin" that names no file the package's
// program reads.
std::string freeWeightFileName(const std::set<std::string>& packageFiles) {
    std::set<fs::path> taken;
    for (const auto& name : packageFiles) {
        if (name.rfind(kModelPath, 0) == 0)
            taken.insert(fs::path(name.substr(kModelPath.size())).lexically_normal());
    }
    // Tries immediates.bin, immediates_1.bin, immediates_2.bin and so on. The set is finite, so
    // the loop ends.
    for (int k = 0;; ++k) {
        const std::string relative =
            "weights/immediates" + (k ? "_" + std::to_string(k) : std::string()) + ".bin";
        if (!taken.count(fs::path(relative))) return kModelPath + relative;
    }
}

// Writes as many bytes as the type T has, so the type at the call sets the file layout; callers
// spell out std::uint32_t for that reason.
template <class T>
void putLE(std::ostream& out, T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));  // little-endian hosts only, as the weight files
    out.write(raw, sizeof(T));
}

// Writes to - from zero bytes in pieces of up to 64, and nothing when `from` has already reached
// `to`.
void pad(std::ostream& out, std::uint64_t from, std::uint64_t to) {
    static const char zeros[64] = {};
    while (from < to) {
        const auto n = std::min<std::uint64_t>(to - from, sizeof zeros);
        out.write(zeros, static_cast<std::streamsize>(n));
        from += n;
    }
}

}  // namespace

// Joins the blob plan with the parsed model its pointers lead into; neither is of use without the
// other. read() sets it only if at least one constant was planned as a blob.
struct ModelPackage::Immediates {
    std::shared_ptr<const proto::Model> model;  // holds the tensors the blobs are read from
    ImmediateWeights weights;
};

// Loads the package in either form and checks it. A text model keeps its text word for word and
// may have no metadata at all; a protocol buffer is converted and gets its metadata from the
// description. Files are read but none are written.
ModelPackage ModelPackage::read(const fs::path& package, std::int64_t memoryBudgetBytes) {
    std::error_code error;
    // With an error_code the test does not throw, so a path that cannot be examined is reported in
    // the same way as one that is missing.
    if (!fs::is_directory(package, error)) fail(MLModelError::Code::io, package, "does not exist");
    ModelPackage result;
    result.path_ = package;
    result.modelFile_ = rootModelFile(package);
    auto bytes = foundation::readFileIfPresent(result.modelFile_);
    if (!bytes)
        fail(MLModelError::Code::io, package,
             "has no model file " + result.modelFile_.lexically_relative(package).string());
    const auto start = bytes->find_first_not_of(" \t\r\n");
    // The form is told from the content, not the file name: text starts with "program" after any
    // blanks, and anything else, an empty file included, is tried as a protocol buffer.
    if (start != std::string::npos && bytes->compare(start, 7, "program") == 0) {
        // Our own tools' text form: the program as MIL text, and metadata.json beside it when given.
        result.program_ =
            mil::parseProgram(*bytes, (package.filename() / result.modelFile_.filename()).string());
        // Moved just after the parser is done with it. writeBundle() puts this text into the
        // bundle instead of printing the program again.
        result.text_ = std::move(*bytes);
        if (auto metadata =
                foundation::readFileIfPresent(result.modelFile_.parent_path() / "metadata.json")) {
            result.metadata_ = foundation::parseBoundedJson(*metadata);
            if (result.metadata_.is_discarded())
                fail(MLModelError::Code::parameters, package,
                     "metadata.json is not valid JSON (or nested too deeply)");
        }
    } else {
        auto immediates = std::make_shared<Immediates>();
        auto parsed = std::make_shared<proto::Model>();
        immediates->model = parsed;
        proto::Model& model = *parsed;
        // Protobuf counts message sizes in an int, so larger files are refused before parsing.
        if (bytes->size() > static_cast<std::size_t>(INT32_MAX) || !model.ParseFromString(*bytes))
            fail(MLModelError::Code::parameters, package,
                 "model file " + result.modelFile_.filename().string() +
                     " is not a valid model description (a damaged protocol buffer)");
        if (!model.has_mlprogram()) {
            std::string kind = "none";
            // Fields 1, 2 and 10 are passed over because they do not tell the kind; the first
            // other field does. With the keys 1, 2 and 500 the message names 'neuralNetwork'. If
            // there is no other field, it says "none".
            for (auto field : topLevelFields(*bytes)) {
                if (field != 1 && field != 2 && field != 10) {
                    kind = kindName(field);
                    break;
                }
            }
            fail(MLModelError::Code::unsupported, package,
                 "unsupported model type " + kind + "; only ML programs (mlProgram) can be compiled");
        }
        // Drops the raw file before conversion, so it and the converted program are not in memory
        // together. The search for the kind above still needs these bytes, but that branch has
        // thrown by now.
        bytes.reset();  // the parsed model holds what is needed
        ProgramReader reader(package, immediates->weights, memoryBudgetBytes);
        result.program_ = reader.program(model.mlprogram());
        // The plan is complete once the whole program has been read. The name must be chosen and
        // put into the values before `immediates` is moved away.
        if (!immediates->weights.blobs.empty()) {
            immediates->weights.file = freeWeightFileName(reader.weightFiles());
            for (auto& f : result.program_.functions) nameImmediates(f.operations, immediates->weights.file);
            result.immediates_ = std::move(immediates);
        }
        result.metadata_ = describe(package, model, result.program_);
    }
    if (result.program_.functions.empty())
        fail(MLModelError::Code::parameters, package, "the program declares no function");
    // A description that disagrees with its program is refused now, not when the compiled bundle loads.
    const json& described =
        result.metadata_.is_array() && !result.metadata_.empty() ? result.metadata_[0] : result.metadata_;
    // A text model without metadata.json has null metadata here and skips the check.
    if (described.is_object()) {
        for (const auto& f : result.program_.functions)
            describeFunction(result.program_, described, f,
                             "model package " + package.string() + ": the description");
    }
    return result;
}

// Writes the bundle in an order that matters: weight files, planned blobs, program text, then
// metadata, which may have to be worked out by reading back the files written before it.
void ModelPackage::writeBundle(const fs::path& bundle) const {
    // Weights first: a program naming a weight file the package lacks is refused before anything else.
    std::set<std::string> files;
    for (const auto& f : program_.functions) collectWeightFiles(f.operations, files);
    // This file is produced by writeImmediates() and does not exist in the package, so looking for
    // it there would fail.
    if (immediates_) files.erase(immediates_->weights.file);
    static const std::string& prefix = kModelPath;
    const fs::path folder = modelFile_.parent_path();
    std::error_code error;
    fs::create_directories(bundle / "weights", error);
    if (error)
        fail(MLModelError::Code::io, path_, "cannot create " + bundle.string() + ": " + error.message());
    for (const auto& name : files) {
        // The name "@model_path/weights/weight.bin" passes and leads to weights/weight.bin beside
        // the model file. The prefix test comes first, so substr() below never starts beyond the
        // end of the name.
        if (name.rfind(prefix, 0) != 0 || !staysInside(name.substr(prefix.size())))
            fail(MLModelError::Code::parameters, path_,
                 "weight file '" + name + "' is not inside the package");
        const fs::path relative = fs::path(name.substr(prefix.size())).lexically_normal();
        if (!fs::is_regular_file(folder / relative, error))
            fail(MLModelError::Code::io, path_, "is missing weight file " + relative.string());
        // Its error is not tested here: if the folder is missing, the copy on the next line fails
        // and reports it.
        fs::create_directories((bundle / relative).parent_path(), error);
        // Existing files are overwritten, so the same bundle folder can be written again.
        fs::copy_file(folder / relative, bundle / relative, fs::copy_options::overwrite_existing, error);
        if (error)
            fail(MLModelError::Code::io, path_, "cannot copy " + relative.string() + ": " + error.message());
    }
    if (immediates_) writeImmediates(bundle);
    foundation::writeFileAtomically(bundle / "model.mil", text_ ? *text_ : mil::writeProgram(program_));
    // The runtime reads nothing from it, but complete bundles have one.
    foundation::writeFileAtomically(bundle / "coremldata.bin", std::string("voxtil-mil\n"));
    // Null just for a text model that came without metadata.json. The metadata is then derived
    // from the finished bundle, which is why model.mil and the weights must already be in place.
    if (!metadata_.is_null()) {
        foundation::writeFileAtomically(bundle / "metadata.json", metadata_.dump(2));
    } else {
        const ModelBundle compiled = ModelBundle::read(bundle);
        const MLModelDescription description = compiled.describe(compiled.function(std::nullopt));
        foundation::writeFileAtomically(bundle / "metadata.json", metadataFor(description).dump(2));
    }
}

// Blob storage version 2, written blob by blob straight from the parsed model file's tensors.
void ModelPackage::writeImmediates(const fs::path& bundle) const {
    const ImmediateWeights& weights = immediates_->weights;
    // Cuts off the "@model_path/" prefix, which freeWeightFileName() always puts in front.
    const fs::path file = bundle / weights.file.substr(kModelPath.size());
    std::error_code error;
    // A failure here shows up as a failure to open the file below.
    fs::create_directories(file.parent_path(), error);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) fail(MLModelError::Code::io, path_, "cannot write " + file.string());
    // The header is two 32-bit numbers, the blob count and the version, 8 bytes in all. The first
    // pad() in the loop fills it up to offset 64, where the first record was planned.
    putLE(out, static_cast<std::uint32_t>(weights.blobs.size()));
    putLE(out, std::uint32_t{2});
    std::uint64_t at = 8;
    for (const auto& blob : weights.blobs) {
        // Fills the gap between the end of the previous data and this record. After 400 bytes of
        // data from 128 to 528, it writes 48 zeros to reach 576.
        pad(out, at, blob.offset);
        putLE(out, std::uint32_t{0xDEADBEEFu});
        putLE(out, static_cast<std::uint32_t>(blob.type));
        putLE(out, blob.size);
        // The data offset counts from the start of the file, not from the record: a record at 64
        // points to 128.
        putLE(out, blob.offset + ImmediateWeights::kBlobAlignment);
        // The four fields above take 4 + 4 + 8 + 8 = 24 bytes; zeros fill the rest of the 64-byte
        // record.
        pad(out, blob.offset + 24, blob.offset + ImmediateWeights::kBlobAlignment);
        const milproto::TensorValue& tensor = *blob.tensor;
        const char* data = nullptr;
        switch (tensor.value_case()) {
            case milproto::TensorValue::kBytes:
                data = tensor.bytes().values().data();
                break;
            case milproto::TensorValue::kFloats:
                // Repeated floats lie next to each other in memory, so they can be written in one
                // piece. streamed() has made sure that the tensor has as many of them as the
                // planned size covers.
                data = reinterpret_cast<const char*>(tensor.floats().values().data());
                break;
            case milproto::TensorValue::kInts:
                data = reinterpret_cast<const char*>(tensor.ints().values().data());
                break;
            // Not reached for a planned blob, since streamed() accepts bytes, floats and ints and
            // nothing else.
            default:
                break;
        }
        // Writes the planned size, not the size of the tensor's storage, so surplus bytes in the
        // model file are left out and the next offset stays right.
        if (data != nullptr && blob.size > 0) out.write(data, static_cast<std::streamsize>(blob.size));
        at = blob.offset + ImmediateWeights::kBlobAlignment + blob.size;
    }
    // Ends the file on a multiple of 64: data that stops at 528 is followed by zeros up to 576.
    pad(out, at, std::max<std::uint64_t>(ImmediateWeights::aligned(at), ImmediateWeights::kBlobAlignment));
    // Flushing first brings out errors of writes still held in the buffer. A failed stream stays
    // failed, so this one test covers the writes above too.
    out.flush();
    if (!out) fail(MLModelError::Code::io, path_, "cannot write " + file.string());
}

}  // namespace platform::coreml
