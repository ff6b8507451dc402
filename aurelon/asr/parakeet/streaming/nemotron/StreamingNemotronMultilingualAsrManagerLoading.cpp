/*
 * Loads a model directory into a working recogniser and biases it towards custom words. A load
 * checks the metadata, picks one fused decode path among the optional models, then makes
 * tokenizer, bias, stream state and step buffers on a local model set, warms the models up and
 * moves the lot into the recogniser. The operation lock is held throughout, while the fields lock
 * is taken only to copy inputs out and to commit results. A change of vocabulary follows the same
 * pattern on a copy of the installed set. Both ways build the bias through one helper, which may
 * add a logits decoder to the set it is given.
 */
#include <algorithm>
#include <cstdlib>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualModelFiles.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualPerStreamParts.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronSplitEncoder.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManagerImpl.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace fs = std::filesystem;
using Files = NemotronMultilingualModelFiles;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Model = StreamingNemotronMultilingualAsrManager::Model;
using Array = StreamingNemotronMultilingualAsrManager::Array;

namespace {

// The optional-model rule: nothing when neither "<name>.mlmodelc" nor "<name>.mlpackage" is there;
// otherwise the bundle located (a package compiled once), configured by its switch after locating, so
// that the switch's message follows the compile message.
Model loadOptional(const fs::path& directory, const std::string& name, const char* switchName,
                   const MLModelConfiguration& base, const AppLogger& logger) {
    // Absence is the only case that yields null. A bundle that is there but cannot be located,
    // compiled or loaded throws, and that ends the whole load.
    if (!Files::hasModel(directory, name)) return nullptr;
    const auto located = Files::locateModelBundle(directory, name + ".mlmodelc", name + ".mlpackage", logger);
    // A null switch name means the model has no switch of its own and runs with the base
    // configuration.
    const MLModelConfiguration configuration =
        switchName ? Files::computeUnitOverride(switchName, base, logger) : base;
    return Files::load(located, configuration);
}

// Only logs which way the speculative decoding will go; it changes nothing in the set. It runs
// after the batched joint and its K are settled, since both appear in the message.
void announceSmartSpeculation(const NemotronMultilingualModelSet& set, const AppLogger& logger) {
    const char* raw = std::getenv("AURELON_ENABLE_SMART_SPECULATIVE");
    if (raw != nullptr) {
        // Lowercasing makes "FALSE" and "No" count as off. Any other value, "1" or "yes" for
        // instance, leaves the feature on and only affects the log level further down.
        const std::string lowered = platform::foundation::unicode::lowercased(raw);
        if (lowered == "0" || lowered == "false" || lowered == "no") {
            logger.info(std::string("Smart-spec: explicitly disabled via AURELON_ENABLE_SMART_SPECULATIVE=") +
                        raw);
            return;
        }
    }
    // The split encoder is tested first because a load with it never tries the batched joint.
    // Naming the package as missing would then mislead, as adding it to the directory would not
    // help.
    std::string missing;
    if (set.encoder && set.encoder->isSplit())
        missing = "encoder_proj (the split encoder does not emit it)";
    else if (!set.jointNoEncProjBatched)
        missing = "joint_noencproj_batched.mlpackage";
    if (missing.empty()) {
        logger.info("Smart-spec: enabled (default-on; assets present; K=" +
                    std::to_string(set.jointNoEncProjBatchedK) + ")");
        return;
    }
    const std::string message =
        "Smart-spec: assets missing (" + missing + "); falling back to legacy inner loop";
    // A variable that is set shows the feature was asked for, so missing assets are a warning;
    // with it unset the fallback is ordinary information.
    if (raw != nullptr)
        logger.warning(message);
    else
        logger.info(message);
}

Array zeros(std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
    return MLMultiArray::create(std::move(shape), type);
}

// Only element 0 is written, so the shape must hold exactly one element, as {1} and {1, 1} do. The
// value is narrowed to 32 bits.
Array scalarInt(std::vector<std::int64_t> shape, std::int64_t value) {
    auto array = MLMultiArray::create(std::move(shape), MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = static_cast<std::int32_t>(value);
    return array;
}

}  // namespace

void StreamingNemotronMultilingualAsrManager::loadModels(
    const fs::path& directory, const std::optional<fs::path>& splitEncoderDirectory) {
    // The operation lock is held to the end, so no other whole operation runs during a load,
    // however long a compile takes. Readers that need only the fields lock are held up just for
    // the two short blocks.
    Impl& self = *impl_;
    std::lock_guard operation(self.operation);
    const AppLogger& logger = self.logger;
    logger.info("Loading Nemotron multilingual CoreML models from " + directory.string() + "...");

    // Everything is built aside and installed at the end, so any failure leaves the recogniser as it was.
    NemotronMultilingualModelSet set;
    std::vector<CustomVocabularyTerm> terms;
    {
        std::lock_guard lock(self.fields);
        // The present K is carried over, so it stands when the new directory has no batched joint
        // or one whose input shape gives no window. The terms are copied because a vocabulary set
        // earlier, even before the first load, applies to the new models too.
        set.jointNoEncProjBatchedK = self.models.jointNoEncProjBatchedK;
        terms = self.vocabularyTerms;
    }
    const fs::path metadata = directory / "metadata.json";
    // Checked ahead of the parse so that the error names the path and says why the file is needed.
    if (!Files::entryExists(metadata))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and "
                                         "lang_tag_token_ids.");
    set.config = NemotronMultilingualStreamingConfig(metadata);
    // Validation comes before any bundle is located, so bad metadata is refused without compiling
    // a package first. The casts to 32 bits further down also rely on the prompt id having passed
    // here.
    Files::validateMetadata(set.config);
    // Computed once, outside the branches, because the split and the single encoder both run with
    // it, and so that the switch is logged once.
    const MLModelConfiguration encoderConfiguration =
        Files::computeUnitOverride("AURELON_ENCODER_CU", self.mlConfiguration, logger);

