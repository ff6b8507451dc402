#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// The Kokoro engine's fixed numbers and names. A phoneme string is measured in Unicode scalars, at
// most maxPhonemeLength per pass; the encoded ids add the framing id at both ends; time is counted in
// acoustic frames of 600 samples (25 ms at 24 kHz).
struct KokoroAneConstants {
    KokoroAneConstants() = delete;

    static constexpr int sampleRate = 24000;
    static constexpr std::int32_t bosTokenId = 0;
    static constexpr std::int32_t eosTokenId = 0;
    static constexpr int maxInputTokens = 512;
    // Rows of the models' token embedding: input ids run 0...177.
    static constexpr std::int32_t tokenCount = 178;
    static constexpr int maxPhonemeLength = maxInputTokens - 2;
    static constexpr int voicePackRows = 510;
    static constexpr int voicePackCols = 256;
    // The largest finite half-precision value. The models take the styles in half precision: a value
    // of larger magnitude becomes infinite.
    static constexpr float halfPrecisionMax = 65504.0f;
    static constexpr float maxStyleMagnitude = halfPrecisionMax;
    static constexpr int maxAcousticFrames = 2000;
    static constexpr float defaultSpeed = 1.0f;
    // Both chains hand the speed to a model in half precision: above 65504 it would become infinity and
    // below the smallest half (2^-24) zero. NaN fails both comparisons.
    static constexpr bool speedFitsHalfPrecision(float speed) {
        return speed >= 0x1p-24f && speed <= halfPrecisionMax;
    }

    static constexpr std::string_view defaultVoice = "af_heart";
    static constexpr std::string_view defaultVoiceMandarin = "zf_001";
    static constexpr std::string_view defaultVoiceJapanese = "jf_alpha";
    static constexpr std::string_view defaultVoiceSpanish = "ef_dora";
    static constexpr std::string_view defaultVoiceFrench = "ff_siwis";

    // The voices of each variant, in the order they are offered. The English list holds voices of
    // every accent and language prefix; the Mandarin list starts with three English-prefixed voices.
    static const std::vector<std::string>& englishVoices();
    static const std::vector<std::string>& mandarinVoices();
    static const std::vector<std::string>& japaneseVoices();
    static const std::vector<std::string>& spanishVoices();
    static const std::vector<std::string>& frenchVoices();

    // Front-end assets. Local and hub file names are equal wherever both exist.
    static constexpr std::string_view g2pSubdir = "g2p";
    static constexpr std::string_view g2pPinyinSingleFile = "pinyin_single.bin";
    static constexpr std::string_view g2pPinyinSingleRemoteFile = "pinyin_single.bin";
    static constexpr std::string_view g2pPinyinPhrasesFile = "pinyin_phrases.bin";
    static constexpr std::string_view g2pPinyinPhrasesRemoteFile = "pinyin_phrases.bin";
    // The hub repository of the Kokoro models (the one every Kokoro case of Repo names).
    static const std::string& g2pRemoteRepo();
    static constexpr std::string_view g2pRemoteSubdir = "ANE-zh/assets";
    static constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
    static constexpr std::string_view jiebaHmmStartRemoteFile = "jieba_hmm_start.bin";
    static constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
    static constexpr std::string_view jiebaHmmTransRemoteFile = "jieba_hmm_trans.bin";
    static constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
    static constexpr std::string_view jiebaHmmEmitRemoteFile = "jieba_hmm_emit.bin";
    static constexpr std::string_view g2pwSubdir = "g2pw";
    static constexpr std::string_view g2pwModelBundle = "g2pw.mlmodelc";
    static constexpr std::string_view g2pwVocabFile = "vocab.txt";
    static constexpr std::string_view g2pwVocabRemoteFile = "vocab.txt";
    static constexpr std::string_view g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
    static constexpr std::string_view g2pwPolyphonicCharsRemoteFile = "POLYPHONIC_CHARS.txt";
    static constexpr std::string_view g2pwRemoteSubdir = "ANE-zh/g2pw";
    static constexpr std::string_view japaneseG2PRemoteSubdir = "ANE-ja/assets";
    static constexpr std::string_view japaneseSystemDictionaryFile = "sys.dic";
    static constexpr std::string_view japaneseUnknownDictionaryFile = "unk.dic";
    static constexpr std::string_view japaneseCharCategoryFile = "char.bin";
    static constexpr std::string_view japaneseConnectionMatrixFile = "matrix.bin";
    static constexpr std::string_view japaneseWordListFile = "ja_words.txt";
    // In the order they are fetched and checked.
    static constexpr std::array<std::string_view, 5> japaneseG2PFiles{
        japaneseSystemDictionaryFile, japaneseUnknownDictionaryFile, japaneseCharCategoryFile,
        japaneseConnectionMatrixFile, japaneseWordListFile};
    static constexpr std::string_view frenchLexiconCacheFile = "fr_lexicon_cache.json";
    static constexpr std::string_view spanishLexiconCacheFile = "es_lexicon_cache.json";
};

}  // namespace aurelon
