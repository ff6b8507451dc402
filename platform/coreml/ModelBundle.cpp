/*
 * Loads a model folder and works out what its functions take and return. ModelBundle::read parses
 * the program and the optional metadata; describeFunction then builds a description per input,
 * state and output from the program's own types, lays the matching metadata entry over it and
 * checks that the result still fits the program. Content that does not fit is refused with an
 * error naming its source, so later code can rely on a description once it has one. metadataFor
 * goes the other way and writes a description as metadata JSON. The constraint methods at the end
 * test a concrete shape against a description and print it for messages.
 */
#include "platform/coreml/ModelBundle.h"

#include <set>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "platform/coreml/MLModelError.h"
#include "platform/coreml/mil/Numbers.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"

namespace platform::coreml {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The message continues the sentence begun with the bundle's path, so callers pass a verb phrase
// such as "does not exist". Missing or unreadable files get the io code, while bad content goes
// through metadataError with the parameters code.
[[noreturn]] void ioError(const fs::path& bundle, const std::string& message) {
    throw MLModelError(MLModelError::Code::io, "model bundle " + bundle.string() + " " + message);
}

// `source` names where the description comes from ("metadata.json of <bundle>").
[[noreturn]] void metadataError(const std::string& source, const std::string& message) {
    throw MLModelError(MLModelError::Code::parameters, source + ": " + message);
}

std::string sourceOf(const fs::path& bundle) {
    return "metadata.json of " + bundle.string();
}

// Unwraps typed values, however deeply nested, down to the first value that is not a typed
// wrapper. A typed value without items is returned as it is. The result refers into `v`, so `v`
// has to outlive it.
const mil::Value& plain(const mil::Value& v) {
    return v.kind == mil::Value::Kind::typed && !v.items.empty() ? plain(v.items[0]) : v;
}

// Numbers and booleans come back as their JSON text (7 as "7", true as "true"). A missing key,
// null, a list or an object gives an empty text, so callers cannot tell an absent key from an
// empty one and treat both as not given.
std::string textOf(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number() || it->is_boolean()) return it->dump();
    return {};
}

// Metadata may write a flag as a boolean, a whole number or a text. For texts the match is exact:
// "1" and "true" are set, while "True" or "yes" count as unset, as does a missing key.
bool flagOf(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    // Compared whole: a narrower read keeps the low bits, and 2^32 would be 0.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() != 0;
    // nlohmann's is_number_integer() is also true for unsigned numbers, so the unsigned test has
    // to come first; what arrives here is stored as signed.
    if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
    if (it->is_string()) return it->get<std::string>() == "1" || it->get<std::string>() == "true";
    return false;
}

// A JSON value or a text holding one (metadata.json writes shapes as text: "[1, 128, 3000]").
json jsonOf(const std::string& source, const json& object, const char* key) {
    // Null stands for "not given", whether the key is missing or its text is empty, and callers
    // test for it before they override anything. Text that does not parse is an error rather than
    // "not given".
    auto it = object.find(key);
    if (it == object.end()) return nullptr;
    if (!it->is_string()) return *it;
    const std::string text = it->get<std::string>();
    if (text.empty()) return nullptr;
    json parsed = foundation::parseBoundedJson(text);
    if (parsed.is_discarded()) metadataError(source, std::string("cannot read ") + key + " '" + text + "'");
    return parsed;
}

// Checks the form and not the sign: [1, -1] passes, because -1 is a legal open upper bound in a
// shape range. Whether the numbers make sense as sizes is decided later, in checkInput.
std::vector<std::int64_t> intList(const std::string& source, const json& value, const std::string& what) {
    std::vector<std::int64_t> result;
    if (!value.is_array()) metadataError(source, what + " is not a list of numbers");
    for (const auto& item : value) {
        const auto number = foundation::jsonInteger(item);
        if (!number) metadataError(source, what + " is not a list of whole numbers");
        result.push_back(*number);
    }
    return result;
}

// Shape hints a function carries in its FlexibleShapeInformation attribute.
struct FlexibleShapes {
    // The maps are keyed by input name. In `ranges` there is one (lower, upper) pair per
    // dimension, and a negative upper means no bound.
    std::map<std::string, std::vector<std::int64_t>> defaults;
    std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> ranges;
    std::map<std::string, std::vector<std::vector<std::int64_t>>> enumerated;
};

// Where a list of dimensions comes from, for the error when one is not a number a dimension can be.
struct ShapesOf {
    // The members are references, so an instance must not outlive the function and names it was
    // built from; flexibleShapes makes a new one for each dictionary entry.
    const std::string& source;
    const mil::Function& function;
    const std::string& name;
};

