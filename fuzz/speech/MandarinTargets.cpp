#include <cstdlib>
#include <string>
#include <string_view>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinBertTokenizer.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinBopomofoMap.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinCustomLexicon.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinG2P.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinJiebaHmm.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinNumberNormalizer.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinDict.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPolyphoneCatalog.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinText.h"
#include "fuzz/Targets.h"

namespace voxtil::fuzz {

namespace {

using aurelon::MandarinPinyinDict;

// What the converter does with a reading of the dictionaries: read it as a syllable and spell it.
void useReading(std::string_view reading) {
    const auto syllable = aurelon::MandarinPinyinNormalizer::normalize(reading);
    aurelon::MandarinBopomofoMap::encode(syllable.base, syllable.tone, true);
    aurelon::MandarinBopomofoMap::encode(syllable.base, syllable.tone, false);
}

// The part of the bytes from `at` on, at most `count` long; empty past the end.
std::string_view slice(std::string_view bytes, std::size_t at, std::size_t count = std::string_view::npos) {
    return at >= bytes.size() ? std::string_view() : bytes.substr(at, count);
}

std::string_view bytesOf(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace

// "pinyin_single.bin" of the Kokoro Mandarin assets; every reading it holds is then spelled.
int pinyinSingles(const std::uint8_t* data, std::size_t size) {
    try {
        const MandarinPinyinDict::SingleMap singles = MandarinPinyinDict::parseSingles(bytesOf(data, size));
        singles.forEach([&](std::uint32_t codePoint, MandarinPinyinDict::Readings readings) {
            for (const std::string_view reading : readings) useReading(reading);
            if (!singles.contains(codePoint)) std::abort();
        });
    } catch (const MandarinPinyinDict::LoadError&) {
    }
    return 0;
}

// "pinyin_phrases.bin"; besides, the same bytes as text through the syllable readers and the number
// rewriting, which take any text.
int pinyinPhrases(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = bytesOf(data, size);
    try {
        const MandarinPinyinDict dict(MandarinPinyinDict::parsePhrases(bytes),
                                      MandarinPinyinDict::SingleMap());
        dict.phrases().forEach([&](std::string_view key, MandarinPinyinDict::Readings readings) {
            for (const std::string_view reading : readings) useReading(reading);
            // Every stored key is found again.
            if (!dict.phrases().contains(key)) std::abort();
        });
    } catch (const MandarinPinyinDict::LoadError&) {
    }
    const std::string_view text = bytes.substr(0, 4096);
    aurelon::MandarinPinyinNormalizer::parseDigitForm(text);
    aurelon::MandarinBopomofoMap::decode(text);
    aurelon::MandarinNumberNormalizer::normalize(text);
    return 0;
}

// The three jieba HMM files: 16 bytes of start, 64 of trans, a 2-byte little-endian length of the
// emit table (longer than the rest: the rest), the emit table, and the text to segment. The words
// must join back to the text whatever the tables hold.
int jiebaHmm(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = bytesOf(data, size);
    try {
        aurelon::MandarinJiebaHmmTables tables(slice(bytes, 0, 16), slice(bytes, 16, 64), slice(bytes, 80));
    } catch (const aurelon::MandarinJiebaHmmTables::LoadError&) {
    }
    if (size < 82) return 0;
    const std::size_t emitSize = std::min<std::size_t>(data[80] | data[81] << 8, size - 82);
    const std::string_view emit = bytes.substr(82, emitSize);
    const std::string_view text = bytes.substr(82 + emitSize);
    try {
        const aurelon::MandarinJiebaHmm hmm(
            aurelon::MandarinJiebaHmmTables(bytes.substr(0, 16), bytes.substr(16, 64), emit));
        std::string joined;
        for (const std::string& word : hmm.segment(text)) {
            if (word.empty()) std::abort();
            joined += word;
        }
        if (joined != text) std::abort();
        hmm.tables().encoded();
    } catch (const aurelon::MandarinJiebaHmmTables::LoadError&) {
    }
    return 0;
}

// "POLYPHONIC_CHARS.txt": a catalogue read whole keeps its invariants.
int polyphoneCatalog(const std::uint8_t* data, std::size_t size) {
    try {
        const auto catalog = aurelon::MandarinPolyphoneCatalog::fromText(bytesOf(data, size));
        for (const auto& ch : catalog.chars()) {
            const auto* candidates = catalog.candidates(ch);
            if (!candidates || candidates->empty()) std::abort();
            for (const std::int64_t index : *candidates)
                if (!catalog.bopomofoDigitForm(index)) std::abort();
        }
    } catch (const aurelon::MandarinPolyphoneCatalog::LoadError&) {
    }
    return 0;
}

// "vocab.txt" of the g2pW model; the same bytes as characters to encode at a short length.
int bertVocab(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = bytesOf(data, size);
    try {
        const auto tokenizer = aurelon::MandarinBertTokenizer::parse(bytes, "vocab.txt");
        std::vector<std::string> chars;
        for (const std::string_view ch : aurelon::MandarinText::characters(slice(bytes, 0, 512))) chars.emplace_back(ch);
        const auto encoded = tokenizer.encode(chars, 16);
        if (encoded.inputIds.size() != 16 || encoded.attentionMask.size() != 16) std::abort();
    } catch (const aurelon::MandarinBertTokenizer::LoadError&) {
    }
    return 0;
}

// The user's Mandarin lexicon: parsed, then used to read the same bytes as text.
int mandarinLexicon(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = bytesOf(data, size);
    try {
        const auto lexicon = aurelon::MandarinCustomLexicon::parse(bytes);
        const aurelon::MandarinG2P g2p(MandarinPinyinDict(), lexicon);
        g2p.phonemizeTracingPunctuation(slice(bytes, 0, 1024));
    } catch (const aurelon::KokoroAneError&) {
    }
    return 0;
}

// The whole Mandarin converter without the model over a small dictionary: any text gives phonemes
// or one of its two errors, and every source offset points at a scalar of the phonemes.
int mandarinG2p(const std::uint8_t* data, std::size_t size) {
    static const aurelon::MandarinG2P g2p(
        MandarinPinyinDict(MandarinPinyinDict::PhraseMap({{"你好", {"nǐ", "hǎo"}}, {"哪儿", {"nǎ", "ér"}}}),
                           MandarinPinyinDict::SingleMap({{0x4F60, {"nǐ"}},
                                                          {0x597D, {"hǎo", "hào"}},
                                                          {0x884C, {"xíng", "háng"}},
                                                          {0x513F, {"ér"}},
                                                          {0x55EF, {"ńg"}},
                                                          {0x4E00, {"yī"}},
                                                          {0x4E0D, {"bù"}}})),
        std::nullopt, nullptr);
    try {
        const auto chunk = g2p.phonemizeTracingPunctuation(bytesOf(data, size));
        std::size_t scalars = 0;
        for (const char byte : chunk.phonemes) scalars += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
        if (chunk.sources && !chunk.sources->empty() &&
            chunk.sources->rbegin()->first >= static_cast<std::int64_t>(scalars))
            std::abort();
    } catch (const aurelon::KokoroAneError&) {
    }
    return 0;
}

}  // namespace voxtil::fuzz
