// The two JSON files of an LFM3 model pack that a hub may serve: the tokenizer and the pack
// configuration. Whatever a reader accepts is used once, as the recogniser uses it.
#include <nlohmann/json.hpp>

#include "aurelon/asr/lfm3audio/LFM3AudioConfig.h"
#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioPackConfig.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTokenizer.h"
#include "fuzz/Targets.h"

namespace voxtil::fuzz {

// "assets/tokenizer.json": loaded, then the recognition prompt, a text with markers and a plain text
// encoded, and ids decoded (known, unknown and negative ones).
int lfm3Tokenizer(const std::uint8_t* data, std::size_t size) {
    const auto file = scratch() / "lfm3" / "tokenizer.json";
    writeFile(file, data, size);
    try {
        aurelon::LFM3AudioTokenizer tokenizer(file);
        const auto [before, after] = aurelon::LFM3AudioConfig::asrPromptParts(std::string("English"));
        auto ids = tokenizer.encode(before);
        tokenizer.encode(after);
        tokenizer.encode(aurelon::LFM3AudioConfig::livePrompt);
        // One long line: a split pattern that backtracks over a line has room to run away here.
        tokenizer.encodePlain(
            "Hello wörld, it's 12345 times! Hello wörld, it's 12345 times! Hello wörld, it's 12345 times!\n"
            "<|im_end|>");
        ids.insert(ids.end(), {0, 1, 255, 124'900, -1, 2'000'000'000});
        tokenizer.decode(ids, true);
        tokenizer.decode(ids, false);
    } catch (const aurelon::LFM3AudioError&) {
    } catch (const aurelon::LFM3AudioDecodingError&) {
    } catch (const std::invalid_argument&) {
        // A split pattern that does not compile.
    }
    return 0;
}

// "assets/config.json": loaded (which refuses backbones it does not run), then its call plans and
// its JSON form.
int lfm3PackConfig(const std::uint8_t* data, std::size_t size) {
    const auto file = scratch() / "lfm3" / "config.json";
    writeFile(file, data, size);
    try {
        const auto config = aurelon::LFM3AudioPackConfig::load(file);
        config.callPlans();
        aurelon::LFM3AudioPackConfig::decode(config.encode());
    } catch (const aurelon::LFM3AudioError&) {
    } catch (const aurelon::LFM3AudioDecodingError&) {
    }
    return 0;
}

}  // namespace voxtil::fuzz