// Returns false when the value is not a list or tuple of numbers, which lets callers try another
// reading, but throws when a number cannot be a dimension. An empty list is a valid shape without
// dimensions. After a false return `out` may hold the numbers read before the mismatch, so it must
// not be used.
bool readIntList(const ShapesOf& of, const mil::Value& v, std::vector<std::int64_t>& out) {
    const mil::Value& p = plain(v);
    if (p.kind != mil::Value::Kind::list && p.kind != mil::Value::Kind::tuple) return false;
    out.clear();
    for (const auto& item : p.items) {
        const mil::Value& n = plain(item);
        if (n.kind != mil::Value::Kind::number) return false;
        auto refuse = [&](const std::string& shown) {
            metadataError(of.source, "function '" + of.function.name + "' gives '" + of.name +
                                         "' the flexible shape dimension " + shown +
                                         ", which no dimension can be");
        };
        if (n.isInteger) {
            // Digits past the signed 64-bit range keep their bits, a negative number (2^64 - 1 would be
            // -1, an open bound); as the floats past the range, they are no dimension.
            if (n.integer < 0 && n.number > 0) refuse(std::to_string(static_cast<std::uint64_t>(n.integer)));
            // Ordinary negative numbers get through: -1 is needed as the open upper bound of a
            // range.
            out.push_back(n.integer);
            continue;
        }
        // Only a float inside the 64-bit range converts to a dimension (NaN and 1e300 do not).
        const auto dimension = mil::truncatedWholeNumber(n.number);
        if (!dimension) refuse(mil::formatNumber(n.number));
        out.push_back(*dimension);
    }
    return true;
}

// Flattens nested lists into shapes. A flat {1, 80} is one shape; for {{1, 80}, {1, 160}} the
// outer list is no list of numbers, so the call recurses and adds two. The partly read `shape` is
// dropped in that case.
void collectShapes(const ShapesOf& of, const mil::Value& v, std::vector<std::vector<std::int64_t>>& out) {
    std::vector<std::int64_t> shape;
    if (readIntList(of, v, shape)) {
        out.push_back(shape);
        return;
    }
    for (const auto& item : plain(v).items) collectShapes(of, item, out);
}

// The attribute is read as a list of (kind, dictionary) pairs, where the kind says which of the
// three maps the dictionary fills. Parts of another form are skipped silently and unknown kinds
// are ignored; a number that cannot be a dimension still throws.
FlexibleShapes flexibleShapes(const std::string& source, const mil::Function& f) {
    FlexibleShapes result;
    auto attr = f.attributes.find("FlexibleShapeInformation");
    if (attr == f.attributes.end()) return result;
    for (const auto& entry : plain(attr->second).items) {
        const mil::Value& pair = plain(entry);
        if (pair.items.size() != 2) continue;
        const mil::Value& kind = plain(pair.items[0]);
        const mil::Value& dict = plain(pair.items[1]);
        if (kind.kind != mil::Value::Kind::string || dict.kind != mil::Value::Kind::dict) continue;
        // Dictionary items lie flat as key, value, key, value. Testing k + 1 keeps a last key
        // without a value from being read past the end, and avoids subtracting from an unsigned
        // size of zero.
        for (std::size_t k = 0; k + 1 < dict.items.size(); k += 2) {
            const mil::Value& name = plain(dict.items[k]);
            if (name.kind != mil::Value::Kind::string) continue;
            const mil::Value& value = dict.items[k + 1];
            const ShapesOf of{source, f, name.text};
            if (kind.text == "DefaultShapes") {
                std::vector<std::int64_t> shape;
                if (readIntList(of, value, shape)) result.defaults[name.text] = shape;
            } else if (kind.text == "RangeDims") {
                std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
                for (const auto& dim : plain(value).items) {
                    std::vector<std::int64_t> bounds;
                    // A dimension that is not a pair of numbers is left out, which makes the list
                    // shorter than the input's rank. fromType and extentsOf compare the two
                    // lengths and then ignore the whole list, so bounds do not slide onto the
                    // wrong dimension.
                    if (readIntList(of, dim, bounds) && bounds.size() == 2)
                        ranges.emplace_back(bounds[0], bounds[1]);
                }
                result.ranges[name.text] = ranges;
            } else if (kind.text == "EnumeratedShapes") {
                // Indexing creates the map entry even if no shape is collected, which is why
                // fromType also tests the list for being empty.
                collectShapes(of, value, result.enumerated[name.text]);
            }
        }
    }
    return result;
}

// A description from the program's own type of a value.
MLFeatureDescription fromType(const std::string& name, const mil::Type& type,
                              const FlexibleShapes* flexible) {
    // `flexible` is null for an output and set for an input or state. For an input's shape
    // constraint, enumerated shapes win over ranges, and ranges win over the bounds derived from
    // unknown dimensions; a static input with none of these keeps the default constraint.
    MLFeatureDescription d;
    d.name = name;
    MLMultiArrayConstraint c;
    c.dataType = arrayTypeFor(type.dtype);
    if (type.kind == mil::Type::Kind::state) {
        d.type = MLFeatureType::state;
        MLStateConstraint s;
        s.dataType = c.dataType;
        // A buffer is allocated from this shape, so an unknown dimension needs a concrete size:
        // {1, -1, 64} becomes {1, 1, 64}. Metadata may replace it later, and checkInput accepts
        // another size where the program leaves the dimension open.
        for (auto dim : type.shape) s.bufferShape.push_back(std::max<std::int64_t>(dim, 1));
        d.stateConstraint = s;
        return d;
    }
    d.type = MLFeatureType::multiArray;
    const bool dynamic = !type.hasStaticShape();
    if (flexible == nullptr) {
        // An output: its shape is known only when static.
        if (!dynamic) c.shape = type.shape;
        d.multiArrayConstraint = c;
        return d;
    }
    auto defaults = flexible->defaults.find(name);
    // The default shape is made concrete below: without a default from the program, a declared {1,
    // -1, 80} becomes {1, 1, 80}. The open dimension survives in the shape constraint, not here.
    c.shape = defaults != flexible->defaults.end() ? defaults->second : type.shape;
    for (auto& dim : c.shape) {
        if (dim < 0) dim = 1;
    }
    auto ranges = flexible->ranges.find(name);
    auto enumerated = flexible->enumerated.find(name);
    if (enumerated != flexible->enumerated.end() && !enumerated->second.empty()) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraintType::enumerated;
        c.shapeConstraint.enumeratedShapes = enumerated->second;
    } else if (ranges != flexible->ranges.end() && ranges->second.size() == type.shape.size()) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
        c.shapeConstraint.sizeRangeForDimension = ranges->second;
    } else if (dynamic) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
        // Fixed dimensions get equal bounds and unknown ones run from 1 upwards: {1, ?, 80} gives
        // (1, 1), (1, -1), (80, 80).
        for (auto dim : type.shape)
            c.shapeConstraint.sizeRangeForDimension.emplace_back(dim < 0 ? 1 : dim, dim < 0 ? -1 : dim);
    }
    d.multiArrayConstraint = c;
    return d;
}