    std::shared_ptr<const NemotronSplitEncoder> split;
    if (splitEncoderDirectory) {
        // The tier is compared before the split directory is touched: with 1120 ms metadata the
        // caller gets this message even when that directory does not exist.
        if (set.config.chunkMs != 2240)
            throw ASRError::processingFailed("The split encoder is built for the 2240 ms tier, not " +
                                             std::to_string(set.config.chunkMs) + " ms");
        split = NemotronSplitEncoder::load(*splitEncoderDirectory, encoderConfiguration);
        // The split encoder comes from a directory of its own, so it must be matched against this
        // directory's metadata before the two are used together.
        split->validate(set.config);
    }
    // Kept with the set because a vocabulary given after the load may still have to fetch
    // decoder_joint from here.
    set.modelDirectory = directory;
    const auto& config = set.config;
    logger.info("Loaded multilingual config: " + std::to_string(config.chunkMs) + "ms chunks, vocab=" +
                std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) +
                " prompts, default=" + std::to_string(config.defaultPromptId));
    set.melExtractor.emplace(config.melFeatures);
    set.prefetchMelExtractor.emplace(config.melFeatures);

    if (split) {
        set.encoder = NemotronMultilingualEncoder::split(split);
        logger.info("Loaded split encoder (front end + layers 0-11 + 12-23) from " +
                    splitEncoderDirectory->string());
    } else {
        // The encoder is the one model that must be there: finding neither form throws instead of
        // giving null. The compiled name is chosen from what the directory holds, so an
        // encoder_v2.mlmodelc is picked when present.
        const auto located = Files::locateModelBundle(directory, Files::compiledEncoderName(directory),
                                                      "encoder.mlpackage", logger);
        set.encoder = NemotronMultilingualEncoder::single(Files::load(located, encoderConfiguration));
        // The stateful path needs both a platform that can predict with state and a model that
        // declares some, so either one missing leaves this unlogged.
        if (StreamingNemotronMultilingualAsrManager::statefulPredictionAvailable() &&
            !set.encoder->singleModel()->modelDescription().stateDescriptionsByName.empty())
            logger.info("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");
    }

    const MLModelConfiguration& base = self.mlConfiguration;
    // The bare decoder and joint are loaded whatever fused model follows. Beside
    // decoder_joint_argmax they are a source of logits, which spares the vocabulary bias from
    // loading decoder_joint.
    set.decoder = loadOptional(directory, "decoder", "AURELON_DECODER_CU", base, logger);
    set.joint = loadOptional(directory, "joint", "AURELON_JOINT_CU", base, logger);
    // This switch reaches the fused-argmax model only; the two other fused models are loaded with
    // the base configuration.
    set.decoderJointArgmax =
        loadOptional(directory, "decoder_joint_argmax", "AURELON_DECODERJOINT_CU", base, logger);
    if (set.decoderJointArgmax)
        logger.info("Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path");
    // The projected-frame models are fed "encoder_proj", which only a single encoder produces.
    if (!split && !set.decoderJointArgmax) {
        set.decoderJointNoEncProj = loadOptional(directory, "decoder_joint_noencproj", nullptr, base, logger);
        if (set.decoderJointNoEncProj)
            logger.info("Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path");
    }
    // At most one fused model is chosen here, in the order argmax, noencproj, merged. With a split
    // encoder and no argmax model, noencproj was never tried, so decoder_joint is taken even if
    // both are in the directory.
    if (!set.decoderJointArgmax && !set.decoderJointNoEncProj) {
        set.decoderJoint = loadOptional(directory, "decoder_joint", nullptr, base, logger);
        if (set.decoderJoint) logger.info("Loaded decoder_joint \u2014 using merged inner-loop path");
    }
    if (!split) {
        // Independent of the fused model chosen above; what it needs is a single encoder, as it is
        // fed projected frames.
        set.jointNoEncProjBatched =
            loadOptional(directory, "joint_noencproj_batched", "AURELON_JOINT_BATCHED_CU", base, logger);
        if (set.jointNoEncProjBatched)
            logger.info("Loaded joint_noencproj_batched \u2014 smart speculative-blank path available");
    }
    if (set.jointNoEncProjBatched) {
        // The window is read from the encoder_proj input: a shape of [1, 4, 640] gives K = 4. A
        // shape without a window, such as [640], gives nothing and K stays as carried over, 8 in a
        // new recogniser.
        if (const auto k = batchedJointWindow(*set.jointNoEncProjBatched)) {
            set.jointNoEncProjBatchedK = *k;
            logger.info("Smart-spec K = " + std::to_string(*k) +
                        " (from joint_noencproj_batched encoder_proj input shape)");
        }
    }
    announceSmartSpeculation(set, logger);

    set.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json",
                                                                          config.langTagTokenIds);
    // Needs the tokenizer made just above, since without one there is no bias. It goes before the
    // step buffers because it may add decoder_joint to the set, and they are made for the set as
    // it finally stands.
    auto bias = self.buildVocabularyBias(terms, set);
    auto stream = Impl::freshStream(set);

    makePerStreamBuffers(set);

    const auto promptId = static_cast<std::int32_t>(config.defaultPromptId);
    // Runs on the local set and stream, before the commit, so the dummy predictions never meet a
    // recogniser in use. Failures inside are recorded as text and do not stop the load.
    auto warmupRuns = self.warmupModels(set, stream, promptId);

    // Copied out because config refers into the set, which is moved away in the block below, while
    // the last message still needs the number.
    const std::int64_t chunkMs = config.chunkMs;
    {
        std::lock_guard lock(self.fields);
        // Everything that can be refused has been by now, and the new parts go in under one lock,
        // so a reader sees the old models with the old stream or the new with the new. The prompt
        // returns to the directory's default, whatever was chosen before, and the rescue counters
        // restart.
        self.models = std::move(set);
        self.stream = std::move(stream);
        self.vocabularyBias = std::move(bias);
        self.currentPromptId = promptId;
        self.statistics.detectedBlankSpanCount = 0;
        self.statistics.blankRescueCount = 0;
        self.warmupRuns = std::move(warmupRuns);
    }
    logger.info("Nemotron multilingual models loaded successfully (" + std::to_string(chunkMs) +
                "ms chunks).");
}

