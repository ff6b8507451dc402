#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/Error.h"

namespace platform::coreml {
class MLModel;
struct MLModelDescription;
}  // namespace platform::coreml

namespace aurelon {

// The Mimi decoder's audio output and, for each streaming state it carries, the input to feed and the
// output that holds the state's next value. Found once per load from the model's description.
struct PocketTtsMimiKeys {
    struct StatePair {
        std::string input;
        std::string output;
        bool operator==(const StatePair&) const = default;
    };

    class DiscoveryError : public Error {
    public:
        enum class Kind { unmatchedStateInput, missingAudioOutput };

        static DiscoveryError unmatchedStateInput(std::string name, std::vector<std::int64_t> shape);
        static DiscoveryError missingAudioOutput();

        Kind kind() const noexcept { return kind_; }
        const std::string& name() const noexcept { return name_; }
        const std::vector<std::int64_t>& shape() const noexcept { return shape_; }

    private:
        DiscoveryError(Kind kind, std::string name, std::vector<std::int64_t> shape,
                       const std::string& message)
            : Error(message), kind_(kind), name_(std::move(name)), shape_(std::move(shape)) {}
        Kind kind_;
        std::string name_;
        std::vector<std::int64_t> shape_;
    };

    std::string audioOutput;                                       // shape [1, 1, 1920]
    std::vector<StatePair> stateMapping;                           // in the fixed state order
    std::map<std::string, std::vector<std::int64_t>> stateShapes;  // every multi-array input but "latent"
    bool operator==(const PocketTtsMimiKeys&) const = default;

    // A state input pairs with the output of its own name when there is one; otherwise with the
    // first unused output of its shape, outputs of one shape taken in order of their trailing number.
    static PocketTtsMimiKeys discover(const platform::coreml::MLModel& model);
    static PocketTtsMimiKeys discover(const platform::coreml::MLModelDescription& description);

    // The 24 state inputs a Mimi decoder may have, in pairing order.
    static const std::array<std::string_view, 24>& stateOrder();
};

}  // namespace aurelon
