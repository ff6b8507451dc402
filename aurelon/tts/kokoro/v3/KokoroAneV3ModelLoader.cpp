#include <system_error>

#include "aurelon/tts/kokoro/v3/KokoroAneV3Error.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Pipeline.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Identifiers.h"

namespace aurelon {

namespace fs = std::filesystem;
namespace cm = platform::coreml;

namespace {

bool isCompiledBundle(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error) && fs::is_regular_file(path / "coremldata.bin", error);
}

bool isPresent(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// Removes the staging copy and the compiler's temporary folder on every way out.
struct Cleanup {
    fs::path staging, temporaryFolder;
    ~Cleanup() {
        if (!staging.empty()) platform::foundation::removeIfPresent(staging);
        if (!temporaryFolder.empty()) platform::foundation::removeIfPresent(temporaryFolder);
    }
};

}  // namespace

KokoroAneV3Pipeline::LoadedModel KokoroAneV3Pipeline::loadModel(const fs::path& folder,
                                                                const std::string& name,
                                                                cm::MLComputeUnits units, bool lowPrecision) {
    cm::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.allowLowPrecisionAccumulationOnGPU = lowPrecision;
    const fs::path compiled = folder / (name + ".mlmodelc");
    const fs::path package = folder / (name + ".mlpackage");

    if (isCompiledBundle(compiled)) {
        try {
            return {cm::MLModel::load(compiled, configuration), compiled};
        } catch (...) {
            // Without a package the bundle may be the only copy of a download that failed for a
            // passing reason, so it stays.
            if (!isPresent(package)) throw;
        }
        platform::foundation::removeIfPresent(compiled);
    } else if (isPresent(compiled)) {
        platform::foundation::removeIfPresent(compiled);
    }
    if (!isPresent(package)) throw KokoroAneV3Error::missingModel(name);

    const fs::path temporary = cm::MLModel::compileModel(package, configuration);
    Cleanup cleanup;
    // compileModel puts the bundle in a fresh folder of its own.
    cleanup.temporaryFolder = temporary.parent_path();
    cleanup.staging = fs::path(compiled.string() + "." + platform::foundation::makeUuidString());
    fs::copy(temporary, cleanup.staging, fs::copy_options::recursive);
    std::error_code moveError;
    fs::rename(cleanup.staging, compiled, moveError);
    // Another loader may have placed the bundle first: then that one is used.
    if (moveError && !isPresent(compiled))
        throw fs::filesystem_error("cannot place the compiled model", cleanup.staging, compiled, moveError);
    return {cm::MLModel::load(compiled, configuration), compiled};
}

}  // namespace aurelon
