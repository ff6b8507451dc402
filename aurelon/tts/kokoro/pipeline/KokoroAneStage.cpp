/*
 * Maps each stage to its raw name and its bundle through one table indexed by the enum value.
 * rawValue() and bundleName() read that table directly, while fromRawValue() walks allCases() and
 * compares names, returning nothing if none matches.
 */
#include "aurelon/tts/kokoro/pipeline/KokoroAneStage.h"

#include <array>
#include <string>

#include "aurelon/shared/download/ModelNames.h"

namespace aurelon {
namespace {

struct Entry {
    std::string_view rawValue;
    const std::string& bundleName;
};

const std::array<Entry, 7>& table() {
    using Names = ModelNames::KokoroAne;
    // The rows must stay in the order of the Case enum, since lookups use the enum value as index:
    // prosody is 3 and reads the fourth row.
    static const std::array<Entry, 7> entries{{
        {"albert", Names::albert},
        {"postAlbert", Names::postAlbert},
        {"alignment", Names::alignment},
        {"prosody", Names::prosody},
        {"noise", Names::noise},
        {"vocoder", Names::vocoder},
        {"tail", Names::tail},
    }};
    return entries;
}

}  // namespace

std::optional<KokoroAneStage> KokoroAneStage::fromRawValue(std::string_view rawValue) {
    for (const KokoroAneStage stage : allCases())
        if (stage.rawValue() == rawValue) return stage;
    return std::nullopt;
}

const std::vector<KokoroAneStage>& KokoroAneStage::allCases() {
    static const std::vector<KokoroAneStage> cases{albert, postAlbert, alignment, prosody,
                                                   noise,  vocoder,    tail};
    return cases;
}

std::string_view KokoroAneStage::rawValue() const {
    return table()[static_cast<std::size_t>(value_)].rawValue;
}

std::string_view KokoroAneStage::bundleName() const {
    return table()[static_cast<std::size_t>(value_)].bundleName;
}

}  // namespace aurelon
