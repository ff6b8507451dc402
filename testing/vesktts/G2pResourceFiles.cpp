/*
 * Turns test tables into the bytes of the two resource files and puts them on disk. Rows pass
 * through lexiconText and deflateRaw, the aux tables through AuxTables::json, and the first folder
 * constructor hands both results to the second, which does the writing. Tests that need unusual
 * bytes enter at the second constructor directly.
 */
#include "testing/vesktts/G2pResourceFiles.h"

#include <zlib.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace testing::vesktts {

std::string lexiconText(const std::vector<LexiconRow>& rows) {
    std::string text;
    for (const LexiconRow& row : rows) {
        const std::optional<std::string>* columns[] = {&row.final, &row.unstr, &row.vowel,
                                                       &row.pause, &row.start, &row.rvar};
        // Finds the last column that has a value, so a gap before it keeps its tab: with only
        // vowel set, present is 3 and two empty columns stand between mid and vowel. A column set
        // to an empty string counts as present.
        std::size_t present = 0;
        for (std::size_t i = 0; i < 6; ++i) {
            if (columns[i]->has_value()) present = i + 1;
        }
        text += row.word;
        text += '\t';
        text += row.mid;
        for (std::size_t i = 0; i < present; ++i) {
            text += '\t';
            text += columns[i]->value_or("");
        }
        text += '\n';
    }
    return text;
}

std::string deflateRaw(std::string_view bytes) {
    z_stream stream{};
    // The negative window size is what makes zlib leave out its header and trailer.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // The input is compressed in a single call with no loop to grow the buffer, so the buffer must
    // hold the whole result from the start.
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    // total_out is read before the stream is closed, and the stream is closed before the status
    // check so that the throw doesn't leak zlib's state.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

std::map<std::string, std::string> letterNames() {
    return {{"a", "ˈeɪ"},   {"b", "bˈiː"},  {"c", "sˈiː"}, {"d", "dˈiː"},  {"e", "ˈiː"},       {"f", "ˈɛf"},
            {"g", "dʒˈiː"}, {"h", "ˈeɪtʃ"}, {"i", "ˈaɪ"},  {"j", "dʒˈeɪ"}, {"k", "kˈeɪ"},      {"l", "ˈɛl"},
            {"m", "ˈɛm"},   {"n", "ˈɛn"},   {"o", "ˈoʊ"},  {"p", "pˈiː"},  {"q", "kjˈuː"},     {"r", "ˈɑːɹ"},
            {"s", "ˈɛs"},   {"t", "tˈiː"},  {"u", "jˈuː"}, {"v", "vˈiː"},  {"w", "dˈʌbəljuː"}, {"x", "ˈɛks"},
            {"y", "wˈaɪ"},  {"z", "zˈiː"}};
}

AuxTables::AuxTables() : letters(letterNames()) {}

std::string AuxTables::json() const {
    // A default json value is null; starting from an object makes an empty table come out as {}.
    nlohmann::json phraseObject = nlohmann::json::object();
    for (const auto& [key, phrase] : phrases) {
        nlohmann::json entry = nlohmann::json::object();
        for (const auto& [form, pronunciation] : phrase.forms) entry[form] = pronunciation;
        // Flags sit in the same object as the forms, so "flags" can't also be a form key of a
        // phrase that has flags.
        if (!phrase.flags.empty()) entry["flags"] = phrase.flags;
        phraseObject[key] = entry;
    }
    nlohmann::json homographObject = nlohmann::json::object();
    for (const auto& [word, forms] : homographs) homographObject[word] = forms;
    nlohmann::json flagObject = nlohmann::json::object();
    for (const auto& [name, words] : flagSets) flagObject[name] = words;
    const nlohmann::json aux = {{"phrases", phraseObject},
                                {"homographs", homographObject},
                                {"flag_sets", flagObject},
                                {"letters", letters}};
    return aux.dump();
}

G2pResourceFolder::G2pResourceFolder(const std::vector<LexiconRow>& rows, const AuxTables& aux)
    : G2pResourceFolder(deflateRaw(lexiconText(rows)), aux.json()) {}

// Depends on the member order directory_, bundle_, variable_: each is built from the one before
// it, and destruction in reverse ends the variable before the folder.
G2pResourceFolder::G2pResourceFolder(const std::optional<std::string>& lexiconBytes,
                                     const std::optional<std::string>& auxText)
    : bundle_(directory_ / "Aurelon_VeskTtsG2pResources.bundle"),
      variable_("AURELON_VESKTTS_G2P_RESOURCES", bundle_.c_str()) {
    std::filesystem::create_directories(bundle_);
    // An absent value skips the write, while the bundle folder itself exists in either case.
    if (lexiconBytes) directory_.write(lexiconFile().lexically_relative(directory_.path()), *lexiconBytes);
    if (auxText) directory_.write(auxFile().lexically_relative(directory_.path()), *auxText);
}

}  // namespace testing::vesktts
