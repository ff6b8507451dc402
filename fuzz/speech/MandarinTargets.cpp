#include <cstdlib>
#include <string>
#include <string_view>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinBopomofoMap.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinJiebaHmm.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinNumberNormalizer.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinDict.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.h"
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

}  // namespace voxtil::fuzz
