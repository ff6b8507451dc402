/*
 * Builds a byte-level BPE tokenizer file from a word list. Words pass through the byte map and are
 * split into characters; merges() then derives the pairs that join each word, vocabulary() numbers
 * the results, and json() puts both together with the added tokens. Nothing is cached: each call
 * works from the current fields, so a changed word list takes effect at once, but id() and json()
 * repeat the whole derivation. Word order decides merge ranks and therefore ids.
 */
#include "testing/lfm3/TokenizerFile.h"

#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace testing::lfm3 {

namespace {

// Handles code points below U+10000, in at most three bytes. U+0120, which stands for the space
// byte, becomes C4 A0.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Characters of a mapped text (each one or two bytes of UTF-8).
std::vector<std::string> characters(const std::string& mapped) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < mapped.size();) {
        // Two lengths are enough because the byte map ends at U+0143, and UTF-8 needs a third byte
        // from U+0800 on. Text that has not been mapped could be cut inside a character.
        const std::size_t n = static_cast<unsigned char>(mapped[i]) < 0x80 ? 1 : 2;
        out.push_back(mapped.substr(i, n));
        i += n;
    }
    return out;
}

// Plain BPE over a merge list (linear search; fixture sizes only).
std::vector<std::string> applyMerges(std::vector<std::string> symbols,
                                     const std::map<std::pair<std::string, std::string>, std::size_t>& rank) {
    // Each round finds the adjacent pair of lowest rank and joins it wherever it occurs, until no
    // adjacent pair has a rank. Rank, not position, decides which pair goes first.
    for (;;) {
        std::size_t best = std::numeric_limits<std::size_t>::max(), at = 0;
        // Writing i + 1 < size keeps an empty list from wrapping around, as size - 1 would.
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto it = rank.find({symbols[i], symbols[i + 1]});
            if (it != rank.end() && it->second < best) best = it->second, at = i;
        }
        // The maximum value marks a round that found nothing. Lists of no or one symbol return
        // here in the first round.
        if (best == std::numeric_limits<std::size_t>::max()) return symbols;
        const std::string left = symbols[at], right = symbols[at + 1];
        std::vector<std::string> next;
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                next.push_back(left + right);
                // Skips the right half just consumed, so matches do not overlap: a, a, a with the
                // pair (a, a) becomes aa, a.
                ++i;
            } else {
                next.push_back(symbols[i]);
            }
        }
        symbols = std::move(next);
    }
}

}  // namespace

// The space, byte 32, has 32 moved bytes before it and becomes U+0120; newline, byte 10, becomes
// U+010A. No byte maps to a space or control character, which lets json() separate merge halves
// with a space.
std::string TokenizerFile::byteCharacter(unsigned char byte) {
    // Bytes that print as themselves keep their code point; the other 68, in order, move to U+0100 on.
    auto keeps = [](int b) { return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE); };
    char32_t c = byte;
    if (!keeps(byte)) {
        c = 0x100;
        for (int b = 0; b < byte; ++b)
            if (!keeps(b)) ++c;
    }
    std::string out;
    appendUtf8(out, c);
    return out;
}

// Works on bytes, not characters: the two UTF-8 bytes C3 A9 become the two characters U+00C3 and
// U+00A9, four bytes in the result.
std::string TokenizerFile::mapped(const std::string& text) {
    std::string out;
    for (const char c : text) out += byteCharacter(static_cast<unsigned char>(c));
    return out;
}

