/*
 * Collects weights, program text and interface descriptions in memory, then lays them out on disk
 * as a compiled model bundle or an uncompiled package. Adding a weight encodes its values and
 * fixes its offset in the weight file at once, so offsets and const statements can be asked for
 * before anything is written. Both write calls expand the placeholders in the program and
 * serialise the same blob list, which keeps the offsets named in the program in step with
 * weight.bin. Wrong value counts, duplicate weight names and unknown weights throw
 * std::invalid_argument; file errors throw std::runtime_error or a type derived from it.
 */
#include "testing/coreml/BundleWriter.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/accelerate/Float16.h"
#include "testing/coreml/ModelSpecification.h"

namespace testing {

namespace fs = std::filesystem;

namespace {

// Serves as the file header size, the record header size and the alignment of records; addBlob and
// weightFileBytes rely on the same value for the layout to agree.
constexpr std::uint64_t kAlign = 64;

// Rounds up to a multiple of 64 and leaves exact multiples alone: 152 gives 192, 128 stays 128.
std::uint64_t alignUp(std::uint64_t v) {
    return (v + kAlign - 1) / kAlign * kAlign;
}

// Stores value least significant byte first, whatever the byte order of the host. The caller must
// already have sized out to at + sizeof(T) bytes, as nothing is checked here.
template <class T>
void putLE(std::vector<std::uint8_t>& out, std::size_t at, T value) {
    // Widening to 64 bits before the shift keeps shifts of up to 56 bits defined for narrow types
    // too.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}

// Width of one stored element in bits; the integer overload of weight derives both the buffer size
// and the packing from it.
int bitsOf(BundleWriter::WeightType type) {
    using W = BundleWriter::WeightType;
    switch (type) {
        case W::float16:
        case W::bfloat16:
        case W::int16:
        case W::uint16:
            return 16;
        case W::float32:
        case W::int32:
        case W::uint32:
            return 32;
        case W::uint8:
        case W::int8:
            return 8;
        case W::int4:
        case W::uint4:
            return 4;
        case W::uint1:
            return 1;
        case W::uint2:
            return 2;
        case W::uint3:
            return 3;
        case W::uint6:
            return 6;
    }
    // Reached only by a value that is no enumerator. Leaving out a default label lets the compiler
    // warn when a new type has no case.
    return 8;
}

// Spells the element type as MIL text. A new WeightType needs a case both here and in bitsOf,
// because each falls back to a plain value rather than failing.
const char* milTypeOf(BundleWriter::WeightType type) {
    using W = BundleWriter::WeightType;
    switch (type) {
        case W::float16:
            return "fp16";
        case W::float32:
            return "fp32";
        case W::bfloat16:
            return "bf16";
        case W::uint8:
            return "uint8";
        case W::int8:
            return "int8";
        case W::int16:
            return "int16";
        case W::uint16:
            return "uint16";
        case W::int32:
            return "int32";
        case W::uint32:
            return "uint32";
        case W::int4:
            return "int4";
        case W::uint1:
            return "uint1";
        case W::uint2:
            return "uint2";
        case W::uint3:
            return "uint3";
        case W::uint4:
            return "uint4";
        case W::uint6:
            return "uint6";
    }
    return "fp32";
}

// Number of elements in a shape. An empty shape gives 1, so a scalar weight needs exactly one
// value, and a zero dimension gives 0.
std::int64_t countOf(const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

// Gives "[3, 4]" for {3, 4} and "[]" for an empty shape. The error messages, the MIL types and the
// metadata schema share this form.
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

// Replaces the whole file and creates missing parent directories first.
void writeBytes(const fs::path& path, const void* data, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // A failed open also leaves the stream in a failed state, so this one check covers opening and
    // writing.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeText(const fs::path& path, const std::string& text) {
    writeBytes(path, text.data(), text.size());
}

// Builds one schema entry. Flags and shapes are stored as strings, not as JSON booleans or arrays,
// and only array-like features carry a data type and shape.
nlohmann::json schemaEntry(const BundleWriter::Feature& f) {
    nlohmann::json e = {{"name", f.name}, {"type", f.type}, {"isOptional", "0"}, {"shortDescription", ""}};
    if (f.type == "MultiArray" || f.type == "State") {
        e["dataType"] = f.dataType;
        e["shape"] = shapeText(f.shape);
        const bool flexible = !f.ranges.empty() || !f.enumeratedShapes.empty();
        e["hasShapeFlexibility"] = flexible ? "1" : "0";
        // Ranges {1, 1} and {1, 512} become "[[1, 1], [1, 512]]": the first pair opens with a bare
        // bracket, later ones with a comma before it.
        if (!f.ranges.empty()) {
            std::string ranges = "[";
            for (std::size_t k = 0; k < f.ranges.size(); ++k) {
                ranges += (k ? ", [" : "[") + std::to_string(f.ranges[k].first) + ", " +
                          std::to_string(f.ranges[k].second) + "]";
            }
            e["shapeRange"] = ranges + "]";
        }
        if (!f.enumeratedShapes.empty()) {
            std::string shapes = "[";
            for (std::size_t k = 0; k < f.enumeratedShapes.size(); ++k)
                shapes += (k ? ", " : "") + shapeText(f.enumeratedShapes[k]);
            e["enumeratedShapes"] = shapes + "]";
        }
    }
    return e;
}

}  // namespace

BundleWriter::BundleWriter(fs::path bundle) : path_(std::move(bundle)) {}

// Fixes the blob's place in the weight file and takes ownership of it. Blobs are only appended, so
// an offset handed out earlier stays valid.
void BundleWriter::addBlob(Blob blob) {
    for (const auto& existing : blobs_) {
        if (existing.name == blob.name) throw std::invalid_argument("weight '" + blob.name + "' added twice");
    }
    // Records follow each other: record at a 64-byte boundary, data right after it, padded to 64.
    std::uint64_t next = kAlign;
    // The first record starts at 64, behind the file header. If it holds 24 bytes, its data spans
    // 128 to 152 and the next record starts at 192.
    if (!blobs_.empty()) next = alignUp(blobs_.back().offset + kAlign + blobs_.back().data.size());
    blob.offset = next;
    blobs_.push_back(std::move(blob));
}

// Encodes the three float formats itself and hands integer types to the integer overload after
// rounding. That overload sends only float formats back here, so the two cannot call each other
// endlessly.
BundleWriter& BundleWriter::weight(const std::string& name, const std::vector<float>& values,
                                   std::vector<std::int64_t> shape, WeightType type) {
    // Must run before shape is moved into the blob, since both the count and the message read it.
    if (static_cast<std::int64_t>(values.size()) != countOf(shape)) {
        throw std::invalid_argument("weight '" + name + "' has " + std::to_string(values.size()) +
                                    " values for shape " + shapeText(shape));
    }
    Blob blob{name, type, std::move(shape), {}, 0};
    switch (type) {
        case WeightType::float16:
            blob.data.resize(values.size() * 2);
            for (std::size_t k = 0; k < values.size(); ++k)
                putLE(blob.data, 2 * k, platform::accelerate::floatToHalfBits(values[k]));
            break;
        case WeightType::float32:
            blob.data.resize(values.size() * 4);
            if (!values.empty()) std::memcpy(blob.data.data(), values.data(), blob.data.size());
            break;
        // Keeps the upper half of each float32 bit pattern: 1.0f is 0x3F800000 and is stored as
        // 0x3F80.
        case WeightType::bfloat16:
            blob.data.resize(values.size() * 2);
            for (std::size_t k = 0; k < values.size(); ++k) {
                std::uint32_t bits;
                std::memcpy(&bits, &values[k], 4);
                putLE(blob.data, 2 * k, static_cast<std::uint16_t>(bits >> 16));
            }
            break;
        default: {
            // lround takes halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
            std::vector<std::int32_t> ints(values.size());
            for (std::size_t k = 0; k < values.size(); ++k)
                ints[k] = static_cast<std::int32_t>(std::lround(values[k]));
            // The parameter shape was moved into blob above, so the shape has to come from there.
            // This partly built blob is then dropped, and the other overload adds its own.
            return weight(name, ints, blob.shape, type);
        }
    }
    addBlob(std::move(blob));
    return *this;
}

// Packs integers at the width of the type without a range check: bits above the width are dropped,
// so -1 as int4 is stored as 1111 and 16 as uint4 as 0.
BundleWriter& BundleWriter::weight(const std::string& name, const std::vector<std::int32_t>& values,
                                   std::vector<std::int64_t> shape, WeightType type) {
    if (static_cast<std::int64_t>(values.size()) != countOf(shape)) {
        throw std::invalid_argument("weight '" + name + "' has " + std::to_string(values.size()) +
                                    " values for shape " + shapeText(shape));
    }
    if (type == WeightType::float16 || type == WeightType::float32 || type == WeightType::bfloat16) {
        return weight(name, std::vector<float>(values.begin(), values.end()), std::move(shape), type);
    }
    Blob blob{name, type, std::move(shape), {}, 0};
    const int bits = bitsOf(type);
    // Rounds the bit count up to whole bytes, so three uint3 values (9 bits) take 2 bytes. The
    // zero fill matters because the sub-byte path below only sets bits and never clears them.
    blob.data.assign((values.size() * static_cast<std::size_t>(bits) + 7) / 8, 0);
    for (std::size_t k = 0; k < values.size(); ++k) {
        const auto v = static_cast<std::uint32_t>(values[k]);
        if (bits >= 8) {
            for (int b = 0; b < bits / 8; ++b)
                blob.data[k * static_cast<std::size_t>(bits / 8) + static_cast<std::size_t>(b)] =
                    static_cast<std::uint8_t>(v >> (8 * b));
        } else {
            // Elements are laid end to end and may straddle bytes. For uint3 values {5, 3}, 101
            // fills bits 0 to 2 and 011 fills bits 3 to 5, giving the byte 0x1D; a third value
            // would use bits 6 to 8.
            for (int b = 0; b < bits; ++b) {
                const std::size_t bit = k * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
                if (v & (1u << b))
                    blob.data[bit / 8] = static_cast<std::uint8_t>(blob.data[bit / 8] | (1u << (bit % 8)));
            }
        }
    }
    addBlob(std::move(blob));
    return *this;
}

// The returned reference points into blobs_, so it must not be kept across a later weight call,
// which may reallocate the vector.
const BundleWriter::Blob& BundleWriter::blob(const std::string& name) const {
    for (const auto& b : blobs_) {
        if (b.name == name) return b;
    }
    throw std::invalid_argument("no weight named '" + name + "'");
}

std::uint64_t BundleWriter::offset(const std::string& name) const {
    return blob(name).offset;
}

std::string BundleWriter::blobfile(const std::string& name) const {
    return "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
           std::to_string(offset(name)) + "))";
}

std::string BundleWriter::type(const std::string& name) const {
    const Blob& b = blob(name);
    return std::string("tensor<") + milTypeOf(b.type) + ", " + shapeText(b.shape) + ">";
}

// The type appears twice because MIL wants it on the declared variable and again around the file
// literal. The weight name becomes both the variable and the operation name, so it has to be a
// valid identifier in the program.
std::string BundleWriter::constant(const std::string& name) const {
    const std::string t = type(name);
    return t + " " + name + " = const()[name = string(\"" + name + "\"), val = " + t + "(" + blobfile(name) +
           ")];";
}

BundleWriter& BundleWriter::program(std::string text) {
    program_ = std::move(text);
    return *this;
}

BundleWriter& BundleWriter::input(Feature feature) {
    inputs_.push_back(std::move(feature));
    return *this;
}

BundleWriter& BundleWriter::output(Feature feature) {
    outputs_.push_back(std::move(feature));
    return *this;
}

// Overrides whatever type the caller set, so schemaEntry writes the data type and shape for it.
BundleWriter& BundleWriter::state(Feature feature) {
    feature.type = "State";
    states_.push_back(std::move(feature));
    return *this;
}

BundleWriter& BundleWriter::userMetadata(const std::string& key, const std::string& value) {
    userMetadata_[key] = value;
    return *this;
}

BundleWriter& BundleWriter::author(std::string author) {
    author_ = std::move(author);
    return *this;
}

BundleWriter& BundleWriter::metadataJson(std::optional<std::string> text) {
    // Separates "no metadata wanted" from "nothing set": after a call with an empty optional, the
    // flag is true and the text is absent, and the write methods then skip the metadata.
    customMetadata_ = true;
    metadataText_ = std::move(text);
    return *this;
}

std::string BundleWriter::programText() const {
    std::string text = program_;
    for (const auto& b : blobs_) {
        const std::string placeholder = "{{" + b.name + "}}";
        // The search restarts at the front after each replacement, and ends because the inserted
        // statement holds no double-brace placeholder for this weight. Placeholders that match no
        // weight are left in the text.
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
            text.replace(at, placeholder.size(), constant(b.name));
        }
    }
    return text;
}

// Serialises a 64-byte file header followed by the blobs at the offsets addBlob chose. Without
// weights the result is just the header.
std::vector<std::uint8_t> BundleWriter::weightFileBytes() const {
    std::uint64_t size = kAlign;
    // Offsets grow, so the value left by the last blob is the file size, padded to 64.
    for (const auto& b : blobs_) size = alignUp(b.offset + kAlign + b.data.size());
    std::vector<std::uint8_t> bytes(size, 0);
    putLE(bytes, 0, static_cast<std::uint32_t>(blobs_.size()));
    putLE(bytes, 4, std::uint32_t{2});
    for (const auto& b : blobs_) {
        // The record stores the position of its data counted from the start of the file, not from
        // the record. A record at 64 therefore points to 128.
        const std::uint64_t data = b.offset + kAlign;
        putLE(bytes, b.offset, std::uint32_t{0xDEADBEEF});
        // Enumerator values go to disk as they are, so renumbering WeightType would change the
        // file format.
        putLE(bytes, b.offset + 4, static_cast<std::uint32_t>(b.type));
        putLE(bytes, b.offset + 8, static_cast<std::uint64_t>(b.data.size()));
        putLE(bytes, b.offset + 16, data);
        if (!b.data.empty()) std::memcpy(bytes.data() + data, b.data.data(), b.data.size());
    }
    return bytes;
}

std::string BundleWriter::metadataText() const {
    if (customMetadata_) return metadataText_.value_or("");
    nlohmann::json entry = {{"modelType", {{"name", "MLModelType_mlProgram"}}},
                            {"metadataOutputVersion", "3.0"},
                            {"specificationVersion", 9},
                            {"author", author_},
                            {"shortDescription", ""},
                            {"userDefinedMetadata", userMetadata_}};
    // Set up front so that a schema without features appears as an empty array instead of being
    // absent.
    entry["inputSchema"] = nlohmann::json::array();
    entry["outputSchema"] = nlohmann::json::array();
    entry["stateSchema"] = nlohmann::json::array();
    for (const auto& f : inputs_) entry["inputSchema"].push_back(schemaEntry(f));
    for (const auto& f : outputs_) entry["outputSchema"].push_back(schemaEntry(f));
    for (const auto& f : states_) entry["stateSchema"].push_back(schemaEntry(f));
    return nlohmann::json::array({entry}).dump(2);
}

void BundleWriter::write() const {
    fs::create_directories(path_ / "weights");
    // The runtime never reads it; compiled bundles always carry one.
    writeText(path_ / "coremldata.bin", std::string("voxtil-test-bundle\n"));
    if (!customMetadata_ || metadataText_) writeText(path_ / "metadata.json", metadataText());
    writeText(path_ / "model.mil", programText());
    const auto bytes = weightFileBytes();
    writeBytes(path_ / "weights" / "weight.bin", bytes.data(), bytes.size());
}

// Unlike write, this ignores path() and puts everything under the given package directory.
void BundleWriter::writePackage(const fs::path& package, PackageForm form) const {
    const fs::path data = package / "Data" / "com.apple.CoreML";
    fs::create_directories(data / "weights");
    // The root identifier must equal the key of the model entry, and the item paths are relative
    // to the Data directory.
    const nlohmann::json manifest = {{"fileFormatVersion", "1.0.0"},
                                     {"itemInfoEntries",
                                      {{"8A2C6F0E-0000-4000-8000-000000000001",
                                        {{"author", "com.apple.CoreML"},
                                         {"description", "CoreML Model Specification"},
                                         {"name", "model.mlmodel"},
                                         {"path", "com.apple.CoreML/model.mlmodel"}}},
                                       {"8A2C6F0E-0000-4000-8000-000000000002",
                                        {{"author", "com.apple.CoreML"},
                                         {"description", "CoreML Model Weights"},
                                         {"name", "weights"},
                                         {"path", "com.apple.CoreML/weights"}}}}},
                                     {"rootModelIdentifier", "8A2C6F0E-0000-4000-8000-000000000001"}};
    writeText(package / "Manifest.json", manifest.dump(2));
    const bool hasMetadata = !customMetadata_ || metadataText_;
    // In protobuf form the metadata travels inside the model description, so no metadata.json is
    // written; in text form it sits beside the program.
    if (form == PackageForm::protobuf) {
        writeText(
            data / "model.mlmodel",
            modelSpecification(programText(), hasMetadata ? std::optional(metadataText()) : std::nullopt));
    } else {
        writeText(data / "model.mlmodel", programText());
        if (hasMetadata) writeText(data / "metadata.json", metadataText());
    }
    const auto bytes = weightFileBytes();
    writeBytes(data / "weights" / "weight.bin", bytes.data(), bytes.size());
}

}  // namespace testing