// Applies one metadata.json schema entry over a description made from the program.
void applySchema(const std::string& source, const json& entry, MLFeatureDescription& d) {
    // A data type or shape the entry does not give keeps the value taken from the program.
    // isOptional is different: it is set from the entry each time, so a missing key makes the
    // feature required. Nothing here compares the entry with the program; checkInput and
    // checkOutput do that afterwards.
    const std::string type = textOf(entry, "type");
    d.isOptional = flagOf(entry, "isOptional");
    if (type == "Int64" || type == "Double" || type == "String") {
        d.type = type == "Int64" ? MLFeatureType::int64
                                 : (type == "Double" ? MLFeatureType::double_ : MLFeatureType::string);
        // A number or text has no array shape, so the constraint from the program is dropped and
        // the entry's remaining keys are not read.
        d.multiArrayConstraint.reset();
        return;
    }
    if (!type.empty() && type != "MultiArray" && type != "State") {
        metadataError(source, "feature '" + d.name + "' has unsupported type '" + type + "'");
    }
    const std::string dataType = textOf(entry, "dataType");
    std::optional<MLMultiArrayDataType> arrayType;
    if (!dataType.empty()) {
        // An unknown name is an error instead of a fallback to the program's type, since the two
        // could differ without notice.
        arrayType = arrayTypeNamed(dataType);
        if (!arrayType)
            metadataError(source, "feature '" + d.name + "' has unsupported data type '" + dataType + "'");
    }
    const json shape = jsonOf(source, entry, "shape");
    // Either side is enough to make this a state: the program's type or the entry's. An entry that
    // says "State" for a plain tensor input begins from an empty constraint here and is turned
    // down by checkInput.
    if (d.type == MLFeatureType::state || type == "State") {
        MLStateConstraint s = d.stateConstraint.value_or(MLStateConstraint{});
        if (arrayType) s.dataType = *arrayType;
        if (!shape.is_null()) s.bufferShape = intList(source, shape, "shape of '" + d.name + "'");
        d.type = MLFeatureType::state;
        d.stateConstraint = s;
        return;
    }
    MLMultiArrayConstraint c = d.multiArrayConstraint.value_or(MLMultiArrayConstraint{});
    if (arrayType) c.dataType = *arrayType;
    if (!shape.is_null()) c.shape = intList(source, shape, "shape of '" + d.name + "'");
    if (flagOf(entry, "hasShapeFlexibility")) {
        const json enumerated = jsonOf(source, entry, "enumeratedShapes");
        const json range = jsonOf(source, entry, "shapeRange");
        // Enumerated shapes are preferred when both forms are present, and an empty list falls
        // through to the range. If neither is a usable list, the constraint derived from the
        // program stays, although the flag is set.
        if (enumerated.is_array() && !enumerated.empty()) {
            c.shapeConstraint = {};
            c.shapeConstraint.type = MLMultiArrayShapeConstraintType::enumerated;
            for (const auto& s : enumerated)
                c.shapeConstraint.enumeratedShapes.push_back(
                    intList(source, s, "enumeratedShapes of '" + d.name + "'"));
        } else if (range.is_array()) {
            // Starts from an empty constraint so that bounds taken from the program do not remain
            // in front of the ones added here. "[[1, 1], [1, 3000]]" then yields the pairs (1, 1)
            // and (1, 3000).
            c.shapeConstraint = {};
            c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
            for (const auto& bounds : range) {
                auto pair = intList(source, bounds, "shapeRange of '" + d.name + "'");
                if (pair.size() != 2)
                    metadataError(source,
                                  "shapeRange of '" + d.name + "' needs [lower, upper] per dimension");
                c.shapeConstraint.sizeRangeForDimension.emplace_back(pair[0], pair[1]);
            }
        }
    } else if (!shape.is_null()) {
        // A shape given without flexibility is the one fixed shape, so ranges from the program are
        // cleared and allows() compares for equality. When the entry gives no shape, the program's
        // constraint stays.
        c.shapeConstraint = {};
    }
    d.type = MLFeatureType::multiArray;
    d.multiArrayConstraint = c;
}

