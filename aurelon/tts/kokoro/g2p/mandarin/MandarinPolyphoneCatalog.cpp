#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPolyphoneCatalog.h"

#include <array>
#include <utility>
#include <vector>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinText.h"

namespace aurelon {

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view bopomofo) {
    if (bopomofo.empty()) return std::string(bopomofo);
    const std::vector<std::size_t> bounds = MandarinText::characterBoundaries(bopomofo);
    const std::size_t lastStart = bounds[bounds.size() - 2];
    const std::string_view last = bopomofo.substr(lastStart);
    if (last.size() == 1 && last[0] >= '1' && last[0] <= '5') return std::string(bopomofo);
    static constexpr std::array<std::pair<std::string_view, char>, 4> marks{{
        {"\u02CA", '2'},
        {"\u02C7", '3'},
        {"\u02CB", '4'},
        {"\u02D9", '5'},
    }};
    for (const auto& [mark, digit] : marks) {
        if (last == mark) return std::string(bopomofo.substr(0, lastStart)) + digit;
    }
    return std::string(bopomofo) + '1';
}

}  // namespace aurelon
