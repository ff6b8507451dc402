// Reading a model set's vocabulary file.

#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/tdt/AsrModels.h"
#include "aurelon/asr/parakeet/tdt/AsrModelsSupport.h"
#include "aurelon/shared/AppLogger.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace fs = std::filesystem;

namespace {

// Both forms are read in file order; when two keys name one id ("5" and "05") the first one stays.
AsrVocabulary vocabularyFromJson(const nlohmann::ordered_json& document) {
    AsrVocabulary vocabulary;
    if (document.is_array()) {
        // All items are checked before the first is added, so one bad item fails the whole file.
        for (const auto& item : document)
            if (!item.is_string())
                throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
        // The position in the array is the id: ["a", "b"] gives 0 for "a" and 1 for "b".
        int id = 0;
        for (const auto& item : document) vocabulary.emplace(id++, item.get<std::string>());
        return vocabulary;
    }
    if (document.is_object()) {
        for (const auto& [key, value] : document.items())
            if (!value.is_string())
                throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
        for (const auto& [key, value] : document.items()) {
            // Keys that are not whole numbers, such as "x" or "1.5", are skipped and not treated
            // as errors. So is 2147483648, which fits in 64 bits but would not survive the cast to
            // int.
            const auto id = parseWholeInteger(key);
            if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max())
                continue;
            vocabulary.emplace(static_cast<int>(*id), value.get<std::string>());
        }
        return vocabulary;
    }
    throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
}

}  // namespace

AsrVocabulary AsrModels::parseVocabulary(const fs::path& file) {
    const std::string name = file.filename().string();
    // With the error code, a failed lookup answers false and is reported as a missing file, where
    // the other overload would throw a filesystem error.
    std::error_code error;
    if (!fs::exists(file, error)) {
        asrModelsLogger().warning("Vocabulary file not found at " + file.string() +
                                  ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(name, file);
    }
    AsrVocabulary vocabulary;
    try {
        const std::string text = platform::foundation::readFile(file);
        // Tested on the raw text, before the parser sees it. The exception goes to the general
        // handler below, which logs it and throws loadingFailed.
        if (!platform::foundation::jsonDepthWithin(text)) throw std::runtime_error("JSON nested too deeply");
        vocabulary = vocabularyFromJson(nlohmann::ordered_json::parse(text));
    } catch (const AsrModelsError&) {
        // Must stay ahead of the general handler, so that the "unexpected format" error keeps its
        // own message.
        throw;
    } catch (const std::exception& failure) {
        asrModelsLogger().error("Failed to load or parse vocabulary file at " + file.string() + ": " +
                                failure.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    asrModelsLogger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                           file.string());
    return vocabulary;
}

// Uses just the parent of the given folder: for "/m/x" it reads the vocabulary in the version's
// repository folder under "/m", whatever "x" is called.
AsrVocabulary AsrModels::loadVocabulary(const fs::path& folder, AsrModelVersion version) {
    return parseVocabulary(folder.parent_path() / AsrModelVersionInfo::repo(version).folderName() /
                           AsrModelVersionInfo::vocabularyFileName(version));
}

}  // namespace aurelon
