// The layer under the Kokoro Mandarin converter, on one core:
//  - number rewriting of 100 KB of mixed text: at least 2 MB/s (bytes_per_second);
//  - HMM segmentation: at least 2 million characters per second (items_per_second);
//  - spelling syllables as Kokoro symbols and reading bopomofo back: at least 2 million syllables per
//    second each (items_per_second);
//  - loading dictionaries of a product's size (400,000 phrases, 20,000 characters): under 300 ms,
//    resident under 4× the files' size (counters retained_MB and file_MB).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinBopomofoMap.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinJiebaHmm.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinNumberNormalizer.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinDict.h"
#include "bench/HeapCounter.h"
#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/MandarinAssetFiles.h"

namespace {

namespace tk = testing::kokoro;
using namespace aurelon;

// Sentences of prose with a number of each kind in most of them, repeated to 100 KB.
std::string mixedText(std::size_t bytes) {
    const std::string sentences[] = {
        "会议定于2024年3月5日上午9:30在北京举行，预计有1200人参加。",
        "这件衣服原价¥299.00，现在打8折，只要239.2元。",
        "他从2019/7/1起在上海工作，每月收入$4500。",
        "今天的气温是12.5度，湿度达到了85%，比昨天高3.5%。",
        "我们的团队里有三分之一的人喜欢喝茶，1/2的人喜欢喝咖啡。",
        "春天来了，花园里的花都开了，孩子们在草地上玩耍，笑声传得很远。",
        "这本书一共有356页，我已经读了120页，还剩下236页没有读。",
        "比赛在08:05:09准时开始，共有10001名选手报名参加。",
    };
    std::string out;
    // Whole sentences are appended until the size is reached, so the text never ends inside a
    // UTF-8 character but may run past `bytes` by less than one sentence.
    for (std::size_t i = 0; out.size() < bytes; ++i) out += sentences[i % std::size(sentences)];
    return out;
}

void BM_MandarinNumberNormalize100KB(benchmark::State& state) {
    const std::string text = mixedText(100 * 1024);
    for (auto _ : state) benchmark::DoNotOptimize(MandarinNumberNormalizer::normalize(text));
    // Counts the text's real size, which can exceed 100 * 1024, so the rate is not understated.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MandarinNumberNormalize100KB)->Unit(benchmark::kMillisecond);

// Tables with 6,000 known characters; the text mixes known and unknown ones.
void BM_MandarinJiebaSegment(benchmark::State& state) {
    std::string emit;
    for (std::uint32_t i = 0; i < 6000; ++i) {
        // The four scores repeat with periods 7, 3, 5 and 4, so neighbouring characters differ.
        // For i = 8 they are -2, -5, -4 and -2.
        const float b = -1.0f - static_cast<float>(i % 7), e = -1.0f - static_cast<float>(i % 5);
        // Records are given only to even offsets from 0x4E00, in ascending order; the odd offsets
        // between them are the unknown characters.
        emit += tk::emitRecord(0x4E00 + i * 2,
                               {b, -3.0f - static_cast<float>(i % 3), e, -2.0f - static_cast<float>(i % 4)});
    }
    const MandarinJiebaHmm hmm(
        MandarinJiebaHmmTables(tk::hmmStart(tk::sampleStart()), tk::hmmTrans(tk::sampleTrans()), emit));
    std::string text;
    std::size_t characters = 0;
    for (std::uint32_t i = 0; characters < 200'000; ++i, ++characters) {
        // 7919 shares no factor with 12000, so 12,000 steps visit each offset once, in scattered
        // order. Both i * 7919 and the remainder keep the parity of i, so known and unknown
        // characters alternate: i = 1 gives 7919 (unknown), i = 2 gives 3838 (known). The largest
        // product, about 1.58 billion, still fits in 32 bits.
        const std::uint32_t c = 0x4E00 + (i * 7919) % 12000;
        // Code points run from 0x4E00 to 0x7CDF, so the three-byte UTF-8 form fits each of them;
        // 0x4E00 becomes E4 B8 80.
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
    for (auto _ : state) benchmark::DoNotOptimize(hmm.segment(text));
    // The rate is per character, not per byte: the text holds 200,000 characters in 600,000 bytes.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * characters));
}
BENCHMARK(BM_MandarinJiebaSegment)->Unit(benchmark::kMillisecond);

const std::vector<std::pair<std::string, int>>& syllables() {
    static const std::vector<std::pair<std::string, int>> list{
        {"zhong", 1},  {"wen", 2},   {"ni", 3},  {"hao", 3},  {"bu", 4},  {"yi", 1},  {"er", 2},  {"xing", 2},
        {"shi", 4},    {"zi", 3},    {"liu", 2}, {"jun", 4},  {"you", 3}, {"hua", 4}, {"lv", 4},  {"xuan", 2},
        {"zhuang", 4}, {"qiong", 2}, {"wei", 4}, {"yuan", 2}, {"ma", 5},  {"de", 5},  {"gui", 4}, {"e", 2},
    };
    return list;
}

void BM_MandarinBopomofoEncode(benchmark::State& state) {
    const auto& list = syllables();
    std::size_t count = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            // The last argument is true for i = 0, 5, 10, 15 and 20, so both of its values are
            // timed in one pass.
            benchmark::DoNotOptimize(MandarinBopomofoMap::encode(list[i].first, list[i].second, i % 5 == 0));
        }
        count += list.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(count));
}
BENCHMARK(BM_MandarinBopomofoEncode);

void BM_MandarinBopomofoDecode(benchmark::State& state) {
    // The inputs mix syllables without a tone mark, with a mark, with the neutral dot and, in one
    // case, with a digit for the tone.
    const std::vector<std::string> list{"ㄓㄨㄥ",  "ㄓㄨㄥˋ", "ㄌㄩˋ", "ㄐㄩㄝˊ", "ㄍㄨㄟˋ", "ㄉㄨㄥ3",
                                        "ㄩㄥˇ",   "ㄨㄥ",    "ㄓ",    "ㄙˋ",     "ㄦˊ",     "ㄇㄚ˙",
                                        "ㄌㄧㄡˊ", "ㄒㄩㄢ",  "ㄏㄠˇ", "ㄋㄧˇ"};
    std::size_t count = 0;
    for (auto _ : state) {
        for (const std::string& bopomofo : list)
            benchmark::DoNotOptimize(MandarinBopomofoMap::decode(bopomofo));
        count += list.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(count));
}
BENCHMARK(BM_MandarinBopomofoDecode);

struct DictionaryFiles {
    testing::TemporaryDirectory folder;
    std::filesystem::path singles;
    std::filesystem::path phrases;
};

const DictionaryFiles& dictionaryFiles() {
    // The static keeps one set of files for the whole process, as the library may call the
    // benchmark function several times while choosing an iteration count. The set is filled in
    // place on the heap, so the folder object is never moved or copied.
    static const auto files = [] {
        auto out = std::make_unique<DictionaryFiles>();
        std::tie(out->singles, out->phrases) =
            tk::writePinyinDictionaries(out->folder.path(), tk::singlesFile(tk::syntheticSingles(20'000)),
                                        tk::phrasesFile(tk::syntheticPhrases(400'000, 20'000)));
        return out;
    }();
    return *files;
}

void BM_MandarinPinyinDictLoad400k(benchmark::State& state) {
    // Fetched before the loop, so generating and writing the files is not timed.
    const DictionaryFiles& files = dictionaryFiles();
    std::int64_t retained = 0;
    std::size_t phrases = 0;
    for (auto _ : state) {
        const std::int64_t start = heapcounter::liveBytes.load();
        auto dict =
            std::make_unique<MandarinPinyinDict>(MandarinPinyinDict::load(files.singles, files.phrases));
        // Read after load() has returned, so buffers it freed cancel out and what the dictionary
        // holds remains. The dictionary dies at the end of each iteration, so the next baseline
        // excludes it, and the counter shows the last iteration, not a sum.
        retained = heapcounter::liveBytes.load() - start;
        phrases = dict->phrases().size();
        benchmark::DoNotOptimize(dict.get());
    }
    const auto fileBytes =
        std::filesystem::file_size(files.singles) + std::filesystem::file_size(files.phrases);
    state.counters["phrases"] = static_cast<double>(phrases);
    // Both sizes are divided by 1 << 20, so retained_MB over file_MB is the ratio to hold against
    // the limit of 4.
    state.counters["retained_MB"] = static_cast<double>(retained) / (1 << 20);
    state.counters["file_MB"] = static_cast<double>(fileBytes) / (1 << 20);
}
BENCHMARK(BM_MandarinPinyinDictLoad400k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
