/*
 * Maps each language pack to its raw name, repository folder, layer count and default temperature.
 * The raw name is the base of the rest: parsing compares against it and most folders are built
 * from it. Parsing goes through the list of all packs, so a new pack has to be added to that list
 * as well as to the switches.
 */
#include "aurelon/tts/pockettts/PocketTtsLanguage.h"

namespace aurelon {

const char* rawValue(PocketTtsLanguage language) {
    switch (language) {
        case PocketTtsLanguage::english:
            return "english";
        case PocketTtsLanguage::english2026Apr:
            return "english_2026-04";
        case PocketTtsLanguage::french24L:
            return "french_24l";
        case PocketTtsLanguage::german:
            return "german";
        case PocketTtsLanguage::german24L:
            return "german_24l";
        case PocketTtsLanguage::italian:
            return "italian";
        case PocketTtsLanguage::italian24L:
            return "italian_24l";
        case PocketTtsLanguage::portuguese:
            return "portuguese";
        case PocketTtsLanguage::portuguese24L:
            return "portuguese_24l";
        case PocketTtsLanguage::spanish:
            return "spanish";
        case PocketTtsLanguage::spanish24L:
            return "spanish_24l";
    }
    // Reached only by a value that matches no enumerator, since each one returns above.
    return "english";
}

std::optional<PocketTtsLanguage> pocketTtsLanguage(std::string_view raw) {
    // A linear scan over the list keeps parsing the exact inverse of `rawValue`, with no second
    // table of names to maintain.
    for (PocketTtsLanguage language : allPocketTtsLanguages())
        if (raw == rawValue(language)) return language;
    return std::nullopt;
}

const std::vector<PocketTtsLanguage>& allPocketTtsLanguages() {
    // Built once on first use, and the returned reference stays valid for later callers.
    static const std::vector<PocketTtsLanguage> all{
        PocketTtsLanguage::english,    PocketTtsLanguage::english2026Apr, PocketTtsLanguage::french24L,
        PocketTtsLanguage::german,     PocketTtsLanguage::german24L,      PocketTtsLanguage::italian,
        PocketTtsLanguage::italian24L, PocketTtsLanguage::portuguese,     PocketTtsLanguage::portuguese24L,
        PocketTtsLanguage::spanish,    PocketTtsLanguage::spanish24L,
    };
    return all;
}

std::string repoSubdirectory(PocketTtsLanguage language) {
    switch (language) {
        // The English packs need their own cases: the general rule would send `english` to
        // "v2.1/english", which is the folder of `english2026Apr`.
        case PocketTtsLanguage::english:
            return "v2.1/english_2026-10";
        case PocketTtsLanguage::english2026Apr:
            return "v2.1/english";
        default:
            return std::string("v2.1/") + rawValue(language);
    }
}

int transformerLayers(PocketTtsLanguage language) {
    switch (language) {
        case PocketTtsLanguage::french24L:
        case PocketTtsLanguage::german24L:
        case PocketTtsLanguage::italian24L:
        case PocketTtsLanguage::portuguese24L:
        case PocketTtsLanguage::spanish24L:
            return 24;
        // A new 24-layer pack must be listed above, or it silently counts as 6 layers.
        default:
            return 6;
    }
}

float defaultTemperature(PocketTtsLanguage language) {
    // This tests for one pack, not for `isEnglish`: `english2026Apr` gets 0.7.
    return language == PocketTtsLanguage::english ? 0.3f : 0.7f;
}

bool isEnglish(PocketTtsLanguage language) {
    return language == PocketTtsLanguage::english || language == PocketTtsLanguage::english2026Apr;
}

}  // namespace aurelon
