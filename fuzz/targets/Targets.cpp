/*
 * Binds each fuzz entry point to a text name in one constant table, which callers either walk
 * whole or search by name. The replay test turns every entry into a test case and uses its name as
 * the folder under corpus and regressions, so a new entry without at least one input there fails.
 * Names must also be unique and hold only letters, digits and underscores, because GoogleTest
 * takes them as parameter names.
 */
#include "fuzz/Targets.h"

namespace voxtil::fuzz {
namespace {

// Sized by its entries, so adding a target touches one line.
constexpr NamedTarget kTargets[] = {
    {"mil_text", milText},
    {"mil_bundle", milBundle},
    {"mil_prediction", milPrediction},
    {"weight_blob", weightBlob},
    {"metadata_json", metadataJson},
    {"model_package", modelPackage},
    {"user_defaults", userDefaults},
    {"audio_file", audioFile},
    {"wav_layout", wavLayout},
    {"hub_listing", hubListing},
    {"vocabulary", vocabulary},
    {"provider_file", providerFile},
    {"vori_interface", voriInterface},
    {"sentencepiece_model", sentencepieceModel},
    {"voice_safetensors", voiceSafetensors},
    {"pocket_constants", pocketConstants},
    {"vesktts_g2p", veskTtsG2p},
    {"molvane_g2p", molvaneG2p},
    {"lfm3_tokenizer", lfm3Tokenizer},
    {"lfm3_pack_config", lfm3PackConfig},
    {"nemotron_metadata", nemotronMetadata},
    {"lseend_metadata", lseendMetadata},
    {"speaker_database", speakerDatabase},
    {"vad_config", vadConfig},
    {"diarizer_config", diarizerConfig},
    {"vori_grammar", voriGrammar},
    {"pinyin_singles", pinyinSingles},
    {"pinyin_phrases", pinyinPhrases},
    {"jieba_hmm", jiebaHmm},
    {"polyphone_catalog", polyphoneCatalog},
    {"bert_vocab", bertVocab},
    {"mandarin_lexicon", mandarinLexicon},
    {"mandarin_g2p", mandarinG2p},
    {"supertonic3_config", supertonic3Config},
    {"supertonic3_voice_style", supertonic3VoiceStyle},
    {"supertonic3_indexer", supertonic3Indexer},
    {"vesktts_tokens", veskTtsTokens},
    {"japanese_mecab", japaneseMecab},
};

}  // namespace

// The span views a table with static storage, so it stays valid for the whole run.
std::span<const NamedTarget> targets() {
    return kTargets;
}

// Linear search by exact, case-sensitive match: "vad_config" finds its entry, "vad" gives null.
// The result points into the table, so the caller must not free it.
const NamedTarget* targetNamed(std::string_view name) {
    for (const NamedTarget& target : kTargets) {
        if (target.name == name) return &target;
    }
    return nullptr;
}

}  // namespace voxtil::fuzz
