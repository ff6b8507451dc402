/*
 * Pins down the fixed texts, token ids, backend names, audio splitting and disk measurement that
 * LFM3AudioConfig offers. The splitting tests share two helpers: one applies fixed durations at 16
 * kHz, the other checks by pointer that the slices tile their input. Noise comes from seeded
 * generators, so a failure repeats on the next run. The disk test changes state outside itself, a
 * directory override and a replaced probe, and has to put the real measurement back.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioConfig.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/foundation/Directories.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

TEST(LFM3AudioConfigTest, PromptsAreExact) {
    const auto [prefix, suffix] = LFM3AudioConfig::asrPrompt(std::nullopt);
    EXPECT_EQ(prefix, "<|startoftext|><|im_start|>system\nPerform ASR.<|im_end|>\n<|im_start|>user\n");
    EXPECT_EQ(suffix, "<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(LFM3AudioConfig::asrPrompt("English").first,
              "<|startoftext|><|im_start|>system\nPerform ASR in English.<|im_end|>\n<|im_start|>user\n");
    EXPECT_EQ(LFM3AudioConfig::livePrompt,
              "<|startoftext|><|im_start|>system\nPerform live ASR.<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(LFM3AudioConfig::livePrompt.size(), 84u);
    EXPECT_EQ(LFM3AudioConfig::ttsPrompt("Hi there", "English", "female"),
              "<|startoftext|><|im_start|>system\nPerform TTS in English using a female voice.<|im_end|>\n"
              "<|im_start|>user\nHi there<|im_end|>\n<|im_start|>assistant\n<|audio_start|>");

    // The parts join to the same texts, with exactly the caller's values marked plain.
    const auto [prefixParts, suffixParts] = LFM3AudioConfig::asrPromptParts("English");
    // Joining drops the plain flags, so equal texts alone would not notice a caller's value passed
    // as markup. The loop below checks the flags themselves, in prompt order: language, voice,
    // then text.
    EXPECT_EQ(LFM3AudioConfig::joined(prefixParts), LFM3AudioConfig::asrPrompt("English").first);
    EXPECT_EQ(LFM3AudioConfig::joined(suffixParts), suffix);
    const auto tts = LFM3AudioConfig::ttsPromptParts("Hi there", "English", "female");
    EXPECT_EQ(LFM3AudioConfig::joined(tts), LFM3AudioConfig::ttsPrompt("Hi there", "English", "female"));
    std::vector<std::string> plain;
    for (const auto& part : tts)
        if (part.plain) plain.push_back(part.text);
    EXPECT_EQ(plain, (std::vector<std::string>{"English", "female", "Hi there"}));
}

TEST(LFM3AudioConfigTest, TokensBackendsAndDeferredRows) {
    EXPECT_EQ(LFM3AudioConfig::Token::placeholders(), (std::set<std::int32_t>{125031, 125032}));
    EXPECT_EQ(LFM3AudioConfig::Token::eos(), (std::set<std::int32_t>{124900, 125014}));
    EXPECT_EQ(LFM3AudioConfig::deferredPrefillRows(), (std::set<int>{13, 16}));

    EXPECT_EQ(allLFM3AudioBackends(),
              (std::vector<LFM3AudioBackend>{LFM3AudioBackend::coreML, LFM3AudioBackend::coreAI}));
    EXPECT_EQ(lfm3AudioBackend("coreml"), LFM3AudioBackend::coreML);
    EXPECT_EQ(lfm3AudioBackend("coreai"), LFM3AudioBackend::coreAI);
    // The lookup neither folds letter case nor trims, so even one trailing space makes a name
    // unknown.
    for (const char* other : {"CoreML", "COREAI", "coreml ", "", "core"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(lfm3AudioBackend(other), std::nullopt);
    }
    for (const auto backend : allLFM3AudioBackends()) EXPECT_EQ(lfm3AudioBackend(rawValue(backend)), backend);
}

// Pieces of at most 30 s (480,000 samples), no cut up to 40 s (640,000), and a search over the
// last 5 s (80,000). The result views the argument, so the vector must outlive the slices.
std::vector<std::span<const float>> split(const std::vector<float>& samples) {
    return LFM3AudioConfig::splitLongAudio(samples, 30, 40, 5, 16'000);
}

// Slices must follow each other without gap or overlap and end at the input's end.
void expectCoversOnce(const std::vector<float>& samples, const std::vector<std::span<const float>>& slices) {
    ASSERT_FALSE(slices.empty());
    // Comparing addresses rather than values also catches a slice that views a copy. The single
    // slice of empty input must start at the input's own pointer too.
    const float* next = samples.data();
    for (const auto& slice : slices) {
        EXPECT_EQ(slice.data(), next);
        next = slice.data() + slice.size();
    }
    EXPECT_EQ(next, samples.data() + samples.size());
}

TEST(LFM3AudioConfigTest, ShortAudioStaysWholeAndLongAudioIsCutInPieces) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    struct Case {
        std::size_t samples;
        std::size_t slices;
    };
    // The counts hold wherever the noise puts the cuts. The 40 s limit applies to the whole input,
    // after which cutting goes on until the rest fits in 480,000. From 880,000 one cut leaves at
    // most 479,840, so two slices; from 960,000 it leaves at least 480,160, which forces a third.
    const Case cases[] = {{0, 1},       {1, 1},       {640'000, 1},  {640'001, 2},
                          {880'000, 2}, {960'000, 3}, {1'500'000, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        std::vector<float> samples(c.samples);
        for (auto& s : samples) s = noise(random);
        const auto slices = split(samples);
        EXPECT_EQ(slices.size(), c.slices);
        expectCoversOnce(samples, slices);
        if (slices.size() == 1) continue;
        for (std::size_t i = 0; i + 1 < slices.size(); ++i) {
            // The earliest window starts at 400,000 and the latest at 479,680. Cutting 160 samples
            // into the 320-sample window gives these two bounds.
            EXPECT_GE(slices[i].size(), 400'160u);
            EXPECT_LE(slices[i].size(), 479'840u);
        }
        EXPECT_LE(slices.back().size(), 480'000u);
    }
}

TEST(LFM3AudioConfigTest, CutsInTheMiddleOfTheQuietestWindow) {
    // Loud noise with one quiet 20 ms stretch inside each search region (the last 5 s before 30 s).
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.5f);
    std::vector<float> samples(1'200'000);
    for (auto& s : samples) s = noise(random);
    // The odd offset matters: a search that moved in steps of more than one sample could miss the
    // exact window, and the cut would not land on 430,177.
    const std::size_t quiet1 = 430'017;  // inside [400,000, 480,000 - 320]
    for (std::size_t i = quiet1; i < quiet1 + 320; ++i) samples[i] *= 0.001f;
    const std::size_t cut1 = quiet1 + 160;
    // Search regions are counted from the previous cut, not from the start of the input. Here the
    // window starts 475,000 samples into the second piece, just below the last possible start of
    // 479,680.
    const std::size_t quiet2 = cut1 + 475'000;  // near the end of the second search region
    for (std::size_t i = quiet2; i < quiet2 + 320; ++i) samples[i] *= 0.001f;

    const auto slices = split(samples);
    ASSERT_EQ(slices.size(), 3u);
    expectCoversOnce(samples, slices);
    EXPECT_EQ(slices[0].size(), cut1);
    EXPECT_EQ(slices[1].size(), quiet2 + 160 - cut1);

    // Silence: every window is equally quiet, so the earliest one wins in each region.
    const std::vector<float> zeros(1'000'000, 0.0f);
    const auto silent = split(zeros);
    // After two cuts at 400,160 the rest is 199,680 samples, which fits in one piece.
    ASSERT_EQ(silent.size(), 3u);
    EXPECT_EQ(silent[0].size(), 400'160u);
    EXPECT_EQ(silent[1].size(), 400'160u);
    EXPECT_EQ(silent[2].size(), 1'000'000u - 800'320u);
}

TEST(LFM3AudioConfigTest, SplitRefusesDurationsThatCannotMakeProgress) {
    const std::vector<float> samples(100'000, 0.1f);
    // The input lasts 6.25 s, beyond the 2 s single pass, so the durations do get checked. The
    // refusals are a search longer than the segment, a search of 16 samples where a window needs
    // 320, and a duration that is not finite.
    EXPECT_THROW(LFM3AudioConfig::splitLongAudio(samples, 1, 2, 2, 16'000), std::invalid_argument);
    EXPECT_THROW(LFM3AudioConfig::splitLongAudio(samples, 1, 2, 0.001, 16'000), std::invalid_argument);
    EXPECT_THROW(LFM3AudioConfig::splitLongAudio(samples, NAN, 2, 0.5, 16'000), std::invalid_argument);
    // Within its single-pass limit audio is never cut, whatever the other durations.
    EXPECT_EQ(LFM3AudioConfig::splitLongAudio(samples, 0, 10, 0, 16'000).size(), 1u);
}

TEST(LFM3AudioConfigTest, FreeDiskIsMeasuredOnTheCachesVolumeOrReplaced) {
    testing::TemporaryDirectory tmp;
    {
        platform::foundation::ScopedDirectoryOverride caches(
            platform::foundation::Directories::Kind::cacheHome, tmp.path());
        struct statvfs info {};
        ASSERT_EQ(::statvfs(tmp.path().c_str(), &info), 0);
        // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize, not
        // f_bsize.
        const auto expected =
            static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
        const auto measured = LFM3AudioConfig::freeDiskBytes();
        ASSERT_TRUE(measured.has_value());
        // Other writers on the volume may change it a little between the two reads.
        EXPECT_NEAR(static_cast<double>(*measured), static_cast<double>(expected), 64.0 * 1024 * 1024);
    }
    {
        platform::foundation::ScopedDirectoryOverride caches(
            platform::foundation::Directories::Kind::cacheHome, tmp.path() / "missing" / "folder");
        // A folder that does not exist gives nothing; the measurement does not fall back to an
        // existing parent.
        EXPECT_EQ(LFM3AudioConfig::freeDiskBytes(), std::nullopt);
    }
    LFM3AudioConfig::setFreeDiskProbe([] { return std::optional<std::int64_t>(12345); });
    EXPECT_EQ(LFM3AudioConfig::freeDiskBytes(), 12345);
    LFM3AudioConfig::setFreeDiskProbe({});
    // With the folder missing, the real measurement gives nothing, so a result of 12345 here would
    // show that the probe is still in place.
    platform::foundation::ScopedDirectoryOverride caches(platform::foundation::Directories::Kind::cacheHome,
                                                         tmp.path() / "missing");
    EXPECT_EQ(LFM3AudioConfig::freeDiskBytes(), std::nullopt);
}

}  // namespace
}  // namespace aurelon
