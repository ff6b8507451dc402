/*
 * Checks the Spanish rules at two levels: whole texts go through phonemize and must match an exact
 * UTF-8 string, while single words and stages such as segments, syllables, folding and allophones
 * are called directly. A word can therefore have two expected forms: rápidamente keeps a plain d
 * from phonemizeWord and has ð from phonemize, which also applies the allophones. Except where a
 * test loads its own lexicon, phonemize gets the empty one, so the result comes from the rules
 * alone. The tests share no state and can run in any order.
 */
#include "aurelon/tts/kokoro/g2p/spanish/SpanishG2P.h"

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/g2p/KokoroAneLexicon.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

namespace es = SpanishG2P;

struct Case {
    std::string text;
    std::string phonemes;
};

// A mismatch does not stop the loop, and the text is printed with it because the failure would
// otherwise name only the line of this helper, not the row.
void expectPhonemes(const std::vector<Case>& cases,
                    const KokoroAneLexicon& lexicon = KokoroAneLexicon::empty()) {
    for (const Case& c : cases) EXPECT_EQ(es::phonemize(c.text, lexicon), c.phonemes) << c.text;
}

// What follows decides the stress: de alone ends the text and gets ˈ, inside "Es de Juan." it gets
// no mark, and para before ti keeps a secondary ˌ.
TEST(SpanishG2PTest, FunctionWordsAreStressedOnlyBeforeAPause) {
    expectPhonemes({
        {"de", "dˈe"},
        {"Es de Juan.", "ˈes ðe xwˈan."},
        {"para", "pˈaɾa"},
        {"para ti,", "pˌaɾa tˈi,"},
        {"Ana y Juan", "ˈana i xwˈan"},
        {"Yo y tú", "ʝˈo i tˈu"},
        {"y", "i"},  // the conjunction is written i, even stressed
    });
}

// A final n takes the place of the next consonant: m before b, ŋ before ɡ and x, unchanged before
// f. The b and ɡ after such a nasal stay stops. Madrid softens its last d before a vowel but usted
// does not, so both rows are needed to hold that difference.
TEST(SpanishG2PTest, SoundsAssimilateAcrossWordBoundaries) {
    expectPhonemes({
        {"un beso", "ˈum bˈeso"},
        {"un gato", "ˈuŋ ɡˈato"},
        {"en Bogotá", "em bˌoɣotˈa"},
        {"en fin", "en fˈin"},
        {"Madrid es", "maðɾˈið ˈes"},
        {"usted entra", "ustˈed ˈɛntɾa"},
        {"un juego", "ˈuŋ xwˈeɣo"},
        {"Madrid, es", "maðɾˈid, ˈes"},  // a pause ends the word
    });
}

// Some diphthongs are one capital symbol (ai is I, ei is A, au is W), others stay two. In Paraguay
// the stress mark stands after the glide w, directly before the vowel symbol.
TEST(SpanishG2PTest, GlidesJoinTheirVowelInDiphthongs) {
    expectPhonemes({
        {"muy", "mˈuj"},
        {"hoy", "ˈoɪ"},
        {"Paraguay", "pˌaɾaɣwˈI"},
        {"aire", "ˈIɾe"},
        {"reino", "rˈAno"},
        {"camping", "kampˈiŋ"},
        {"causa", "kˈWsa"},
    });
}

// A spelled word gives its last letter name the primary stress and the earlier ones a secondary:
// TV is tˌe and then ˈuβe. ONU has vowels and is read as a word.
TEST(SpanishG2PTest, CapitalsWithoutVowelsAreSpelled) {
    expectPhonemes({
        {"PP", "pˌepˈe"},
        {"PSC", "pˌeˌeseθˈe"},
        {"ONU", "ˈonu"},
        {"A B C", "a βˈe θˈe"},
        {"TV", "tˌeˈuβe"},
    });
    struct Acronym {
        std::string word;
        bool spelled;
    };
    // Y counts as a vowel here, which is why PSY is not spelled. BCDFGH has no vowel and is
    // refused too, so lacking one is not enough.
    const Acronym acronyms[] = {{"PP", true},    {"B", true},  {"Ñ", true},    {"ONU", false},
                                {"BBVA", false}, {"A", false}, {"Y", false},   {"BCDFGH", false},
                                {"Pp", false},   {"É", false}, {"PSY", false}, {"TV", true}};
    for (const Acronym& a : acronyms) EXPECT_EQ(es::isAcronym(a.word), a.spelled) << a.word;
}

