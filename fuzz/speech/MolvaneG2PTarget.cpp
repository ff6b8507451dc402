#include <string>
#include <string_view>

#include "aurelon/tts/molvane/MolvaneError.h"
#include "aurelon/tts/molvane/g2p/MolvaneG2P.h"
#include "aurelon/tts/molvane/g2p/MolvaneG2PData.h"
#include "aurelon/tts/molvane/g2p/MolvaneG2PNumbers.h"
#include "fuzz/Targets.h"

namespace voxtil::fuzz {

// "molvane_g2p.json" as the model store loads it; a file that loads then encodes and decodes the
// first words of its own text, and reads numbers with each of its number tables. The same bytes also
// go through the phonemizer's text steps as text of every language.
int molvaneG2p(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto file = scratch() / "molvane" / "molvane_g2p.json";
    writeFile(file, data, size);
    try {
        const aurelon::MolvaneG2PData loaded = aurelon::MolvaneG2PData::load(file);
        const std::string_view sample = text.substr(0, 256);
        for (const aurelon::MolvaneLanguage language : aurelon::MolvaneLanguage::allCases()) {
            const auto row =
                loaded.row(language, sample.substr(0, 1), sample, sample.substr(sample.size() / 2));
            loaded.decode(row);
            if (const auto table = loaded.numbers.find(language.rawValue()); table != loaded.numbers.end()) {
                for (const std::uint64_t n : {0ull, 21ull, 1021ull, 101'000ull, 1'500'000ull, 999'999'999ull})
                    aurelon::MolvaneG2PNumbers::read(n, language, table->second, sample.substr(0, 1));
            }
        }
    } catch (const aurelon::MolvaneError&) {
    }
    for (const aurelon::MolvaneLanguage language : aurelon::MolvaneLanguage::allCases()) {
        const std::u32string prepared = aurelon::MolvaneG2P::prepare(
            text.substr(0, 4096), language, aurelon::MolvaneG2P::percentWords(language));
        std::vector<std::optional<aurelon::MolvaneG2P::Word>> words;
        for (const auto& piece : aurelon::MolvaneG2P::splitWhitespace(prepared)) {
            words.push_back(aurelon::MolvaneG2P::word(piece));
            if (words.back()) aurelon::MolvaneG2P::digitRuns(words.back()->core);
        }
        aurelon::MolvaneG2P::contexts(words);
    }
    return 0;
}

}  // namespace voxtil::fuzz
