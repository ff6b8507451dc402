/*
 * Pins the tables behind KokoroAneVariant and KokoroAneConstants, so that a renamed voice, a
 * reordered list or a swapped repository fails here and not at a download. The variant test walks
 * one expected row per language and checks the way from name to variant and back, then the
 * repository, voices and folder layout. The constants tests check the voice lists by size, order
 * and naming scheme, and then the limits and repository paths that have to agree with one another.
 */
#include "aurelon/tts/kokoro/KokoroAneVariant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/kokoro/KokoroAneConstants.h"

namespace aurelon {
namespace {

using C = KokoroAneConstants;
using Voices = std::vector<std::string>;

TEST(KokoroAneVariantTest, RawValuesAreExact) {
    EXPECT_EQ(KokoroAneVariant::fromRawValue("mandarin"), KokoroAneVariant(KokoroAneVariant::mandarin));
    // Case counts and there is no fallback: an unlisted name gives nullopt, not english.
    EXPECT_EQ(KokoroAneVariant::fromRawValue("English"), std::nullopt);
    EXPECT_EQ(KokoroAneVariant::fromRawValue("zh"), std::nullopt);
    EXPECT_EQ(KokoroAneVariant::fromRawValue(""), std::nullopt);
}

TEST(KokoroAneVariantTest, EachVariantNamesItsRepositoryVoicesAndVoiceFolder) {
    struct Case {
        KokoroAneVariant variant;
        std::string rawValue;
        Repo repo;
        std::string_view defaultVoice;
        // A reference, because the loop compares the address of the list and a copy would have
        // another one.
        const Voices& voices;
        bool voicesSubdir;
    };
    // The rows stand in declaration order, since row i is compared with allCases()[i].
    const Case cases[] = {
        {KokoroAneVariant::english, "english", Repo::kokoroAne, C::defaultVoice, C::englishVoices(), false},
        {KokoroAneVariant::mandarin, "mandarin", Repo::kokoroAneZh, C::defaultVoiceMandarin,
         C::mandarinVoices(), true},
        {KokoroAneVariant::japanese, "japanese", Repo::kokoroAneJa, C::defaultVoiceJapanese,
         C::japaneseVoices(), true},
        {KokoroAneVariant::spanish, "spanish", Repo::kokoroAne, C::defaultVoiceSpanish, C::spanishVoices(),
         false},
        {KokoroAneVariant::french, "french", Repo::kokoroAne, C::defaultVoiceFrench, C::frenchVoices(),
         false},
    };
    // Has to be fatal: the loop indexes allCases() by the rows above, so a shorter list would be
    // read past its end.
    ASSERT_EQ(KokoroAneVariant::allCases().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.rawValue);
        EXPECT_EQ(KokoroAneVariant::allCases()[i], c.variant);
        EXPECT_EQ(c.variant.rawValue(), c.rawValue);
        EXPECT_EQ(KokoroAneVariant::fromRawValue(c.rawValue), c.variant);
        EXPECT_EQ(c.variant.repo(), c.repo);
        EXPECT_EQ(c.variant.defaultVoice(), c.defaultVoice);
        // Same object, not just equal contents: a variant hands out the constants' own list.
        EXPECT_EQ(&c.variant.knownVoices(), &c.voices);
        EXPECT_EQ(c.variant.useVoicesSubdir(), c.voicesSubdir);
        // A variant's default voice is one it offers.
        EXPECT_NE(std::find(c.voices.begin(), c.voices.end(), c.defaultVoice), c.voices.end());
    }
    EXPECT_EQ(std::hash<KokoroAneVariant>()(KokoroAneVariant::french),
              std::hash<std::string_view>()("french"));
}

TEST(KokoroAneConstantsTest, VoiceListsHoldTheirVoicesInOrder) {
    const Voices& english = C::englishVoices();
    ASSERT_EQ(english.size(), 54u);
    EXPECT_EQ(english.front(), "af_alloy");
    EXPECT_EQ(english[3], "af_heart");
    EXPECT_EQ(english.back(), "zm_yunyang");
    EXPECT_TRUE(std::is_sorted(english.begin(), english.end()));
    // Sorting lets equal neighbours through. The set drops repeats, so 54 entries in both mean
    // that no voice is listed twice.
    EXPECT_EQ(std::set<std::string>(english.begin(), english.end()).size(), english.size());
    std::set<std::string> prefixes;
    for (const auto& voice : english) prefixes.insert(voice.substr(0, 1));
    EXPECT_EQ(prefixes, (std::set<std::string>{"a", "b", "e", "f", "h", "i", "j", "p", "z"}));
    // The English list also holds voices of the spanish and french lists, whose variants use the
    // same repository.
    EXPECT_NE(std::find(english.begin(), english.end(), "ef_dora"), english.end());
    EXPECT_NE(std::find(english.begin(), english.end(), "ff_siwis"), english.end());

    const Voices& mandarin = C::mandarinVoices();
    ASSERT_EQ(mandarin.size(), 103u);
    // These three don't follow the zf_/zm_ scheme, which is why the loop below starts at index 3.
    EXPECT_EQ(Voices(mandarin.begin(), mandarin.begin() + 3), (Voices{"af_maple", "af_sol", "bf_vale"}));
    std::vector<int> numbers;
    int female = 0;
    for (std::size_t i = 3; i < mandarin.size(); ++i) {
        const std::string& voice = mandarin[i];
        ASSERT_EQ(voice.size(), 6u) << voice;
        ASSERT_TRUE(voice.starts_with("zf_") || voice.starts_with("zm_")) << voice;
        female += voice.starts_with("zf_");
        // A name such as "zf_001" leaves "001", which reads as 1.
        numbers.push_back(std::stoi(voice.substr(3)));
    }
    EXPECT_EQ(female, 55);
    EXPECT_TRUE(std::is_sorted(mandarin.begin() + 3, mandarin.end()));  // all zf by number, then all zm
    // 103 voices less the first three leave 100 numbers. Once sorted they must be exactly 1 to
    // 100, so zf and zm share one numbering without gap or repeat: 55 zf and 45 zm.
    std::sort(numbers.begin(), numbers.end());
    for (int n = 1; n <= 100; ++n) EXPECT_EQ(numbers[static_cast<std::size_t>(n - 1)], n);

    EXPECT_EQ(C::japaneseVoices(),
              (Voices{"jf_alpha", "jf_gongitsune", "jf_nezumi", "jf_tebukuro", "jm_kumo"}));
    EXPECT_EQ(C::spanishVoices(), (Voices{"ef_dora", "em_alex", "em_santa"}));
    EXPECT_EQ(C::frenchVoices(), (Voices{"ff_siwis"}));
}

TEST(KokoroAneConstantsTest, LimitsAndAssetNamesFitTogether) {
    EXPECT_EQ(C::maxPhonemeLength + 2, C::maxInputTokens);
    EXPECT_EQ(C::bosTokenId, 0);
    EXPECT_EQ(C::eosTokenId, 0);
    EXPECT_EQ(C::voicePackRows, C::maxPhonemeLength);
    // kJapaneseFiles in KokoroAneFrontEndAssets.cpp spells out the same five names, so a change to
    // the set touches both.
    EXPECT_EQ(C::japaneseG2PFiles, (std::array<std::string_view, 5>{"sys.dic", "unk.dic", "char.bin",
                                                                    "matrix.bin", "ja_words.txt"}));
    for (Repo repo : {Repo::kokoro, Repo::kokoroAne, Repo::kokoroAneZh, Repo::kokoroAneJa})
        EXPECT_EQ(repo.remotePath(), C::g2pRemoteRepo());
}

}  // namespace
}  // namespace aurelon
