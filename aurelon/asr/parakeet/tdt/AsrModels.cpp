/*
 * Supplies the parts of a model set around the actual loading: construction, default
 * configurations, presence checks, guessing a version from a path, and the encoder's ladder of
 * fixed lengths. A presence check takes a model folder but looks in the directory named after the
 * version's repository under the same parent. The ladder is built by reading the function names
 * from the encoder bundle, then loading the matching functions one at a time. The state kept
 * between calls is the logger and the generation counter.
 */
#include "aurelon/asr/parakeet/tdt/AsrModels.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "aurelon/asr/parakeet/tdt/AsrModelsSupport.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/ModelBundle.h"
#include "platform/foundation/CompilerWarnings.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;

namespace {

// The first call returns 1, so the member's initial 0 stays distinct from the numbers handed out.
// The atomic increment gives sets built on different threads different numbers.
std::uint64_t nextGeneration() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// The last dimension of the "mel" input is its frame count: a shape of {1, 80, 301} gives 301. No
// such input, no array constraint or an empty shape gives none, and callers then use their own
// estimate or skip the comparison.
std::optional<std::int64_t> melFrameCount(const MLModel& model) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    auto mel = inputs.find("mel");
    if (mel == inputs.end() || !mel->second.multiArrayConstraint || mel->second.multiArrayConstraint->shape.empty())
        return std::nullopt;
    return mel->second.multiArrayConstraint->shape.back();
}

}  // namespace

// Being a function-local static, the logger is built on first use and can be called from anywhere,
// whatever the order in which files are initialised.
const AppLogger& asrModelsLogger() {
    static const AppLogger logger("AsrModels");
    return logger;
}

