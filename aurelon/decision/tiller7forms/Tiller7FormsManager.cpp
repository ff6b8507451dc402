/*
 * Loads a Core ML model, from the download cache or a local file URL, checks the interface it
 * declares, and scores option texts with it. Both ways of loading end in the constructor, so a
 * model that fails validateModel never gets a manager. A scoring call holds the mutex throughout:
 * it encodes the texts, wraps them as three int32 arrays, predicts, reads the two output arrays
 * and lets Tiller7FormsOutput choose. The truncation facts in the result come from the encoding
 * step.
 */
#include "aurelon/decision/tiller7forms/Tiller7FormsManager.h"

#include <cstring>

#include "aurelon/decision/tiller7forms/Tiller7FormsInput.h"
#include "aurelon/decision/tiller7forms/Tiller7FormsOutput.h"
#include "aurelon/decision/tiller7forms/Tiller7FormsPackage.h"
#include "aurelon/shared/FamilyModelLoader.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/net/URL.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

const std::vector<std::int64_t> kContextShape{1, Tiller7FormsManager::contextByteLimit};
const std::vector<std::int64_t> kOptionShape{1, Tiller7FormsManager::maximumOptions,
                                             Tiller7FormsManager::optionByteLimit};
const std::vector<std::int64_t> kMaskShape{1, Tiller7FormsManager::maximumOptions};
const std::vector<std::int64_t> kScoreShape{1, Tiller7FormsManager::maximumOptions};

// The vector must hold exactly as many elements as the shape, 1 * 32 * 96 = 3072 for the options,
// because the copy is sized by the vector alone and fills the array as one block.
std::shared_ptr<MLMultiArray> makeArray(const std::vector<std::int32_t>& values,
                                        const std::vector<std::int64_t>& shape) {
    auto array = MLMultiArray::create(shape, MLMultiArrayDataType::int32);
    std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(std::int32_t));
    return array;
}

std::vector<float> readOutput(const std::string& name, const platform::coreml::MLFeatureProvider& outputs) {
    const auto value = outputs.featureValue(name);
    const auto array = value ? value->multiArrayValue() : nullptr;
    // A missing output and one that is not an array both arrive here as null. The shape is tested
    // at run time too, because validateModel saw only the declaration.
    if (!array || array->shape() != kScoreShape || array->dataType() != MLMultiArrayDataType::float32)
        throw Tiller7FormsError::invalidOutput(name + " must be float32 [1, 32]");
    std::vector<float> values(Tiller7FormsManager::maximumOptions);
    for (std::int64_t k = 0; k < Tiller7FormsManager::maximumOptions; ++k)
        values[static_cast<std::size_t>(k)] = static_cast<float>(array->value(k));
    return values;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The file-system path of a file URL's percent-encoded path.
std::string decodedPath(const std::string& encoded) {
    std::string path;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // An escape needs two hex digits after the percent sign; a cut-off "%2" or a malformed
        // "%zz" is kept as it stands.
        if (encoded[i] == '%' && i + 2 < encoded.size() && hexDigit(encoded[i + 1]) >= 0 &&
            hexDigit(encoded[i + 2]) >= 0) {
            // "%20" gives 2 * 16 + 0 = 32, a space. Decoding is a single pass, so "%2541" becomes
            // "%41" and is not decoded again.
            path += static_cast<char>(hexDigit(encoded[i + 1]) * 16 + hexDigit(encoded[i + 2]));
            i += 2;
        } else {
            path += encoded[i];
        }
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Without its trailing slash "/m/x.mlpackage/" still has the extension that loadFile looks at;
    // with it the last component would be empty. A lone "/" is kept.
    return path;
}

}  // namespace

Tiller7FormsManager::Tiller7FormsManager(std::shared_ptr<platform::coreml::MLModel> model)
    : model_(std::move(model)) {
    // The check must come before the description is read through the pointer; null gets the same
    // error as wrong input names.
    if (!model_) throw Tiller7FormsError::invalidModel("Unexpected input names");
    validateModel(model_->modelDescription());
}

Tiller7FormsManager::~Tiller7FormsManager() = default;

void Tiller7FormsManager::validateModel(const platform::coreml::MLModelDescription& description) {
    const std::pair<const char*, const std::vector<std::int64_t>*> inputs[] = {
        {"context_ids", &kContextShape}, {"option_ids", &kOptionShape}, {"option_mask", &kMaskShape}};
    // An equal count together with the presence of each expected name proves the input set is
    // exact. Names go first, so a missing input is reported as such and not as a wrong shape.
    if (description.inputDescriptionsByName.size() != std::size(inputs))
        throw Tiller7FormsError::invalidModel("Unexpected input names");
    for (const auto& [name, shape] : inputs)
        if (!description.inputDescriptionsByName.count(name))
            throw Tiller7FormsError::invalidModel("Unexpected input names");

    // Outputs are looked up by name and not counted, so further outputs do no harm. A missing
    // feature, a wrong type and a wrong shape share one message that names the feature.
    const auto check = [](const std::map<std::string, platform::coreml::MLFeatureDescription>& features,
                          const std::string& name, MLMultiArrayDataType type,
                          const std::vector<std::int64_t>& shape) {
        const auto found = features.find(name);
        const bool fits = found != features.end() && found->second.multiArrayConstraint &&
                          found->second.multiArrayConstraint->dataType == type &&
                          found->second.multiArrayConstraint->shape == shape;
        if (!fits) throw Tiller7FormsError::invalidModel("Unexpected shape or type for " + name);
    };
    for (const auto& [name, shape] : inputs)
        check(description.inputDescriptionsByName, name, MLMultiArrayDataType::int32, *shape);
    for (const char* name : {"logits", "probabilities"})
        check(description.outputDescriptionsByName, name, MLMultiArrayDataType::float32, kScoreShape);
}