// Indexes one schema list by feature name. The values point into the metadata JSON, which must
// stay alive and unchanged while the map is used. No entry, a missing key and a null list give an
// empty map, so a function without metadata is described from its program.
std::map<std::string, const json*> schemaEntries(const std::string& source, const json* entry,
                                                 const char* key) {
    std::map<std::string, const json*> result;
    if (entry == nullptr) return result;
    auto it = entry->find(key);
    if (it == entry->end() || it->is_null()) return result;
    if (!it->is_array()) metadataError(source, std::string(key) + " is not a list");
    for (const auto& item : *it) {
        if (!item.is_object())
            metadataError(source, std::string(key) + " holds an entry that is not an object");
        const std::string name = textOf(item, "name");
        if (name.empty()) metadataError(source, std::string(key) + " holds an entry without a name");
        // emplace keeps the first entry and reports the second as not inserted; refusing it avoids
        // ignoring one of two conflicting entries.
        if (!result.emplace(name, &item).second)
            metadataError(source, std::string(key) + " lists '" + name + "' twice");
    }
    return result;
}

// Writes {1, 128, 3000} as "[1, 128, 3000]" and no dimensions as "[]". schemaEntryFor stores this
// text in metadata and jsonOf parses it back, so it has to remain valid JSON.
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

// The name in the metadata comes first, then "main", then the first function declared. The
// metadata's name is not checked against the program here; ModelBundle::function reports it if no
// such function exists. front() needs a program with at least one function, which read() makes
// sure of.
std::string defaultFunctionOf(const mil::Program& program, const json& metadata) {
    if (metadata.is_object()) {
        const std::string name = textOf(metadata, "defaultFunctionName");
        if (!name.empty()) return name;
    }
    if (program.function("main")) return "main";
    return program.functions.front().name;
}

// ---- whether a description fits its function ----
// Predictions trust the description: an array it admits is bound to the function's input as it is.
// A description that admits types the function does not take, or a fixed shape other than the one it
// declares, would run the program on values its statements were never written for, so it is refused
// when the model is read.

bool holdsFloats(MLMultiArrayDataType type) {
    // Only the kind of number matters to the checks, not its width: an fp32 input described as
    // Float16 fits, while one described as Int32 is refused.
    return type != MLMultiArrayDataType::int32;
}

// The sizes one dimension may take (upper -1: no bound).
struct Extent {
    // The initial values admit any size from 0 up.
    std::int64_t lower = 0;
    std::int64_t upper = -1;
    bool admits(std::int64_t size) const { return size >= lower && (upper < 0 || size <= upper); }
    bool admits(std::int64_t lo, std::int64_t hi) const {
        return lo >= lower && (upper < 0 || (hi >= 0 && hi <= upper));
    }
};

// What the function takes for an input: its declared dimensions (`?` takes any size), widened by the
// ranges, enumerated and default shapes of its own flexible shape information.
std::vector<Extent> extentsOf(const std::string& name, const mil::Type& type,
                              const FlexibleShapes& flexible) {
    std::vector<Extent> extents;
    // A declared 80 becomes {80, 80} and `?` becomes {0, -1}.
    for (auto d : type.shape) extents.push_back(d < 0 ? Extent{0, -1} : Extent{d, d});
    // Grows an extent and does not shrink it: {80, 80} widened by (1, 3000) becomes {1, 3000}, and
    // by (1, -1) it becomes {1, -1}. An extent without an upper bound stays that way, whatever
    // `hi` is.
    auto widen = [&](std::size_t k, std::int64_t lo, std::int64_t hi) {
        extents[k].lower = std::min(extents[k].lower, std::max<std::int64_t>(lo, 0));
        if (extents[k].upper >= 0) extents[k].upper = hi < 0 ? -1 : std::max(extents[k].upper, hi);
    };
    if (auto r = flexible.ranges.find(name);
        r != flexible.ranges.end() && r->second.size() == extents.size()) {
        for (std::size_t k = 0; k < extents.size(); ++k) widen(k, r->second[k].first, r->second[k].second);
    }
    std::vector<std::vector<std::int64_t>> shapes;
    if (auto e = flexible.enumerated.find(name); e != flexible.enumerated.end()) shapes = e->second;
    if (auto d = flexible.defaults.find(name); d != flexible.defaults.end()) shapes.push_back(d->second);
    // Shapes widen the dimensions independently, so the result can admit mixtures that none of
    // them lists: {1, 80} and {2, 160} together also admit {1, 160}. Shapes of another rank are
    // passed over.
    for (const auto& shape : shapes) {
        if (shape.size() != extents.size()) continue;
        for (std::size_t k = 0; k < extents.size(); ++k) widen(k, shape[k], shape[k]);
    }
    return extents;
}

bool admitsShape(const std::vector<Extent>& extents, const std::vector<std::int64_t>& shape) {
    if (shape.size() != extents.size()) return false;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (!extents[k].admits(shape[k])) return false;
    }
    return true;
}

