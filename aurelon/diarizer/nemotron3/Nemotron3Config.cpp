/*
 * Turns a table of preset rows into configurations, finds them by name, and sizes a fresh
 * streaming state from a configuration. The rows are converted once, on first use, into a shared
 * list in table order. The static accessors return references into that list by position, while
 * the name lookup returns a copy, which lets it swap in the int8 file name without touching the
 * shared entry.
 */
#include "aurelon/diarizer/nemotron3/Nemotron3Config.h"

#include <utility>

namespace aurelon {

namespace {

// The part of a configuration that differs between presets. The table fills it by position, so the
// field order must match the rows.
struct PresetRow {
    const char* name;
    std::int64_t chunkLen;
    std::int64_t chunkRightContext;
    std::int64_t fifoLen;
    std::int64_t updatePeriod;
    const char* file;
    bool split;
};

// Every published bundle; all share no left context and a 264-frame speaker cache.
constexpr PresetRow kPresets[] = {
    {"offline", 340, 40, 40, 300, "Nemotron3Diarizer_offline.mlmodelc", false},
    {"low", 9, 4, 264, 222, "Nemotron3Diarizer_low.mlmodelc", false},
    {"verylow", 6, 2, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc", false},
    {"summit", 3, 1, 264, 222, "Nemotron3Diarizer_summit.mlmodelc", false},
    {"fast", 9, 4, 40, 40, "Nemotron3Diarizer_fast.mlmodelc", false},
    {"fast24", 24, 4, 40, 40, "Nemotron3Diarizer_fast24.mlmodelc", false},
    {"fast32", 32, 4, 40, 40, "Nemotron3Diarizer_fast32.mlmodelc", false},
    {"fast128", 128, 4, 40, 40, "Nemotron3Diarizer_fast128.mlmodelc", false},
    {"efficient", 48, 4, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc", false},
    {"fast32-split", 32, 4, 40, 40, "Nemotron3Diarizer_s32_split.mlmodelc", true},
    {"fast32-split-w8a8", 32, 4, 40, 40, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc", true},
    {"c128-split", 128, 4, 40, 40, "Nemotron3Diarizer_c128_split.mlmodelc", true},
    {"c128-split-w8a8", 128, 4, 40, 40, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc", true},
    {"c192-split", 192, 4, 40, 40, "Nemotron3Diarizer_c192_split.mlmodelc", true},
    {"c256-split", 256, 4, 40, 40, "Nemotron3Diarizer_c256_split.mlmodelc", true},
};

constexpr std::int64_t kSpeakerCacheFrames = 264;

Nemotron3Config fromRow(const PresetRow& row) {
    // The 0 is the left context. The score thresholds and boost rates are not passed, so each
    // preset keeps the defaults of the class.
    return Nemotron3Config(row.chunkLen, 0, row.chunkRightContext, row.fifoLen, kSpeakerCacheFrames,
                           row.updatePeriod, row.file, row.split);
}

// The index is not checked and must be below the number of table rows. The list is a
// function-local static that is never changed afterwards, so returned references last as long as
// the program.
const Nemotron3Config& named(std::size_t index) {
    static const std::vector<Nemotron3Config> presets = [] {
        std::vector<Nemotron3Config> all;
        for (const auto& row : kPresets) all.push_back(fromRow(row));
        return all;
    }();
    return presets[index];
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Continues behind the inserted text. The replacement used here, "_int8.mlmodelc", itself
        // contains ".mlmodelc", so searching again from its start would never end. For the same
        // reason `from` must not be empty.
        at += to.size();
    }
    return text;
}

}  // namespace

Nemotron3Config::Nemotron3Config(std::int64_t chunkLen, std::int64_t chunkLeftContext,
                                 std::int64_t chunkRightContext, std::int64_t fifoLen,
                                 std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                                 std::string modelFileName, bool splitGraph)
    : chunkLen(chunkLen),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(spkcacheLen),
      spkcacheUpdatePeriod(spkcacheUpdatePeriod),
      modelFileName(std::move(modelFileName)),
      splitGraph(splitGraph) {}

const Nemotron3Config& Nemotron3Config::offline() {
    // The positions 0 to 8 used by these accessors rely on the table order: a row inserted or
    // moved among the first nine changes which preset they return. New rows belong at the end.
    return named(0);
}
const Nemotron3Config& Nemotron3Config::low() {
    return named(1);
}
const Nemotron3Config& Nemotron3Config::veryLow() {
    return named(2);
}
const Nemotron3Config& Nemotron3Config::summitLow() {
    return named(3);
}
const Nemotron3Config& Nemotron3Config::fast() {
    return named(4);
}
const Nemotron3Config& Nemotron3Config::fast24() {
    return named(5);
}
const Nemotron3Config& Nemotron3Config::fast32() {
    return named(6);
}
const Nemotron3Config& Nemotron3Config::fast128() {
    return named(7);
}
const Nemotron3Config& Nemotron3Config::efficient() {
    return named(8);
}

std::optional<Nemotron3Config> Nemotron3Config::preset(std::string_view name) {
    constexpr std::string_view suffix = "-int8";
    // The size check comes first because the unsigned subtraction would wrap for a name shorter
    // than the suffix.
    if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
        // Strips one suffix per call, so "low-int8-int8" recurses twice and each level adds its
        // own "_int8" to the file name. If the rest is unknown, the full name still goes through
        // the table below.
        if (auto base = preset(name.substr(0, name.size() - suffix.size()))) {
            base->modelFileName = replaceAll(base->modelFileName, ".mlmodelc", "_int8.mlmodelc");
            return base;
        }
    }
    for (std::size_t i = 0; i < std::size(kPresets); ++i) {
        if (name == kPresets[i].name) return named(i);
    }
    return std::nullopt;
}

std::vector<std::string> Nemotron3Config::presetNames() {
    std::vector<std::string> names;
    for (const auto& row : kPresets) names.emplace_back(row.name);
    return names;
}

// Allocates the full capacity at once; the valid lengths start at 0, so all rows count as unused
// at first.
Nemotron3StreamingState::Nemotron3StreamingState(const Nemotron3Config& config)
    : spkcache(static_cast<std::size_t>(config.spkcacheLen * config.preEncoderDims), 0.0f),
      spkcachePreds(static_cast<std::size_t>(config.spkcacheLen * config.numSpeakers), 0.0f),
      fifo(static_cast<std::size_t>(config.fifoLen * config.preEncoderDims), 0.0f),
      fifoPreds(static_cast<std::size_t>(config.fifoLen * config.numSpeakers), 0.0f) {}

}  // namespace aurelon