fs::path Tiller7FormsManager::defaultCacheDirectory() {
    return FamilyModelLoader::modelsRoot();
}

std::unique_ptr<Tiller7FormsManager> Tiller7FormsManager::load(const std::optional<fs::path>& cacheDirectory,
                                                               platform::coreml::MLComputeUnits computeUnits,
                                                               const DownloadProgressHandler& progressHandler,
                                                               const DownloadConfig& downloadConfig,
                                                               std::stop_token stop) {
    const std::string& file = ModelNames::Tiller7Forms::modelFile;
    auto models =
        ModelHub::loadModels(Repo::tiller7Forms, {file}, cacheDirectory.value_or(defaultCacheDirectory()),
                             computeUnits, std::nullopt, downloadConfig, progressHandler, std::move(stop));
    auto found = models.find(file);
    // A null entry is caught here too; passed on, it would fail in the constructor with a message
    // about input names instead of the file.
    if (found == models.end() || !found->second)
        throw Tiller7FormsError::invalidModel("Downloaded model is missing " + file);
    return std::make_unique<Tiller7FormsManager>(std::move(found->second));
}

std::unique_ptr<Tiller7FormsManager> Tiller7FormsManager::load(
    const platform::net::URL& url, platform::coreml::MLComputeUnits computeUnits) {
    // An empty host and "localhost" both mean this machine in a file URL; another host is refused
    // instead of being silently dropped.
    if (url.scheme() != "file" || (!url.host().empty() && url.host() != "localhost"))
        throw Tiller7FormsError::invalidModel("A local file URL is required");
    return loadFile(decodedPath(url.path()), computeUnits);
}

std::unique_ptr<Tiller7FormsManager> Tiller7FormsManager::loadFile(
    const fs::path& location, platform::coreml::MLComputeUnits computeUnits) {
    const auto configuration = MLModelConfigurationUtils::withComputeUnits(computeUnits);
    const std::string extension = location.extension().string();
    std::shared_ptr<platform::coreml::MLModel> model;
    if (extension == ".mlpackage") {
        auto package = Tiller7FormsPackage::prepare(location);
        // package.url may lie in a temporary folder, so cleanup waits until loading has returned
        // or thrown. The bare throw passes the original error on, and the noexcept cleanup cannot
        // replace it.
        try {
            model = FamilyModelLoader::loadPackage(package.url, configuration);
        } catch (...) {
            package.cleanup();
            throw;
        }
        package.cleanup();
    } else if (extension == ".mlmodelc") {
        model = platform::coreml::MLModel::load(location, configuration);
    } else {
        throw Tiller7FormsError::invalidModel("Expected a .mlpackage or .mlmodelc URL");
    }
    // Validation runs here, after the cleanup, so a package that breaks the contract has already
    // had its temporary folder cleaned up.
    return std::make_unique<Tiller7FormsManager>(std::move(model));
}

Tiller7FormsResult Tiller7FormsManager::score(const std::string& context,
                                              const std::vector<std::string>& options, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // Checked after the lock is won, so a caller stopped while waiting for another prediction
    // gives up before encoding anything. A stop that comes later is not looked at here.
    platform::dispatch::checkCancellation(stop);
    const Tiller7FormsInput input(context, options);

    std::map<std::string, MLFeatureValue> features;
    features.emplace("context_ids", MLFeatureValue(makeArray(input.contextIds, kContextShape)));
    features.emplace("option_ids", MLFeatureValue(makeArray(input.optionIds, kOptionShape)));
    features.emplace("option_mask", MLFeatureValue(makeArray(input.optionMask, kMaskShape)));
    const auto outputs =
        model_->prediction(platform::coreml::MLDictionaryFeatureProvider(std::move(features)));

    const auto logits = readOutput("logits", *outputs);
    const auto probabilities = readOutput("probabilities", *outputs);
    // The option count separates live slots from padding: with 3 options, slots 3 to 31 must carry
    // no probability and cannot be chosen.
    const Tiller7FormsOutput output(logits, probabilities, static_cast<int>(options.size()));

    Tiller7FormsResult result;
    result.selectedIndex = output.selectedIndex;
    // The index is below options.size() because Tiller7FormsOutput picks among live slots. The
    // text is taken from the request, so an option cut to 96 bytes for the model is returned
    // whole.
    result.selectedOption = options[static_cast<std::size_t>(output.selectedIndex)];
    result.probabilities = output.probabilities;
    result.rawProbabilities = output.rawProbabilities;
    result.logits = output.logits;
    result.contextWasTruncated = input.contextWasTruncated;
    result.truncatedOptionIndices = input.truncatedOptionIndices;
    return result;
}

}  // namespace aurelon
