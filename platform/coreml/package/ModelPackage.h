#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/coreml/mil/Program.h"

namespace platform::coreml {

// An uncompiled model package (Name.mlpackage) read and checked: Manifest.json, and the root model's
// program with its description. The root model is a protocol buffer (a model description holding
// an ML program); packages written by our own tools may hold the program as MIL text instead.
class ModelPackage {
public:
    // Throws MLModelError: io for a missing or unreadable file, parameters for malformed content
    // (manifest, damaged protocol buffer, a description that does not fit the program, constants
    // whose values their type cannot hold), unsupported for a manifest newer than 1.0.0 and for a
    // model that is not an ML program.
    //
    // Large constants written in the model file itself are not expanded: they stay in the read model
    // file until writeBundle() copies them into a weight file of the bundle. Constants that a weight
    // file cannot hold (bool, 64-bit and string values) become values of the program; together they
    // may take at most `memoryBudgetBytes` of memory in that form (0: kDefaultCompileBudgetBytes), so
    // a small file cannot expand to gigabytes.
    static ModelPackage read(const std::filesystem::path& package, std::int64_t memoryBudgetBytes = 0);
    static constexpr std::int64_t kDefaultCompileBudgetBytes = std::int64_t{256} << 20;

    const std::filesystem::path& path() const { return path_; }
    // The root model's file; BLOBFILE paths ("@model_path/...") are relative to its folder.
    const std::filesystem::path& modelFile() const { return modelFile_; }
    const mil::Program& program() const { return program_; }
    // metadata.json for the compiled bundle; null when the package leaves the description to the
    // program's signature (text programs without a metadata.json of their own).
    const nlohmann::json& metadata() const { return metadata_; }

    // Writes the compiled bundle (coremldata.bin, model.mil, metadata.json, weights/) into `bundle`.
    // Every weight file the program names must exist in the package, except the one that receives the
    // constants of the model file.
    void writeBundle(const std::filesystem::path& bundle) const;

private:
    void writeImmediates(const std::filesystem::path& bundle) const;

    struct Immediates;  // the model file's large constants, and where in their weight file they go
    std::shared_ptr<const Immediates> immediates_;
    std::filesystem::path path_;
    std::filesystem::path modelFile_;
    mil::Program program_;
    std::optional<std::string> text_;  // the program as stored, for text programs
    nlohmann::json metadata_;
};

}  // namespace platform::coreml
