/*
 * Turns the text of a pack's state file into a checked record and maps frame numbers to ring
 * phases. Loading from a folder only finds and reads the file, then hands its text to the JSON
 * path, so both ways in share the same checks. The fields are read first, then the numbers are
 * checked against each other, then the shapes; the first failure throws before a record is
 * returned.
 */
#include "aurelon/tts/pockettts/small/PocketTtsSmallStateInfo.h"

#include <algorithm>
#include <limits>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallJson.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace fs = std::filesystem;

namespace {

// The ring length in frames, or 0 when the record has none.
std::int64_t ringFrames(const PocketTtsSmallStateInfo& info) {
    // The fields are public, so a record made by hand can hold any numbers; testing the divisor
    // first keeps the remainder from dividing by zero.
    if (info.mimiTokensPerFrame < 1 || info.mimiCapacity < 1 ||
        info.mimiCapacity % info.mimiTokensPerFrame != 0)
        return 0;
    return info.mimiCapacity / info.mimiTokensPerFrame;
}

bool consistent(const PocketTtsSmallStateInfo& info) {
    if (info.mimiTokensPerFrame < 1) return false;
    // Relies on the divisor being positive by now. A zero or negative capacity can pass here,
    // since -48 % 4 is 0, so its sign is tested separately.
    if (info.mimiCapacity % info.mimiTokensPerFrame != 0) return false;
    // A ring of no frames would leave the phase without a cycle.
    if (info.mimiCapacity < 1) return false;
    const std::int64_t ring = info.mimiCapacity / info.mimiTokensPerFrame;
    // Bounding the ring first keeps 2 * ring from overflowing. Capacity 48 with 4 tokens per frame
    // gives a ring of 12, so only 24 phases pass.
    if (ring > std::numeric_limits<std::int64_t>::max() / 2 || info.mimiPhases != 2 * ring) return false;
    return info.kvCacheLen >= 1 && info.condPrefillTMax >= 1;
}

// A shape whose element count the runtime can size a buffer by: no negative dimension, no product
// past 64 bits.
bool countable(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    // An empty shape leaves the count at 1 and passes, and so does a zero dimension that is
    // reached before any overflow.
    for (const std::int64_t d : shape)
        if (d < 0 || __builtin_mul_overflow(count, d, &count)) return false;
    return true;
}

}  // namespace

PocketTtsSmallStateInfo PocketTtsSmallStateInfo::load(const fs::path& packDirectory) {
    const fs::path file = packDirectory / "pocket_state.json";
    if (!fs::exists(file))
        throw PocketTTSError::modelNotFound("pocket_state.json missing in " + packDirectory.string());
    return fromJson(platform::foundation::readFile(file));
}

PocketTtsSmallStateInfo PocketTtsSmallStateInfo::fromJson(std::string_view text) {
    const PocketTtsSmallJson::Reader json(text, "pocket_state.json");
    PocketTtsSmallStateInfo info;
    info.functions = json.strings("functions");
    info.kvCacheLen = json.integer("kv_cache_len");
    info.condPrefillTMax = json.integer("cond_prefill_t_max");
    info.mimiPhases = json.integer("mimi_phases");
    info.mimiCapacity = json.integer("mimi_capacity");
    info.mimiTokensPerFrame = json.integer("mimi_tokens_per_frame");
    info.mimiConvIO = json.integerLists("mimi_conv_io");
    info.mimiState = json.integerLists("mimi_state");
    if (!consistent(info))
        throw PocketTTSError::processingFailed(
            "pocket_state.json is inconsistent: capacity " + std::to_string(info.mimiCapacity) +
            ", tokens/frame " + std::to_string(info.mimiTokensPerFrame) + ", phases " +
            std::to_string(info.mimiPhases) + ", L " + std::to_string(info.kvCacheLen));
    // The pairs point at the record's maps, so nothing is copied, and the key travels along for
    // the message.
    for (const auto& [key, shapes] :
         {std::pair{"mimi_conv_io", &info.mimiConvIO}, std::pair{"mimi_state", &info.mimiState}})
        for (const auto& [name, shape] : *shapes)
            if (!countable(shape))
                throw PocketTTSError::processingFailed(
                    "pocket_state.json is inconsistent: " + std::string(key) + " " + name +
                    " has a shape no buffer can have");
    return info;
}

bool PocketTtsSmallStateInfo::hasFusedGenerateDecode() const {
    return std::find(functions.begin(), functions.end(), "generate_decode") != functions.end();
}

std::int64_t PocketTtsSmallStateInfo::mimiPhase(std::int64_t frame) const {
    const std::int64_t ring = ringFrames(*this);
    if (ring < 1 || frame < 0) return -1;
    // With a ring of 12, frame 5 gives 5, frame 24 gives 12 and frame 100 gives 12 + 4 = 16, so a
    // result stays below 2 * ring.
    return frame < ring ? frame : ring + frame % ring;
}

}  // namespace aurelon