// Returns quietly when the description fits and throws otherwise. It runs on the final
// description, with or without a metadata entry, so flexible shapes that come from the program
// itself are checked too.
void checkInput(const std::string& source, const mil::Function& f, const mil::Type& type,
                const FlexibleShapes& flexible, const MLFeatureDescription& d) {
    const std::string what = "input '" + d.name + "' of function '" + f.name + "' (" + type.toString() + ")";
    // metadataError does not return, so neither does this. The code below depends on that: the
    // constraints are dereferenced right after the tests that refuse a missing or wrong one.
    auto refuse = [&](const std::string& message) { metadataError(source, what + " " + message); };
    if (type.kind == mil::Type::Kind::state) {
        if (d.type != MLFeatureType::state || !d.stateConstraint)
            refuse(std::string("is a state but is described as ") + featureTypeName(d.type));
        const MLStateConstraint& s = *d.stateConstraint;
        bool fits = s.bufferShape.size() == type.shape.size();
        // `fits` is part of the loop condition so that a rank mismatch stops the loop before
        // type.shape is read past its end. Sizes must be at least 1 and equal the declared ones,
        // except where the program leaves a dimension unknown.
        for (std::size_t k = 0; fits && k < s.bufferShape.size(); ++k)
            fits = s.bufferShape[k] >= 1 && (type.shape[k] < 0 || s.bufferShape[k] == type.shape[k]);
        if (!fits) refuse("is described with the buffer shape " + shapeText(s.bufferShape));
        if (holdsFloats(s.dataType) != mil::isFloat(type.dtype))
            refuse(std::string("is described as holding ") + dataTypeName(s.dataType));
        return;
    }
    if (!type.isTensor()) refuse("is not a tensor");
    // A number feature fills the input with one value.
    auto oneValue = [&] {
        // True when the dimensions are 1 or unknown, as in {1, ?}, and also for a tensor without
        // dimensions; {1, 80} is not one value.
        for (auto dim : type.shape) {
            if (dim >= 0 && dim != 1) return false;
        }
        return true;
    };
    switch (d.type) {
        case MLFeatureType::int64:
            // Whole numbers go to inputs that hold neither floats nor strings, and Double goes to
            // float inputs, so a number feature does not change kind on its way in.
            if (mil::isFloat(type.dtype) || type.dtype == mil::DType::string || !oneValue())
                refuse("is described as an Int64 number");
            return;
        case MLFeatureType::double_:
            if (!mil::isFloat(type.dtype) || !oneValue()) refuse("is described as a Double number");
            return;
        case MLFeatureType::multiArray:
            break;
        default:
            // Reached when a tensor input is described as a state or a string.
            refuse(std::string("is described as ") + featureTypeName(d.type));
    }
    const MLMultiArrayConstraint& c = *d.multiArrayConstraint;
    if (type.dtype == mil::DType::string || holdsFloats(c.dataType) != mil::isFloat(type.dtype))
        refuse(std::string("is described as holding ") + dataTypeName(c.dataType));
    const std::vector<Extent> extents = extentsOf(d.name, type, flexible);
    const auto& constraint = c.shapeConstraint;
    // Same number of dimensions and no negative size; a size of 0 is accepted.
    auto ofRank = [&](const std::vector<std::int64_t>& shape) {
        if (shape.size() != extents.size()) return false;
        for (auto dim : shape) {
            if (dim < 0) return false;
        }
        return true;
    };
    bool fits = true;
    switch (constraint.type) {
        case MLMultiArrayShapeConstraintType::unspecified:
            // The one shape every prediction binds: the function must take it.
            fits = admitsShape(extents, c.shape);
            break;
        // Flexible shapes are the model's own word that its program runs on sizes other than those it
        // declares (the runtime computes with the shapes it is given, as for `?`); they keep the rank.
        // Their default shape may be left out.
        case MLMultiArrayShapeConstraintType::enumerated:
            // Needs at least one enumerated shape, since allows() would otherwise refuse every
            // array. A single shape of the wrong rank makes the whole description unfit.
            fits = (c.shape.empty() || ofRank(c.shape)) && !constraint.enumeratedShapes.empty();
            for (const auto& shape : constraint.enumeratedShapes) fits = fits && ofRank(shape);
            break;
        case MLMultiArrayShapeConstraintType::range:
            fits = (c.shape.empty() || ofRank(c.shape)) &&
                   constraint.sizeRangeForDimension.size() == extents.size();
            // A negative upper bound is open, so [1, -1] fits, while [5, 3] admits no size and is
            // refused.
            for (const auto& [lo, hi] : constraint.sizeRangeForDimension)
                fits = fits && lo >= 0 && (hi < 0 || lo <= hi);
            break;
    }
    if (!fits) refuse("is described with shapes it does not take (" + c.toString() + ")");
}

// Compares the feature's type and the kind of its elements with the type the program declares.
// describeFunction calls it for outputs that have both a metadata entry and a declared type.
void checkOutput(const std::string& source, const mil::Function& f, const mil::Type& type,
                 const MLFeatureDescription& d) {
    const std::string what = "output '" + d.name + "' of function '" + f.name + "' (" + type.toString() + ")";
    if (d.type != MLFeatureType::multiArray || !d.multiArrayConstraint || !type.isTensor())
        metadataError(source, what + " is described as " + featureTypeName(d.type));
    const MLMultiArrayConstraint& c = *d.multiArrayConstraint;
    if (holdsFloats(c.dataType) != mil::isFloat(type.dtype))
        metadataError(source, what + " is described as holding " + dataTypeName(c.dataType));
    // Its shape is left alone: a prediction returns what the program computes, whatever the
    // description says, and the families check the shapes they read against what they expect.
}

}  // namespace

