#pragma once

// The converter's tables, shared by the files that make up VeskTtsG2p (not part of its interface).

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aurelon/tts/vesktts/g2p/VeskTtsG2p.h"

namespace aurelon {

struct VeskTtsG2p::Tables {
    // A lexicon row as offsets into `text`: mid, final, unstr, vowel, pause, start, rvar.
    struct StoredRow {
        static constexpr std::uint32_t absent = std::numeric_limits<std::uint32_t>::max();
        std::uint32_t offset[7];
        std::uint32_t length[7];
    };

    // Every key and pronunciation of the lexicon, back to back; the keys of `entries` and the rows
    // point into it. Sized exactly before it is filled, so it never moves.
    std::unique_ptr<char[]> text;
    std::unordered_map<std::string_view, StoredRow> entries;
    StringMap<PhraseEntry> phrases;
    int maxPhraseLength = 0;
    // The phrase keys as a tree of words (node 0 is the root), so a clause finds the phrases starting
    // at a word with one lookup per word it reads, whatever the phrases' lengths.
    struct PhraseNode {
        StringMap<std::uint32_t> next;
        const PhraseEntry* entry = nullptr;
    };
    std::vector<PhraseNode> phraseTree;
    StringMap<StringMap<std::string>> homographs;
    StringSet verbf, verbsf, nounf, pastf, verbextend, pauseWords, allcapsWords;
    StringMap<std::string> letters;

    Row row(const StoredRow& stored) const {
        const auto field = [&](int i) -> std::optional<std::string_view> {
            if (stored.offset[i] == StoredRow::absent) return std::nullopt;
            return std::string_view(text.get() + stored.offset[i], stored.length[i]);
        };
        return Row{*field(0), field(1), field(2), field(3), field(4), field(5), field(6)};
    }
};

}  // namespace aurelon
