#include <algorithm>
#include <string>
#include <string_view>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseCutlet.h"
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseMecabDictionary.h"
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseNumberReader.h"
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseTokenizer.h"
#include "fuzz/Targets.h"

namespace voxtil::fuzz {

namespace {

using aurelon::JapaneseMecabDictionary;

void putU32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void putU16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

std::string header(std::uint32_t entries, std::uint32_t left, std::uint32_t right, std::uint32_t d, std::uint32_t t,
                   std::uint32_t f) {
    std::string out;
    for (const std::uint32_t value : {0u, 102u, 0u, entries, left, right, d, t, f, 0u}) putU32(out, value);
    return out + std::string(32, '\0');
}

// A valid lexicon of one key with one record: a chain of units, each byte's unit right after the
// previous one, so no two units meet.
std::string oneKeyLexicon(std::string_view key, std::uint32_t left, std::uint32_t right) {
    std::vector<std::pair<std::int32_t, std::uint32_t>> units(1, {1, 0});
    const auto unit = [&](std::size_t at) -> std::pair<std::int32_t, std::uint32_t>& {
        if (at >= units.size()) units.resize(at + 1, {0, 0xFFFFFFFF});
        return units[at];
    };
    std::int32_t base = 1;
    for (const char c : key) {
        const auto at = static_cast<std::size_t>(base) + static_cast<std::uint8_t>(c) + 1;
        unit(at) = {static_cast<std::int32_t>(at + 1), static_cast<std::uint32_t>(base)};
        base = static_cast<std::int32_t>(at + 1);
    }
    unit(static_cast<std::size_t>(base)) = {-2, static_cast<std::uint32_t>(base)};  // record 0, one record
    std::string darts;
    for (const auto& [b, check] : units) {
        putU32(darts, static_cast<std::uint32_t>(b));
        putU32(darts, check);
    }
    std::string tokens;
    for (const std::uint16_t value : {0, 0, 0, 100}) putU16(tokens, value);
    putU32(tokens, 0);
    putU32(tokens, 0);
    const std::string features = std::string("名詞,ガッコウ,がっこう") + '\0';
    return header(1, left, right, static_cast<std::uint32_t>(darts.size()), 16,
                  static_cast<std::uint32_t>(features.size())) +
           darts + tokens + features;
}

// Arbitrary bytes as the sections of a lexicon whose header sizes add up, so the lookups run on them.
std::string framedLexicon(std::string_view payload, std::uint32_t left, std::uint32_t right) {
    const std::size_t third = payload.size() / 3;
    const std::uint32_t d = static_cast<std::uint32_t>(std::max<std::size_t>(8, third & ~std::size_t{7}));
    const std::uint32_t t = static_cast<std::uint32_t>(std::max<std::size_t>(16, third & ~std::size_t{15}));
    const std::uint32_t f = static_cast<std::uint32_t>(std::max<std::size_t>(1, payload.size() - std::min<std::size_t>(payload.size(), d + t)));
    std::string body(payload.substr(0, std::size_t{d} + t + f));
    body.resize(std::size_t{d} + t + f, '\0');
    return header(t / 16, left, right, d, t, f) + body;
}

std::uint32_t cyclicU32(std::string_view bytes, std::size_t index) {
    if (bytes.size() < 4) return 0;
    const std::size_t at = (4 * index) % (bytes.size() - 3);
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

// One to four category names and records taken from the bytes (or a single grouping DEFAULT).
std::string charBin(std::string_view payload, bool fromPayload) {
    std::string out;
    const std::uint32_t count = fromPayload && !payload.empty() ? static_cast<std::uint8_t>(payload[0]) % 4 + 1 : 1;
    putU32(out, count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string name = fromPayload ? std::string(payload.substr(std::min<std::size_t>(payload.size(), 1 + 32 * i), 32))
                                       : std::string("DEFAULT");
        name.resize(32, '\0');
        out += name;
    }
    for (std::size_t c = 0; c < 65'535; ++c) putU32(out, fromPayload ? cyclicU32(payload, c) : 0x40000001u);
    return out;
}

std::string matrixBin(std::uint16_t left, std::uint16_t right, std::string_view payload) {
    std::string out;
    putU16(out, left);
    putU16(out, right);
    for (std::size_t i = 0; i < std::size_t{left} * right; ++i)
        putU16(out, static_cast<std::uint16_t>(cyclicU32(payload, i)));
    return out;
}

template <class Run>
void ignoringCheckErrors(Run&& run) {
    try {
        run();
    } catch (const aurelon::KokoroAneError&) {
    }
}

}  // namespace

// The four MeCab dictionary files of the Japanese front end and the text it reads. The first byte
// picks the file the rest becomes (sys.dic, unk.dic, char.bin or matrix.bin, framed so its sizes add
// up and the lookups reach the bytes); the other files are small valid ones. The dictionary then
// tokenizes and reads the bytes as text and a fixed sentence. Besides, the raw bytes go through each
// file check and the number reader.
int japaneseMecab(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto raw = std::span<const std::uint8_t>(data + 1, size - 1);
    ignoringCheckErrors([&] { JapaneseMecabDictionary::validateLexicon(raw, "sys.dic"); });
    ignoringCheckErrors([&] { JapaneseMecabDictionary::validateCharCategories(raw); });
    ignoringCheckErrors([&] { JapaneseMecabDictionary::validateConnectionMatrix(raw); });
    aurelon::JapaneseNumberReader::hiragana(payload.substr(0, 64));

    const int mode = data[0] % 4;
    std::uint16_t left = 1, right = 1;
    if (mode == 3 && payload.size() >= 2) {
        left = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) % 8 + 1);
        right = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[1]) % 8 + 1);
    }
    const auto folder = scratch() / "japanese_mecab";
    writeFile(folder / "sys.dic", mode == 0 ? framedLexicon(payload, left, right) : oneKeyLexicon("がっこう", left, right));
    writeFile(folder / "unk.dic", mode == 1 ? framedLexicon(payload, left, right) : oneKeyLexicon("DEFAULT", left, right));
    writeFile(folder / "char.bin", charBin(payload, mode == 2));
    writeFile(folder / "matrix.bin", matrixBin(left, right, mode == 3 ? payload : std::string_view()));
    ignoringCheckErrors([&] {
        const aurelon::JapaneseTokenizer tokenizer(std::make_shared<const JapaneseMecabDictionary>(folder));
        const aurelon::JapaneseWordList words({"がっこうへ", std::string(payload.substr(0, 8))});
        const std::string_view text = payload.substr(0, 512);
        tokenizer.tokenize(text);
        aurelon::JapaneseCutlet::phonemize(text, tokenizer, words);
        aurelon::JapaneseCutlet::phonemize("がっこうへ 行く、１２３４５。（ガッコウ）々", tokenizer, words);
    });
    return 0;
}

}  // namespace voxtil::fuzz