// ----- warm-up -----

std::vector<std::string> StreamingNemotronMultilingualAsrManager::Impl::warmupModels(
    const NemotronMultilingualModelSet& set, const NemotronMultilingualStreamState& state,
    std::int32_t promptId) const {
    std::vector<std::string> runs;
    // Without an encoder or any of the stream arrays there is nothing to feed, so the list stays
    // empty and the completion message is not logged.
    if (!set.encoder || !state.cacheChannel || !state.cacheTime || !state.cacheLen || !state.hState ||
        !state.cState)
        return runs;
    const auto& config = set.config;
    // Runs one prediction and records its outcome under the role. The role is added only after the
    // call returns, so a list such as "encoder", "decoder failed", "joint" shows both the order
    // and which model refused.
    const auto attempt = [&](const std::string& role, const auto& run) {
        try {
            run();
            runs.push_back(role);
        } catch (const std::exception&) {
            // A dummy input the model refuses (a stateful encoder without its state, other shapes)
            // costs nothing but the warm-up of that model.
            runs.push_back(role + " failed");
        }
    };
    try {
        // The stream's own cache arrays serve as inputs. The outputs are dropped rather than
        // stored back, so the stream still begins with zero caches and cache length 1.
        const MLDictionaryFeatureProvider inputs(
            {{"mel", MLFeatureValue(zeros({1, config.melFeatures, config.totalMelFrames},
                                          MLMultiArrayDataType::float32))},
             {"mel_length", MLFeatureValue(scalarInt({1}, config.totalMelFrames))},
             {"cache_channel", MLFeatureValue(state.cacheChannel)},
             {"cache_time", MLFeatureValue(state.cacheTime)},
             {"cache_len", MLFeatureValue(state.cacheLen)},
             {"prompt_id", MLFeatureValue(scalarInt({1}, promptId))}});
        if (set.encoder->isSplit())
            attempt("split encoder", [&] { set.encoder->splitEncoder()->prediction(inputs); });
        else
            attempt("encoder", [&] { set.encoder->singleModel()->prediction(inputs); });
    } catch (const std::exception&) {
        // Inputs that cannot be made skip the encoder's warm-up.
    }

    Array token, tokenLength, encoderFrame;
    try {
        token = scalarInt({1, 1}, config.blankIdx);
        tokenLength = scalarInt({1}, 1);
        encoderFrame = zeros({1, config.encoderDim, 1}, MLMultiArrayDataType::float32);
    } catch (const std::exception&) {
        // Every later model needs at least one of these arrays, so the runs recorded so far are
        // all there can be.
        return runs;
    }
    // One provider serves the fused models and the bare decoder alike. It mimics the first step of
    // a stream: the blank as token and the fresh decoder state.
    const MLDictionaryFeatureProvider stepInputs({{"token", MLFeatureValue(token)},
                                                  {"token_length", MLFeatureValue(tokenLength)},
                                                  {"h_in", MLFeatureValue(state.hState)},
                                                  {"c_in", MLFeatureValue(state.cState)},
                                                  {"encoder", MLFeatureValue(encoderFrame)}});
    // Only the first path found is run. With argmax, decoder and joint all loaded, the bare pair
    // is not warmed up.
    if (set.decoderJointArgmax) {
        attempt("decoder_joint_argmax", [&] { set.decoderJointArgmax->prediction(stepInputs); });
    } else if (set.decoderJoint) {
        attempt("decoder_joint", [&] { set.decoderJoint->prediction(stepInputs); });
    } else if (set.decoder && set.joint) {
        attempt("decoder", [&] { set.decoder->prediction(stepInputs); });
        try {
            // The joint gets a zero decoder output instead of the one from the run above, so it is
            // warmed up even when the decoder failed.
            const MLDictionaryFeatureProvider jointInputs(
                {{"encoder", MLFeatureValue(encoderFrame)},
                 {"decoder", MLFeatureValue(zeros({1, 640, 1}, MLMultiArrayDataType::float32))}});
            attempt("joint", [&] { set.joint->prediction(jointInputs); });
        } catch (const std::exception&) {
        }
    }
    if (set.jointNoEncProjBatched) {
        try {
            const MLDictionaryFeatureProvider batchedInputs(
                {{"encoder_proj",
                  MLFeatureValue(zeros({1, set.jointNoEncProjBatchedK, 640}, MLMultiArrayDataType::float32))},
                 {"decoder", MLFeatureValue(zeros({1, 640, 1}, MLMultiArrayDataType::float32))}});
            attempt("joint_noencproj_batched", [&] {
                // Uses the prediction options when the set has them, so the warm-up takes the same
                // form of call as a decode with those options.
                if (set.jointNoEncProjBatchedPredictionOptions)
                    set.jointNoEncProjBatched->prediction(batchedInputs,
                                                          *set.jointNoEncProjBatchedPredictionOptions);
                else
                    set.jointNoEncProjBatched->prediction(batchedInputs);
            });
        } catch (const std::exception&) {
        }
    }
    logger.info("Model warm-up complete");
    return runs;
}

