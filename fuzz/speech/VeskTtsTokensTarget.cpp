#include <string>

#include "aurelon/tts/vesktts/VeskTtsError.h"
#include "aurelon/tts/vesktts/VeskTtsTokenizer.h"
#include "fuzz/Targets.h"

namespace voxtil::fuzz {

// "tokens.txt" of the VeskTts repository, read from a file; a table that loads converts the input
// itself as a phoneme string.
int veskTtsTokens(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto file = scratch() / "vesktts_tokens.txt";
    writeFile(file, bytes);
    try {
        const aurelon::VeskTtsTokenizer tokenizer(file);
        tokenizer.tokenIds(bytes.substr(0, 4096));
        tokenizer.tokenIds(std::vector<std::string>{std::string(bytes.substr(0, 16)), "_", " "});
    } catch (const aurelon::VeskTtsError&) {
    }
    return 0;
}

}  // namespace voxtil::fuzz
