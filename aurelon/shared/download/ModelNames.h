/*
 * Gives one shared spelling for the on-disk names of speech models, and declares the lookups that
 * turn a repository, variant, precision or size into the set of names that must exist. Callers
 * hand ModelNames::getRequiredModelNames a Repo and an optional variant for the download check;
 * model code reads the constants of its own nested struct to open the same files. Names are
 * relative and several repeat across families, so they identify a file only together with its
 * repository folder. SortformerConfig holds the diarizer settings and is tied to
 * ModelNames::Sortformer both ways: variants yield configurations, and a configuration can yield a
 * bundle name. Its sizes must match the shapes a model was exported with, so geometry and bundle
 * have to be chosen together.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/download/FamilyTypes.h"
#include "aurelon/shared/download/Repo.h"

namespace aurelon {

// Declared ahead because the two types need each other: ModelNames::Sortformer names the
// configuration in its signatures, while SortformerConfig has members of Sortformer's enum types
// and so must be defined afterwards. An incomplete type is enough to declare a function that
// returns it by value, but a caller needs the full definition further down.
struct SortformerConfig;

using ModelNameSet = std::set<std::string>;

// The names of everything inside each model repository, per model family, relative to the case's
// folder under the models root ("/" separates sub-folders). Names ending in ".mlmodelc" are compiled
// model bundles (folders); the rest are plain files. Model families use these constants to find
// their files and the download layer uses the required sets to fetch and check them.
struct ModelNames {
    // The files that must be present for `repo` (and a variant that selects a build) to count as
    // downloaded.
    static ModelNameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

    // The constants come as a bare model name and a file name, "Encoder" and "Encoder.mlmodelc".
    // They are separate literals, so renaming a model means editing both. The alternative builds
    // (encoderV2File, encoderInt4File, jointV3File) have only the file form.
    struct ASR {
        static inline const std::string preprocessor = "Preprocessor";
        static inline const std::string encoder = "Encoder";
        static inline const std::string decoder = "Decoder";
        static inline const std::string joint = "JointDecision";
        static inline const std::string ctcHead = "CtcHead";
        static inline const std::string preprocessorFile = "Preprocessor.mlmodelc";
        static inline const std::string encoderFile = "Encoder.mlmodelc";
        // Version suffixes follow no common pattern: "Encoder_v2" here, "JointDecisionv3" a few
        // lines on and "Decoderv2" in TDTJa. Use the constant instead of appending a version to a
        // base name, since a misspelt name compiles and is noticed only when the file is not
        // found.
        static inline const std::string encoderV2File = "Encoder_v2.mlmodelc";
        static inline const std::string encoderInt4File = "EncoderInt4.mlmodelc";
        static inline const std::string decoderFile = "Decoder.mlmodelc";
        static inline const std::string jointFile = "JointDecision.mlmodelc";
        static inline const std::string jointV3File = "JointDecisionv3.mlmodelc";
        static inline const std::string ctcHeadFile = "CtcHead.mlmodelc";
        static inline const std::string vocabularyFile = "parakeet_vocab.json";
        // Sets that depend on an argument are returned by value, while many fixed ones, like this,
        // are returned by reference. Taking begin() and end() from two separate calls works for a
        // reference to one set, but for a by-value function it mixes iterators of two different
        // temporaries, which is undefined behaviour; store such a result in a variable first.
        static const ModelNameSet& requiredModels();
        static const ModelNameSet& requiredModelsFused();
        static std::string vocabulary(Repo repo);
        static ModelNameSet requiredModelsV3(ParakeetEncoderPrecision precision);
    };

    // Here the file forms end in Path instead of File. "vocab.json" is also the vocabulary name of
    // many other families, so two families unpacked into one folder would overwrite each other.
    struct CTC {
        static inline const std::string melSpectrogram = "MelSpectrogram";
        static inline const std::string audioEncoder = "AudioEncoder";
        static inline const std::string melSpectrogramPath = "MelSpectrogram.mlmodelc";
        static inline const std::string audioEncoderPath = "AudioEncoder.mlmodelc";
        static inline const std::string vocabularyPath = "vocab.json";
        static const ModelNameSet& requiredModels();
        static const ModelNameSet& requiredFiles();
    };

    // The decoder and joint carry their version in the bare name as well as in the file name,
    // while "Preprocessor.mlmodelc" and "Encoder.mlmodelc" are spelled exactly as in ASR. Only the
    // repository folder tells those two apart from the ASR files.
    struct TDTJa {
        static inline const std::string preprocessor = "Preprocessor";
        static inline const std::string encoder = "Encoder";
        static inline const std::string decoder = "Decoderv2";
        static inline const std::string joint = "Jointerv2";
        static inline const std::string preprocessorFile = "Preprocessor.mlmodelc";
        static inline const std::string encoderFile = "Encoder.mlmodelc";
        static inline const std::string decoderFile = "Decoderv2.mlmodelc";
        static inline const std::string jointFile = "Jointerv2.mlmodelc";
        static inline const std::string vocabularyFile = "vocab.json";
        static const ModelNameSet& requiredModels();
    };

    // These names are lower case where ASR uses capitals. ModelNameSet compares byte by byte, and
    // so do case-sensitive volumes, so "decoder.mlmodelc" and "Decoder.mlmodelc" are different
    // entries.
    struct ParakeetEOU {
        static inline const std::string encoder = "streaming_encoder";
        static inline const std::string decoder = "decoder";
        static inline const std::string joint = "joint_decision";
        static inline const std::string encoderFile = "streaming_encoder.mlmodelc";
        static inline const std::string decoderFile = "decoder.mlmodelc";
        static inline const std::string jointFile = "joint_decision.mlmodelc";
        static inline const std::string vocab = "vocab.json";
        // Optional: the prediction and joint networks in one model.
        static inline const std::string fusedDecoderJointFile = "decoder_joint_decision_fused.mlmodelc";
        static const ModelNameSet& requiredModels();
    };

    // The int8 builds are marked by "_int8" before the extension, whereas the fp16 builds carry no
    // mark at all. A name without a precision therefore means fp16 here, and a search for "fp16"
    // finds nothing.
    struct ParakeetUnified {
        static inline const std::string streamingEncoderInt8File =
            "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
        static inline const std::string streamingEncoderFp16File =
            "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
        static inline const std::string offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
        static inline const std::string offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
        static inline const std::string decoderFile = "parakeet_unified_decoder.mlmodelc";
        static inline const std::string jointDecisionFile =
            "parakeet_unified_joint_decision_single_step.mlmodelc";
        static inline const std::string vocab = "vocab.json";
        static inline const std::string metadata = "metadata.json";
        // The two streaming constants have 70_13_13 fixed in their text; this lookup takes the
        // context part as an argument, so it can name encoders that have no constant. An encoder
        // name has to be requested with the context the caller will run with.
        static std::string streamingEncoderFile(UnifiedEncoderPrecision precision,
                                                const std::string& contextSuffix);
        static std::string offlineEncoderFile(UnifiedEncoderPrecision precision);
        static ModelNameSet requiredModels(const std::optional<std::string>& variant);
    };

    // Has no name constants, so the required set, built per variant, is the only thing this header
    // offers for the family.
    struct NemotronUnified {
        static ModelNameSet requiredModels(const std::optional<std::string>& variant);
    };

    struct NemotronStreaming {
        static inline const std::string preprocessor = "preprocessor";
        static inline const std::string encoder = "encoder";
        static inline const std::string decoder = "decoder";
        static inline const std::string joint = "joint";
        static inline const std::string preprocessorFile = "preprocessor.mlmodelc";
        static inline const std::string encoderFile = "encoder.mlmodelc";
        // The quantised encoders sit in an "encoder" sub-folder, while encoderFile is a bundle at
        // the root called "encoder.mlmodelc". The two can exist side by side, but code that writes
        // "encoder/encoder_int8.mlmodelc" must create the parent folder first.
        static inline const std::string encoderInt8File = "encoder/encoder_int8.mlmodelc";
        static inline const std::string encoderV2File = "encoder/encoder_int8_v2.mlmodelc";
        static inline const std::string decoderFile = "decoder.mlmodelc";
        static inline const std::string jointFile = "joint.mlmodelc";
        // A single bundle named for both networks, next to the separate decoderFile and jointFile.
        // Code that loads this one has a different model interface to handle than code that loads
        // the pair.
        static inline const std::string decoderJointFile = "decoder_joint.mlmodelc";
        static inline const std::string tokenizer = "tokenizer.json";
        static inline const std::string metadata = "metadata.json";
        static const ModelNameSet& requiredModels();
    };

    // Unlike the neighbouring families this one declares no required set, only names. Its int8
    // history is not visible in the names either: the second encoder is "encoder_v2.mlmodelc" at
    // the root, not in a sub-folder as in NemotronStreaming.
    struct NemotronMultilingualStreaming {
        static inline const std::string preprocessor = "preprocessor";
        static inline const std::string encoder = "encoder";
        static inline const std::string decoder = "decoder";
        static inline const std::string joint = "joint";
        static inline const std::string preprocessorFile = "preprocessor.mlmodelc";
        static inline const std::string encoderFile = "encoder.mlmodelc";
        static inline const std::string encoderV2File = "encoder_v2.mlmodelc";
        static inline const std::string decoderFile = "decoder.mlmodelc";
        static inline const std::string jointFile = "joint.mlmodelc";
        // A .mlpackage is the uncompiled Core ML form and has to be compiled before it can be
        // loaded, whereas a .mlmodelc loads directly. It is also a folder on disk, so a test for
        // the .mlmodelc ending alone does not recognise these four names as folders.
        static inline const std::string preprocessorPackage = "preprocessor.mlpackage";
        static inline const std::string encoderPackage = "encoder.mlpackage";
        static inline const std::string decoderPackage = "decoder.mlpackage";
        static inline const std::string jointPackage = "joint.mlpackage";
        static inline const std::string tokenizer = "tokenizer.json";
        static inline const std::string metadata = "metadata.json";
        // Membership is by exact number: a chunk length that lies between two entries is not in
        // the set, so callers must not treat the entries as a range.
        static const std::set<int>& encoderV2ChunkMs();
    };

    // The files are split between "coreml/" and "assets/", and the bare model names leave the
    // folder out. Adding ".mlmodelc" to "lite_encoder_w48" therefore does not give the path;
    // encoderFile, "coreml/lite_encoder_w48.mlmodelc", does.
    struct NemotronTranscribeLite {
        static inline const std::string encoder = "lite_encoder_w48";
        static inline const std::string ctcHead = "lite_ctc_head_w48";
        static inline const std::string encoderFile = "coreml/lite_encoder_w48.mlmodelc";
        static inline const std::string ctcHeadFile = "coreml/lite_ctc_head_w48.mlmodelc";
        static inline const std::string vocabularyFile = "assets/vocab.json";
        static inline const std::string melWindowFile = "assets/mel_window.bin";
        static inline const std::string melFilterbankFile = "assets/mel_filterbank.bin";
        static const ModelNameSet& requiredModels();
    };

    // Encoder and decoder each have three bare names, for the plain, Int4 and Int8 builds, but no
    // file constants, because which one is wanted depends on the precision. The preprocessor,
    // projection and vocabulary have one fixed file each. The set must be requested with the same
    // precision that is later loaded.
    struct Canary {
        static inline const std::string preprocessor = "Preprocessor";
        static inline const std::string projection = "Projection";
        static inline const std::string encoder = "Encoder";
        static inline const std::string encoderInt4 = "EncoderInt4";
        static inline const std::string encoderInt8 = "EncoderInt8";
        static inline const std::string decoder = "Decoder";
        static inline const std::string decoderInt4 = "DecoderInt4";
        static inline const std::string decoderInt8 = "DecoderInt8";
        static inline const std::string preprocessorFile = "Preprocessor.mlmodelc";
        static inline const std::string projectionFile = "Projection.mlmodelc";
        static inline const std::string vocabularyFile = "vocab.json";
        static ModelNameSet requiredModels(CanaryPrecision precision);
    };

    // Three decoder generations have distinct names, so they can lie in one folder without
    // clashing. There are likewise three required sets, and a folder that is complete for one of
    // them need not be complete for another; check against the set that belongs to the decoder
    // being loaded.
    struct CohereTranscribe {
        static inline const std::string encoder = "cohere_encoder";
        static inline const std::string decoderCacheExternal = "cohere_decoder_cache_external";
        static inline const std::string decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
        static inline const std::string decoderCacheExternalV3 = "cohere_decoder_cache_external_v3";
        static inline const std::string encoderCompiledFile = "cohere_encoder.mlmodelc";
        static inline const std::string decoderCacheExternalCompiledFile =
            "cohere_decoder_cache_external.mlmodelc";
        static inline const std::string decoderCacheExternalV2CompiledFile =
            "cohere_decoder_cache_external_v2.mlmodelc";
        static inline const std::string decoderCacheExternalV3CompiledFile =
            "cohere_decoder_cache_external_v3.mlmodelc";
        static inline const std::string vocab = "vocab.json";
        static const ModelNameSet& requiredModels();
        static const ModelNameSet& requiredModelsV2();
        static const ModelNameSet& requiredModelsLegacy();
    };

    // Both the encoder and the decoder exist as a plain and an "_int8" build, so a pair has to be
    // picked consistently by the loading code. The preprocessor and the CifAlphas model have one
    // build each.
    struct ParaformerZh {
        static inline const std::string preprocessor = "ParaformerPreprocessor";
        static inline const std::string encoder = "ParaformerEncoder";
        static inline const std::string encoderInt8 = "ParaformerEncoder_int8";
        static inline const std::string cifAlphas = "ParaformerCifAlphas";
        static inline const std::string decoder = "ParaformerDecoder";
        static inline const std::string decoderInt8 = "ParaformerDecoder_int8";
        static inline const std::string preprocessorFile = "ParaformerPreprocessor.mlmodelc";
        static inline const std::string encoderFile = "ParaformerEncoder.mlmodelc";
        static inline const std::string encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
        static inline const std::string cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
        static inline const std::string decoderFile = "ParaformerDecoder.mlmodelc";
        static inline const std::string decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
        static inline const std::string vocabularyFile = "vocab.json";
        static const ModelNameSet& requiredModels();
    };

    struct SenseVoice {
        static inline const std::string preprocessor = "SenseVoicePreprocessor";
        static inline const std::string encoder = "SenseVoiceSmall";
        static inline const std::string encoderInt8 = "SenseVoiceSmall_int8";
        static inline const std::string encoderFp32 = "SenseVoiceSmall_fp32";
        static inline const std::string preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
        static inline const std::string encoderFile = "SenseVoiceSmall.mlmodelc";
        static inline const std::string encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
        static inline const std::string encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
        static inline const std::string vocabularyFile = "vocab.json";
        static const ModelNameSet& requiredModels();
        // Overloads the function above without a default argument, so an empty argument list
        // always picks the fixed set and std::nullopt picks this one. Because of the overload,
        // taking the function's address needs a cast to the wanted signature.
        static ModelNameSet requiredModels(const std::optional<std::string>& precision);
    };

    // Stores bare model names only; compiledModelFile and coreAIBundleFile turn them into file
    // names. The constants below that start with "assets/" are already complete relative paths and
    // must not go through those helpers. Separate sets for recognition and speech let a caller ask
    // for just one direction.
    struct LFM3Audio {
        // A vector and not a ModelNameSet because the stages have an order, A before B. A set
        // would sort by text, which happens to agree for these two names but would not hold for
        // arbitrary ones.
        static inline const std::vector<std::string> backboneStages{"LFM3-A-C4160-int8b32",
                                                                    "LFM3-B-C4160-int8b32"};
        static inline const std::string head = "LFM3-Head-int8b32";
        static inline const std::string encoder = "AudioEncoder-fp16";
        static inline const std::string depthDecoder = "DepthDecoder-fp16";
        static inline const std::string codec = "CodecDecoder-fp16";
        static inline const std::string coreAILanguageModel = "LFM3-Audio-u8b32-f16L20-23";
        static inline const std::string coreAIDepthDecoder = "DepthDecoder-fp16-gpu";
        static inline const std::string packConfigFile = "assets/config.json";
        static inline const std::string tokenizerFile = "assets/tokenizer.json";
        static inline const std::string embeddingFile = "assets/embed_tokens.f16.bin";
        static inline const std::string codebookFile = "assets/codebook_embedding.f16.bin";
        static inline const std::string depthTablesFile = "assets/depth_tables.f16.bin";
        static inline const std::string codecHeadFile = "assets/codec_head.f32.bin";
        static std::string compiledModelFile(const std::string& name);
        static std::string coreAIBundleFile(const std::string& name);
        // Returns a set where coreAIBundleFile returns one string, so a bundle of this kind is
        // described by its contents and not by its folder name alone. A folder that exists but
        // lacks one of the listed files is thus detectable as incomplete.
        static ModelNameSet coreAIBundleFiles(const std::string& name);
        static const ModelNameSet& languageModels();
        static const ModelNameSet& sharedRecognitionModels();
        static const ModelNameSet& recognitionModels();
        static const ModelNameSet& speechCodecModels();
        static const ModelNameSet& speechModels();
        static const ModelNameSet& requiredModels();
        static const ModelNameSet& coreAIRequiredModels();
        static ModelNameSet requiredModels(const std::optional<std::string>& variant);
        static ModelNameSet coreAIRequiredModels(const std::optional<std::string>& variant);
    };

    struct VAD {
        // The version contains dots, which matters to std::filesystem: the extension of this bare
        // name is ".1", so replace_extension(".mlmodelc") would give
        // "silero-vad-unified-256ms-v6.2.mlmodelc", a file that does not match. Append the ending
        // or use sileroVadFile.
        static inline const std::string sileroVad = "silero-vad-unified-256ms-v6.2.1";
        static inline const std::string sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
        static const ModelNameSet& requiredModels();
    };

    // The scorer's name "FsmnVad" is also the beginning of "FsmnVadPreprocessor". Compare whole
    // names, since a prefix test for the scorer would accept the preprocessor too.
    struct FsmnVad {
        static inline const std::string preprocessor = "FsmnVadPreprocessor";
        static inline const std::string scorer = "FsmnVad";
        static inline const std::string preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
        static inline const std::string scorerFile = "FsmnVad.mlmodelc";
        static const ModelNameSet& requiredModels();
    };

    struct HushlineVQE {
        static std::string modelFile(HushlineVariant variant, HushlineChunk chunk);
        // Folds the two enum values into one string, because requiredModels and
        // getRequiredModelNames take a variant as text and not as enums. Pass the same variant and
        // chunk here as to modelFile, or the key and the file describe different models.
        static std::string variantKey(HushlineVariant variant, HushlineChunk chunk);
        static const ModelNameSet& allModels();
        static ModelNameSet requiredModels(const std::optional<std::string>& variant);
    };

    struct Tiller7Forms {
        static inline const std::string model = "tiller_7_forms_fp16_options32";
        static inline const std::string modelFile = "tiller_7_forms_fp16_options32.mlmodelc";
        static const ModelNameSet& requiredModels();
    };

    // Diarization families.
    struct Diarizer {
        static inline const std::string segmentation = "pyannote_segmentation";
        static inline const std::string embedding = "wespeaker_v2";
        static inline const std::string segmentationFile = "pyannote_segmentation.mlmodelc";
        static inline const std::string embeddingFile = "wespeaker_v2.mlmodelc";
        static const ModelNameSet& requiredModels();
    };

    // The strings spell the name "CamPlus", with one p fewer than the type. What has to match the
    // repository is the string, so do not align it with the type name.
    struct CampPlus {
        static inline const std::string preprocessor = "CamPlusPreprocessor_v2";
        static inline const std::string model = "CamPlusPlus_v2";
        static inline const std::string preprocessorFile = "CamPlusPreprocessor_v2.mlmodelc";
        static inline const std::string modelFile = "CamPlusPlus_v2.mlmodelc";
        static const ModelNameSet& requiredModels();
    };

    // Each model has a File and a Path constant with the same text, for instance "FBank.mlmodelc"
    // twice. They are independent literals, so a rename has to change both or users of one will
    // look for a different bundle than users of the other.
    struct OfflineDiarizer {
        static inline const std::string segmentation = "Segmentation";
        static inline const std::string fbank = "FBank";
        static inline const std::string embedding = "Embedding";
        static inline const std::string pldaRho = "PldaRho";
        static inline const std::string segmentationFile = "Segmentation.mlmodelc";
        static inline const std::string segmentationPath = "Segmentation.mlmodelc";
        static inline const std::string fbankFile = "FBank.mlmodelc";
        static inline const std::string fbankPath = "FBank.mlmodelc";
        static inline const std::string embeddingFile = "Embedding.mlmodelc";
        static inline const std::string embeddingPath = "Embedding.mlmodelc";
        static inline const std::string pldaRhoFile = "PldaRho.mlmodelc";
        static inline const std::string pldaRhoPath = "PldaRho.mlmodelc";
        static inline const std::string pldaParameters = "plda-parameters.json";
        static const ModelNameSet& requiredModels();
    };

    struct Nemotron3 {
        static inline const std::string silenceEmbeddingFile = "learnable_sil_emb.bin";
        static inline const std::string preEncodeProjectionFile = "pre_encode_proj_t.bin";
        // This is a tag value and not a file name, unlike its neighbours. The file name that goes
        // with it is weightsVersionFile, whose leading dot hides it from ordinary Unix listings
        // and from a plain "*" pattern, so a copy of the folder made that way loses it.
        static inline const std::string weightsVersion = "ga-2026-09-23";
        static inline const std::string weightsVersionFile = ".aurelon-nemotron3-weights";
        static const ModelNameSet& requiredAssets();
    };

    // A bundle is identified by variant and precision together: seven variants times two
    // precisions give fourteen combinations. The precision also selects the sub-folder. Every
    // variant has a preset of the same name in SortformerConfig, so a new variant needs a preset,
    // an entry in allVariants and a name as well.
    struct Sortformer {
        enum class ModelPrecision { fp16, palettized };
        enum class Variant {
            fastV2,
            fastV2_1,
            balancedV2,
            balancedV2_1,
            highContextV2,
            highContextV2_1,
            efficientV2_1
        };

        static const char* rawValue(ModelPrecision precision);  // "fp16", "palettized"
        // Yields no value when the text names no precision, so check the result before using it;
        // user settings and variant strings can hold anything. The accepted spellings are those
        // that rawValue gives.
        static std::optional<ModelPrecision> modelPrecision(std::string_view rawValue);
        static const char* subdirectory(ModelPrecision precision);  // "v3/fp16", "v3/palettized"
        static const std::vector<ModelPrecision>& allPrecisions();

        // C++ cannot enumerate an enum class, so this list has to be extended by hand when an
        // enumerator is added; otherwise loops over it silently skip the new variant.
        static const std::vector<Variant>& allVariants();
        static const char* name(Variant variant);
        // The precision defaults to fp16, as SortformerConfig::precision does. When the
        // configuration says palettized, pass its precision explicitly, because a call with the
        // variant alone still names the fp16 model.
        static std::string fileName(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
        static SortformerConfig defaultConfiguration(Variant variant);
        static bool isCompatible(Variant variant, const SortformerConfig& config);

        // Same text as subdirectory(ModelPrecision::fp16), kept as a second literal. If the folder
        // moves, both have to change.
        static inline const std::string modelsSubdirectory = "v3/fp16";
        static inline const std::string offlineModelName = "SortformerOffline_v2.1";
        // Has to stay in step with SortformerConfig::defaultConfig(), which is the fastV2_1
        // preset. Changing only one of them would pair the default bundle with a configuration
        // made for another model.
        static constexpr Variant defaultVariant = Variant::fastV2_1;
        static std::string defaultBundle();
        static ModelNameSet requiredModels();
        static std::string bundle(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
        // Works from a configuration, which may be a custom geometry with no published model
        // behind it, hence the optional result. The overload taking a variant has no such case and
        // returns a plain string.
        static std::optional<std::string> bundle(const SortformerConfig& config);
        static std::string offlineBundle(ModelPrecision precision);
    };

    struct LSEEND {
        enum class Variant { ami, callhome, dihard2, dihard3 };
        // The underlying value counts units of 100 ms, so step300ms is 3. Multiply by 100 to get
        // milliseconds.
        enum class StepSize { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };

        static const std::vector<Variant>& allVariants();
        static const std::vector<StepSize>& allSteps();
        static const char* name(Variant variant);  // also its description
        static Repo repo(Variant variant);
        // Expects the enum's underlying number, 1 to 5, and not milliseconds: 3 stands for 300 ms,
        // while 300 matches no enumerator. Prefer it to a static_cast, which accepts 9 without
        // complaint and leaves a StepSize that is none of the declared steps.
        static std::optional<StepSize> stepSize(int rawValue);
        static std::string description(StepSize step);  // "100ms" ...
        static std::string name(Variant variant, StepSize step);
        // Variant and step both go into the name, and four variants with five steps make twenty
        // combinations. Each variant also maps to its own Repo value through repo(), so a file
        // name has to be looked up in the repository of the same variant.
        static std::string fileName(Variant variant, StepSize step);
        static std::vector<std::string> bundle(Variant variant, StepSize step);

        static constexpr Variant defaultVariant = Variant::dihard3;
        static constexpr StepSize defaultStep = StepSize::step100ms;
        static std::vector<std::string> defaultBundle();
        static ModelNameSet requiredModels();
    };

    // Kokoro, grapheme-to-phoneme and PocketTTS families.
    struct KokoroAne {
        static inline const std::string albert = "KokoroAlbert.mlmodelc";
        static inline const std::string postAlbert = "KokoroPostAlbert.mlmodelc";
        static inline const std::string alignment = "KokoroAlignment.mlmodelc";
        // The constant hides the version: prosody, noise and tail all point at "_v2" bundles. For
        // the vocoder the opposite holds, since vocoder is the unversioned bundle and
        // "KokoroVocoder_v2" is reached through vocoderFloat32.
        static inline const std::string prosody = "KokoroProsody_v2.mlmodelc";
        static inline const std::string noise = "KokoroNoise_v2.mlmodelc";
        static inline const std::string vocoder = "KokoroVocoder.mlmodelc";
        static inline const std::string vocoderFloat32 = "KokoroVocoder_v2.mlmodelc";
        static inline const std::string tail = "KokoroTail_v2.mlmodelc";
        static inline const std::string vocab = "vocab.json";
        // The default voice lies at the root, but the Zh and Ja defaults lie in "voices/". Code
        // that builds a voice path from a bare voice name therefore has to know which layout the
        // repository uses.
        static inline const std::string defaultVoiceFile = "af_heart.bin";
        static inline const std::string defaultVoiceFileZh = "voices/zf_001.bin";
        static inline const std::string defaultVoiceFileJa = "voices/jf_alpha.bin";
        static inline const std::string g2pwModelZh = "g2pw/g2pw.mlmodelc";
        static const ModelNameSet& requiredCoreMLModels();
        static ModelNameSet requiredModels();
        static ModelNameSet requiredModelsZh();
        static ModelNameSet requiredModelsJa();
    };

    struct G2P {
        static inline const std::string encoder = "G2PEncoder";
        static inline const std::string decoder = "G2PDecoder";
        static inline const std::string vocabulary = "g2p_vocab";
        static inline const std::string encoderFile = "G2PEncoder.mlmodelc";
        static inline const std::string decoderFile = "G2PDecoder.mlmodelc";
        static inline const std::string vocabularyFile = "g2p_vocab.json";
        static const ModelNameSet& requiredModels();
    };

    // These names end with the full G2P names: "MultilingualG2PEncoder.mlmodelc" ends in
    // "G2PEncoder.mlmodelc". A suffix test written for the G2P family would match them, so compare
    // complete names. No vocabulary file is named here, unlike in G2P.
    struct MultilingualG2P {
        static inline const std::string encoder = "MultilingualG2PEncoder";
        static inline const std::string decoder = "MultilingualG2PDecoder";
        static inline const std::string encoderFile = "MultilingualG2PEncoder.mlmodelc";
        static inline const std::string decoderFile = "MultilingualG2PDecoder.mlmodelc";
        static const ModelNameSet& requiredModels();
    };

    // The plain flowlm step has a bare name but no file constant, because its file depends on the
    // precision and comes from flowlmStepFile. The mimi encoder constant without a version already
    // means "mimi_encoderv2"; version 3 has its own constant.
    struct PocketTTS {
        static inline const std::string condStep = "cond_step";
        static inline const std::string condPrefill = "cond_prefill";
        static inline const std::string condPrefillAne = "cond_prefill_ane";
        static inline const std::string flowlmStep = "flowlm_step";
        static inline const std::string flowlmStepV2 = "flowlm_stepv2";
        static inline const std::string flowlmStepAne = "flowlm_step_ane";
        static inline const std::string flowDecoder = "flow_decoder";
        static inline const std::string flowDecoderFused = "flow_decoder_fused";
        static inline const std::string pocketState = "pocket_state";
        static inline const std::string mimiDecoder = "mimi_decoder";
        static inline const std::string mimiEncoder = "mimi_encoderv2";
        static inline const std::string mimiEncoderV3 = "mimi_encoderv3";
        static inline const std::string condStepFile = "cond_step.mlmodelc";
        static inline const std::string condPrefillFile = "cond_prefill.mlmodelc";
        static inline const std::string condPrefillAneFile = "cond_prefill_ane.mlmodelc";
        static inline const std::string flowlmStepV2File = "flowlm_stepv2.mlmodelc";
        static inline const std::string flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
        static inline const std::string flowDecoderFile = "flow_decoder.mlmodelc";
        static inline const std::string flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
        static inline const std::string pocketStateFile = "pocket_state.mlmodelc";
        static inline const std::string mimiDecoderFile = "mimi_decoder.mlmodelc";
        static inline const std::string mimiEncoderFile = "mimi_encoderv2.mlmodelc";
        static inline const std::string mimiEncoderV3File = "mimi_encoderv3.mlmodelc";
        // A folder name without a trailing slash, so a separator has to be added when joining. The
        // two .bin names below carry no folder part, unlike the "assets/" or "tables/" names in
        // other families.
        static inline const std::string constantsBinDir = "constants_bin";
        static inline const std::string speakerProjWeightFile = "speaker_proj_weight.bin";
        static inline const std::string encoderRecoverPinvFile = "encoder_recover_pinv.bin";

        // Names of functions to select, not of files. They are plain strings, so a typo compiles
        // and shows up only at run time; "generate_decode" is a name of its own and not a request
        // to run "generate" and then "decode".
        struct StateFunction {
            static inline const std::string writeState = "write_state";
            static inline const std::string prefill = "prefill";
            static inline const std::string generate = "generate";
            static inline const std::string decode = "decode";
            static inline const std::string generateDecode = "generate_decode";
        };

        static std::string flowlmStepFile(PocketTtsPrecision precision = PocketTtsPrecision::fp16);
        // The placement matters as well as the precision, as some models have separate "_ane"
        // builds. Use the values the models will be loaded with, since the shorter overloads
        // cannot express a placement.
        static ModelNameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement);
        static ModelNameSet requiredModels(PocketTtsPrecision precision);
        static const ModelNameSet& requiredModels();
    };

    // Speech-token, flow-matching and phoneme-duration synthesis families.
    struct Chatterbox {
        // The sizes are part of the names, and prefill and decode carry the same M number: M1024
        // here, M1536 in ChatterboxNano and M2048 in NeuTts. When one of the pair is replaced,
        // check the other.
        static inline const std::string prefillFile = "T3-Prefill-T256-M1024-fp16.mlmodelc";
        static inline const std::string decodeFile = "T3-Decode-M1024-fp16-stateful.mlmodelc";
        static inline const std::string flowFile = "Flow-N500-fp16.mlmodelc";
        static inline const std::string vocoderFile = "HiFT-T1000-fp16.mlmodelc";
        static inline const std::string tablesFile = "tables/tables.safetensors";
        static inline const std::string defaultVoiceFile = "tables/voice-default.safetensors";
        static inline const std::string tokenizerFile = "tokenizer/grapheme_mtl_merged_expanded_v1.json";
        static const ModelNameSet& requiredModels();
        static const std::vector<std::string>& auxFiles();
    };

    // Shares "HiFT-T1000-fp16.mlmodelc" and both "tables/" paths with Chatterbox, so the two
    // families need separate folders or one would overwrite the other's tables.
    struct ChatterboxNano {
        static inline const std::string prefillFile = "T3Nano-Prefill-T512-M1536-fp16.mlmodelc";
        static inline const std::string decodeFile = "T3Nano-Decode-M1536-fp16-stateful.mlmodelc";
        static inline const std::string flowFile = "FlowMean-N500-fp16.mlmodelc";
        static inline const std::string vocoderFile = "HiFT-T1000-fp16.mlmodelc";
        // The extended flow and vocoder belong together. In the standard pair N500 goes with T1000
        // and in the extended pair N1000 goes with T2000, so T is twice N in both; mixing the
        // pairs breaks that relation.
        static inline const std::string flowFileExtended = "FlowMean-N1000-fp16.mlmodelc";
        static inline const std::string vocoderFileExtended = "HiFT-T2000-fp16.mlmodelc";
        static inline const std::string tablesFile = "tables/tables.safetensors";
        static inline const std::string defaultVoiceFile = "tables/voice-default.safetensors";
        static inline const std::string vocabFile = "tokenizer/vocab.json";
        static inline const std::string mergesFile = "tokenizer/merges.txt";
        static inline const std::string addedTokensFile = "tokenizer/added_tokens.json";
        static const ModelNameSet& requiredModels();
        static ModelNameSet requiredModels(ChatterboxNanoOutputCapacity capacity);
        static const std::vector<std::string>& auxFiles();
    };

    struct NeuTts {
        static inline const std::string prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc";
        static inline const std::string decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc";
        static inline const std::string codecFile = "NeuCodec-Decoder-fp16.mlmodelc";
        static inline const std::string tokenizerFile = "tokenizer.json";
        static const ModelNameSet& requiredModels();
    };

    struct VeskTts {
        static inline const std::string gpuVariant = "gpu";
        static inline const std::string aneVariant = "ane";
        static inline const std::string tokensFile = "tokens.txt";
        static inline const std::string configFile = "config.json";
        static inline const std::string vocoder282File = "vocoder/Vocoder282.mlmodelc";
        static inline const std::string vocoder555File = "vocoder/Vocoder555.mlmodelc";
        // "gpu" or "ane" from AURELON_VESKTTS_VARIANT, read on every call.
        static std::optional<std::string> variantOverride();
        // Because the override is read again on each call, a change of the environment between two
        // calls can give two answers. Resolve the variant once and pass that string to
        // textEncoderFile, fmDecoderFile and requiredFiles, so that the files checked are the
        // files opened.
        static std::string defaultVariant();
        static std::string textEncoderFile(const std::string& variant);
        static std::string fmDecoderFile(const std::string& variant);
        static ModelNameSet requiredFiles(const std::optional<std::string>& variant);
    };

    struct Supertonic3 {
        static inline const std::string textEncoder = "TextEncoder_v2";
        static inline const std::string durationPredictor = "DurationPredictor_v2";
        static inline const std::string vectorEstimator = "VectorEstimator_v2";
        static inline const std::string vocoder = "Vocoder";
        static inline const std::string textEncoderFile = "TextEncoder_v2.mlmodelc";
        static inline const std::string durationPredictorFile = "DurationPredictor_v2.mlmodelc";
        static inline const std::string vocoderFile = "Vocoder.mlmodelc";
        static inline const std::string configFile = "tts.json";
        static inline const std::string unicodeIndexerFile = "unicode_indexer.json";
        static inline const std::string variantsSubdir = "VectorEstimatorVariants";
        // Kept in ascending order, so the first entry that is not smaller than a length is the
        // tightest fit: 200 leads to 256, and 600 has no bucket. Keep the order when adding a
        // size.
        static inline const std::vector<int> aneBuckets{128, 256, 512};
        static std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix,
                                               std::optional<int> bucket);
        // Both arguments may be absent, and each absence is a case of its own, so this replaces a
        // fixed file constant for the vector estimator. A call without arguments asks for the
        // estimator with neither a precision suffix nor a bucket.
        static std::string vectorEstimatorFile(
            const std::optional<std::string>& precisionSuffix = std::nullopt,
            std::optional<int> bucket = std::nullopt);
        static const ModelNameSet& sharedModelFiles();
        static const ModelNameSet& companionFiles();
        static const ModelNameSet& requiredModels();
        static const ModelNameSet& requiredFiles();
        static ModelNameSet requiredFiles(const std::optional<std::string>& veVariant);
    };

    struct StyleTTS2 {
        static inline const std::string textEncoder = "text_encoder_fp16";
        static inline const std::string bert = "bert_fp16";
        static inline const std::string refEncoder = "ref_encoder_fp16";
        static inline const std::string fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
        static inline const std::string durationPredictor = "duration_predictor_fp16";
        // The one base model here without "_fp16" in its name, so the file names cannot be
        // produced by adding a precision to a base name.
        static inline const std::string fusedF0nHarSource = "fused_f0n_har_source";
        static inline const std::string decoderPre = "decoder_pre_fp16";
        static inline const std::string decoderUpsample = "decoder_upsample_fp16";
        static inline const std::string textEncoderFile = "text_encoder_fp16.mlmodelc";
        static inline const std::string bertFile = "bert_fp16.mlmodelc";
        static inline const std::string refEncoderFile = "ref_encoder_fp16.mlmodelc";
        static inline const std::string fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
        static inline const std::string durationPredictorFile = "duration_predictor_fp16.mlmodelc";
        static inline const std::string fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
        static inline const std::string decoderPreFile = "decoder_pre_fp16.mlmodelc";
        static inline const std::string decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
        // Only bert and the diffusion sampler have bucketed builds, at 64, 128 and 256, with the
        // size added after the precision. That makes six names on top of the eight base models.
        static inline const std::string bertT64File = "bert_fp16_t64.mlmodelc";
        static inline const std::string bertT128File = "bert_fp16_t128.mlmodelc";
        static inline const std::string bertT256File = "bert_fp16_t256.mlmodelc";
        static inline const std::string fusedDiffusionSamplerT64File =
            "fused_diffusion_sampler_fp16_t64.mlmodelc";
        static inline const std::string fusedDiffusionSamplerT128File =
            "fused_diffusion_sampler_fp16_t128.mlmodelc";
        static inline const std::string fusedDiffusionSamplerT256File =
            "fused_diffusion_sampler_fp16_t256.mlmodelc";
        static const ModelNameSet& requiredModels();
        static const ModelNameSet& allModels();
        // The constants cover t = 64, 128 and 256. Choose a size from these, because no file is
        // named here for any other value.
        static ModelNameSet bucketModels(int t);
    };

    struct Molvane {
        static inline const std::string textFile = "MolvaneText.mlmodelc";
        static inline const std::string acousticFile = "MolvaneAcoustic.mlmodelc";
        static inline const std::string vocabFile = "vocab.json";
        static inline const std::string g2pFile = "MolvaneG2P.mlmodelc";
        static inline const std::string g2pDataFile = "molvane_g2p.json";
        static const ModelNameSet& requiredModels();
        // Kept apart from requiredModels so that the grapheme-to-phoneme bundle and its data file
        // can be checked on their own, for example when the caller already supplies phonemes.
        static const ModelNameSet& g2pRequiredModels();
    };

    struct Cadrel {
        static inline const std::string encoderFile = "encoder.mlmodelc";
        // The sizes rise by 128 from 256 to 1024 and then jump to 2048. Rounding up to a multiple
        // of 128 therefore works only up to 1024: 700 frames fit 768, but 1100 need 2048 and not
        // 1152. Search the list, and keep it ascending.
        static inline const std::vector<int> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};
        static std::string synthesizerFile(int frames);
        static const ModelNameSet& requiredModels();
    };
};

// The settings of the Sortformer diarizers (streaming and whole-file): the model geometry, the
// streaming memory sizes and the speaker-cache scoring. Time is counted in encoder frames of
// `subsamplingFactor` mel frames (80 ms with the fixed values). The members below the fixed marks
// describe the published models and are not meant to be changed after construction; the others
// are settings. The presets are the values each published model was exported with.
struct SortformerConfig {
    // A copy of a preset keeps this value even if its sizes are then edited, and would still claim
    // to be the published model. Clear it, or use the constructor, when the geometry changes.
    std::optional<ModelNames::Sortformer::Variant> modelVariant;  // fixed; none for a custom geometry
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    std::int64_t numSpeakers = 4;        // fixed
    std::int64_t preEncoderDims = 512;   // fixed
    // With a stride of 160 samples, one encoder frame covers 8 * 160 = 1280 samples, which at
    // 16000 Hz is 0.08 s. Changing the stride, rate or factor changes the meaning of every length
    // given in encoder frames.
    std::int64_t subsamplingFactor = 8;  // fixed
    // The public members can be assigned directly, which bypasses the limits that the constructor
    // applies. With the defaults the core is 6 * 8 = 48 mel frames, or 0.48 s, and the whole chunk
    // is (1 + 6 + 7) * 8 = 112 mel frames.
    std::int64_t chunkLen = 6;
    std::int64_t chunkLeftContext = 1;
    // Sets the look-ahead: the chunk's results need audio up to 6 + 7 = 13 frames after its start,
    // 1.04 s with the defaults. A larger value gives more context and a longer delay.
    std::int64_t chunkRightContext = 7;
    std::int64_t fifoLen = 40;
    // Counted in encoder frames, so 188 is about 15 s. The constructor's lower limit with 3
    // silence rows is 4 * (3 + 1) = 16. The length is part of the model's input shape and cannot
    // be changed for a model that is already exported.
    std::int64_t spkcacheLen = 188;
    // With a chunk of 6 and a FIFO of 40 the constructor keeps this between 6 and 46, so 2 becomes
    // 6 and 100 becomes 46. The limits depend on the other two lengths, so lowering fifoLen later
    // by assignment can leave this value out of range.
    std::int64_t spkcacheUpdatePeriod = 31;
    // The constructor takes this after silenceThreshold, not in the order declared here. Swapping
    // the two arguments in a parenthesised call still compiles, and 0.2 would be truncated to 0
    // silence rows.
    std::int64_t spkcacheSilFramesPerSpk = 3;
    bool debugMode = false;
    std::int64_t sampleRate = 16000;  // fixed
    // 400 samples at 16000 Hz are 25 ms, and the stride of 160 is 10 ms, so neighbouring windows
    // overlap by 240 samples.
    std::int64_t melWindow = 400;     // fixed
    std::int64_t melStride = 160;     // fixed
    std::int64_t melFeatures = 128;   // fixed
    // From here to minPosScoresRate the values steer scoring and do not enter the model's input
    // shapes, so they can be tuned without another export. The rates are not limited to 1, as
    // weakBoostRate shows.
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    std::int64_t maxIndex = 99999;  // fixed

    // The declared defaults: the `defaultConfig()` numbers without a model variant.
    SortformerConfig() = default;
    // A custom configuration. The chunk length is at least 1, the cache holds at least the silence
    // rows of four speakers plus one frame each, and the update period lies between the chunk length
    // and the FIFO plus one chunk; everything else is stored as given. Never throws.
    SortformerConfig(std::optional<ModelNames::Sortformer::Variant> modelVariant,
                     ModelNames::Sortformer::ModelPrecision precision, std::int64_t chunkLen,
                     std::int64_t chunkLeftContext, std::int64_t chunkRightContext, std::int64_t fifoLen,
                     std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
                     std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold, float scoresBoostLatest,
                     float strongBoostRate, float weakBoostRate, float minPosScoresRate, bool debugMode);

    // The presets, one per published model (fp16 weights); `defaultConfig()` is `fastV2_1()`.
    static const SortformerConfig& defaultConfig();
    // The presets are returned as const references, so copy one before adjusting it.
    static const SortformerConfig& fastV2();
    static const SortformerConfig& fastV2_1();
    static const SortformerConfig& balancedV2();
    static const SortformerConfig& balancedV2_1();
    static const SortformerConfig& highContextV2();
    static const SortformerConfig& highContextV2_1();
    static const SortformerConfig& efficientV2_1();

    // Seconds per encoder frame, in single precision (0.08).
    float frameDurationSeconds() const;
    // Mel frames of a whole chunk with both contexts: the time dimension of the model's chunk input.
    std::int64_t chunkMelFrames() const;
    // Mel frames of a chunk's core.
    std::int64_t coreFrames() const;
    // Whether a model exported for `other` takes the same three input shapes (chunk, FIFO, cache).
    bool isCompatible(const SortformerConfig& other) const;

    // Compares every member, including modelVariant and debugMode, and the floats exactly. A
    // default-constructed configuration therefore differs from a preset with the same numbers but
    // a variant set. To ask whether a loaded model can be reused, call isCompatible, which looks
    // at the input shapes only.
    bool operator==(const SortformerConfig&) const = default;
};

}  // namespace aurelon
