/*
 * Turns a word into its pronunciation with two networks, one encoder run followed by one decoder
 * run per output token. phonemize takes the lock, has loadIfNeeded fill encoder_ and decoder_ on
 * first need, then passes the word to convert, which builds the tokens, decodes and splits the
 * result into characters. The two network pointers are the state that changes after construction,
 * and mutex_ guards them. loadIfNeeded and convert take no lock themselves, so their caller must
 * already hold it.
 */
#include "aurelon/tts/shared/g2p/MultilingualG2PModel.h"

#include <system_error>

#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/tts/shared/g2p/G2PDecoding.h"
#include "aurelon/tts/shared/g2p/G2PModelRegistry.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace unicode = platform::foundation::unicode;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;

std::string describe(MultilingualG2PError::Kind kind, const std::string& text) {
    switch (kind) {
        case MultilingualG2PError::Kind::modelLoadFailed:
            return "Failed to load multilingual G2P CoreML model: " + text;
        case MultilingualG2PError::Kind::encoderPredictionFailed:
            return "Multilingual G2P encoder prediction failed.";
        case MultilingualG2PError::Kind::decoderPredictionFailed:
            return "Multilingual G2P decoder prediction failed.";
    }
    // Reached only when kind holds a value outside the enumerators, so that each path still
    // returns a string.
    return "Multilingual G2P decoder prediction failed.";
}

// A character that trimming blanks (spaces and tabs, not line breaks) would remove entirely.
bool isBlank(std::string_view character) {
    for (std::size_t i = 0; i < character.size();) {
        // nextCodePoint moves i forward, which is why the loop has no increment. One scalar that
        // is not a blank keeps the whole character, such as a space carrying a combining accent.
        const char32_t scalar = unicode::nextCodePoint(character, i);
        if (!unicode::isWhitespace(scalar) || unicode::isNewline(scalar)) return false;
    }
    return true;
}

G2PModelRegistry<MultilingualG2PModel>& registry() {
    // Built on the first call, which the language makes safe between threads, and then shared by
    // the whole process.
    static G2PModelRegistry<MultilingualG2PModel> instance;
    return instance;
}

}  // namespace

// The base is initialised before the members, so describe reads text before it is moved into
// text_.
MultilingualG2PError::MultilingualG2PError(Kind kind, std::string text)
    : Error(describe(kind, text)), kind_(kind), text_(std::move(text)) {}

std::shared_ptr<MultilingualG2PModel> MultilingualG2PModel::shared(const std::optional<fs::path>& directory) {
    return registry().shared(directory);
}

MultilingualG2PModel::MultilingualG2PModel(std::optional<fs::path> directory)
    : modelsDirectory_(std::move(directory)), logger_("com.aurelon.tts", "MultilingualG2PModel") {}

MultilingualG2PModel::~MultilingualG2PModel() = default;

// Reads only the const modelsDirectory_ and so takes no lock. loadIfNeeded calls it while mutex_
// is held, and locking that mutex again here would deadlock.
fs::path MultilingualG2PModel::kokoroDirectory() const {
    return G2PDecoding::kokoroDirectory(modelsDirectory_);
}

// Unlike phonemize, this lets a load failure through in CI as well.
void MultilingualG2PModel::ensureModelsAvailable() {
    std::lock_guard lock(mutex_);
    loadIfNeeded();
}

// Null until a load has succeeded. The lock keeps this read apart from a load that is writing the
// pointer, and the returned pointer keeps the network alive by itself.
std::shared_ptr<const MLModel> MultilingualG2PModel::encoder() const {
    std::lock_guard lock(mutex_);
    return encoder_;
}

std::shared_ptr<const MLModel> MultilingualG2PModel::decoder() const {
    std::lock_guard lock(mutex_);
    return decoder_;
}

// The caller must hold mutex_. Both paths are checked before either network is loaded, so a
// missing decoder file leaves encoder_ untouched.
void MultilingualG2PModel::loadIfNeeded() {
    // Both must be set: if the decoder's load throws after encoder_ was assigned, the next call
    // loads the pair again.
    if (encoder_ && decoder_) return;
    const fs::path folder = kokoroDirectory();
    const fs::path encoderURL = folder / ModelNames::MultilingualG2P::encoderFile;
    const fs::path decoderURL = folder / ModelNames::MultilingualG2P::decoderFile;
    std::error_code missing;
    for (const auto& [url, name] : {std::pair{encoderURL, ModelNames::MultilingualG2P::encoderFile},
                                    std::pair{decoderURL, ModelNames::MultilingualG2P::decoderFile}}) {
        // With an error code passed in, a path that cannot be examined counts as absent and ends
        // in modelLoadFailed instead of a filesystem exception.
        if (!fs::exists(url, missing))
            throw MultilingualG2PError::modelLoadFailed(name + " not found at " + url.string());
    }
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = platform::coreml::MLComputeUnits::cpuOnly;
    encoder_ = MLModel::load(encoderURL, configuration);
    decoder_ = MLModel::load(decoderURL, configuration);
    logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                        MultilingualG2PLanguage language) {
    // Held through the whole conversion, so a long word delays other callers of this instance.
    std::lock_guard lock(mutex_);
    try {
        loadIfNeeded();
    } catch (const std::exception&) {
        if (!G2PDecoding::runsInCI()) throw;
        logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + std::string(word));
        return std::nullopt;
    }
    if (!encoder_ || !decoder_) return std::nullopt;
    return convert(word, language);
}

