// Long dictations through the spoken-to-written chains (vori_normalize_sentence_lang_with_options):
// 7 KB and 28 KB of dictated sentences with numbers among the words, and of spoken numbers said back
// to back. Hindi, Chinese and Japanese are rewritten whole text by whole text, and a long run of
// number words (or numerals) is read as one; English, German, French and Spanish go through the span
// walk, which offers every position spans of up to 16 pre-tokens. The bytes per second of the two
// lengths show whether the cost grows with the length of the text or faster.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "vori.h"

namespace {

// A text is assembled by drawing phrases from one language's list with a fixed seed and joining
// them with that list's separator, and the benchmark passes the same text to the normaliser in
// every iteration. Two strings, a language and a kind, choose the list; the registration macro
// makes them from its arguments. The text is built before the timing loop, so the loop times the
// call, its null check and the release of its result. Every registration runs at 7 << 10 = 7168
// and 28 << 10 = 28672 bytes, so the second text is about four times the first.
struct Shape {
    std::vector<std::string> phrases;
    const char* separator;
};

// The tests run from top to bottom, and for each language the dictation test must stay ahead of
// the one on the language alone, which takes every other kind. Japanese has no test of its own: a
// language not named above falls through to the last two lists, so a new language needs its
// branches before them.
Shape shape(const std::string& language, const std::string& kind) {
    if (language == "hi" && kind == "dictation") {
        return {{"मैंने दो लाख पचास हज़ार रुपये दिए", "मीटिंग साढ़े तीन बजे है", "पंद्रह अगस्त उन्नीस सौ सैंतालीस को",
                 "हम तीन दशमलव एक चार किलोमीटर चले", "डॉक्टर शर्मा पाँच बजे आएँगे", "यह एक साधारण वाक्य है",
                 "नौ आठ सात छह पर फ़ोन करो", "आज पच्चीसवां दिन है"},
                " "};
    }
    if (language == "hi") {
        return {{"दो लाख पचास हज़ार", "साढ़े तीन सौ", "सवा लाख", "ढाई सौ", "एक करोड़ दो लाख", "तीन सौ दो हज़ार",
                 "डेढ़ हज़ार", "पाँच", "नौ आठ सात छह"},
                " "};
    }
    if (language == "zh" && kind == "dictation") {
        return {{"下午三点十五分开会", "我花了三万元", "二〇二四年十二月二十五日", "这是第十万个",
                 "三分之一的人来了", "首席执行官来了", "这是一个普通的句子", "价格是三点五元"},
                "，"};
    }
    if (language == "zh")
        return {{"三万五千", "一百五", "二〇二四", "一亿零五万", "十亿", "一二三", "两千零八"}, ""};
    if (language == "en" && kind == "dictation") {
        return {{"I paid twenty five dollars yesterday", "the meeting is at three fifteen pm",
                 "on the first of May twenty twenty four", "we walked three point five kilometers",
                 "write to john at example dot com", "this is an ordinary sentence, I think.",
                 "three quarters of the people came", "it is the third time"},
                " "};
    }
    if (language == "en") {
        return {{"twenty five", "two thousand", "three hundred forty", "a thousand", "ninety nine",
                 "one hundred one", "two", "seventy one"},
                " "};
    }
    if (language == "de" && kind == "dictation") {
        return {{"ich habe fünfundzwanzig Euro bezahlt", "das Treffen ist um drei Uhr",
                 "am ersten Mai zweitausendvierundzwanzig", "wir sind drei Komma fünf Kilometer gelaufen",
                 "schreib an info at firma punkt de", "das ist ein ganz normaler Satz, glaube ich.",
                 "es sind drei Viertel", "zum dritten Mal"},
                " "};
    }
    if (language == "de") {
        return {{"fünfundzwanzig", "zweitausend", "dreihundertvierzig", "tausend", "neunundneunzig",
                 "hundert", "zwei", "einundsiebzig"},
                " "};
    }
    if (language == "fr" && kind == "dictation") {
        return {{"j'ai payé vingt-cinq euros hier", "la réunion est à trois heures et quart",
                 "le premier mai deux mille vingt-quatre", "nous avons marché trois virgule cinq kilomètres",
                 "écrivez à info arobase exemple point fr", "c'est une phrase ordinaire, je crois.",
                 "il y a trois quarts des gens", "c'est la troisième fois"},
                " "};
    }
    if (language == "fr") {
        return {{"vingt-cinq", "deux mille", "trois cent quarante", "mille", "quatre-vingt-dix-neuf",
                 "cent un", "deux", "soixante et onze"},
                " "};
    }
    if (language == "es" && kind == "dictation") {
        return {{"pagué veinticinco euros ayer", "la reunión es a las tres y cuarto",
                 "el primero de mayo de dos mil veinticuatro", "caminamos tres coma cinco kilómetros",
                 "escribe a info arroba empresa punto es", "esta es una frase normal, creo.",
                 "son tres cuartos", "es la tercera vez"},
                " "};
    }
    if (language == "es") {
        return {{"veinticinco", "dos mil", "trescientos cuarenta", "mil", "noventa y nueve", "cien", "dos",
                 "treinta y uno"},
                " "};
    }
    if (kind == "dictation") {
        return {{"二千二十四年五月三日に会いました", "三分の一です", "これは普通の文章です",
                 "十二時三十分に出ます", "第三の人", "マイナス三点五度"},
                "、"};
    }
    return {{"三万五千", "百五十", "二〇二四", "一億二千万", "十億", "一二三"}, ""};
}

// Phrases of the shape in a fixed random order until the text is `bytes` long.
std::string text_of(const std::string& language, const std::string& kind, std::size_t bytes) {
    const Shape s = shape(language, kind);
    // The standard fixes the sequence mt19937 gives for a seed, and the modulo below adds no
    // library-specific distribution, so the text is the same on every platform. The longer text
    // also begins with the shorter one, because both draw the same phrases in the same order.
    std::mt19937 random(3);
    std::string text;
    // The size counts UTF-8 bytes and is tested before a whole phrase is added, so no character is
    // ever cut. The text may therefore end a little past the requested length, by less than one
    // separator and one phrase.
    while (text.size() < bytes) {
        if (!text.empty()) text += s.separator;
        text += s.phrases[random() % s.phrases.size()];
    }
    return text;
}

void BM_LongSpokenText(benchmark::State& state, const char* language, const char* kind) {
    const std::string text = text_of(language, kind, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Each result is a separate string that has to go back through vori_free_string, which is
        // why the release sits inside the loop.
        char* written = vori_normalize_sentence_lang_with_options(text.c_str(), language, 0, 0, 0, 0);
        // SkipWithError only marks the run as failed; the return is what leaves the loop, with no
        // result to release.
        if (written == nullptr) {
            state.SkipWithError("normalisation returned NULL");
            return;
        }
        benchmark::DoNotOptimize(written);
        vori_free_string(written);
    }
    // The actual text length is used, not the requested one, which it can exceed. Input bytes are
    // counted, not the bytes of the written result.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The arguments are both pasted into the name and turned into strings, so they must be bare
// identifiers: hi and dictation give a benchmark named hi_dictation that receives "hi" and
// "dictation".
#define VORI_LONG_SPOKEN(lang, kind)                                  \
    BENCHMARK_CAPTURE(BM_LongSpokenText, lang##_##kind, #lang, #kind) \
        ->Arg(7 << 10)                                                \
        ->Arg(28 << 10)                                               \
        ->Unit(benchmark::kMillisecond)

VORI_LONG_SPOKEN(hi, dictation);
VORI_LONG_SPOKEN(hi, numbers);
VORI_LONG_SPOKEN(zh, dictation);
VORI_LONG_SPOKEN(zh, numbers);
VORI_LONG_SPOKEN(ja, dictation);
VORI_LONG_SPOKEN(ja, numbers);
VORI_LONG_SPOKEN(en, dictation);
VORI_LONG_SPOKEN(en, numbers);
VORI_LONG_SPOKEN(de, dictation);
VORI_LONG_SPOKEN(de, numbers);
VORI_LONG_SPOKEN(fr, dictation);
VORI_LONG_SPOKEN(fr, numbers);
VORI_LONG_SPOKEN(es, dictation);
VORI_LONG_SPOKEN(es, numbers);

}  // namespace

BENCHMARK_MAIN();