// The order is part of the result: moving or inserting a word can renumber the merges and ids
// after it. Repeated words such as " world" are harmless, since the second one is already a single
// piece and adds no merge.
const std::vector<std::string>& TokenizerFile::defaultWords() {
    static const std::vector<std::string> words{
        "he",        " hello",     "hello",   " world",    "world",    " the",     "the",     "123",
        "45",        "12345",      "'s",      "'S",        "'SGONE",   "HE",       "GONE",    "it",
        " it",       "\n",         "\n\n",    " a",        " and",     " of",      " to",     " in",
        " is",       " that",      " for",    " was",      " on",      " with",    " as",     " his",
        " her",      " they",      " at",     " be",       " this",    " from",    " have",   " not",
        " by",       " but",       " what",   " all",      " were",    " when",    " we",     " there",
        " can",      " an",        " your",   " which",    " their",   " said",    " if",     " do",
        " will",     " each",      " about",  " how",      " up",      " out",     " them",   " then",
        " she",      " many",      " some",   " so",       " these",   " would",   " other",  " into",
        " has",      " more",      " two",    " time",     " like",    " see",     " no",     " way",
        " could",    " people",    " my",     " than",     " first",   " been",    " who",    " its",
        " now",      " long",      " down",   " day",      " did",     " get",     " come",   " made",
        " may",      " part",      " over",   " new",      " sound",   " take",    " only",   " little",
        " work",     " know",      " place",  " year",     " live",    " me",      " back",   " give",
        " most",     " very",      " after",  " thing",    " our",     " just",    " name",   " good",
        " sentence", " man",       " think",  " say",      " great",   " where",   " help",   " through",
        " much",     " before",    " line",   " right",    " too",     " mean",    " old",    " any",
        " same",     " tell",      " boy",    " follow",   " came",    " want",    " show",   " also",
        " around",   " form",      " three",  " small",    " set",     " put",     " end",    " does",
        " another",  " well",      " large",  " must",     " big",     " even",    " such",   " because",
        " turn",     " here",      " why",    " ask",      " went",    " men",     " read",   " need",
        " land",     " different", " home",   " us",       " move",    " try",     " kind",   " hand",
        " picture",  " again",     " change", " off",      " play",    " spell",   " air",    " away",
        " animal",   " house",     " point",  " page",     " letter",  " mother",  " answer", " found",
        " study",    " still",     " learn",  " should",   " America", " world",   "The",     " ASR",
        " Perform",  "system",     "user",    "assistant", " live",    " English", ".",       ",",
        " I",        " You"};
    return words;
}

