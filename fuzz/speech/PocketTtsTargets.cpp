#include <cstring>
#include <filesystem>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/assets/PocketTtsConstantsLoader.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsTextChunking.h"
#include "aurelon/tts/pockettts/tokenizer/SentencePieceProto.h"
#include "aurelon/tts/pockettts/tokenizer/SentencePieceTokenizer.h"
#include "fuzz/Targets.h"

namespace voxtil::fuzz {

namespace loader = aurelon::PocketTtsConstantsLoader;
namespace pts = aurelon::PocketTtsSynthesizer;

namespace {

// What a pack's text goes through once its tokenizer is read: encoding and chunking.
void useTokenizer(const aurelon::SentencePieceTokenizer& tokenizer) {
    tokenizer.encode("Hello w\xC3\xB6rld, 42 times! e\xCC\x81 \xF0\x9F\x98\x80\t\xFF");
    tokenizer.viterbiDecode("\xE2\x96\x81x");
    pts::chunkTextWithMetadata("One, two (three). Four five six seven; eight nine ten 3.5, eleven.",
                               tokenizer, 6, 4, 480, aurelon::PocketTtsLanguage::english, 512);
}

}  // namespace

// A pack's "tokenizer.model".
int sentencepieceModel(const std::uint8_t* data, std::size_t size) {
    try {
        useTokenizer(
            aurelon::SentencePieceTokenizer(std::string_view(reinterpret_cast<const char*>(data), size)));
    } catch (const aurelon::SentencePieceProto::ParseError&) {
    }
    return 0;
}

// A voice file: the container alone, then the same bytes as "v.safetensors" of a pack, read as a voice
// whose position sets a chunk budget.
int voiceSafetensors(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        loader::parseSafetensors(bytes, "v");
    } catch (const loader::LoadError&) {
    }
    const auto pack = scratch() / "voice_pack";
    writeFile(pack / "constants_bin" / "v.safetensors", data, size);
    try {
        const aurelon::PocketTtsVoiceData voice = loader::loadVoice("../v", pack);
        pts::effectiveMaxTokensPerChunk(512, pts::voiceCachePosition(voice), 512);
    } catch (const loader::LoadError&) {
    } catch (const aurelon::PocketTTSError&) {
    }
    return 0;
}

// A pack's "constants_bin" folder. The input holds three files, each a 4-byte little-endian length
// (0xFFFFFFFF: the file is absent; longer than the rest: the rest) and its bytes: "bos_emb.bin",
// "text_embed_table.bin", "bos_before_voice.bin"; what remains is "tokenizer.model".
int pocketConstants(const std::uint8_t* data, std::size_t size) {
    const auto pack = scratch() / "constants_pack";
    const auto folder = pack / "constants_bin";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::size_t at = 0;
    for (const char* name : {"bos_emb.bin", "text_embed_table.bin", "bos_before_voice.bin"}) {
        std::uint32_t length = 0;
        if (size - at >= 4) {
            std::memcpy(&length, data + at, 4);
            at += 4;
        }
        if (length == 0xFFFFFFFF) continue;
        const std::size_t take = std::min<std::size_t>(length, size - at);
        writeFile(folder / name, data + at, take);
        at += take;
    }
    writeFile(folder / "tokenizer.model", data + at, size - at);
    try {
        const aurelon::PocketTtsConstantsBundle constants = loader::load(pack);
        const auto ids = constants.tokenizer.encode("hello world");
        pts::embedTokens(ids, constants);
        useTokenizer(constants.tokenizer);
    } catch (const loader::LoadError&) {
    }
    return 0;
}

}  // namespace voxtil::fuzz