// Element types without an array type of their own are widened to Float32 if they are floats and
// mapped to Int32 otherwise. Strings also end up as Int32 here; checkInput refuses a string input
// described as an array.
MLMultiArrayDataType arrayTypeFor(mil::DType type) {
    switch (type) {
        case mil::DType::fp16:
            return MLMultiArrayDataType::float16;
        case mil::DType::fp64:
            return MLMultiArrayDataType::float64;
        default:
            return mil::isFloat(type) ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::int32;
    }
}

// Names must match exactly, and "Double" is a second name for Float64. An unknown name gives no
// value, which leaves it to the caller to raise an error that names the feature.
std::optional<MLMultiArrayDataType> arrayTypeNamed(const std::string& name) {
    if (name == "Float16") return MLMultiArrayDataType::float16;
    if (name == "Float32") return MLMultiArrayDataType::float32;
    if (name == "Float64" || name == "Double") return MLMultiArrayDataType::float64;
    if (name == "Int32") return MLMultiArrayDataType::int32;
    return std::nullopt;
}

// The tests run from the folder inwards so that the first problem gets its own message. They use
// the error_code overloads, so a path that cannot be examined is reported as missing instead of
// throwing a filesystem error. coremldata.bin is only tested for presence and is not read here.
ModelBundle ModelBundle::read(const fs::path& bundle) {
    std::error_code error;
    if (!fs::exists(bundle, error)) ioError(bundle, "does not exist");
    if (!fs::is_directory(bundle, error)) ioError(bundle, "is not a folder");
    if (!fs::is_regular_file(bundle / "coremldata.bin", error))
        ioError(bundle, "is incomplete: coremldata.bin is missing");
    const fs::path milPath = bundle / "model.mil";
    if (!fs::is_regular_file(milPath, error))
        ioError(bundle, "has no model.mil (only ML programs can be run)");
    auto text = foundation::readFileIfPresent(milPath);
    if (!text) ioError(bundle, "has an unreadable model.mil");
    ModelBundle result;
    result.path_ = bundle;
    // The second argument labels the text with the bundle's folder name and file name, not the
    // full path.
    result.program_ = mil::parseProgram(*text, (bundle.filename() / "model.mil").string());
    if (result.program_.functions.empty()) {
        throw MLModelError(MLModelError::Code::parameters,
                           "model.mil of " + bundle.string() + " declares no function");
    }
    // The metadata is optional. Without it describeFunction falls back to the program, and code
    // that uses metadata_ tests for an object first.
    const fs::path metadataPath = bundle / "metadata.json";
    if (fs::exists(metadataPath, error)) {
        auto metadata = foundation::readFileIfPresent(metadataPath);
        if (!metadata) ioError(bundle, "has an unreadable metadata.json");
        json parsed = foundation::parseBoundedJson(*metadata);
        if (parsed.is_discarded())
            metadataError(sourceOf(bundle), "is not valid JSON (or nested too deeply)");
        // Accepts the model object itself or a list holding it. Entries after the first in a list
        // are ignored.
        if (parsed.is_array()) {
            if (parsed.empty() || !parsed[0].is_object())
                metadataError(sourceOf(bundle), "does not describe a model");
            result.metadata_ = parsed[0];
        } else if (parsed.is_object()) {
            result.metadata_ = parsed;
        } else {
            metadataError(sourceOf(bundle), "does not describe a model");
        }
    }
    return result;
}

std::string ModelBundle::defaultFunctionName() const {
    return defaultFunctionOf(program_, metadata_);
}

// Without a name the default function is used. The returned reference points into this bundle's
// program, so the bundle must outlive it. The error lists the functions that exist, joined with
// commas.
const mil::Function& ModelBundle::function(const std::optional<std::string>& name) const {
    const std::string wanted = name.value_or(defaultFunctionName());
    if (const mil::Function* f = program_.function(wanted)) return *f;
    std::string available;
    for (const auto& f : program_.functions) available += (available.empty() ? "" : ", ") + f.name;
    throw MLModelError(
        MLModelError::Code::parameters,
        "model bundle " + path_.string() + " has no function '" + wanted + "' (it has " + available + ")");
}

MLModelDescription ModelBundle::describe(const mil::Function& f) const {
    return describeFunction(program_, metadata_, f, sourceOf(path_));
}

