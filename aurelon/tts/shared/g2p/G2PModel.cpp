/*
 * Turns a written word into phonemes with an encoder and a decoder network running on the CPU. The
 * first use loads the vocabulary and both networks from the kokoro folder; later calls find them
 * in place. phonemize holds the mutex across loading and conversion, so calls on one model run one
 * after another. convert maps characters to ids, encodes them once, then lets the decoder add one
 * id per step until the end token or the step limit, and translates the ids into phoneme strings.
 */
#include "aurelon/tts/shared/g2p/G2PModel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/tts/shared/g2p/G2PDecoding.h"
#include "aurelon/tts/shared/g2p/G2PModelRegistry.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace unicode = platform::foundation::unicode;
using nlohmann::json;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Bounds the decoding loop for a network that never produces the end token. Reaching it is no
// error: the ids gathered so far are used.
constexpr int kMaxDecodeSteps = 64;
// Added to attention scores, a large negative number leaves the masked positions practically no
// weight.
constexpr float kMasked = -10000.0f;

// The two prediction messages are fixed and ignore the carried text.
std::string describe(G2PModelError::Kind kind, const std::string& text) {
    switch (kind) {
        case G2PModelError::Kind::vocabLoadFailed:
            return "Failed to load G2P " + ModelNames::G2P::vocabularyFile + ": " + text;
        case G2PModelError::Kind::modelLoadFailed:
            return "Failed to load G2P CoreML model: " + text;
        case G2PModelError::Kind::encoderPredictionFailed:
            return "G2P encoder prediction failed.";
        case G2PModelError::Kind::decoderPredictionFailed:
            return "G2P decoder prediction failed.";
    }
    return "G2P decoder prediction failed.";
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// Canonically equal spellings of a grapheme meet in their composed form.
std::string composed(std::string_view grapheme) {
    return isAscii(grapheme) ? std::string(grapheme) : unicode::nfc(grapheme);
}

// What a JSON value is as a token id: an integer within 32 bits, an integer outside them (the networks
// could not be given it), or no integer at all (a fraction, a string, a bool).
struct TokenId {
    enum class Kind { value, outOfRange, notInteger };
    Kind kind = Kind::notInteger;
    std::int32_t value = 0;
};

// Accepts whole numbers written as fractions: 3.0 is 3, while 2.5 is no integer. Callers treat the
// kinds differently: a grapheme whose id is out of range is skipped, but one that is no integer
// rejects the vocabulary.
TokenId tokenId(const json& value) {
    constexpr auto low = std::numeric_limits<std::int32_t>::min();
    constexpr auto high = std::numeric_limits<std::int32_t>::max();
    const auto within = [](std::int64_t v) {
        return v < low || v > high ? TokenId{TokenId::Kind::outOfRange}
                                   : TokenId{TokenId::Kind::value, static_cast<std::int32_t>(v)};
    };
    // Must come before the signed test: the JSON library also reports unsigned numbers as
    // integers, and reading one above the signed 64-bit range as signed would change its value.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(high) ? TokenId{TokenId::Kind::outOfRange}
                                                    : within(static_cast<std::int64_t>(v));
    }
    if (value.is_number_integer()) return within(value.get<std::int64_t>());
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (!std::isfinite(v) || v != std::trunc(v)) return {};
        // Converting a double beyond the 64-bit range to an integer is undefined, so huge values
        // such as 1e300 stop here. 3e9 passes this test and is then found out of range by within.
        if (std::abs(v) > 4e9) return {TokenId::Kind::outOfRange};
        return within(static_cast<std::int64_t>(v));
    }
    return {};
}

