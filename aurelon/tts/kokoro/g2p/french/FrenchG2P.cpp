/*
 * Phonemizes a text in two passes over the same pipeline with the same entry test. The first pass
 * collects the words that the lookup cannot find; the loop after it fills a per-call table from
 * the shared cache or the fallback, and the second pass reads that table. Because the table
 * belongs to the call, the second pass needs no lock.
 */
#include "aurelon/tts/kokoro/g2p/french/FrenchG2P.h"

#include <utility>
#include <vector>

#include "aurelon/tts/kokoro/g2p/KokoroAneG2PText.h"
#include "aurelon/tts/kokoro/g2p/french/FrenchPhonology.h"

namespace aurelon {

namespace {

bool onlyLetters(const std::string& word) {
    if (word.empty()) return false;
    for (const std::string& c : kokoro_g2p::characters(word))
        if (!kokoro_g2p::isLetter(c)) return false;
    return true;
}

}  // namespace

FrenchG2P::FrenchG2P(KokoroAneLexicon lexicon, Fallback fallback)
    : lexicon_(std::move(lexicon)), fallback_(std::move(fallback)) {}

bool FrenchG2P::isEntry(const std::string& word) const {
    return lexicon_.caseSensitive.contains(word) || lexicon_.lower.contains(kokoro_g2p::lowercased(word));
}

std::string FrenchG2P::phonemize(std::string_view text, std::stop_token stop) {
    using FrenchPhonology::Pronunciation;
    const FrenchPhonology::EntryTest entry = [this](const std::string& word) { return isEntry(word); };

    // The list may hold a word several times and keeps text order, which is also the order in
    // which the fallback is asked.
    std::vector<std::string> missing;
    FrenchPhonology::phonemize(text, entry, [&](const std::string& word) {
        auto found = FrenchPhonology::lookup(word, lexicon_);
        if (!found) missing.push_back(word);
        return found;
    });

    std::unordered_map<std::string, std::string> answers;
    for (const std::string& word : missing) {
        if (answers.contains(word)) continue;
        {
            std::lock_guard lock(mutex_);
            if (const auto cached = cache_.find(word); cached != cache_.end()) {
                answers.emplace(word, cached->second);
                continue;
            }
        }
        // A word with a digit, hyphen or apostrophe is neither asked nor cached and stays without
        // an answer.
        if (!onlyLetters(word)) continue;
        std::string answer = fallback_ ? fallback_(word, stop).value_or("") : "";
        std::lock_guard lock(mutex_);
        // If another call stored this word meanwhile, emplace keeps that earlier answer and this
        // call uses it too.
        answers.emplace(word, cache_.emplace(word, std::move(answer)).first->second);
    }

    return FrenchPhonology::phonemize(
        text, entry, [&](const std::string& word) -> std::optional<Pronunciation> {
            if (auto found = FrenchPhonology::lookup(word, lexicon_)) return found;
            // An empty answer counts as not found, so the word is silent.
            if (const auto answer = answers.find(word); answer != answers.end() && !answer->second.empty())
                return Pronunciation::unmapped(answer->second);
            return std::nullopt;
        });
}

}  // namespace aurelon