// `source` serves as the prefix of error messages. Inputs and states are handled first, then
// outputs, and after each group the metadata names that matched nothing are refused. `f` should be
// one of the functions of `program`, because its name decides which metadata applies.
MLModelDescription describeFunction(const mil::Program& program, const json& metadata, const mil::Function& f,
                                    const std::string& source) {
    MLModelDescription d;
    d.functionName = f.name;
    for (const auto& fn : program.functions) d.functionNames.push_back(fn.name);

    const json* entry = nullptr;
    if (metadata.is_object()) {
        auto functions = metadata.find("functions");
        if (functions != metadata.end() && functions->is_array()) {
            // The loop does not stop at a match, so the last entry with this name is the one used.
            for (const auto& candidate : *functions) {
                if (candidate.is_object() && textOf(candidate, "name") == f.name) entry = &candidate;
            }
        }
        // Top-level schemas describe the default function. Another function without an entry of
        // its own keeps a null `entry` and is described from the program alone, instead of
        // borrowing schemas that belong to a different function.
        if (entry == nullptr && f.name == defaultFunctionOf(program, metadata)) entry = &metadata;
    }
    const auto inputs = schemaEntries(source, entry, "inputSchema");
    const auto outputs = schemaEntries(source, entry, "outputSchema");
    const auto states = schemaEntries(source, entry, "stateSchema");
    const FlexibleShapes flexible = flexibleShapes(source, f);

    std::set<std::string> known;
    for (const auto& [name, type] : f.inputs) {
        known.insert(name);
        MLFeatureDescription desc = fromType(name, type, &flexible);
        const bool isState = type.kind == mil::Type::Kind::state;
        const json* schemaEntry = nullptr;
        // States are looked up in stateSchema first and then in inputSchema. The reverse is not
        // done: a plain input listed among the states gets no entry from there.
        if (auto it = (isState ? states : inputs).find(name); it != (isState ? states : inputs).end()) {
            schemaEntry = it->second;
        } else if (auto other = inputs.find(name); isState && other != inputs.end()) {
            schemaEntry = other->second;  // some writers list states among the inputs
        }
        if (schemaEntry) applySchema(source, *schemaEntry, desc);
        checkInput(source, f, type, flexible, desc);
        (isState ? d.stateDescriptionsByName : d.inputDescriptionsByName)[name] = desc;
    }
    // A name the function does not take, such as a misspelt one, would otherwise be dropped and
    // its settings lost without a word. `known` holds the states as well, so a state listed among
    // the inputs passes.
    for (const auto& [name, value] : inputs) {
        if (!known.count(name))
            metadataError(source, "names input '" + name + "' that function '" + f.name + "' does not take");
    }
    for (const auto& [name, value] : states) {
        if (!known.count(name))
            metadataError(source, "names state '" + name + "' that function '" + f.name + "' does not have");
    }

    // The declared type of each name a result may be, looked up once rather than per result: the
    // last top-level op of a name, and over it an input of that name (the last one).
    std::unordered_map<std::string_view, const mil::Type*> declaredTypes;
    // The keys view names owned by `f`, so the map must not outlive it. Inputs are entered after
    // the operations because their assignment has to overwrite an operation's output of the same
    // name.
    for (const auto& op : f.operations) {
        for (const auto& [n, t] : op.outputs) declaredTypes[n] = &t;
    }
    for (const auto& [n, t] : f.inputs) declaredTypes[n] = &t;
    std::set<std::string> returned;
    for (const std::string& name : f.outputs) {
        returned.insert(name);
        auto type = declaredTypes.find(name);
        const mil::Type* declared = type != declaredTypes.end() ? type->second : nullptr;
        // A result whose name has no declared type is described from an empty type, and
        // checkOutput is skipped for it because there is nothing to compare with. The null last
        // argument marks the description as an output's.
        MLFeatureDescription desc = fromType(name, declared ? *declared : mil::Type{}, nullptr);
        auto found = outputs.find(name);
        if (found != outputs.end()) {
            applySchema(source, *found->second, desc);
            if (declared) checkOutput(source, f, *declared, desc);
        }
        d.outputDescriptionsByName[name] = desc;
        // Keeps the order in which the function returns its results; the map beside it serves
        // lookups by name.
        d.outputNames.push_back(name);
    }
    for (const auto& [name, value] : outputs) {
        if (!returned.count(name))
            metadataError(source,
                          "names output '" + name + "' that function '" + f.name + "' does not return");
    }

    // These texts belong to the whole model and are read from the top level, not from the
    // function's entry. A missing one stays empty.
    if (metadata.is_object()) {
        d.metadata.author = textOf(metadata, "author");
        d.metadata.description = textOf(metadata, "shortDescription");
        d.metadata.version = textOf(metadata, "version");
        d.metadata.license = textOf(metadata, "license");
        auto user = metadata.find("userDefinedMetadata");
        if (user != metadata.end() && user->is_object()) {
            for (const auto& [key, value] : user->items()) {
                // Values that are not strings are kept as their JSON text: the number 3 becomes
                // "3".
                d.metadata.creatorDefined[key] = value.is_string() ? value.get<std::string>() : value.dump();
            }
        }
    }
    return d;
}

