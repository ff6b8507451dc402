#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "aurelon/tts/vesktts/VeskTtsError.h"
#include "aurelon/tts/vesktts/g2p/VeskTtsG2p.h"
#include "fuzz/Targets.h"

namespace voxtil::fuzz {

namespace {

// A raw DEFLATE stream of stored blocks: the fuzzer mutates the lexicon text, not its compression.
std::string storedDeflate(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    do {
        const std::size_t length = std::min<std::size_t>(text.size() - at, 65535);
        const bool last = at + length == text.size();
        out += static_cast<char>(last ? 1 : 0);
        const auto len = static_cast<std::uint16_t>(length);
        const auto nlen = static_cast<std::uint16_t>(~len);
        for (std::uint16_t value : {len, nlen}) {
            out += static_cast<char>(value & 0xFF);
            out += static_cast<char>(value >> 8);
        }
        out.append(text.substr(at, length));
        at += length;
    } while (at < text.size());
    return out;
}

// Text a converter has to read: punctuation, numbers, compounds, quotes, capitals and camel case.
constexpr const char* kTexts[] = {
    "Hello, world. Dr. Smith paid $3.50 for 2/3 of the 21st cake... \"Wait\" - (what)?",
    "New York-based iPhone XMLParser McDonald's dogs' abc123 won't I'll it's wow!wow x?y a.b",
    "1,234 1,2,3 12345678901234567890 3.14% \xC2\xA3"
    "20 \xE2\x80\x94 \xE2\x80\x9Cquoted\xE2\x80\x9D \xFF\xFE",
};

void phonemizeAll(const aurelon::VeskTtsG2p& g2p, std::string_view extra) {
    for (const char* text : kTexts) g2p.phonemize(text);
    g2p.phonemize(extra);
    g2p.phonemizeNormalized(extra);
}

// A small converter that reads the fuzzer's bytes as text to speak.
const aurelon::VeskTtsG2p& textConverter() {
    static const std::unique_ptr<aurelon::VeskTtsG2p> converter = [] {
        const auto folder = scratch() / "vesktts_text";
        writeFile(folder / "lexicon.zz",
                  storedDeflate("hello\thəlˈoʊ\nworld\twˈɜːld\nthe\tðə\t\tðə\tðiː\nto\ttuː\t\ttə\n"));
        writeFile(
            folder / "aux.json",
            std::string_view(
                R"({"phrases": {"of course": {"final": "əv kˈɔːɹs"}, "as well as": {"mid": "æz wˈɛl æz"}},
                      "homographs": {"read": {"verb": "ɹˈiːd", "past": "ɹˈɛd"}},
                      "flag_sets": {"verbf": ["to"], "pastf": ["have"], "pause": ["and"], "allcaps": ["nasa"]},
                      "letters": {"a": "ˈeɪ", "b": "bˈiː", "s": "ˈɛs"}})"));
        return std::make_unique<aurelon::VeskTtsG2p>(folder / "lexicon.zz", folder / "aux.json");
    }();
    return *converter;
}

}  // namespace

// The front end's two data files, then text through a converter. The input is one mode byte (bit 0:
// the lexicon part is already a DEFLATE stream; otherwise it is lexicon text, stored as one), a 4-byte
// little-endian length of the lexicon part (longer than the rest: the rest), the lexicon part, and the
// aux JSON. The aux part is also read as text by a fixed converter.
int veskTtsG2p(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool deflated = !bytes.empty() && (bytes[0] & 1) != 0;
    std::size_t at = bytes.empty() ? 0 : 1;
    std::uint32_t length = 0;
    if (bytes.size() - at >= 4) {
        std::memcpy(&length, bytes.data() + at, 4);
        at += 4;
    }
    const std::string_view lexicon = bytes.substr(at, std::min<std::size_t>(length, bytes.size() - at));
    const std::string_view aux = bytes.substr(at + lexicon.size());

    const auto folder = scratch() / "vesktts_files";
    writeFile(folder / "lexicon.zz", deflated ? std::string(lexicon) : storedDeflate(lexicon));
    writeFile(folder / "aux.json", aux);
    try {
        const aurelon::VeskTtsG2p g2p(folder / "lexicon.zz", folder / "aux.json");
        phonemizeAll(g2p, lexicon.substr(0, 4096));
    } catch (const aurelon::VeskTtsError&) {
    } catch (const nlohmann::json::exception&) {
    }
    phonemizeAll(textConverter(), aux.substr(0, 4096));
    return 0;
}

}  // namespace voxtil::fuzz
