/*
 * Describes every variant by one row of a constant table and answers each property by reading that
 * row. The enumerator's number is the row index, so the enum in the header and the table must keep
 * the same order and length. Lookup by name scans the same rows, and createManager uses the family
 * to pick the recogniser class and the row's chunk settings to configure it. Nothing changes after
 * start-up, apart from the variant list, which is built on first use.
 */
#include "aurelon/asr/parakeet/streaming/StreamingModelVariant.h"

#include <array>

#include "aurelon/asr/parakeet/streaming/eou/StreamingEouAsrManager.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManager.h"
#include "aurelon/asr/parakeet/unified/StreamingUnifiedAsrManager.h"
#include "aurelon/asr/parakeet/unified/UnifiedAsrManager.h"

namespace aurelon {

namespace {

// One variant's fixed data. At most one of three chunk descriptions is filled: eou, nemotron, or
// the pair of frame counts. The offline variant has none of them.
struct Row {
    const char* rawValue;
    const char* displayName;
    StreamingModelVariant::EngineFamily::Case family;
    Repo::Case repo;
    std::optional<StreamingChunkSize::Case> eou;
    std::optional<NemotronChunkSize::Case> nemotron;
    // Chunk and look-ahead frames of a streaming unified variant; 0 / 0 for none.
    std::int64_t chunkFrames;
    // For the four streaming unified rows, the milliseconds in the name equal 80 times the sum of
    // both counts: 13 + 13 gives 2080, and 7 + 1 gives 640.
    std::int64_t rightFrames;
};

using Family = StreamingModelVariant::EngineFamily;

// In declaration order.
constexpr std::array<Row, 11> kRows{{
    {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou, Repo::parakeetEou160,
     StreamingChunkSize::ms160, std::nullopt, 0, 0},
    {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou, Repo::parakeetEou320,
     StreamingChunkSize::ms320, std::nullopt, 0, 0},
    {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou, Repo::parakeetEou1280,
     StreamingChunkSize::ms1280, std::nullopt, 0, 0},
    {"nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron, Repo::nemotronStreaming2240, std::nullopt,
     NemotronChunkSize::ms2240, 0, 0},
    {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron, Repo::nemotronStreaming1120, std::nullopt,
     NemotronChunkSize::ms1120, 0, 0},
    {"nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, Repo::nemotronStreaming560, std::nullopt,
     NemotronChunkSize::ms560, 0, 0},
    {"parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", Family::parakeetUnified,
     Repo::parakeetUnified, std::nullopt, std::nullopt, 13, 13},
    {"parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", Family::parakeetUnified,
     Repo::parakeetUnified, std::nullopt, std::nullopt, 7, 7},
    {"parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", Family::parakeetUnified,
     Repo::parakeetUnified, std::nullopt, std::nullopt, 2, 2},
    {"parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", Family::parakeetUnified,
     Repo::parakeetUnified, std::nullopt, std::nullopt, 7, 1},
    {"parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)", Family::parakeetUnified,
     Repo::parakeetUnified, std::nullopt, std::nullopt, 0, 0},
}};

// Indexes without a bounds check, so the value must be a declared enumerator. For example,
// parakeetUnified320ms is 8 and finds the ninth row. A variant inserted into the enum alone would
// shift every later one onto the wrong row.
const Row& rowOf(StreamingModelVariant::Case value) {
    return kRows[static_cast<std::size_t>(value)];
}

}  // namespace

// Compares against rawValue() of each family, so the names are spelled in one place. A new family
// must be added to this list to be found.
std::optional<Family> Family::fromRawValue(std::string_view rawValue) {
    for (const Case value : {parakeetEou, nemotron, parakeetUnified})
        if (EngineFamily(value).rawValue() == rawValue) return EngineFamily(value);
    return std::nullopt;
}

const char* Family::rawValue() const {
    switch (value_) {
        case parakeetEou:
            return "parakeet-eou";
        case nemotron:
            return "nemotron";
        case parakeetUnified:
            // Leaves the switch so that the function ends in a return on every path.
            break;
    }
    return "parakeet-unified";
}

std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view rawValue) {
    // One side is a string_view, so this compares characters, not pointers.
    for (const auto& variant : allCases())
        if (rawValue == variant.rawValue()) return variant;
    return std::nullopt;
}

const std::vector<StreamingModelVariant>& StreamingModelVariant::allCases() {
    // Built once, on the first call, which the language makes safe across threads; the returned
    // reference stays valid afterwards. Its length follows the table, so a new row appears here by
    // itself.
    static const std::vector<StreamingModelVariant> cases = [] {
        std::vector<StreamingModelVariant> all;
        for (std::size_t i = 0; i < kRows.size(); ++i) all.emplace_back(static_cast<Case>(i));
        return all;
    }();
    return cases;
}

const char* StreamingModelVariant::rawValue() const {
    return rowOf(value_).rawValue;
}

std::string StreamingModelVariant::displayName() const {
    return rowOf(value_).displayName;
}

Family StreamingModelVariant::engineFamily() const {
    return rowOf(value_).family;
}

Repo StreamingModelVariant::repo() const {
    return rowOf(value_).repo;
}

std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const {
    if (const auto size = rowOf(value_).eou) return StreamingChunkSize(*size);
    return std::nullopt;
}

std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const {
    if (const auto size = rowOf(value_).nemotron) return NemotronChunkSize(*size);
    return std::nullopt;
}

std::optional<UnifiedConfig> StreamingModelVariant::unifiedConfig() const {
    const Row& row = rowOf(value_);
    // A chunk count of 0 marks the other two families and also the offline unified variant, so
    // belonging to the unified family does not guarantee a configuration.
    if (row.chunkFrames == 0) return std::nullopt;
    return UnifiedConfig::standard(UnifiedModelFamily::parakeetEnglish(), 70, row.chunkFrames,
                                   row.rightFrames);
}

std::shared_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    std::optional<platform::coreml::MLModelConfiguration> configuration) const {
    // Every engine gets a configuration: the recognisers' own defaults never apply through here.
    platform::coreml::MLModelConfiguration given =
        configuration ? std::move(*configuration) : platform::coreml::MLModelConfiguration();
    // Choosing by family first is what makes the dereference of eouChunkSize() valid: all three
    // rows of that family fill the eou column.
    switch (engineFamily().value()) {
        case EngineFamily::parakeetEou:
            return std::make_shared<StreamingEouAsrManager>(std::move(given), *eouChunkSize(), 1280, false);
        case EngineFamily::nemotron:
            return std::make_shared<StreamingNemotronAsrManager>(std::move(given), nemotronChunkSize());
        case EngineFamily::parakeetUnified:
            break;
    }
    // Must be tested before the return below: this variant has no unifiedConfig(), so
    // dereferencing it would be undefined. It gets a different recogniser class and a preset
    // configuration instead.
    if (value_ == parakeetUnifiedOffline15s)
        return std::make_shared<UnifiedAsrManager>(std::move(given), UnifiedConfig::parakeetUnified2080ms(),
                                                   UnifiedEncoderPrecision::int8);
    // Only the four streaming unified variants arrive here, and each has a non-zero chunk count,
    // so the configuration is present.
    return std::make_shared<StreamingUnifiedAsrManager>(std::move(given), *unifiedConfig(),
                                                        UnifiedEncoderPrecision::int8);
}

}  // namespace aurelon