// The counterpart of applySchema: flags are written as "0" or "1" and shapes as text, the forms
// flagOf and jsonOf read back. An array described only by a data type still gets a shape, written
// as "[]".
json schemaEntryFor(const MLFeatureDescription& d) {
    json e = {{"name", d.name}, {"isOptional", d.isOptional ? "1" : "0"}, {"shortDescription", ""}};
    if (d.type == MLFeatureType::state && d.stateConstraint) {
        e["type"] = "State";
        e["dataType"] = dataTypeName(d.stateConstraint->dataType);
        e["shape"] = shapeText(d.stateConstraint->bufferShape);
        return e;
    }
    if (d.type != MLFeatureType::multiArray || !d.multiArrayConstraint) {
        e["type"] = featureTypeName(d.type);
        return e;
    }
    const auto& c = *d.multiArrayConstraint;
    e["type"] = "MultiArray";
    e["dataType"] = dataTypeName(c.dataType);
    e["shape"] = shapeText(c.shape);
    e["hasShapeFlexibility"] =
        c.shapeConstraint.type == MLMultiArrayShapeConstraintType::unspecified ? "0" : "1";
    if (c.shapeConstraint.type == MLMultiArrayShapeConstraintType::range) {
        std::string ranges = "[";
        for (std::size_t k = 0; k < c.shapeConstraint.sizeRangeForDimension.size(); ++k) {
            const auto& [lo, hi] = c.shapeConstraint.sizeRangeForDimension[k];
            // Bounds (1, 1) and (1, -1) give "[[1, 1], [1, -1]]" once the last bracket is added.
            // The -1 is written as it is, so an open bound is still open when read again.
            ranges += (k ? ", [" : "[") + std::to_string(lo) + ", " + std::to_string(hi) + "]";
        }
        e["shapeRange"] = ranges + "]";
    } else if (c.shapeConstraint.type == MLMultiArrayShapeConstraintType::enumerated) {
        std::string shapes = "[";
        for (std::size_t k = 0; k < c.shapeConstraint.enumeratedShapes.size(); ++k) {
            shapes += (k ? ", " : "") + shapeText(c.shapeConstraint.enumeratedShapes[k]);
        }
        e["enumeratedShapes"] = shapes + "]";
    }
    return e;
}

// Writes one function's description at the top level, inside a one-element list, which is a form
// read() accepts. No function name is written, so when it is read back the schemas apply to the
// program's default function.
json metadataFor(const MLModelDescription& description) {
    const auto& entry = schemaEntryFor;
    json object = json::object();
    object["modelType"] = {{"name", "MLModelType_mlProgram"}};
    // The lists are created up front so that the keys exist even when there is nothing to put in
    // them.
    object["inputSchema"] = json::array();
    object["outputSchema"] = json::array();
    object["stateSchema"] = json::array();
    for (const auto& [name, d] : description.inputDescriptionsByName)
        object["inputSchema"].push_back(entry(d));
    // Outputs follow outputNames to keep their order. at() throws for a name without a
    // description; describeFunction fills both together.
    for (const auto& name : description.outputNames)
        object["outputSchema"].push_back(entry(description.outputDescriptionsByName.at(name)));
    for (const auto& [name, d] : description.stateDescriptionsByName)
        object["stateSchema"].push_back(entry(d));
    object["userDefinedMetadata"] = description.metadata.creatorDefined;
    object["author"] = description.metadata.author;
    object["shortDescription"] = description.metadata.description;
    object["version"] = description.metadata.version;
    object["license"] = description.metadata.license;
    return json::array({object});
}

// Tells whether an array of this shape may be given. With no constraint and no known shape
// anything passes, as for an output whose size depends on the input. Ranges include both ends and
// need the same rank: (1, 1), (1, -1) accept {1, 3000} and refuse {2, 3000} and {1, 3000, 1}.
bool MLMultiArrayConstraint::allows(const std::vector<std::int64_t>& candidate) const {
    switch (shapeConstraint.type) {
        case MLMultiArrayShapeConstraintType::unspecified:
            return shape.empty() || candidate == shape;
        case MLMultiArrayShapeConstraintType::enumerated:
            for (const auto& s : shapeConstraint.enumeratedShapes) {
                if (s == candidate) return true;
            }
            return false;
        case MLMultiArrayShapeConstraintType::range: {
            const auto& ranges = shapeConstraint.sizeRangeForDimension;
            if (ranges.size() != candidate.size()) return false;
            for (std::size_t k = 0; k < ranges.size(); ++k) {
                if (candidate[k] < ranges[k].first) return false;
                if (ranges[k].second >= 0 && candidate[k] > ranges[k].second) return false;
            }
            return true;
        }
    }
    return false;
}

// Text for messages such as the one in checkInput. Equal bounds print as one number and an open
// end is left blank: (1, 1), (1, 3000), (80, -1) give "[1, 1...3000, 80...]".
std::string MLMultiArrayConstraint::toString() const {
    switch (shapeConstraint.type) {
        case MLMultiArrayShapeConstraintType::unspecified:
            return shapeText(shape);
        case MLMultiArrayShapeConstraintType::enumerated: {
            std::string text = "one of ";
            for (std::size_t k = 0; k < shapeConstraint.enumeratedShapes.size(); ++k) {
                text += (k ? ", " : "") + shapeText(shapeConstraint.enumeratedShapes[k]);
            }
            return text;
        }
        case MLMultiArrayShapeConstraintType::range: {
            std::string text = "[";
            const auto& ranges = shapeConstraint.sizeRangeForDimension;
            for (std::size_t k = 0; k < ranges.size(); ++k) {
                text += k ? ", " : "";
                if (ranges[k].first == ranges[k].second) {
                    text += std::to_string(ranges[k].first);
                } else {
                    text += std::to_string(ranges[k].first) + "..." +
                            (ranges[k].second < 0 ? "" : std::to_string(ranges[k].second));
                }
            }
            return text + "]";
        }
    }
    return {};
}

}  // namespace platform::coreml