// ----- vocabulary bias -----

void StreamingNemotronMultilingualAsrManager::setCustomVocabulary(std::vector<CustomVocabularyTerm> terms) {
    Impl& self = *impl_;
    std::lock_guard operation(self.operation);
    NemotronMultilingualModelSet set;
    {
        std::lock_guard lock(self.fields);
        // The terms are stored before anything can fail and even when no models are loaded, since
        // the next load reads them again. The set is copied so that a decoder can be loaded
        // without holding the fields lock.
        self.vocabularyTerms = std::move(terms);
        set = self.models;
    }
    // Remembered so that a decoder added by the bias builder can be told from one that was already
    // there.
    const Model before = set.decoderJoint;
    auto bias = self.buildVocabularyBias(self.vocabularyTerms, set);
    std::lock_guard lock(self.fields);
    self.vocabularyBias = std::move(bias);
    // A logits decoder loaded for the vocabulary stays for the life of these models.
    if (set.decoderJoint != before) {
        // Only the decoder and its options go back, not the whole copied set. The options are made
        // from this very model, so the two must be replaced together.
        self.models.decoderJoint = set.decoderJoint;
        self.models.decoderJointPredictionOptions = Files::makePredictionOptions(set.decoderJoint.get());
    }
}

std::unique_ptr<NemotronVocabularyBias> StreamingNemotronMultilingualAsrManager::Impl::buildVocabularyBias(
    const std::vector<CustomVocabularyTerm>& terms, NemotronMultilingualModelSet& set) const {
    // No terms means no bias, which is also how a vocabulary is removed. Before the first load
    // there is no tokenizer, and the stored terms wait for it.
    if (terms.empty() || !set.tokenizer) return nullptr;
    // True only when argmax is the sole decode path, as that model gives a token id and no logits
    // to bias. With argmax, decoder and joint loaded, the bare pair supplies logits and nothing
    // more is fetched.
    if (!set.decoderJointNoEncProj && set.decoderJointArgmax && !set.decoderJoint &&
        !(set.decoder && set.joint)) {
        loadLogitsStepDecoderForVocabulary(set);
        // Still null when the asset is absent or failed to load. Decoding then goes on unbiased
        // with the argmax model, so this is logged and not thrown.
        if (!set.decoderJoint) {
            logger.error(
                "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
                "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
                "decoder_joint_noencproj or decoder_joint asset to enable it.");
            return nullptr;
        }
    }
    std::size_t heavy = 0;
    // Counts for the message only; the terms are passed on unchanged. A term without a weight, or
    // with one exactly at the ceiling, is not counted.
    for (const auto& term : terms)
        if (term.weight && *term.weight > NemotronVocabularyBias::weightCeiling) ++heavy;
    if (heavy > 0)
        logger.warning("Custom vocabulary: " + std::to_string(heavy) +
                       " term(s) with weight > 6.0 use the 4.5 default instead (a weight that large is a CTC "
                       "rescoring value, not a per-token logit bonus)");
    // Ids at or above the vocabulary size (the blank among them) are never part of a term.
    NemotronVocabularyBias::Pieces pieces;
    for (const auto& [id, piece] : set.tokenizer->base().vocabulary())
        if (id >= 0 && id < set.config.vocabSize) pieces.emplace(id, piece);
    auto bias = NemotronVocabularyBias::make(terms, pieces, NemotronVocabularyBias::standardBoost);
    // Null when no term survives, in which case the caller installs no bias. The message further
    // down is skipped for decoder_joint_noencproj, since a load never puts that model beside the
    // argmax one.
    if (!bias) {
        logger.warning("Custom vocabulary: no usable terms after length/weight guards");
    } else if (!set.decoderJointNoEncProj && set.decoderJointArgmax) {
        logger.info(
            "Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
            "(decoder_joint_argmax) asset so emissions can be biased");
    }
    return bias;
}

void StreamingNemotronMultilingualAsrManager::Impl::loadLogitsStepDecoderForVocabulary(
    NemotronMultilingualModelSet& set) const {
    // Leaves the set alone when a merged decoder is already there or no directory is known; the
    // caller tells success by decoderJoint being set.
    if (set.decoderJoint || !set.modelDirectory) return;
    const fs::path& directory = *set.modelDirectory;
    if (!Files::hasModel(directory, "decoder_joint")) return;
    // Unlike the optional models of a load, a broken bundle here is only logged: the vocabulary is
    // an extra, and the recogniser can still decode without it.
    try {
        const auto located =
            Files::locateModelBundle(directory, "decoder_joint.mlmodelc", "decoder_joint.mlpackage", logger);
        // Base configuration and no switch, the same as when a load picks decoder_joint itself.
        set.decoderJoint = Files::load(located, mlConfiguration);
        logger.info(
            "Loaded decoder_joint for custom vocabulary \u2014 the fused-argmax (B2) path exposes no logits, "
            "so "
            "biased decoding uses B1");
    } catch (const std::exception& error) {
        logger.warning("Custom vocabulary: failed to load decoder_joint from " + directory.string() + ": " +
                       error.what());
    }
}

}  // namespace aurelon