// Takes one optional sign followed by digits and nothing else: "+15" gives 15, while "15 " and
// "1.5" give none.
std::optional<std::int64_t> parseWholeInteger(std::string_view text) {
    std::size_t k = 0;
    bool negative = false;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) negative = text[k++] == '-';
    // Catches both empty text and a lone sign, which would otherwise pass the loop untouched and
    // come out as 0.
    if (k == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; k < text.size(); ++k) {
        const char c = text[k];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tested before multiplying, because signed overflow is undefined. With value
        // 922337203685477580 a next digit of 7 still fits and 8 is refused. The sign is applied
        // last, so the lowest int64 also gives none.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// Draws a new generation on each run. The implicit copy and move bypass this constructor and so
// keep the number they were given.
AsrModels::AsrModels(Model encoder, Model preprocessor, Model decoder, Model joint, Model ctcHead,
                     std::vector<EncoderLadderFunction> encoderLadder, MLModelConfiguration configuration,
                     AsrVocabulary vocabulary, AsrModelVersion version)
    : encoder(std::move(encoder)),
      preprocessor(std::move(preprocessor)),
      decoder(std::move(decoder)),
      joint(std::move(joint)),
      ctcHead(std::move(ctcHead)),
      encoderLadder(std::move(encoderLadder)),
      configuration(std::move(configuration)),
      vocabulary(std::move(vocabulary)),
      version(version),
      generation(nextGeneration()) {}

// The same set AsrModelVersionInfo::requiredModels gives for v2; ask there for the files of
// another version.
const std::set<std::string>& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

MLModelConfiguration AsrModels::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    MLModelConfiguration configuration;
    configuration.computeUnits = std::getenv("CI") ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

platform::coreml::MLPredictionOptions AsrModels::optimizedPredictionOptions() {
    platform::coreml::MLPredictionOptions options;
    options.outputBackings.clear();
    return options;
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(AsrModelVersionInfo::repo(version).folderName());
}

void AsrModels::checkPlatformSupport(AsrModelVersion) {}

bool AsrModels::modelsExist(const fs::path& folder, AsrModelVersion version, ParakeetEncoderPrecision precision) {
    auto files = AsrModelVersionInfo::requiredModels(version, precision);
    files.insert(AsrModelVersionInfo::vocabularyFileName(version));
    // The last component of the folder is replaced, so /models/mine is checked as /models/<folder
    // name of the version>. Pass the folder without a trailing separator, since the parent of
    // "/models/mine/" is "/models/mine".
    const fs::path repoFolder = folder.parent_path() / AsrModelVersionInfo::repo(version).folderName();
    return ModelCache::incompleteFiles(repoFolder, files).empty();
}

bool AsrModels::modelsExist(const fs::path& folder) {
    return modelsExist(folder, inferredVersion(folder).value_or(AsrModelVersion::v3), ParakeetEncoderPrecision::int8);
}

// An exact match of the last component is tried over all versions before a substring match over
// the whole path, so a parent directory that mentions another version cannot override the folder's
// own name. Both comparisons ignore case.
std::optional<AsrModelVersion> AsrModels::inferredVersion(const fs::path& url) {
    using platform::foundation::unicode::lowercased;
    // The first hit wins, so in the substring pass a folder name that contains another must stand
    // before it. Keep tessel25 ahead of tessel2 and wren3Clean ahead of wren3.
    static constexpr AsrModelVersion order[] = {
        AsrModelVersion::tdtCtc110m, AsrModelVersion::v2,       AsrModelVersion::v3,      AsrModelVersion::reprise,
        AsrModelVersion::summit,     AsrModelVersion::tessel25, AsrModelVersion::tessel2, AsrModelVersion::wren3Clean,
        AsrModelVersion::wren3,      AsrModelVersion::tdtJa,
    };
    fs::path trimmed = url;
    // "/models/x/" has an empty filename; its parent path is "/models/x", which gives "x".
    if (!trimmed.has_filename() && trimmed.has_parent_path()) trimmed = trimmed.parent_path();
    const std::string last = lowercased(trimmed.filename().string());
    const std::string path = lowercased(url.string());
    for (auto version : order) {
        if (lowercased(AsrModelVersionInfo::repo(version).folderName()) == last) return version;
    }
    for (auto version : order) {
        if (path.find(lowercased(AsrModelVersionInfo::repo(version).folderName())) != std::string::npos)
            return version;
    }
    return std::nullopt;
}

std::vector<EncoderLadderFunction> AsrModels::loadEncoderLadder(const fs::path& encoderFile,
                                                                MLComputeUnits computeUnits,
                                                                const Model& defaultModel) {
    std::vector<std::string> functionNames;
    try {
        const auto bundle = platform::coreml::ModelBundle::read(encoderFile);
        for (const auto& function : bundle.program().functions) functionNames.push_back(function.name);
    } catch (...) {
        // An encoder whose bundle cannot be read simply has no ladder, and the caller goes on with
        // the default model.
        return {};
    }
    const std::optional<std::int64_t> defaultFrames = defaultModel ? melFrameCount(*defaultModel) : std::nullopt;
    std::vector<EncoderLadderFunction> ladder;
    for (const auto& name : functionNames) {
        const std::string prefix = "enc_", suffix = "ms";
        // The length test keeps prefix and suffix from overlapping. "enc_ms" passes with six
        // characters, but its empty middle is then refused by parseWholeInteger.
        if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const auto milliseconds =
            parseWholeInteger(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
        if (!milliseconds) continue;
        const double seconds = static_cast<double>(*milliseconds) / 1000.0;
        // One hundred frames a second plus one: "enc_15000ms" gives 15.0 seconds and 1501 frames.
        const std::int64_t frames = static_cast<std::int64_t>(seconds * 100.0) + 1;
        // The default model already has this length, so it is shared instead of loading the same
        // size a second time.
        if (defaultFrames && *defaultFrames == frames) {
            VOXTIL_GCC12_OPTIONAL_BEGIN
            ladder.push_back({seconds, *defaultFrames, defaultModel});
            VOXTIL_GCC12_WARNINGS_END
            continue;
        }
        MLModelConfiguration configuration;
        configuration.computeUnits = computeUnits;
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        configuration.functionName = name;
        const auto started = std::chrono::steady_clock::now();
        try {
            auto model = MLModel::load(encoderFile, configuration);
            const double elapsed =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            // The length the loaded model declares takes precedence over the computed one.
            ladder.push_back({seconds, melFrameCount(*model).value_or(frames), model});
            asrModelsLogger().info("Loaded encoder function " + name + " in " + fixedDecimal(elapsed, 1) +
                                   " ms");
        } catch (const std::exception& error) {
            // One failing function costs only its own rung; the loop goes on with the others.
            asrModelsLogger().warning("Encoder function " + name + " failed to load: " + error.what());
        }
    }
    // Names come in bundle order, so they are sorted here. Equal lengths, such as "enc_500ms" and
    // "enc_0500ms", keep their bundle order.
    std::stable_sort(ladder.begin(), ladder.end(),
                     [](const EncoderLadderFunction& a, const EncoderLadderFunction& b) { return a.seconds < b.seconds; });
    return ladder;
}

}  // namespace aurelon
