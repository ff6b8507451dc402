// Targets for the model files a hub may serve: the program text, a whole bundle loaded (which runs
// constant folding) and one run, the weight blob file, metadata.json and an uncompiled package's
// model file (read, compiled and loaded).
#include <cstring>
#include <map>
#include <string>

#include "fuzz/Targets.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/ModelBundle.h"
#include "platform/coreml/mil/Program.h"
#include "platform/coreml/mil/WeightFile.h"
#include "platform/coreml/package/ModelPackage.h"

namespace voxtil::fuzz {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLFeatureType;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLModelError;

// A program for the metadata target: small, valid, with one input and one output to describe.
constexpr std::string_view kSmallProgram = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 4]> x) {
        tensor<fp32, [1, 4]> y = relu(x = x)[name = string("y")];
    } -> (y);
}
)";

// What a fuzzed model may take: small enough that every input runs in moments.
MLModelConfiguration limited() {
    MLModelConfiguration configuration;
    configuration.memoryBudgetBytes = 16 << 20;
    configuration.maxLoopRounds = 1000;
    return configuration;
}

// An array of the constraint's shape (the smallest a flexible input takes) holding small values of
// both signs; nothing when that is larger than a fuzzed model should be fed.
std::shared_ptr<platform::coreml::MLMultiArray> inputArray(
    const platform::coreml::MLMultiArrayConstraint& c) {
    using platform::coreml::MLMultiArrayShapeConstraintType;
    std::vector<std::int64_t> shape = c.shape;
    if (c.shapeConstraint.type == MLMultiArrayShapeConstraintType::enumerated &&
        !c.shapeConstraint.enumeratedShapes.empty())
        shape = c.shapeConstraint.enumeratedShapes.front();
    if (c.shapeConstraint.type == MLMultiArrayShapeConstraintType::range &&
        c.shapeConstraint.sizeRangeForDimension.size() == shape.size()) {
        for (std::size_t k = 0; k < shape.size(); ++k)
            shape[k] = c.shapeConstraint.sizeRangeForDimension[k].first;
    }
    std::int64_t count = 1;
    for (auto d : shape) {
        if (d < 0 || d > (1 << 16)) return nullptr;
        count *= d;
        if (count > (1 << 16)) return nullptr;
    }
    auto array = platform::coreml::MLMultiArray::create(shape, c.dataType);
    for (std::int64_t k = 0; k < count; ++k) array->setValue(k, static_cast<double>(k % 5 - 2) * 0.75);
    return array;
}

fs::path freshBundle(const char* name) {
    const fs::path bundle = scratch() / name;
    fs::remove_all(bundle);
    fs::create_directories(bundle / "weights");
    writeFile(bundle / "coremldata.bin", std::string_view());
    return bundle;
}

}  // namespace

int milText(const std::uint8_t* data, std::size_t size) {
    try {
        platform::coreml::mil::parseProgram(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const MLModelError&) {
    }
    return 0;
}

int milBundle(const std::uint8_t* data, std::size_t size) {
    const fs::path bundle = freshBundle("bundle.mlmodelc");
    writeFile(bundle / "model.mil", data, size);
    try {
        platform::coreml::MLModel::load(bundle);
    } catch (const MLModelError&) {
    }
    return 0;
}

// The first eight bytes (little-endian) are the offset of the blob asked for; the rest is the file.
int weightBlob(const std::uint8_t* data, std::size_t size) {
    std::uint64_t offset = 64;
    if (size >= 8) {
        offset = 0;
        for (int i = 7; i >= 0; --i) offset = (offset << 8) | data[i];
        data += 8;
        size -= 8;
    }
    const fs::path file = scratch() / "weight.bin";
    writeFile(file, data, size);
    try {
        auto weights = platform::coreml::mil::WeightFile::open(file);
        auto blob = weights->blob(offset);
        // Touch the first and last byte: the reader vouches that the blob lies inside the mapping.
        volatile std::uint8_t sink = 0;
        if (blob.size > 0) sink = blob.data[0] ^ blob.data[blob.size - 1];
        (void)sink;
    } catch (const MLModelError&) {
    }
    return 0;
}

int metadataJson(const std::uint8_t* data, std::size_t size) {
    const fs::path bundle = freshBundle("metadata.mlmodelc");
    writeFile(bundle / "model.mil", kSmallProgram);
    writeFile(bundle / "metadata.json", data, size);
    try {
        auto read = platform::coreml::ModelBundle::read(bundle);
        read.describe(read.function(std::nullopt));
    } catch (const MLModelError&) {
    }
    return 0;
}

// The bytes are a bundle's model.mil; the model is loaded under a small memory budget and loop limit
// and predicts once on inputs made from its description.
int milPrediction(const std::uint8_t* data, std::size_t size) {
    const fs::path bundle = freshBundle("prediction.mlmodelc");
    writeFile(bundle / "model.mil", data, size);
    try {
        auto model = platform::coreml::MLModel::load(bundle, limited());
        std::map<std::string, MLFeatureValue> features;
        for (const auto& [name, d] : model->modelDescription().inputDescriptionsByName) {
            if (d.type == MLFeatureType::int64) {
                features[name] = MLFeatureValue::fromInt64(2);
            } else if (d.type == MLFeatureType::double_) {
                features[name] = MLFeatureValue::fromDouble(0.5);
            } else if (d.type == MLFeatureType::multiArray && d.multiArrayConstraint) {
                auto array = inputArray(*d.multiArrayConstraint);
                if (!array) return 0;
                features[name] = MLFeatureValue(array);
            } else {
                return 0;
            }
        }
        const platform::coreml::MLDictionaryFeatureProvider input(features);
        if (model->modelDescription().stateDescriptionsByName.empty()) {
            model->prediction(input);
        } else {
            auto state = model->makeState();
            model->prediction(input, *state);
        }
    } catch (const MLModelError&) {
    }
    return 0;
}

int modelPackage(const std::uint8_t* data, std::size_t size) {
    const fs::path package = scratch() / "package.mlpackage";
    fs::remove_all(package);
    writeFile(package / "Manifest.json", R"({
  "fileFormatVersion": "1.0.0",
  "itemInfoEntries": {
    "root": {"author": "com.apple.CoreML", "description": "CoreML Model Specification",
             "name": "model.mlmodel", "path": "com.apple.CoreML/model.mlmodel"}
  },
  "rootModelIdentifier": "root"
}
)");
    writeFile(package / "Data" / "com.apple.CoreML" / "model.mlmodel", data, size);
    const fs::path compiled = scratch() / "package.mlmodelc";
    fs::remove_all(compiled);
    try {
        const MLModelConfiguration configuration = limited();
        const auto read = platform::coreml::ModelPackage::read(package, *configuration.memoryBudgetBytes);
        read.writeBundle(compiled);
        platform::coreml::MLModel::load(compiled, configuration);
    } catch (const MLModelError&) {
    }
    return 0;
}

}  // namespace voxtil::fuzz
