#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing {

// Writes a compiled model bundle (Name.mlmodelc) in the real layout, so a test makes a model in a few
// lines and loads it with the real runtime:
//
//   testing::BundleWriter bundle(tmp.path() / "Joint.mlmodelc");
//   bundle.weight("proj", values, {3, 4});                  // stored as fp16 unless told otherwise
//   bundle.program(R"(program(1.3)
//   {
//       func main<ios18>(tensor<fp32, [1, 4]> x) {
//           {{proj}}
//           tensor<fp32, [1, 3]> y = linear(x = x, weight = proj)[name = string("y")];
//       } -> (y);
//   })");
//   bundle.write();
//
// "{{name}}" in the program becomes the const statement that declares weight `name` from
// weights/weight.bin; blobfile(name) gives just its BLOBFILE(...) literal.
class BundleWriter {
public:
    // Storage types of weights (the blob data type codes of weight.bin).
    enum class WeightType : std::uint32_t {
        float16 = 1,
        float32 = 2,
        uint8 = 3,
        int8 = 4,
        bfloat16 = 5,
        int16 = 6,
        uint16 = 7,
        int4 = 8,
        uint1 = 9,
        uint2 = 10,
        uint4 = 11,
        uint3 = 12,
        uint6 = 13,
        int32 = 14,
        uint32 = 15,
    };

    // A metadata.json schema entry.
    struct Feature {
        std::string name;
        std::string type = "MultiArray";  // "MultiArray", "Int64", "Double", "String", "State"
        std::string dataType = "Float32";
        std::vector<std::int64_t> shape;
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // flexible: a range per dimension
        std::vector<std::vector<std::int64_t>> enumeratedShapes;    // flexible: a list of shapes
    };

    explicit BundleWriter(std::filesystem::path bundle);

    const std::filesystem::path& path() const { return path_; }

    // Adds a weight. Float values are rounded to the storage type; integer types take the values as
    // they are (sub-byte types are packed least significant bits first).
    BundleWriter& weight(const std::string& name, const std::vector<float>& values,
                         std::vector<std::int64_t> shape, WeightType type = WeightType::float16);
    BundleWriter& weight(const std::string& name, const std::vector<std::int32_t>& values,
                         std::vector<std::int64_t> shape, WeightType type);

    // Offset of the weight's blob record in weight.bin, as a BLOBFILE constant names it.
    std::uint64_t offset(const std::string& name) const;
    // BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(N)).
    std::string blobfile(const std::string& name) const;
    // The MIL type of the weight, e.g. tensor<fp16, [3, 4]>.
    std::string type(const std::string& name) const;
    // The const statement declaring the weight.
    std::string constant(const std::string& name) const;

    BundleWriter& program(std::string text);
    BundleWriter& input(Feature feature);
    BundleWriter& output(Feature feature);
    BundleWriter& state(Feature feature);
    BundleWriter& userMetadata(const std::string& key, const std::string& value);
    BundleWriter& author(std::string author);
    // Replaces the generated metadata.json with this exact text; an empty optional writes none.
    BundleWriter& metadataJson(std::optional<std::string> text);

    // The program with every "{{name}}" replaced.
    std::string programText() const;
    // The bytes of weights/weight.bin.
    std::vector<std::uint8_t> weightFileBytes() const;
    std::string metadataText() const;

    // Writes coremldata.bin, metadata.json, model.mil and weights/weight.bin under path().
    void write() const;
    // How writePackage stores the program: as MIL text (with metadata.json beside it; a form of our
    // own tools), or as real packages do, a model description in protocol buffer form whose
    // description (inputs, outputs, states per function, flexible shapes, user metadata) is what the
    // runtime would read from this bundle.
    enum class PackageForm { milText, protobuf };
    // Writes the same model as an uncompiled package: Manifest.json and Data/com.apple.CoreML/ with
    // model.mlmodel and weights/weight.bin.
    void writePackage(const std::filesystem::path& package, PackageForm form = PackageForm::milText) const;

private:
    struct Blob {
        std::string name;
        WeightType type;
        std::vector<std::int64_t> shape;
        std::vector<std::uint8_t> data;
        std::uint64_t offset = 0;
    };
    void addBlob(Blob blob);
    const Blob& blob(const std::string& name) const;

    std::filesystem::path path_;
    std::string program_;
    std::vector<Blob> blobs_;
    std::vector<Feature> inputs_, outputs_, states_;
    std::map<std::string, std::string> userMetadata_;
    std::string author_;
    bool customMetadata_ = false;
    std::optional<std::string> metadataText_;
};

}  // namespace testing