// A base-10 integer with an optional sign, as the phoneme keys are written; nothing for anything else
// and for values outside 32 bits.
std::optional<std::int32_t> decimalKey(std::string_view key) {
    // One sign at most: "+6" is 6, "+-6" is no number.
    if (!key.empty() && key.front() == '+') {
        // from_chars reads a minus sign but refuses a plus sign, so the plus is removed by hand.
        key.remove_prefix(1);
        if (key.empty() || key.front() < '0' || key.front() > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    // Parsing must consume the whole key: "12a" stops at the "a" and is refused, as is an empty
    // key.
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// The characters of a word as a person sees them.
std::vector<std::string> characters(std::string_view word) {
    // In ASCII each byte is its own character except for CR followed by LF, which counts as one. A
    // word with a CR therefore takes the full segmentation below.
    if (isAscii(word) && word.find('\r') == std::string_view::npos) {
        std::vector<std::string> out;
        out.reserve(word.size());
        for (const char c : word) out.emplace_back(1, c);
        return out;
    }
    return unicode::graphemes(word);
}

// The local static is built on first use, and the language makes that step thread-safe.
G2PModelRegistry<G2PModel>& registry() {
    static G2PModelRegistry<G2PModel> instance;
    return instance;
}

}  // namespace

G2PModelError::G2PModelError(Kind kind, std::string text)
    : Error(describe(kind, text)), kind_(kind), text_(std::move(text)) {}

std::shared_ptr<G2PModel> G2PModel::shared(const std::optional<fs::path>& directory) {
    return registry().shared(directory);
}

// Only stores the folder. Nothing is read from disk until ensureModelsAvailable or phonemize is
// called.
G2PModel::G2PModel(std::optional<fs::path> directory)
    : logger_("com.aurelon.tts", "G2PModel"), modelsDirectory_(std::move(directory)) {}

G2PModel::~G2PModel() = default;

fs::path G2PModel::kokoroDirectory() const {
    return G2PDecoding::kokoroDirectory(modelsDirectory_);
}

void G2PModel::ensureModelsAvailable() {
    std::lock_guard lock(mutex_);
    loadIfNeeded();
}

// Does not trigger loading, so the pointer is empty until a load has succeeded this far. The
// caller shares ownership and can use the network after the lock is released.
std::shared_ptr<const MLModel> G2PModel::encoder() const {
    std::lock_guard lock(mutex_);
    return encoder_;
}

std::shared_ptr<const MLModel> G2PModel::decoder() const {
    std::lock_guard lock(mutex_);
    return decoder_;
}

// Expects the caller to hold mutex_, since it reads and writes the members without locking.
void G2PModel::loadIfNeeded() {
    // idToPhoneme_ needs no test of its own because it is set together with graphemeToId_. If a
    // network fails to load, one of the pointers stays empty and the next call starts again from
    // the vocabulary file.
    if (graphemeToId_ && encoder_ && decoder_) return;
    const fs::path folder = kokoroDirectory();
    const std::string& vocabName = ModelNames::G2P::vocabularyFile;
    const fs::path vocabURL = folder / vocabName;
    // With an error code, exists returns false instead of throwing, so a path that cannot be
    // examined is reported as not found.
    std::error_code missing;
    if (!fs::exists(vocabURL, missing))
        throw G2PModelError::vocabLoadFailed(vocabName + " not found at " + vocabURL.string());

    const std::string text = platform::foundation::readFile(vocabURL);
    // Nesting past the limit is refused before anything is built, as malformed text is.
    if (!platform::foundation::jsonDepthWithin(text))
        throw json::parse_error::create(101, 0, "JSON nested too deeply", nullptr);
    const json root = json::parse(text);
    const auto invalid = [] { return G2PModelError::vocabLoadFailed("invalid JSON structure"); };
    if (!root.is_object()) throw invalid();
    const auto graphemes = root.find("grapheme_to_id");
    const auto phonemes = root.find("id_to_phoneme");
    if (graphemes == root.end() || !graphemes->is_object()) throw invalid();
    if (phonemes == root.end() || !phonemes->is_object()) throw invalid();

    // Both tables are built in locals first, so an invalid file throws before the members are
    // changed.
    std::unordered_map<std::string, std::int32_t> graphemeToId;
    for (const auto& [key, value] : graphemes->items()) {
        const TokenId id = tokenId(value);
        if (id.kind == TokenId::Kind::notInteger) throw invalid();
        // A longer key could never match, because convert looks up one character at a time. Such
        // keys and ids out of range are left out, and a character without an entry is encoded as
        // unknown.
        if (id.kind == TokenId::Kind::value && unicode::graphemeCount(key) == 1)
            graphemeToId[composed(key)] = id.value;
    }
    std::unordered_map<std::int32_t, std::string> idToPhoneme;
    for (const auto& [key, value] : phonemes->items()) {
        if (!value.is_string()) throw invalid();
        // Keys that are not 32-bit decimal numbers are skipped without an error, whereas a value
        // that is not a string rejects the file.
        if (const auto id = decimalKey(key)) idToPhoneme[*id] = value.get<std::string>();
    }
    // The sizes are taken now because the maps are moved from on the next lines, before the log
    // line needs the counts.
    const std::size_t graphemeCount = graphemeToId.size(), phonemeCount = idToPhoneme.size();
    graphemeToId_ = std::move(graphemeToId);
    idToPhoneme_ = std::move(idToPhoneme);
    // A special id that is missing, no integer or out of range leaves the member at the value it
    // already has.
    const auto special = [&](const char* name, std::int32_t& target) {
        if (const auto found = root.find(name); found != root.end())
            if (const TokenId id = tokenId(*found); id.kind == TokenId::Kind::value) target = id.value;
    };
    special("bos_token_id", bosTokenId_);
    special("eos_token_id", eosTokenId_);
    special("unk_token_id", unkTokenId_);
    logger_.info("Loaded G2P vocab (" + std::to_string(graphemeCount) + " graphemes, " +
                 std::to_string(phonemeCount) + " phonemes)");

    const fs::path encoderURL = folder / ModelNames::G2P::encoderFile;
    const fs::path decoderURL = folder / ModelNames::G2P::decoderFile;
    // Both files are checked before either network is loaded, so a missing decoder is reported
    // without first loading the encoder.
    for (const auto& [url, name] : {std::pair{encoderURL, ModelNames::G2P::encoderFile},
                                    std::pair{decoderURL, ModelNames::G2P::decoderFile}}) {
        if (!fs::exists(url, missing))
            throw G2PModelError::modelLoadFailed(name + " not found at " + url.string());
    }
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = platform::coreml::MLComputeUnits::cpuOnly;
    encoder_ = MLModel::load(encoderURL, configuration);
    decoder_ = MLModel::load(decoderURL, configuration);
    logger_.info("Loaded G2P CoreML models");
}

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
    std::lock_guard lock(mutex_);
    // Only loading is guarded. Under CI a failed load gives nothing, but a prediction error thrown
    // by convert reaches the caller there too.
    try {
        loadIfNeeded();
    } catch (const std::exception&) {
        if (!G2PDecoding::runsInCI()) throw;
        logger_.warning("G2P unavailable in CI, returning nil for word: " + std::string(word));
        return std::nullopt;
    }
    if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;
    return convert(word);
}

// Runs with mutex_ held by phonemize and needs the tables and both networks to be loaded, as it
// dereferences them unchecked.
std::optional<std::vector<std::string>> G2PModel::convert(std::string_view word) const {
    // The characters are framed by the begin and end ids: a word of 3 characters gives 5 ids, an
    // empty word gives 2.
    std::vector<std::int32_t> inputIds{bosTokenId_};
    for (const std::string& character : characters(word)) {
        // Keys were composed on loading, so an "e" followed by a combining acute accent finds the
        // entry for the single character "é".
        const auto found = graphemeToId_->find(composed(character));
        inputIds.push_back(found != graphemeToId_->end() ? found->second : unkTokenId_);
    }
    inputIds.push_back(eosTokenId_);

    // Computed once per word and handed unchanged to every decoder step.
    std::shared_ptr<MLMultiArray> hidden;
    {
        const MLDictionaryFeatureProvider input(
            {{"input_ids", MLFeatureValue(G2PDecoding::int32Row(inputIds))}});
        std::shared_ptr<platform::coreml::MLFeatureProvider> output;
        // Whatever the network throws becomes the one prediction error, and a missing or non-array
        // output below is treated the same way.
        try {
            output = encoder_->prediction(input);
        } catch (const std::exception&) {
            throw G2PModelError::encoderPredictionFailed();
        }
        const auto value = output->featureValue("encoder_hidden_states");
        if (!value || !value->multiArrayValue()) throw G2PModelError::encoderPredictionFailed();
        hidden = value->multiArrayValue();
    }

    // The begin id seeds the sequence, so the first step already has one position to predict from.
    std::vector<std::int32_t> sequence{bosTokenId_};
    std::vector<std::int32_t> positions;
    sequence.reserve(kMaxDecodeSteps + 1);
    positions.reserve(kMaxDecodeSteps + 1);
    for (int step = 0; step < kMaxDecodeSteps; ++step) {
        // The whole sequence is fed again at each step, and positions start at 2: with m = 1 they
        // are {2}, with m = 3 they are {2, 3, 4}. One position is added per step and one id at its
        // end, which keeps both rows equally long.
        const auto m = static_cast<std::int64_t>(sequence.size());
        positions.push_back(static_cast<std::int32_t>(m + 1));
        auto mask = MLMultiArray::create({1, m, m}, MLMultiArrayDataType::float32);
        float* cells = mask->data<float>();
        // Masks the cells right of the diagonal, so a position cannot look at later ones. For m =
        // 3 these are cells 1 and 2 in row 0, cell 5 in row 1 and none in row 2.
        for (std::int64_t row = 0; row < m; ++row)
            std::fill(cells + row * m + row + 1, cells + (row + 1) * m, kMasked);
        const MLDictionaryFeatureProvider input({
            {"decoder_input_ids", MLFeatureValue(G2PDecoding::int32Row(sequence))},
            {"encoder_hidden_states", MLFeatureValue(hidden)},
            {"position_ids", MLFeatureValue(G2PDecoding::int32Row(positions))},
            {"causal_mask", MLFeatureValue(std::move(mask))},
        });
        std::shared_ptr<platform::coreml::MLFeatureProvider> output;
        try {
            output = decoder_->prediction(input);
        } catch (const std::exception&) {
            throw G2PModelError::decoderPredictionFailed();
        }
        const auto logits = output->featureValue("logits");
        if (!logits || !logits->multiArrayValue()) throw G2PModelError::decoderPredictionFailed();
        // Logits without a row for the last position break the network's contract; never read past them.
        const auto next = G2PDecoding::argmaxOfRow(*logits->multiArrayValue(), m - 1);
        if (!next) throw G2PModelError::decoderPredictionFailed();
        // The end id stops the loop before it is appended.
        if (*next == eosTokenId_) break;
        sequence.push_back(static_cast<std::int32_t>(*next));
    }

    std::vector<std::string> phonemes;
    for (const std::int32_t id : sequence) {
        // Drops the seed and any special id the decoder produced on the way; id 0 is dropped by
        // its number, whatever the special ids are.
        if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
        // An id without a table entry is left out silently, so the result can be shorter than the
        // decoded sequence.
        if (const auto found = idToPhoneme_->find(id); found != idToPhoneme_->end())
            phonemes.push_back(found->second);
    }
    // Nothing, rather than an empty list, tells the caller that the word has no pronunciation, for
    // example when the end id came first.
    if (phonemes.empty()) return std::nullopt;
    return phonemes;
}

}  // namespace aurelon
