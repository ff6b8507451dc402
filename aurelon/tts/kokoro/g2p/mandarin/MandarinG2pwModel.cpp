/*
 * Chooses the reading of ambiguous Chinese characters with a Core ML model. The constructor
 * compares the model's declared inputs and outputs with the label catalogue, so a mismatched pair
 * fails before any text is read. A call to disambiguate encodes the sentence once, prepares one
 * prediction per usable target, runs them as a batch and turns each score vector into a Bopomofo
 * label. When dictionary readings are supplied, scores are first summed per mainland reading;
 * otherwise the best-scoring candidate wins. A target absent from the result has no answer from
 * the model, and the caller keeps its own reading.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinG2pwModel.h"

#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinBopomofoMap.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

namespace coreml = platform::coreml;
namespace fs = std::filesystem;

using Syllable = MandarinPinyinNormalizer::Syllable;

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(const std::string& name) {
    return InferenceError(Kind::missingOutput, "g2pW model output '" + name + "' is missing");
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(const std::string& detail) {
    return InferenceError(Kind::shapeMismatch, "g2pW shape mismatch: " + detail);
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::signatureMismatch(const std::string& detail) {
    return InferenceError(Kind::signatureMismatch, "g2pW model signature mismatch: " + detail);
}

namespace {

// The sequence length the model states for "input_ids", if any.
std::optional<std::int64_t> validate(const coreml::MLModel& model, std::int64_t labelCount) {
    const coreml::MLModelDescription& description = model.modelDescription();
    // Checking the names here makes an unsuitable model fail when it is constructed and not at its
    // first prediction.
    for (const std::string_view name : MandarinG2pwModel::inputs) {
        if (!description.inputDescriptionsByName.contains(std::string(name)))
            throw MandarinG2pwModel::InferenceError::signatureMismatch("missing input '" + std::string(name) + "'");
    }
    const auto output = description.outputDescriptionsByName.find(std::string(MandarinG2pwModel::probs));
    if (output == description.outputDescriptionsByName.end())
        throw MandarinG2pwModel::InferenceError::signatureMismatch("missing output 'probs'");
    // The last dimension of the output is the number of labels. It has to equal the catalogue's
    // count because scores are looked up by catalogue index; a model that declares no shape passes
    // unchecked.
    if (const auto& constraint = output->second.multiArrayConstraint; constraint && !constraint->shape.empty()) {
        const std::int64_t emitted = constraint->shape.back();
        if (emitted != labelCount)
            throw MandarinG2pwModel::InferenceError::signatureMismatch(
                "model emits " + std::to_string(emitted) + " labels but POLYPHONIC_CHARS.txt defines " +
                std::to_string(labelCount));
    }
    const auto& ids = description.inputDescriptionsByName.at("input_ids").multiArrayConstraint;
    // The last dimension is the sequence length: a declared shape of [1, 32] gives 32.
    if (ids && !ids->shape.empty()) return ids->shape.back();
    return std::nullopt;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

template <class T>
coreml::MLFeatureValue makeArray(const std::vector<T>& values, std::vector<std::int64_t> shape,
                                 coreml::MLMultiArrayDataType type) {
    // The product is compared before anything is allocated, since the copy below writes one
    // element per value and must not run past the array. Shape {1, 4} needs exactly four values.
    std::int64_t product = 1;
    for (const std::int64_t d : shape) product *= d;
    if (product != static_cast<std::int64_t>(values.size()))
        throw MandarinG2pwModel::InferenceError::shapeMismatch("expected " + std::to_string(product) +
                                                               " elements for shape " + shapeText(shape) +
                                                               ", got " + std::to_string(values.size()));
    auto array = coreml::MLMultiArray::create(std::move(shape), type);
    // T must be the element type that the given data type stands for, because the buffer is
    // written as T without conversion.
    T* data = array->template data<T>();
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i];
    return coreml::MLFeatureValue(std::move(array));
}

// Catalogue labels of Taiwan-standard readings and the mainland label they stand for.
const std::map<std::pair<std::string, std::string>, std::string>& taiwanReadings() {
    // Keys and values use the tone-digit form, so a catalogue label must go through toneDigitForm
    // before it is looked up.
    static const std::map<std::pair<std::string, std::string>, std::string> table{
        {{"\u5F97", "ㄉㄞ3"}, "ㄉㄟ3"},  // 得 dai3 → dei3
    };
    return table;
}

// The key under which readings are compared. Dictionary pinyin and decoded catalogue labels both
// pass through it, so different spellings of one syllable meet. Empty when the syllable cannot be
// encoded.
std::optional<std::string> keyOf(const Syllable& syllable) {
    return MandarinBopomofoMap::encode(syllable.base, syllable.tone, false);
}

// The candidates of one character grouped by the reading they spell, for the mainland preference.
struct MainlandBins {
    // Label index to the key of the reading its score counts for; several labels may share one
    // reading.
    std::map<std::int64_t, std::string> binOfLabel;
    // Reading key to the label returned when that reading wins. The primary reading may be missing
    // here, as pick never looks it up.
    std::map<std::string, std::string> labelOfBin;
    // Key of the first dictionary reading, the one that stands when the model has nothing better.
    std::string primaryBin;

    static std::optional<MainlandBins> build(const std::string& character, const std::vector<Syllable>& readings,
                                             const MandarinPolyphoneCatalog& catalog) {
        // Each empty return in this function means that the model has no real choice to make, and
        // disambiguate then skips the character.
        if (readings.empty()) return std::nullopt;
        const auto primary = keyOf(readings.front());
        if (!primary) return std::nullopt;
        std::set<std::string> allowed;
        for (const Syllable& reading : readings) {
            if (auto key = keyOf(reading)) allowed.insert(std::move(*key));
            // Tone 5, the neutral tone, is allowed for every dictionary syllable too. A label such
            // as de5 for 得 thus gets its own bin instead of counting for dé.
            if (auto key = MandarinBopomofoMap::encode(reading.base, 5, false)) allowed.insert(std::move(*key));
        }
        const std::vector<std::int64_t>* candidates = catalog.candidates(character);
        if (!candidates || candidates->empty()) return std::nullopt;
        MainlandBins bins;
        bins.primaryBin = *primary;
        // Becomes true once some candidate agrees with the primary reading, at least in its base
        // syllable. Without that, the catalogue and the dictionary disagree about the character
        // and its scores are not used.
        bool anchored = false;
        const auto labelCount = static_cast<std::int64_t>(catalog.labels().size());
        for (const std::int64_t index : *candidates) {
            // Guards the label lookup below against a catalogue index outside the label list.
            if (index < 0 || index >= labelCount) continue;
            const std::string& label = catalog.labels()[static_cast<std::size_t>(index)];
            const auto decoded = MandarinBopomofoMap::decode(label);
            const auto key = decoded ? keyOf(*decoded) : std::nullopt;
            // For 得 with readings dé and děi, ㄉㄜˊ matches here, while ㄉㄞˇ does not and is moved to
            // the děi bin by the next branch.
            if (key && allowed.contains(*key)) {
                bins.binOfLabel[index] = *key;
                // Plain assignment here and try_emplace in the next branch mean that a label
                // spelling the reading itself beats the substitute from the table, whichever comes
                // first.
                bins.labelOfBin[*key] = label;
            } else if (const auto mainland = mainlandKey(character, label)) {
                bins.binOfLabel[index] = mainland->first;
                bins.labelOfBin.try_emplace(mainland->first, mainland->second);
            } else {
                // Labels that fit no dictionary reading, or do not decode, support the primary
                // one. Their score is kept, yet the label itself can never be returned.
                bins.binOfLabel[index] = *primary;
            }
            if ((key && *key == *primary) || (decoded && decoded->base == readings.front().base)) anchored = true;
        }
        std::set<std::string> keys;
        for (const auto& [index, key] : bins.binOfLabel) keys.insert(key);
        // With fewer than two bins every score would count for the same reading, so a prediction
        // could not change anything.
        if (!anchored || keys.size() < 2) return std::nullopt;
        return bins;
    }

    // The bin key and label of the mainland reading a Taiwan-standard label stands for.
    static std::optional<std::pair<std::string, std::string>> mainlandKey(const std::string& character,
                                                                           const std::string& label) {
        const auto found =
            taiwanReadings().find({character, MandarinPolyphoneCatalog::toneDigitForm(label)});
        // The caller treats an empty result as a label without a mainland counterpart and counts
        // it for the primary reading.
        if (found == taiwanReadings().end()) return std::nullopt;
        const auto decoded = MandarinBopomofoMap::decode(found->second);
        const auto key = decoded ? keyOf(*decoded) : std::nullopt;
        if (!key) return std::nullopt;
        return std::pair{*key, found->second};
    }

    // Returns a label only when a reading other than the primary one wins; an empty result means
    // the dictionary reading stands. Scores {50, 5, 1} for X, háng and xíng, with xíng primary,
    // total 51 against 5 and return nothing.
    std::optional<std::string> pick(const std::vector<float>& scores) const {
        std::map<std::string, double> totals;  // ordered by scalar values: ties go to the first key
        for (const auto& [index, key] : binOfLabel) {
            // The score vector may be shorter than the catalogue; negative indices were already
            // left out by build.
            if (index >= static_cast<std::int64_t>(scores.size())) continue;
            const float score = scores[static_cast<std::size_t>(index)];
            // A NaN added to a total would spoil every comparison with it, and an infinity would
            // drown the other labels, so both are skipped.
            if (std::isfinite(score)) totals[key] += score;
        }
        if (totals.empty()) return std::nullopt;
        auto best = totals.begin();
        // Only a strictly greater total replaces the current best. The primary reading gets no
        // advantage in a tie: the key that sorts first wins.
        for (auto it = totals.begin(); it != totals.end(); ++it)
            if (it->second > best->second) best = it;
        if (best->first == primaryBin) return std::nullopt;
        const auto label = labelOfBin.find(best->first);
        // build records a label for every bin but the primary one, so this is a guard and not an
        // expected path.
        if (label == labelOfBin.end()) return std::nullopt;
        return label->second;
    }
};

// A prediction to run: the target's position, its candidates and, with the mainland preference,
// its bins.
struct Job {
    // Index of the character in the sentence and key of the result, not its token position.
    std::int64_t position = 0;
    // Borrowed from the catalogue, not owned by the job.
    const std::vector<std::int64_t>* candidates = nullptr;
    // Empty when no dictionary readings were given for the target; the raw scores then decide.
    std::optional<MainlandBins> bins;
};

}  // namespace

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<const coreml::MLModel> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, std::int64_t maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {
    // Must come before validate, which dereferences the model.
    if (!model_) throw InferenceError::signatureMismatch("no model");
    // The label count is read from the member because the parameter has been moved from. A length
    // declared by the model overrides the argument, which serves only as the fallback.
    maxLength_ = validate(*model_, static_cast<std::int64_t>(catalog_.labels().size())).value_or(maxLength);
    // The tokenizer needs room for [CLS] and [SEP]; a shorter sequence can carry no character.
    if (maxLength_ < 2)
        throw InferenceError::signatureMismatch("input 'input_ids' holds " + std::to_string(maxLength_) +
                                                " tokens, fewer than [CLS] and [SEP] need");
}

// Reads the three assets in turn and stops at the first that fails. Construction happens outside
// the wrapper, so a signature mismatch between model and catalogue comes out as the constructor
// threw it, without a file name.
std::shared_ptr<const MandarinG2pwModel> MandarinG2pwModel::load(const fs::path& folder) {
    // Each asset's failure names its file; the runtime's own message (an unsupported op among them)
    // follows.
    const auto named = [](const fs::path& file, auto read) {
        try {
            return read(file);
        } catch (const std::exception& error) {
            throw Error("g2pW asset " + file.string() + " could not be loaded: " + error.what());
        }
    };
    auto model = named(folder / "g2pw.mlmodelc", [](const fs::path& f) { return coreml::MLModel::load(f); });
    auto tokenizer = named(folder / "vocab.txt", [](const fs::path& f) { return MandarinBertTokenizer::load(f); });
    auto catalog = named(folder / "POLYPHONIC_CHARS.txt",
                         [](const fs::path& f) { return MandarinPolyphoneCatalog::load(f); });
    return std::make_shared<const MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog));
}

// One entry per label, 1 for a candidate and 0 elsewhere: candidates {1, 3} with four labels give
// {0, 1, 0, 1}. Indices out of range are ignored, and a negative count gives an empty mask.
std::vector<float> MandarinG2pwModel::phonemeMask(const std::vector<std::int64_t>& candidates,
                                                  std::int64_t labelCount) {
    std::vector<float> mask(static_cast<std::size_t>(std::max<std::int64_t>(labelCount, 0)), 0.0f);
    for (const std::int64_t index : candidates)
        if (index >= 0 && index < labelCount) mask[static_cast<std::size_t>(index)] = 1.0f;
    return mask;
}

// Maps target positions to labels. Targets that cannot be predicted are skipped without an error,
// whereas a failing prediction or a missing output throws and discards the answers of the whole
// call.
std::map<std::int64_t, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars,
                                                                    const std::vector<std::int64_t>& targets,
                                                                    const Readings& dictReadings) const {
    std::map<std::int64_t, std::string> result;
    if (targets.empty()) return result;
    const MandarinBertTokenizer::Encoded encoded = tokenizer_.encode(chars, maxLength_);
    // The sentence arrays are built once and shared by every prediction of the call.
    const std::vector<std::int64_t> sentenceShape{1, static_cast<std::int64_t>(encoded.inputIds.size())};
    const coreml::MLFeatureValue inputIds = makeArray(encoded.inputIds, sentenceShape, coreml::MLMultiArrayDataType::int32);
    const coreml::MLFeatureValue attention =
        makeArray(encoded.attentionMask, sentenceShape, coreml::MLMultiArrayDataType::int32);
    const coreml::MLFeatureValue tokenTypes =
        makeArray(encoded.tokenTypeIds, sentenceShape, coreml::MLMultiArrayDataType::int32);
    const auto labelCount = static_cast<std::int64_t>(catalog_.labels().size());

    std::vector<Job> jobs;
    std::vector<std::shared_ptr<coreml::MLFeatureProvider>> providers;
    for (const std::int64_t target : targets) {
        // The second bound matters when the encoding covers fewer characters than the sentence
        // has: a character without a token position cannot be asked about.
        if (target < 0 || target >= static_cast<std::int64_t>(chars.size()) ||
            target >= static_cast<std::int64_t>(encoded.tokenPositionForChar.size()))
            continue;
        const std::string& character = chars[static_cast<std::size_t>(target)];
        const std::vector<std::int64_t>* candidates = catalog_.candidates(character);
        const auto charIndex = catalog_.charIndex().find(character);
        // The model needs both a candidate mask and a character index, so a character lacking
        // either is left to the caller.
        if (!candidates || candidates->empty() || charIndex == catalog_.charIndex().end()) continue;
        Job job{target, candidates, std::nullopt};
        if (const auto readings = dictReadings.find(target); readings != dictReadings.end()) {
            job.bins = MainlandBins::build(character, readings->second, catalog_);
            if (!job.bins) continue;  // nothing for the model to decide: the dictionary reading stands
        }
        // The model is addressed by token position, which differs from the character index because
        // special tokens such as [CLS] take up places as well.
        const std::int64_t position = encoded.tokenPositionForChar[static_cast<std::size_t>(target)];
        std::map<std::string, coreml::MLFeatureValue> features{
            {"input_ids", inputIds},
            {"attention_mask", attention},
            {"token_type_ids", tokenTypes},
            {"phoneme_mask", makeArray(phonemeMask(*candidates, labelCount), {1, labelCount},
                                       coreml::MLMultiArrayDataType::float32)},
            {"char_ids", makeArray(std::vector<std::int32_t>{static_cast<std::int32_t>(charIndex->second)}, {1},
                                   coreml::MLMultiArrayDataType::int32)},
            {"position_ids", makeArray(std::vector<std::int32_t>{static_cast<std::int32_t>(position)}, {1},
                                       coreml::MLMultiArrayDataType::int32)},
        };
        // Every skip lies above this point, so providers and jobs grow together and entry k of one
        // belongs to entry k of the other.
        providers.push_back(std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(features)));
        jobs.push_back(std::move(job));
    }
    // Avoids running the model on an empty batch.
    if (jobs.empty()) return result;

    const std::vector<std::shared_ptr<coreml::MLFeatureProvider>> outputs = model_->predictions(providers);
    // Outputs are matched to jobs by index, so they have to arrive in the order of the providers.
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        const auto value = outputs[k]->featureValue(std::string(probs));
        if (!value || value->type() != coreml::MLFeatureType::multiArray || !value->multiArrayValue())
            throw InferenceError::missingOutput(std::string(probs));
        const std::vector<float> scores = value->multiArrayValue()->toFloatVector();
        const Job& job = jobs[k];
        if (job.bins) {
            // When pick returns nothing the position stays out of the result, which tells the
            // caller to keep the dictionary reading.
            if (auto label = job.bins->pick(scores)) result[job.position] = std::move(*label);
            continue;
        }
        // The first candidate is the answer when no score beats negative infinity, for instance
        // when all are NaN or every index is out of range.
        std::int64_t winner = job.candidates->front();
        float best = -std::numeric_limits<float>::infinity();
        for (const std::int64_t index : *job.candidates) {
            if (index < 0 || index >= static_cast<std::int64_t>(scores.size())) continue;
            if (scores[static_cast<std::size_t>(index)] > best) {  // NaN never wins; ties keep the earlier
                best = scores[static_cast<std::size_t>(index)];
                winner = index;
            }
        }
        // A winner without a label in the catalogue adds no entry.
        if (auto label = catalog_.bopomofo(winner)) result[job.position] = std::move(*label);
    }
    return result;
}

}  // namespace aurelon
