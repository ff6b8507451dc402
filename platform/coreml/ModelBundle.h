#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/coreml/MLModelDescription.h"
#include "platform/coreml/mil/Program.h"

namespace platform::coreml {

// The files of a compiled bundle, read and checked: the parsed program and metadata.json (null when
// the bundle has none).
class ModelBundle {
public:
    static ModelBundle read(const std::filesystem::path& bundle);

    const std::filesystem::path& path() const { return path_; }
    const mil::Program& program() const { return program_; }
    const nlohmann::json& metadata() const { return metadata_; }

    // The function a configuration asks for: the given name, else the bundle's default ("main", or
    // the only function). Throws when there is no such function.
    const mil::Function& function(const std::optional<std::string>& name) const;
    std::string defaultFunctionName() const;

    // The function's description: metadata.json's schemas where it has them, the signature otherwise.
    // Throws MLModelError (parameters) for schemas that disagree with the function (see
    // describeFunction).
    MLModelDescription describe(const mil::Function& function) const;

private:
    std::filesystem::path path_;
    mil::Program program_;
    nlohmann::json metadata_;
};

// The description of `function` of `program` from a metadata.json object (null: the signature alone).
// Schemas that disagree with the function are refused with MLModelError (parameters) whose message
// starts with `source`: one naming a feature twice; an input's feature type or element kind
// (floating or integer), a fixed shape its declared type and the function's flexible shape
// information do not take, or flexible shapes of another rank; a state's buffer shape; an output's
// feature type or element kind.
MLModelDescription describeFunction(const mil::Program& program, const nlohmann::json& metadata,
                                    const mil::Function& function, const std::string& source);

// Element types between the program and the platform.
MLMultiArrayDataType arrayTypeFor(mil::DType type);
// "Float16" -> float16 etc.; nothing for an unknown name.
std::optional<MLMultiArrayDataType> arrayTypeNamed(const std::string& name);

// metadata.json for a description (used when a package is compiled without one).
nlohmann::json metadataFor(const MLModelDescription& description);
// One inputSchema / outputSchema / stateSchema entry of metadata.json.
nlohmann::json schemaEntryFor(const MLFeatureDescription& description);

}  // namespace platform::coreml