std::optional<std::vector<std::string>> MultilingualG2PModel::convert(
    std::string_view word, MultilingualG2PLanguage language) const {
    const std::string text = language.prefix() + std::string(word);
    std::vector<std::int32_t> ids;
    ids.reserve(text.size());
    // The cast to unsigned comes first because char may be signed: byte 0xC3 must give 195 + 3 =
    // 198, not -61 + 3.
    for (const char byte : text) ids.push_back(static_cast<std::uint8_t>(byte) + byteOffset);
    // No padding is added to the input, so every position is marked as real.
    const std::vector<std::int32_t> ones(ids.size(), 1);
    auto inputIds = G2PDecoding::int32Row(ids);
    auto attentionMask = G2PDecoding::int32Row(ones);

    std::shared_ptr<MLMultiArray> hidden;
    {
        const MLDictionaryFeatureProvider input(
            {{"input_ids", MLFeatureValue(inputIds)}, {"attention_mask", MLFeatureValue(attentionMask)}});
        std::shared_ptr<platform::coreml::MLFeatureProvider> output;
        try {
            output = encoder_->prediction(input);
        } catch (const std::exception&) {
            throw MultilingualG2PError::encoderPredictionFailed();
        }
        const auto value = output->featureValue("last_hidden_state");
        if (!value || !value->multiArrayValue()) throw MultilingualG2PError::encoderPredictionFailed();
        hidden = value->multiArrayValue();
    }

    // The start token makes the first decoder input non-empty; the reserve leaves room for it
    // besides the 128 decoded tokens.
    std::vector<std::int32_t> sequence{padTokenId};
    sequence.reserve(maxDecodeSteps + 1);
    for (int step = 0; step < maxDecodeSteps; ++step) {
        // The decoder gets the whole sequence again at each step. Row m - 1 scores the token that
        // follows the last one, so step 0, holding just the start token, reads row 0.
        const auto m = static_cast<std::int64_t>(sequence.size());
        const MLDictionaryFeatureProvider input({
            {"decoder_input_ids", MLFeatureValue(G2PDecoding::int32Row(sequence))},
            {"encoder_hidden_states", MLFeatureValue(hidden)},
            {"encoder_attention_mask", MLFeatureValue(attentionMask)},
        });
        std::shared_ptr<platform::coreml::MLFeatureProvider> output;
        try {
            output = decoder_->prediction(input);
        } catch (const std::exception&) {
            throw MultilingualG2PError::decoderPredictionFailed();
        }
        const auto logits = output->featureValue("logits");
        if (!logits || !logits->multiArrayValue()) throw MultilingualG2PError::decoderPredictionFailed();
        // Logits without a row for the last position break the network's contract; never read past them.
        const auto next = G2PDecoding::argmaxOfRow(*logits->multiArrayValue(), m - 1);
        if (!next) throw MultilingualG2PError::decoderPredictionFailed();
        // The end token is not stored. Running out of steps is no failure either: the tokens
        // decoded so far are used.
        if (*next == eosTokenId) break;
        sequence.push_back(static_cast<std::int32_t>(*next));
    }

    std::string bytes;
    // Ids 3 to 258 map to bytes 0 to 255. This also drops the start token at the front.
    for (const std::int32_t id : sequence)
        if (id >= byteOffset && id - byteOffset <= 255) bytes.push_back(static_cast<char>(id - byteOffset));
    // Checked on the joined bytes, since one character may span several tokens. Emptiness is
    // tested before blanks are removed, so a lone space gives an empty list, not nothing.
    if (bytes.empty() || !unicode::isValidUtf8(bytes)) return std::nullopt;

    std::vector<std::string> characters;
    for (std::string& character : unicode::graphemes(bytes))
        if (!isBlank(character)) characters.push_back(std::move(character));
    return characters;
}

}  // namespace aurelon
