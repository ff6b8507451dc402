/*
 * Fetches, checks and loads a Parakeet model set whose file names and options come from the Config
 * type at compile time. downloadAndLoad runs download and then load on the same folder. Both ask
 * ModelHub for models by file name, with the folder's parent as the root, and both pick the
 * encoder through chosenEncoder, so they agree on the file. The vocabulary is not among the names
 * given to the hub: load reads it from the folder after the hub call has returned. The functions
 * are static and the only state they share is one logger for each Config.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/tdt/AsrModelsError.h"
#include "aurelon/asr/parakeet/tdt/AsrModelsSupport.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelConfiguration.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

// A Parakeet TDT model set that is not one of the built-in versions, described by a configuration
// type with these static members:
//
//   struct MyLanguage {
//       static std::int64_t blankId();
//       static Repo repo();
//       static std::string displayName();          // log lines and error messages
//       static std::string logCategory();
//       static std::string preprocessorFileName();
//       static std::string encoderFileName();       // the int8 encoder when supportsInt8Encoder()
//       static std::string decoderFileName();
//       static std::string vocabularyFileName();
//       static std::optional<std::string> jointFileName();
//       static bool supportsInt8Encoder();
//       static std::optional<std::string> fp32EncoderFileName();
//   };
//
// The model folder is a repository folder; its parent is the models root handed to the model hub,
// which also repairs a damaged cache once.
template <class Config>
struct ParakeetLanguageModels {
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    // load() returns a set only when preprocessor, encoder and decoder are all non-null.
    Model preprocessor;
    Model encoder;
    Model decoder;
    Model joint;  // none when the set has no joint model
    // The configuration given to load(), or defaultConfiguration() without one. The hub call
    // receives only its computeUnits.
    platform::coreml::MLModelConfiguration configuration;
    // Token text by token id. Ids taken from an object's keys may have gaps, so look them up
    // rather than index by position.
    std::map<std::int64_t, std::string> vocabulary;
    std::int64_t blankId = 0;

    static platform::coreml::MLModelConfiguration defaultConfiguration() {
        platform::coreml::MLModelConfiguration configuration;
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        configuration.computeUnits = platform::coreml::MLComputeUnits::cpuAndNeuralEngine;
        return configuration;
    }

    static std::filesystem::path defaultCacheDirectory() {
        return MLModelConfigurationUtils::defaultModelsDirectory(Config::repo().folderName());
    }

    // Checks names only and opens nothing. The error_code overload of exists() does not throw, so
    // a path that cannot be examined counts as missing.
    static bool modelsExist(const std::filesystem::path& folder) {
        std::error_code error;
        auto present = [&](const std::string& name) { return std::filesystem::exists(folder / name, error); };
        if (!present(Config::preprocessorFileName())) return false;
        if (!present(Config::decoderFileName())) return false;
        const auto fp32 = Config::fp32EncoderFileName();
        // Either encoder is enough when both are offered, so true does not tell which one is
        // there. If Config names no fp32 file, the int8 encoder itself must exist.
        if (Config::supportsInt8Encoder() && fp32) {
            if (!present(Config::encoderFileName()) && !present(*fp32)) return false;
        } else if (!present(Config::encoderFileName())) {
            return false;
        }
        if (const auto joint = Config::jointFileName(); joint && !present(*joint)) return false;
        return present(Config::vocabularyFileName());
    }

    // Returns the folder at once when modelsExist() accepts it and `force` is false; the two
    // encoder flags then have no effect. Otherwise the hub is asked for the models, and the loaded
    // objects it returns are dropped because only the files matter here.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to, bool useInt8Encoder,
                                          bool downloadBothEncoders, bool force,
                                          const DownloadProgressHandler& progressHandler = {}) {
        const std::filesystem::path folder = to.value_or(defaultCacheDirectory());
        logger().info("Preparing " + Config::displayName() + " models at: " + folder.string());
        if (force) {
            std::error_code error;
            // symlink_status looks at the link itself, so a link whose target is gone is still
            // found and removed. remove_all deletes such a link, not what it points to, and throws
            // if it fails.
            if (std::filesystem::exists(std::filesystem::symlink_status(folder, error)))
                std::filesystem::remove_all(folder);
        } else if (modelsExist(folder)) {
            logger().info(Config::displayName() + " models already present at: " + folder.string());
            return folder;
        }
        std::vector<std::string> names{Config::preprocessorFileName(), Config::decoderFileName(),
                                       chosenEncoder(useInt8Encoder)};
        const auto fp32 = Config::fp32EncoderFileName();
        // Adds the encoder that chosenEncoder did not pick: with useInt8Encoder the list already
        // holds encoderFileName() and gains the fp32 one, without it the other way round. With no
        // fp32 name there is no second file to add.
        if (Config::supportsInt8Encoder() && downloadBothEncoders && fp32)
            names.push_back(useInt8Encoder ? *fp32 : Config::encoderFileName());
        if (const auto joint = Config::jointFileName()) names.push_back(*joint);
        // The hub gets the repo and the parent path; the last component of `folder` is not passed
        // on.
        ModelHub::loadModels(Config::repo(), names, folder.parent_path(),
                             platform::coreml::MLComputeUnits::cpuAndNeuralEngine, std::nullopt,
                             DownloadConfig(), progressHandler);
        logger().info("Successfully downloaded " + Config::displayName() + " models");
        return folder;
    }

    // Asks the hub for the chosen encoder by name, so it does not depend on which encoder
    // modelsExist() found. Throws AsrModelsError when a required model is absent from the hub's
    // result or the vocabulary cannot be read; no partly filled set is returned.
    static ParakeetLanguageModels load(
        const std::filesystem::path& from, bool useInt8Encoder,
        const std::optional<platform::coreml::MLModelConfiguration>& configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {}) {
        logger().info("Loading " + Config::displayName() + " models from: " + from.string());
        const auto config = configuration.value_or(defaultConfiguration());
        const std::string encoderName = chosenEncoder(useInt8Encoder);
        std::vector<std::string> names{Config::preprocessorFileName(), encoderName,
                                       Config::decoderFileName()};
        const auto jointName = Config::jointFileName();
        if (jointName) names.push_back(*jointName);
        auto loaded = ModelHub::loadModels(Config::repo(), names, from.parent_path(), config.computeUnits,
                                           std::nullopt, DownloadConfig(), progressHandler);
        // A name absent from the hub's result becomes a null model, which the checks below turn
        // into an error.
        auto take = [&](const std::string& name) -> Model {
            auto found = loaded.find(name);
            return found == loaded.end() ? nullptr : found->second;
        };
        ParakeetLanguageModels set;
        set.preprocessor = take(Config::preprocessorFileName());
        set.encoder = take(encoderName);
        set.decoder = take(Config::decoderFileName());
        if (!set.preprocessor || !set.encoder || !set.decoder) {
            throw AsrModelsError::loadingFailed("Failed to load " + Config::displayName() +
                                                " models (preprocessor, encoder, or decoder missing)");
        }
        // A joint is required as soon as Config names one; a null `joint` in the returned set
        // therefore means that Config has none.
        if (jointName) {
            set.joint = take(*jointName);
            if (!set.joint)
                throw AsrModelsError::loadingFailed("Failed to load " + Config::displayName() +
                                                    " joint model");
        }
        logger().info("Loaded preprocessor, encoder (" + encoderLabel(useInt8Encoder) + "), decoder" +
                      (set.joint ? ", and joint" : ""));
        // Has to follow the hub call, which may first have to fetch or repair the folder's
        // contents.
        set.vocabulary = loadVocabulary(from);
        logger().info("Successfully loaded " + Config::displayName() + " models with " +
                      std::to_string(set.vocabulary.size()) + " tokens");
        set.configuration = config;
        set.blankId = Config::blankId();
        return set;
    }

    static ParakeetLanguageModels downloadAndLoad(
        const std::optional<std::filesystem::path>& to, bool useInt8Encoder,
        const std::optional<platform::coreml::MLModelConfiguration>& configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {}) {
        // The two false arguments are downloadBothEncoders and force: only the chosen encoder is
        // requested and an existing folder is kept.
        const auto folder = download(to, useInt8Encoder, false, false, progressHandler);
        return load(folder, useInt8Encoder, configuration, progressHandler);
    }

    // "int8" (offered and wanted), "fp32" (offered, not wanted) or "default" (not offered).
    static std::string encoderLabel(bool useInt8Encoder) {
        if (!Config::supportsInt8Encoder()) return "default";
        return useInt8Encoder ? "int8" : "fp32";
    }

    // The fp32 file is picked only when int8 is offered and not wanted. If Config then names no
    // fp32 file, the result falls back to encoderFileName(). Without int8 support the flag is
    // ignored.
    static std::string chosenEncoder(bool useInt8Encoder) {
        if (Config::supportsInt8Encoder() && !useInt8Encoder)
            return Config::fp32EncoderFileName().value_or(Config::encoderFileName());
        return Config::encoderFileName();
    }

    // Accepts an array, where the position is the id (["a", "b"] gives 0 and 1), or an object with
    // ids as keys. An empty array or object gives an empty vocabulary, not an error.
    static std::map<std::int64_t, std::string> loadVocabulary(const std::filesystem::path& folder) {
        const std::filesystem::path path = folder / Config::vocabularyFileName();
        std::error_code error;
        // The error says "vocab.json" whatever Config calls the file; the path passed along holds
        // the actual name.
        if (!std::filesystem::exists(path, error)) throw AsrModelsError::modelNotFound("vocab.json", path);
        const std::string text = platform::foundation::readFile(path);
        std::map<std::int64_t, std::string> vocabulary;
        auto fail = [] {
            return AsrModelsError::loadingFailed(
                "Failed to parse vocab.json - expected array or dictionary format");
        };
        // The nesting depth is checked on the raw text, before a document is built from it.
        if (!platform::foundation::jsonDepthWithin(text)) throw fail();
        // With exceptions turned off, malformed text yields a discarded value that is neither
        // array nor object, so it reaches the same error as a wrong top-level type.
        const auto document = nlohmann::json::parse(text, nullptr, false);
        if (document.is_array()) {
            std::int64_t id = 0;
            for (const auto& item : document) {
                if (!item.is_string()) throw fail();
                vocabulary.emplace(id++, item.template get<std::string>());
            }
        } else if (document.is_object()) {
            // Checks all values first, also those whose key is skipped below: {"0": "a", "x": 5}
            // is rejected although "x" is not an id.
            for (const auto& [key, value] : document.items())
                if (!value.is_string()) throw fail();
            for (const auto& [key, value] : document.items()) {
                // Keys that are not whole numbers are skipped. emplace keeps the first entry for
                // an id, and the document iterates its keys in sorted order: with both "+1" and
                // "1" present, "+1" comes first and wins.
                if (auto id = parseWholeInteger(key))
                    vocabulary.emplace(*id, value.template get<std::string>());
            }
        } else {
            throw fail();
        }
        logger().info("Loaded " + Config::displayName() + " vocabulary with " +
                      std::to_string(vocabulary.size()) + " tokens from " + path.string());
        return vocabulary;
    }

private:
    // A function-local static is created on first use, once for each Config, and its
    // initialization is thread-safe.
    static const AppLogger& logger() {
        static const AppLogger instance(Config::logCategory());
        return instance;
    }
};

}  // namespace aurelon
