#include <string>
#include <string_view>

#include "aurelon/tts/supertonic3/Supertonic3Error.h"
#include "aurelon/tts/supertonic3/Supertonic3TextChunker.h"
#include "aurelon/tts/supertonic3/Supertonic3Types.h"
#include "aurelon/tts/supertonic3/Supertonic3UnicodeProcessor.h"
#include "aurelon/tts/supertonic3/Supertonic3VoiceStyle.h"
#include "fuzz/Targets.h"

namespace voxtil::fuzz {

// "tts.json" as the model store reads it (a failure keeps the defaults there).
int supertonic3Config(const std::uint8_t* data, std::size_t size) {
    try {
        const auto config = aurelon::Supertonic3Config::decode({reinterpret_cast<const char*>(data), size});
        aurelon::Supertonic3Config::decode(config.encode());
    } catch (const std::runtime_error&) {
    }
    return 0;
}

// A voice-style file as Supertonic3VoiceStyle::load reads it.
int supertonic3VoiceStyle(const std::uint8_t* data, std::size_t size) {
    try {
        aurelon::Supertonic3VoiceStyle::decode({reinterpret_cast<const char*>(data), size}, "fuzz.json");
    } catch (const aurelon::Supertonic3Error&) {
    }
    return 0;
}

// "unicode_indexer.json"; a table that loads then encodes the chunks of the input's own text.
int supertonic3Indexer(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const aurelon::Supertonic3UnicodeProcessor processor(
            aurelon::Supertonic3UnicodeProcessor::decodeIndexer(text));
        for (const auto& chunk :
             aurelon::Supertonic3TextChunker::chunksFittingTextWindow(text.substr(0, 2048), "en", 40))
            processor.encode({chunk}, {"en"});
    } catch (const aurelon::Supertonic3Error&) {
    }
    return 0;
}

}  // namespace voxtil::fuzz
