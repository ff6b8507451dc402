#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/asr/parakeet/streaming/eou/StreamingChunkSize.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronChunkSize.h"
#include "aurelon/asr/parakeet/unified/UnifiedConfig.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {

class StreamingAsrManager;

// The eleven named streaming engines: for each its display name, engine family, model repository and
// chunk geometry, and a factory of its recogniser behind the common streaming interface. Holds no
// state; every property is a fixed function of the variant.
//
//   auto variant = StreamingModelVariant::fromRawValue("parakeet-unified-320ms");
//   std::shared_ptr<StreamingAsrManager> engine = variant->createManager();
//   engine->loadModels();
class StreamingModelVariant {
public:
    enum Case : int {
        parakeetEou160ms,
        parakeetEou320ms,
        parakeetEou1280ms,
        nemotron2240ms,
        nemotron1120ms,
        nemotron560ms,
        parakeetUnified2080ms,
        parakeetUnified1120ms,
        parakeetUnified320ms,
        parakeetUnified640ms,
        parakeetUnifiedOffline15s,
    };

    // The kind of recogniser a variant builds.
    class EngineFamily {
    public:
        enum Case : int { parakeetEou, nemotron, parakeetUnified };

        constexpr EngineFamily(Case value) : value_(value) {}
        // "parakeet-eou", "nemotron", "parakeet-unified"; exact match, nothing for any other text.
        static std::optional<EngineFamily> fromRawValue(std::string_view rawValue);

        constexpr Case value() const { return value_; }
        const char* rawValue() const;

        constexpr bool operator==(const EngineFamily& other) const { return value_ == other.value_; }
        constexpr bool operator==(Case other) const { return value_ == other; }

    private:
        Case value_;
    };

    constexpr StreamingModelVariant(Case value) : value_(value) {}
    // The raw value exactly (case-sensitive); nothing for any other text.
    static std::optional<StreamingModelVariant> fromRawValue(std::string_view rawValue);
    // The eleven variants in declaration order.
    static const std::vector<StreamingModelVariant>& allCases();

    constexpr Case value() const { return value_; }
    // "parakeet-eou-160ms", ..., "parakeet-unified-offline-15s".
    const char* rawValue() const;
    // "Parakeet EOU 120M (160ms)", "Nemotron 0.6B (2240ms)", "Parakeet Unified 0.6B (320ms)", ...
    std::string displayName() const;
    EngineFamily engineFamily() const;
    Repo repo() const;
    // Only for the three end-of-utterance variants.
    std::optional<StreamingChunkSize> eouChunkSize() const;
    // Only for the three Nemotron variants.
    std::optional<NemotronChunkSize> nemotronChunkSize() const;
    // Only for the four streaming unified variants (English Parakeet, 70 frames of left context).
    std::optional<UnifiedConfig> unifiedConfig() const;

    // A new recogniser of the variant, not loaded, with the given model configuration or, without one,
    // a new configuration with the platform's defaults (each engine its own). Never fails, touches no
    // file, logs nothing beyond what the recogniser's own construction logs.
    std::shared_ptr<StreamingAsrManager> createManager(
        std::optional<platform::coreml::MLModelConfiguration> configuration = std::nullopt) const;

    constexpr bool operator==(const StreamingModelVariant& other) const { return value_ == other.value_; }
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

}  // namespace aurelon

template <>
struct std::hash<aurelon::StreamingModelVariant> {
    std::size_t operator()(const aurelon::StreamingModelVariant& variant) const noexcept {
        return std::hash<int>()(static_cast<int>(variant.value()));
    }
};

template <>
struct std::hash<aurelon::StreamingModelVariant::EngineFamily> {
    std::size_t operator()(const aurelon::StreamingModelVariant::EngineFamily& family) const noexcept {
        return std::hash<int>()(static_cast<int>(family.value()));
    }
};