// No neighbouring word or allophone rule touches these results: riesgo has ɡ here and ɣ in the
// phonemize test. The i of bien and cielo becomes a glide, while in cliente, prior and riesgo it
// is a syllable of its own.
TEST(SpanishG2PTest, WordsFindTheirSyllablesAndStress) {
    const std::vector<Case> words{
        {"rápidamente", "rˈapidamˈente"},
        {"mente", "mˈɛnte"},
        {"psst", "psst"},
        {"cuento", "kwˈɛnto"},
        {"entre", "ˈɛntɾe"},
        {"bien", "bjˈen"},
        {"internacionalización", "ˌinteɾnˌaθjonˌaliθaθjˈon"},
        {"cliente", "kliˈɛnte"},
        {"prior", "pɾiˈoɾ"},
        {"riesgo", "riˈesɡo"},
        {"cuidado", "kwidˈado"},
        {"ciudad", "θjudˈad"},
        {"leía", "leˈia"},
        {"pingüino", "pinɡwˈino"},
        {"chiquillo", "ʧikˈiʎo"},
        {"guitarra", "ɡitˈara"},
        {"examen", "eksˈamen"},
        {"ahora", "aˈoɾa"},
        {"honra", "ˈonra"},
        {"zapato", "θapˈato"},
        {"reloj", "relˈox"},
        {"cielo", "θjˈelo"},
    };
    for (const Case& c : words)
        EXPECT_EQ(es::phonemizeWord(c.text, es::Stress::primary), c.phonemes) << c.text;
    EXPECT_EQ(es::phonemizeWord("para", es::Stress::secondary), "pˌaɾa");
    // With primary stress the same word starts with ɛ; a secondary stress leaves the vowel e.
    EXPECT_EQ(es::phonemizeWord("entre", es::Stress::secondary), "ˌentɾe");
    EXPECT_EQ(es::phonemizeWord("internacional", es::Stress::none), "inteɾnaθjonal");

    // leía has three nuclei; ahora keeps its silent h as a syllable boundary.
    std::vector<es::Segment> segments = es::segment(U"leía");
    // syllabify changes glides in place, so each word here is segmented anew before the call.
    EXPECT_EQ(es::syllabify(segments)->size(), 3u);
    segments = es::segment(U"psst");
    EXPECT_EQ(es::syllabify(segments), std::nullopt);
    segments = es::segment(U"ahora");
    // The five are a, h, o, r, a, the h with an empty phone. Without it a and o would be
    // neighbours.
    EXPECT_EQ(segments.size(), 5u);
    EXPECT_EQ(segments[1].phone, "");
}

TEST(SpanishG2PTest, EveryAdverbEndingOfAWordIsStressed) {
    // Thousands of endings in one word: each is read, and none costs the reader a stack frame.
    for (const std::size_t endings : {1, 2, 3, 20000}) {
        std::string word = "rápida";
        // The stem keeps its own stress beside that of each ending, and the ending's vowel is e,
        // not the ɛ of the separate word mente.
        std::string expected = "rˈapida";
        for (std::size_t k = 0; k < endings; ++k) {
            word += "mente";
            expected += "mˈente";
        }
        EXPECT_EQ(es::phonemizeWord(word, es::Stress::primary), expected) << endings << " endings";
    }
    // With no stem before it, the first mente is read as a word of its own, with ɛ; only the
    // second is an ending.
    EXPECT_EQ(es::phonemizeWord("mentemente", es::Stress::primary), "mˈɛntemˈente");
}

// After a vowel b, d and ɡ soften; after a pause or a nasal they stay stops. Caldo shows that d
// softens after l as well, and ciudad that a last d before the end of the text does not.
TEST(SpanishG2PTest, AllophonesFollowTheSoundBefore) {
    expectPhonemes({
        {"rápidamente", "rˈapiðamˈente"},
        {"mente", "mˈɛnte"},
        {"riesgo", "riˈesɣo"},
        {"cuidado", "kwiðˈaðo"},
        {"ciudad", "θjuðˈad"},
        {"la boca", "la βˈoka"},
        {"Hola, boca", "ˈola, bˈoka"},
        {"enviar", "embjˈaɾ"},
        {"obtener", "ˌobtenˈeɾ"},
        {"apto", "ˈapːto"},
        {"tengo", "tˈɛŋɡo"},
        {"lado", "lˈaðo"},
        {"caldo", "kˈalðo"},
    });
    // No previous sound stands for a pause, so the first b stays a stop. With the last argument
    // true the final b is left alone although it follows a vowel; with false it becomes β too.
    EXPECT_EQ(es::applyAllophones("bˈob", std::nullopt, true), "bˈob");
    EXPECT_EQ(es::applyAllophones("bˈob", U'a', true), "βˈob");
    EXPECT_EQ(es::applyAllophones("bˈob", U'a', false), "βˈoβ");
    EXPECT_EQ(es::applyAllophones("ˈanpa", U'm', false), "ˈampa");
}

