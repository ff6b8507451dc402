/*
 * Reads the user's word list and turns it into terms and replacements. The constructor loads and
 * checks the file, then hands the text to parse(), which works in one pass and finds repeated
 * terms through a map from lower-cased text to index.
 */
#include "voxtil/dictation/UserDictionary.h"

#include <optional>
#include <unordered_map>

#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"
#include "voxtil/dictation/TextScan.h"

namespace voxtil {

namespace unicode = platform::foundation::unicode;

UserDictionary::UserDictionary(const std::filesystem::path& url) {
    std::string contents;
    try {
        contents = platform::foundation::readFile(url);
    } catch (...) {
        // Both lists are still empty here, so returning early gives the empty dictionary.
        return;
    }
    if (!unicode::isValidUtf8(contents)) return;
    // A byte order mark left in place would cling to the first term, which then never matches.
    *this = parse(platform::foundation::unicode::withoutByteOrderMark(contents));
}

UserDictionary UserDictionary::parse(std::string_view text) {
    UserDictionary dictionary;
    std::unordered_map<std::string, std::size_t> positions;
    for (const std::string& rawLine : textscan::splitLines(text)) {
        const std::string line = textscan::trimHorizontalSpace(rawLine);
        if (line.empty() || line.front() == '#') continue;

        std::string term;
        std::optional<std::string> heard;
        if (auto arrow = line.find("=>"); arrow != std::string::npos) {
            std::string wanted = textscan::trimHorizontalSpace(std::string_view(line).substr(arrow + 2));
            // Nothing after the arrow drops the whole line, so no replacement can erase text.
            if (wanted.empty()) continue;
            heard = textscan::trimHorizontalSpace(std::string_view(line).substr(0, arrow));
            if (!heard->empty()) dictionary.replacements.push_back({*heard, wanted});
            term = std::move(wanted);
        } else {
            term = line;
        }

        const std::string key = unicode::lowercased(term);
        // "yeeros => Gyros" followed by "jiros => gyros" gives one term, Gyros, with both aliases,
        // but two replacements, each with its own line's spelling.
        if (auto found = positions.find(key); found != positions.end()) {
            if (heard && !heard->empty()) dictionary.terms[found->second].aliases.push_back(*heard);
            continue;
        }
        // An index stays valid when the vector grows, unlike a pointer.
        positions.emplace(key, dictionary.terms.size());
        VocabTerm entry{std::move(term), {}};
        // A line with "=>" starts the alias list with its heard part, even an empty one.
        if (heard) entry.aliases.push_back(*heard);
        dictionary.terms.push_back(std::move(entry));
    }
    return dictionary;
}

}  // namespace voxtil
