/*
 * Decides by a fixed series of trials what kind of address or slash form a text is, then reads it
 * aloud piece by piece. parse runs the trials and the first match wins; the text is then cut at
 * its separators, and each run of letters ends in case_word, which chooses between lower case and
 * spelled capitals. The marked_address flag is set by the trial that matched and travels down
 * unchanged, since the same letters can read differently in a marked address and in a bare domain.
 * The constant word sets are the only shared state, so calls do not depend on each other.
 */
#include "vori/tn/en/Electronic.h"

#include "vori/tn/en/DigitPieces.h"
#include "vori/tn/en/TextUtil.h"

#include <unordered_set>
#include <vector>

namespace vori::tn::en::electronic {

namespace {

using WordSet = std::unordered_set<std::string_view>;

// Built on the first call and kept for the rest of the program. The set holds views of string
// literals, which live as long as the program does. Lookups use lowered text, so a member with a
// capital letter would not be found; the same holds for the sets below.
const WordSet& protocolUpper() {
    static const WordSet kSet = {"http", "https", "www", "ftp"};
    return kSet;
}

// Matters for the last label of a marked address, where a member stays a word and other endings
// are spelled: "com" stays "com", "xyz" becomes "XYZ".
const WordSet& gtld() {
    static const WordSet kSet = {"com", "org", "net", "edu", "gov", "mil", "int", "info", "biz", "io"};
    return kSet;
}

const WordSet& cctld() {
    static const WordSet kSet = {"de", "fr", "it", "sm", "uk", "us", "ca", "au", "jp", "cn", "ru", "es",
                                 "nl", "se", "no", "fi", "dk", "pl", "br", "in", "mx", "kr", "ch", "at",
                                 "be", "pt", "gr", "ie", "cz", "hu", "ro", "tr", "za", "nz", "sg", "hk"};
    return kSet;
}

// Each name here is also in words(), which lets splitIntoWords cut it out of a longer run before
// case_word capitalises it. A name listed here alone would be capitalised only when it is the
// whole run.
const WordSet& brand() {
    static const WordSet kSet = {"zuzevo", "daze", "zid", "zod", "redozur"};
    return kSet;
}

// Consulted by render_remainder alone, so "example.com/index.html" ends in "HTML" while
// "index.html", read as a bare domain, ends in "html".
const WordSet& extUpper() {
    static const WordSet kSet = {"html", "htm", "xml", "css", "json", "php", "asp", "sql"};
    return kSet;
}

const WordSet& words() {
    static const WordSet kSet = {"drive",     "sim",     "early", "access", "program",    "zod",
                                 "developer", "redozur", "daze",  "cv",     "enterprise", "services",
                                 "zuzevo",    "zid",     "pro",   "help"};
    return kSet;
}

bool has(const WordSet& set, std::string_view word) {
    return set.find(word) != set.end();
}

// Greedy longest-member cut of a run-together product word ("earlyaccessprogram").
std::optional<std::vector<std::string_view>> splitIntoWords(std::string_view lower) {
    // The pieces are views into the argument, so the caller's lowered string must outlive them.
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (pos < lower.size()) {
        std::size_t best = 0;
        // Longest first, so "program" is found before its beginning "pro". The unsigned length
        // stops at zero and does not wrap.
        for (std::size_t length = lower.size() - pos; length >= 1; --length) {
            if (has(words(), lower.substr(pos, length))) {
                best = length;
                break;
            }
        }
        // There is no going back to a shorter earlier piece: "programs" takes "program", finds
        // nothing for "s" and fails as a whole, leaving the run uncut.
        if (best == 0) return std::nullopt;
        pieces.push_back(lower.substr(pos, best));
        pos += best;
    }
    return pieces;
}

// No value means that the character has no spoken form; render_label then drops it, though it
// still parts the runs on either side.
std::optional<std::string_view> symbolWord(char c) {
    switch (c) {
        case '&':
            return "ampersand";
        case '+':
            return "plus";
        case '-':
            return "dash";
        case '_':
            return "underscore";
        case '~':
            return "tilde";
        default:
            return std::nullopt;
    }
}

}  // namespace

// The rules are tried from the top and the first that applies returns, so their order is their
// precedence.
std::string case_word(std::string_view word, bool marked_address, bool last_label) {
    const std::string lower = vori::en::asciiLower(word);
    // A single known word is no split and falls through to the rules below. The last label is left
    // whole because it is judged as a domain ending.
    if (marked_address && !last_label) {
        if (std::optional<std::vector<std::string_view>> pieces = splitIntoWords(lower);
            pieces && pieces->size() >= 2) {
            std::vector<std::string> out;
            for (std::string_view piece : *pieces) {
                out.push_back(has(brand(), piece) ? vori::en::asciiUpper(piece) : std::string(piece));
            }
            return vori::en::join(out, " ");
        }
    }
    if (lower == "jpg") return "jpeg";
    if (has(protocolUpper(), lower)) return vori::en::asciiUpper(lower);
    if (marked_address && has(brand(), lower)) return vori::en::asciiUpper(lower);
    // In an unmarked text a country code is spelled only as the last label, because many codes are
    // also plain words or syllables: "de" stays "de" in the middle and becomes "DE" at the end. In
    // a marked address it is spelled at any position.
    if (has(cctld(), lower)) return (!marked_address && !last_label) ? lower : vori::en::asciiUpper(lower);
    if (last_label) {
        if (has(gtld(), lower)) return lower;
        // A top-level label of a marked address outside the generic ones is spelled.
        if (marked_address) return vori::en::asciiUpper(lower);
    }
    return lower;
}

std::string render_label(std::string_view label, bool marked_address, bool last_label) {
    if (label.empty()) return "";
    if (vori::en::allLetters(label)) return case_word(label, marked_address, last_label);
    std::vector<std::string> pieces;
    std::size_t i = 0;
    while (i < label.size()) {
        const char c = label[i];
        if (vori::en::isAsciiLetter(c)) {
            std::size_t end = i;
            while (end < label.size() && vori::en::isAsciiLetter(label[end])) ++end;
            // A run that is just part of a mixed label is no domain ending, so last_label is not
            // passed on. "doe99" gives "doe", then one word for each digit.
            pieces.push_back(case_word(label.substr(i, end - i), marked_address, false));
            i = end;
            continue;
        }
        if (vori::en::isAsciiDigit(c)) {
            pieces.push_back(digit_word(c));
        } else if (std::optional<std::string_view> word = symbolWord(c)) {
            pieces.emplace_back(*word);
        }
        // Reached for digits, symbols and characters without a spoken form alike, so the loop
        // moves on for each of them.
        ++i;
    }
    return vori::en::join(pieces, " ");
}

std::string digit_word(char c) {
    // The view covers the local parameter, but the digit word it yields is a constant, and the
    // result is copied into a string before returning. A character that is no digit gives an empty
    // string.
    const std::vector<std::string_view> word = digit_word_list(std::string_view(&c, 1));
    return word.empty() ? std::string() : std::string(word.front());
}

std::optional<std::string> parse_slash_words(std::string_view text) {
    // A dot or an at-sign leaves the text to the address trials. "and/or" is refused in any letter
    // case.
    if (!vori::en::contains(text, '/') || vori::en::contains(text, '.') || vori::en::contains(text, '@') ||
        vori::en::equalsIgnoreAsciiCase(text, "and/or")) {
        return std::nullopt;
    }
    // Trimming each piece is what lets "Yes / No" read the same as "yes/no".
    const std::vector<std::string_view> pieces = trimmed_pieces(text, "/");
    if (pieces.size() < 2) return std::nullopt;
    std::vector<std::string> lower;
    for (std::string_view piece : pieces) {
        if (!vori::en::allLetters(piece)) return std::nullopt;
        lower.push_back(vori::en::asciiLower(piece));
    }
    return vori::en::join(lower, " slash ");
}

std::optional<std::string> parse_ipv4(std::string_view text) {
    const std::vector<std::string_view> octets = vori::en::split(text, ".");
    if (octets.size() != 4) return std::nullopt;
    std::vector<std::string> spoken;
    for (std::string_view octet : octets) {
        // The test is on form, not on value: up to three digits pass, so "999" is read too, and
        // leading zeros are spoken, "010" as "zero one zero".
        if (octet.size() > 3 || !vori::en::allDigits(octet)) return std::nullopt;
        std::vector<std::string> digits;
        for (char c : octet) digits.push_back(digit_word(c));
        spoken.push_back(vori::en::join(digits, " "));
    }
    return vori::en::join(spoken, " dot ");
}

std::optional<std::string> parse_email(std::string_view text) {
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view local = text.substr(0, at);
    const std::string_view domain = text.substr(at + 1);
    // The cut is at the first at-sign, so a second one can only be in the domain part, where it
    // makes the text decline.
    if (local.empty() || domain.empty() || vori::en::contains(domain, '@')) return std::nullopt;
    std::vector<std::string> localWords;
    for (std::string_view piece : vori::en::split(local, "."))
        localWords.push_back(render_label(piece, true, false));
    // No dot is required in the domain: "a@b" gives "a at B", since "b" is then the last label of
    // a marked address. A path after the host is read as well.
    return vori::en::join(localWords, " dot ") + " at " + render_domain_path(domain, true);
}

bool is_bare_domain(std::string_view text) {
    // Without a slash find gives npos, and substr then takes the whole text.
    const std::string_view host = text.substr(0, text.find('/'));
    const std::vector<std::string_view> labels = vori::en::split(host, ".");
    if (labels.size() < 2) return false;
    for (std::string_view label : labels) {
        if (label.empty()) return false;
    }
    const std::string_view last = labels.back();
    // The length limits and the letter test keep out "e.g", whose last label has one letter, and
    // "3.14", whose last label is digits.
    if (last.size() < 2 || last.size() > 4 || !vori::en::allLetters(last)) return false;
    // At least one letter is needed before the last label: "ab1.2.io" passes through "ab1",
    // "12.com" does not.
    for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
        for (char c : labels[i]) {
            if (vori::en::isAsciiLetter(c)) return true;
        }
    }
    return false;
}