// A lone h is a word without sound that still gets its spaces, hence two between the casas. Digits
// leave nothing behind, not even a space at the start.
TEST(SpanishG2PTest, PunctuationAttachesToItsSide) {
    expectPhonemes({
        {"Hola, mundo.", "ˈola, mˈundo."},
        {"¿Qué tal?", "¿kˈe tˈal?"},
        {"«Hola»", "“ˈola”"},
        {"El perro—el gato", "el pˈero — el ɣˈato"},
        {"casa h casa", "kˈasa  kˈasa"},
        {"123", ""},
        {"123 casas", "kˈasas"},
        {"l'amour", "l amˈoʊɾ"},
        {"¡Sí!", "¡sˈi!"},
        {"", ""},
        {"?!", "?!"},
    });
}

TEST(SpanishG2PTest, ForeignLettersLoseTheirAccentsOrVanish) {
    EXPECT_EQ(es::foldForeign("ç"), "c");
    EXPECT_EQ(es::foldForeign("à"), "a");
    EXPECT_EQ(es::foldForeign("ï"), "i");
    EXPECT_EQ(es::foldForeign("ß"), "");
    EXPECT_EQ(es::foldForeign("ø"), "");
    EXPECT_EQ(es::foldForeign("señoría"), "señoría");
    EXPECT_EQ(es::foldForeign("straße"), "strae");
    EXPECT_EQ(es::foldForeign("Ωmega"), "mega");
    EXPECT_EQ(es::phonemize("garçon", KokoroAneLexicon::empty()), "ɡˈaɾkon");
    EXPECT_EQ(es::phonemize("ß", KokoroAneLexicon::empty()), "");
    // ü is u with a mark, but ñ is a letter in its own right and must survive.
    EXPECT_EQ(es::stripAccent(U'ü'), U'u');
    EXPECT_EQ(es::stripAccent(U'ñ'), U'ñ');
}

TEST(SpanishG2PTest, TheLexiconServesStressedWordsAndAdjustsOnlyTheirFirstPhone) {
    const testing::TemporaryDirectory dir("spanish-lexicon");
    // The entries differ from what the rules give (dˈiː against dˈe, ʤˈon against xwˈan), so a row
    // shows whether the lexicon was used.
    const KokoroAneLexicon lexicon = KokoroAneLexicon::load(dir.write("es_lexicon_cache.json", R"({
        "lower": {"bob": ["b", "ˈo", "b"], "de": ["d", "ˈ", "i", "ː"]},
        "caseSensitive": {"Ana": ["A", "N", "A"], "juan": ["ʤ", "ˈo", "n"]}})"));
    expectPhonemes(
        {
            {"Bob", "bˈob"},
            {"a Bob", "a βˈob"},
            {"de Bob", "de βˈob"},  // an unstressed word is never looked up
            {"de", "dˈiː"},         // but it is when a pause stresses it
            {"Ana", "ˈana"},        // a key with capitals is never found
            {"Juan", "ʤˈon"},       // case-sensitive before lower
        },
        lexicon);
}

TEST(SpanishG2PTest, InvalidUtf8AndLongTextsAreRead) {
    EXPECT_EQ(es::phonemize("casa\xFF", KokoroAneLexicon::empty()), "kˈasa \xEF\xBF\xBD");
    std::string text;
    for (int i = 0; i < 3'000; ++i) text += "casa, ";
    const std::string phonemes = es::phonemize(text, KokoroAneLexicon::empty());
    // Each round gives 8 bytes, as ˈ takes two, and the last space is not written: 3,000 * 8 - 1 =
    // 23,999.
    EXPECT_EQ(phonemes.size(), 3'000 * std::string("kˈasa, ").size() - 1);
}

}  // namespace
}  // namespace aurelon
