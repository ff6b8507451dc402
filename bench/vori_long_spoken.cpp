// Long dictations through the whole-text spoken-to-written chains of Hindi, Chinese and Japanese
// (vori_normalize_sentence_lang_with_options): 7 KB and 28 KB of dictated sentences with numbers
// among the words, and of spoken numbers said back to back, which the chains read as one long run
// of number words (or numerals). The bytes per second of the two lengths show whether the cost grows
// with the length of the text or faster.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "vori.h"

namespace {

struct Shape {
    std::vector<std::string> phrases;
    const char* separator;
};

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
    std::mt19937 random(3);
    std::string text;
    while (text.size() < bytes) {
        if (!text.empty()) text += s.separator;
        text += s.phrases[random() % s.phrases.size()];
    }
    return text;
}

void BM_LongSpokenText(benchmark::State& state, const char* language, const char* kind) {
    const std::string text = text_of(language, kind, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        char* written = vori_normalize_sentence_lang_with_options(text.c_str(), language, 0, 0, 0, 0);
        if (written == nullptr) {
            state.SkipWithError("normalisation returned NULL");
            return;
        }
        benchmark::DoNotOptimize(written);
        vori_free_string(written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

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

}  // namespace

BENCHMARK_MAIN();