std::string render_domain_path(std::string_view text, bool marked_address) {
    const std::size_t slash = text.find('/');
    const std::string_view host = text.substr(0, slash);
    const std::vector<std::string_view> labels = vori::en::split(host, ".");
    std::vector<std::string> spoken;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // For the final host label i + 1 equals the count, and that label alone is judged as a
        // domain ending.
        spoken.push_back(render_label(labels[i], marked_address, i + 1 == labels.size()));
    }
    std::string out = vori::en::join(spoken, " dot ");
    // The first slash is spoken here because the text handed on starts after it.
    if (slash != std::string_view::npos)
        out += " slash " + render_remainder(text.substr(slash + 1), marked_address);
    return out;
}

std::string render_remainder(std::string_view text, bool marked_address) {
    std::vector<std::string> pieces;
    std::string buffer;
    // Ends the label gathered so far. An empty buffer adds nothing, so the neighbouring separators
    // of "://" are spoken one after the other.
    const auto endBuffer = [&] {
        if (!buffer.empty()) pieces.push_back(render_label(buffer, marked_address, false));
        buffer.clear();
    };
    for (char c : text) {
        if (c == '.') {
            endBuffer();
            pieces.emplace_back("dot");
        } else if (c == '/') {
            endBuffer();
            pieces.emplace_back("slash");
        } else if (c == ':') {
            endBuffer();
            pieces.emplace_back("colon");
        } else {
            buffer.push_back(c);
        }
    }
    // The last label has no separator after it and must be flushed before the extension test looks
    // at the final piece.
    endBuffer();
    // A file extension after the last dot of a path is spelled when it is a markup or script type.
    if (pieces.size() >= 2 && pieces[pieces.size() - 2] == "dot") {
        const std::string lower = vori::en::asciiLower(pieces.back());
        if (has(extUpper(), lower)) pieces.back() = vori::en::asciiUpper(lower);
    }
    return vori::en::join(pieces, " ");
}

