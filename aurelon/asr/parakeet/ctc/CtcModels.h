#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {

// The two auxiliary CTC model pairs.
class CtcModelVariant {
public:
    enum Case : int { ctc110m, ctc06b };

    constexpr CtcModelVariant(Case value) : value_(value) {}

    // Exactly "ctc110m" or "ctc06b" (case-sensitive), else nothing.
    static std::optional<CtcModelVariant> fromRawValue(std::string_view rawValue);
    // In declaration order.
    static const std::vector<CtcModelVariant>& allCases();

    constexpr Case value() const { return value_; }
    const char* rawValue() const;
    Repo repo() const;
    // "Parakeet CTC 110M (hybrid)", "Parakeet CTC 0.6B (pure)"; for log messages.
    const char* displayName() const;

    constexpr bool operator==(const CtcModelVariant& other) const { return value_ == other.value_; }
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

// The auxiliary CTC model pair: a mel-spectrogram model, an audio encoder with a CTC head, and the
// head's id-to-piece vocabulary. Copies share the loaded models; nothing changes after construction.
struct CtcModels {
    using Model = std::shared_ptr<platform::coreml::MLModel>;
    using Vocabulary = std::unordered_map<int, std::string>;

    CtcModels(Model melSpectrogram, Model encoder, platform::coreml::MLModelConfiguration configuration,
              Vocabulary vocabulary, CtcModelVariant variant, std::optional<std::filesystem::path> directory);

    Model melSpectrogram;
    Model encoder;
    // The encoder's configuration.
    platform::coreml::MLModelConfiguration configuration;
    Vocabulary vocabulary;
    CtcModelVariant variant;
    // The folder the models came from; "tokenizer.json" is looked for there.
    std::optional<std::filesystem::path> directory;

    // load() from `directory`, or from defaultCacheDirectory(variant) when none is given.
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                     CtcModelVariant variant = CtcModelVariant::ctc110m,
                                     const DownloadProgressHandler& progressHandler = {},
                                     std::stop_token stop = {});
    // Downloads what is missing into the repository folder next to `directory` and loads both models
    // (each step with one purge-and-retry recovery), then reads `directory`/vocab.json.
    static CtcModels load(const std::filesystem::path& directory,
                          CtcModelVariant variant = CtcModelVariant::ctc110m,
                          const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // Makes the pair present in `directory` (default cache folder when none) without keeping it
    // loaded; with `force`, deletes the folder first. Returns the folder.
    static std::filesystem::path download(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        CtcModelVariant variant = CtcModelVariant::ctc110m, bool force = false,
        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // Loads both bundles from `directory` without the model hub.
    static CtcModels loadDirect(const std::filesystem::path& directory,
                                CtcModelVariant variant = CtcModelVariant::ctc110m);

    // <application support>/Aurelon/Models/<repository folder>
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // Whether the two bundles and vocab.json are complete in `directory`.
    static bool modelsExist(const std::filesystem::path& directory);
    // The encoder's: CPU and Neural Engine, low-precision GPU accumulation allowed.
    static platform::coreml::MLModelConfiguration defaultConfiguration();
    // The mel model's: CPU only, low-precision GPU accumulation allowed.
    static platform::coreml::MLModelConfiguration melSpectrogramConfiguration();
    // Maps the reports of step `step` of `count` into its slice [step/count, (step+1)/count]; the
    // closing report (compiling, empty name) passes only for the last step. No handler in, none out.
    static DownloadProgressHandler scaledProgressHandler(const DownloadProgressHandler& handler, int step,
                                                         int count);

private:
    static Vocabulary loadVocabulary(const std::filesystem::path& directory);
};

}  // namespace aurelon

template <>
struct std::hash<aurelon::CtcModelVariant> {
    std::size_t operator()(const aurelon::CtcModelVariant& variant) const noexcept {
        return std::hash<int>()(static_cast<int>(variant.value()));
    }
};