// Fills the whole id range with reserved names first, then replaces the entries that have a fixed
// meaning. This leaves no gap among the 133 ids, and the map yields them in ascending order.
const std::vector<TokenizerFile::AddedToken>& TokenizerFile::addedTokens() {
    static const std::vector<AddedToken> tokens = [] {
        std::map<std::int32_t, AddedToken> byId;
        for (std::int32_t id = 124'900; id <= 125'032; ++id)
            byId[id] = {"<|reserved_" + std::to_string(id - 124'900) + "|>", id, true};
        byId[124'900] = {"<|endoftext|>", 124'900, true};
        byId[125'010] = {"<|startoftext|>", 125'010, true};
        byId[125'012] = {"<|audio_start|>", 125'012, true};
        byId[125'013] = {"<|im_start|>", 125'013, true};
        byId[125'014] = {"<|im_end|>", 125'014, true};
        byId[125'020] = {"<think>", 125'020, false};
        byId[125'021] = {"</think>", 125'021, false};
        // Starts like <think>: at one place the longer of the two must win.
        byId[125'022] = {"<think></think>", 125'022, true};
        byId[125'031] = {"<|audio|>", 125'031, true};
        byId[125'032] = {"<|audio_out|>", 125'032, true};
        std::vector<AddedToken> out;
        for (auto& [id, token] : byId) out.push_back(token);
        return out;
    }();
    return tokens;
}

// Compares the whole content, so "<think>" does not find "<think></think>". An unknown name throws
// instead of returning an id that could pass for a token.
std::int32_t TokenizerFile::added(const std::string& content) {
    for (const auto& token : addedTokens())
        if (token.content == content) return token.id;
    throw std::invalid_argument("no added token " + content);
}

// With the default words, "he" gives the pair (h, e). " hello" then starts as space, he, l, l, o
// and needs four more merges, the first joining the space character with "he". New pairs rank
// behind all earlier ones, so a word handled before still takes the same steps and remains one
// piece.
std::vector<std::pair<std::string, std::string>> TokenizerFile::merges() const {
    // Each word gets merges of its first two symbols (after the merges so far) until it is one piece.
    std::vector<std::pair<std::string, std::string>> list;
    // Mirrors the list for lookup, with each pair's index as its rank; both must grow together.
    std::map<std::pair<std::string, std::string>, std::size_t> rank;
    for (const auto& word : words.empty() ? defaultWords() : words) {
        for (;;) {
            const auto symbols = applyMerges(characters(mapped(word)), rank);
            // Empty and one-byte words stop here without adding a merge.
            if (symbols.size() < 2) break;
            // This pair cannot be ranked already, or applyMerges would have joined it; the
            // insertion therefore succeeds, and each turn shortens the word.
            rank.emplace(std::make_pair(symbols[0], symbols[1]), list.size());
            list.emplace_back(symbols[0], symbols[1]);
        }
    }
    return list;
}

// The byte characters take ids 0 to 255 and merge results follow from 256 in merge order. With the
// default words, "he" is 256.
std::map<std::string, std::int32_t> TokenizerFile::vocabulary() const {
    std::map<std::string, std::int32_t> vocab;
    for (int b = 0; b < 256; ++b) vocab[byteCharacter(static_cast<unsigned char>(b))] = b;
    std::int32_t next = 256;
    for (const auto& [left, right] : merges())
        if (vocab.emplace(left + right, next).second) ++next;
    return vocab;
}

// Looks up one whole entry and does not encode: text that would need two pieces throws.
// Intermediate merge results count as entries, so " hel" is found with the default words. Fetch
// vocabulary() once when many ids are needed, as each call here rebuilds it.
std::int32_t TokenizerFile::id(const std::string& text) const {
    const auto vocab = vocabulary();
    const auto it = vocab.find(mapped(text));
    if (it == vocab.end()) throw std::invalid_argument("no entry for " + text);
    return it->second;
}

// The ordered JSON type keeps keys in insertion order. Vocabulary entries therefore appear sorted
// by text, as the map yields them, and not by id.
std::string TokenizerFile::json() const {
    using Json = nlohmann::ordered_json;
    Json model{
        {"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"ignore_merges", ignoreMerges}};
    Json vocab = Json::object();
    for (const auto& [entry, id] : vocabulary()) vocab[entry] = id;
    model["vocab"] = std::move(vocab);
    Json merged = Json::array();
    for (const auto& [left, right] : merges()) {
        if (mergesAsStrings) {
            // The space is an unambiguous separator because mapped text contains none.
            merged.push_back(left + " " + right);
        } else {
            merged.push_back(Json::array({left, right}));
        }
    }
    model["merges"] = std::move(merged);
    Json added = Json::array();
    for (const auto& token : addedTokens()) {
        added.push_back({{"id", token.id},
                         {"content", token.content},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false},
                         {"special", token.special}});
    }
    Json root{{"version", "1.0"},
              {"truncation", nullptr},
              {"padding", nullptr},
              {"added_tokens", std::move(added)},
              {"normalizer", nullptr}};
    // With a pattern, Split does the cutting and ByteLevel has its own regex turned off, so text
    // is not cut a second time. Without one, a plain ByteLevel step is written and "use_regex" is
    // left to the reader's default.
    if (splitPattern) {
        root["pre_tokenizer"] = {{"type", "Sequence"},
                                 {"pretokenizers", Json::array({{{"type", "Split"},
                                                                 {"pattern", {{"Regex", *splitPattern}}},
                                                                 {"behavior", "Isolated"},
                                                                 {"invert", false}},
                                                                {{"type", "ByteLevel"},
                                                                 {"add_prefix_space", false},
                                                                 {"trim_offsets", true},
                                                                 {"use_regex", false}}})}};
    } else {
        root["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", false}};
    }
    root["model"] = std::move(model);
    root["decoder"] = {{"type", "ByteLevel"}};
    // dump throws on invalid UTF-8. Mapped entries are valid for any input bytes; a split pattern
    // is stored as given and must be valid itself.
    return root.dump();
}

// Creates the parent folders and replaces an existing file. The path is returned so a call can be
// used directly as an argument.
std::filesystem::path TokenizerFile::write(const std::filesystem::path& path) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << json();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

}  // namespace testing::lfm3