std::optional<std::string> parse(std::string_view input) {
    const std::string_view text = vori::en::trim(input);
    if (text.empty() || !vori::en::isAsciiAlnum(text.front())) return std::nullopt;
    // A closing slash may end an address; other final punctuation declines, as in "e.g.".
    if (!vori::en::isAsciiAlnum(text.back()) && text.back() != '/') return std::nullopt;
    // Must come before the white space test, since this form allows blanks around its slash.
    if (std::optional<std::string> words = parse_slash_words(text)) return words;
    if (vori::en::containsWhitespace(text)) return std::nullopt;
    if (std::optional<std::string> address = parse_ipv4(text)) return address;
    // An at-sign settles the matter: when parse_email declines, the text is not tried as a web
    // address.
    if (vori::en::contains(text, '@')) return parse_email(text);

    const std::string lower = vori::en::asciiLower(text);
    struct Scheme {
        std::string_view name;
        std::string_view spoken;
    };
    for (const Scheme& scheme :
         {Scheme{"https", "HTTPS"}, Scheme{"http", "HTTP"}, Scheme{"ftp", "FTP"}, Scheme{"file", "file"}}) {
        // The colon must follow the name directly. "https:" also begins with "http", but its next
        // character is "s", so that entry does not match. The size test keeps the index in range.
        if (lower.starts_with(scheme.name) && lower.size() > scheme.name.size() &&
            lower[scheme.name.size()] == ':') {
            // The remainder still begins with the colon, which is how "://" comes out as "colon
            // slash slash". The offset found in the lowered text is applied to the original.
            return std::string(scheme.spoken) + " " + render_remainder(text.substr(scheme.name.size()), true);
        }
    }
    if (lower.starts_with("www.")) return render_remainder(text, true);
    // Tried last, as it rests on the shape of the labels alone; the false flag keeps "example.xyz"
    // from ending in "XYZ".
    if (is_bare_domain(text)) return render_domain_path(text, false);
    return std::nullopt;
}

}  // namespace vori::tn::en::electronic
