// Long dictations through the spoken-to-written chains: a text of many phrases, each set apart by a
// mark no rewriter reads, comes back as the phrases do one by one. The phrases are the chains' test
// cases, with long runs of number words (numerals) among them. Hindi, Chinese and Japanese once read
// every run again from each of its words; English, German, French and Spanish go through the span
// walk, whose taggers skip most spans they are offered early, and must skip only what they decline.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vori/chains/ItnChains.h"

namespace vori {
namespace {

struct Dictation {
    const char* language;
    const char* separator;
    std::vector<std::string> phrases;
    std::vector<std::string> numerals;  // what long runs are made of
    const char* afterRun;               // what may follow a long run
};

std::vector<Dictation> dictations() {
    return {
        {"hi",
         " । ",
         {"दो लाख पचास हज़ार",
          "साढ़े तीन सौ",
          "पाँच बजे",
          "पाँच रुपये पचास पैसे",
          "साढ़े तीन किग्रा चीनी",
          "पच्चीसवां",
          "तीन दशमलव एक चार",
          "तीन बटा चार",
          "डॉक्टर शर्मा पाँच बजे आएँगे",
          "पंद्रह अगस्त उन्नीस सौ सैंतालीस",
          "नौ आठ सात छह",
          "प्लस नौ एक नौ आठ सात छह पाँच चार तीन दो एक शून्य",
          "मकान बयालीस हाइफ़न सात",
          "दो तीन",
          "दो तीन दशमलव पाँच",
          "सन दो हज़ार तेईस",
          "पाँच सौ ईसा पूर्व",
          "उन्नीस सौ पचास से उन्नीस सौ साठ तक",
          "मई की पाँच तारीख",
          "मई पाँच दो हज़ार तेईस",
          "दो सही एक बटा तीन",
          "पौने चार",
          "ढाई बजे",
          "सवा दो",
          "दस बाई बीस मीटर",
          "पाँच किलोमीटर प्रति घंटा",
          "डेढ़ सौ ग्राम",
          "पाँच रुपये और पचास पैसे",
          "एक सौ पाँचवीं",
          "दो हज़ार साढ़े तीन सौ",
          "सवा लाख",
          "दो सौ, तीन",
          "पाँच?",
          "कुल दो सौ, तीन किलो",
          "दस पंद्रह",
          "तीन बजकर बीस मिनट",
          "दो घंटे तीस मिनट",
          "बीस मिनट दस सेकंड",
          "मई",
          "यह एक साधारण वाक्य है"},
         {"एक", "दो", "पाँच", "नौ", "दस", "पच्चीस", "निन्यानवे", "सौ", "हज़ार", "लाख", "करोड़", "अरब", "साढ़े", "सवा",
          "पौने", "ढाई", "डेढ़"},
         "बजे"},
        {"zh",
         "，",
         {"二十五个",       "下午三点十五分",
          "三点五万元",     "二〇二四年十二月二十五日",
          "三十五年",       "两千零八年",
          "两千年",         "三点五",
          "第十万",         "三分之一",
          "纪元前三百年",   "首席执行官花了三万元",
          "一百五",         "三元五角",
          "三点十五分二十", "负三点五",
          "三又二分之一",   "十分钟",
          "三点半",         "十二点零五分",
          "一亿零五万",     "壹仟贰佰叁拾肆",
          "五月一日",       "一二三",
          "三万五",         "这是一个普通的句子"},
         {"一", "二", "三", "五", "九", "十", "百", "千", "万", "亿", "零", "〇", "两"},
         "点五"},
        {"ja",
         "、",
         {"二十五", "三分の一", "二千二十四年五月三日", "十二時三十分", "第三", "三番目", "マイナス三点五",
          "三点一四", "五から十日", "一億二千万", "千二", "月曜日", "三世紀", "千九百八十年代",
          "これは普通の文章です"},
         {"一", "二", "三", "五", "九", "十", "百", "千", "万", "億", "兆", "〇"},
         "点五"},
        {"en",
         " | ",
         {"I paid twenty five dollars", "two dollars and fifty cents", "three point five kilometers",
          "the first of May twenty twenty four", "at three fifteen pm", "three quarters", "the third time",
          "one hundred and one", "minus seven", "five five five one two three four", "Twenty Five Euros",
          "two thousand and five", "seven hundred million yen", "This is an ordinary sentence"},
         {"one", "two", "five", "nine", "ten", "twenty", "ninety", "hundred", "thousand", "million", "and",
          "a", "point", "oh"},
         "dollars"},
        {"de",
         " | ",
         {"fünf Euro", "zwanzig Prozent", "erster Januar", "drei Komma eins", "drei Viertel", "zwölf Uhr",
          "neunzehnhundertneunzig", "zwanzigste", "Fünfundzwanzig Äpfel", "zwei Milliarden",
          "Das ist ein ganz normaler Satz"},
         {"ein", "zwei", "fünf", "neun", "zehn", "zwanzig", "hundert", "tausend", "und", "millionen",
          "fünfundzwanzig"},
         "Euro"},
        {"fr",
         " | ",
         {"deux euros", "deux millions d'euros", "cinq kilomètres", "premier mai", "trois quarts",
          "troisième", "trois virgule quatorze", "deux heures", "vingt-cinq", "Élève ÉMILE",
          "C'est une phrase ordinaire"},
         {"un", "deux", "cinq", "neuf", "dix", "vingt", "cent", "mille", "et", "vingt-cinq", "quatre-vingt",
          "millions"},
         "euros"},
        {"es",
         " | ",
         {"veinte euros", "cinco kilómetros", "cinco de mayo", "las tres y cuarto", "tres cuartos", "décimo",
          "dos mil millones", "veinticinco", "dos kilos y medio", "uno dos tres cuatro",
          "Esta es una frase NORMAL"},
         {"uno", "dos", "cinco", "nueve", "diez", "veinte", "cien", "mil", "y", "veinticinco", "millones"},
         "euros"},
    };
}

TEST(LongSpokenTextTest, ALongDictationReadsAsItsPhrasesDo) {
    const NormalizeOptions defaults;
    std::mt19937 random(41);
    for (const Dictation& d : dictations()) {
        SCOPED_TRACE(d.language);
        const std::string language = d.language;
        const bool hindi = language == "hi";
        const bool spaced = language != "zh" && language != "ja";
        const auto phrase = [&](std::size_t k) {
            // Hindi letters with a nukta are written decomposed, as the chain reads them, so that one
            // phrase's form never decides the form the whole text comes back in.
            const std::string& p = d.phrases[k];
            return hindi ? decompose_nukta(p) : p;
        };
        std::string text;
        std::string expected;
        // The span walk costs the same at every position, so half the text shows as much there and
        // keeps the test's time down under the sanitizers.
        const std::size_t length = spaced && !hindi ? 3000 : 6000;
        for (std::size_t i = 0; text.size() < length; ++i) {
            std::string next;
            if (i % 7 == 3) {
                // A long run of number words, sometimes with what makes the walks look at it whole.
                const std::size_t count = 20 + random() % 100;
                for (std::size_t k = 0; k < count; ++k) {
                    if (spaced && k > 0) next += ' ';
                    next += d.numerals[random() % d.numerals.size()];
                }
                if (random() % 2 == 0) next += std::string(spaced ? " " : "") + d.afterRun;
                if (hindi) next = decompose_nukta(next);
            } else {
                next = phrase(random() % d.phrases.size());
            }
            if (i > 0) {
                text += d.separator;
                expected += d.separator;
            }
            text += next;
            expected += normalize_sentence_lang_with_options(next, d.language, defaults);
        }
        // The separator's spaces stay as written around the readings, which carry none at their ends.
        EXPECT_EQ(normalize_sentence_lang_with_options(text, d.language, defaults), expected);
    }
}

}  // namespace
}  // namespace vori
