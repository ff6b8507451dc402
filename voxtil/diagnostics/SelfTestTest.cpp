/*
 * Runs SelfTest::run() against a scripted speech library, so the printed lines can be compared
 * word for word, timings included. The fixture and the library share one manual clock: loads,
 * decodes and boosting sessions advance it by fixed amounts, and those amounts come back as the
 * millisecond figures in the output. A test sets the clip lengths in `audio` and adjusts the
 * backend's text or errors. It then calls run() and checks `lines`, the exit status, and what the
 * backend noted in `calls` and `sessions`.
 */
#include "voxtil/diagnostics/SelfTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "testing/TemporaryDirectory.h"
#include "testing/locale/CommaDecimalLocale.h"

namespace voxtil {
namespace {

using platform::dispatch::ManualClock;
using namespace std::chrono_literals;

// A speech library whose recogniser "hears" a text chosen by the test for each sample count, takes
// virtual time per decode, and counts window-cache hits the way a growing recording would make them:
// every decode with a cache reuses the windows of the longest prefix decoded before with it.
class ScriptedBackend final : public SpeechBackend {
public:
    explicit ScriptedBackend(ManualClock& clock) : clock_(clock) {}

    // `withReuse` tells whether the decode was handed a window cache, so a test can make the plain
    // decode and the one after streaming give different texts.
    std::function<std::string(std::size_t samples, bool withReuse)> textFor = [](std::size_t, bool) {
        return std::string("hello from kubernetes");
    };
    std::exception_ptr loadError;
    std::exception_ptr transcribeError;
    bool ctcAvailable = true;
    // Virtual time each decode takes, in milliseconds.
    std::chrono::nanoseconds decodeTime = 250ms;

    struct Call {
        std::size_t samples;
        bool withReuse;
    };
    // Holds decodes of non-silent audio that did not throw, in order; the warm-up leaves no entry.
    std::vector<Call> calls;
    std::vector<std::vector<std::string>> sessions;  // the term texts of every boosting session built

    class Models final : public ModelSet {};
    class Ctc final : public CtcModelSet {};
    class State final : public DecoderState {};
    class Reuse final : public WindowReuse {
    public:
        // Sample count of the longest recording decoded so far with this cache.
        std::size_t longest = 0;
        std::int64_t hits = 0;
        WindowReuseStatistics statistics() const override { return {hits, 0, 0, 0}; }
    };
    class Boost final : public BoostingSession {
    public:
        std::optional<RescoreOutput> rescore(const std::string& text, const std::vector<TokenTiming>&,
                                             const std::vector<float>&) override {
            // Spells the heard name the way the dictionary writes it.
            const std::string heard = "kubernetes";
            // The search is case-sensitive and handles the first occurrence alone. Without a match
            // the result is empty rather than an unmodified copy, so a text without the name
            // counts as not rescored.
            const auto at = text.find(heard);
            if (at == std::string::npos) return std::nullopt;
            RescoreOutput output;
            output.text = text.substr(0, at) + "Kubernetes" + text.substr(at + heard.size());
            output.replacements.push_back({std::string("Kubernetes"), true});
            output.wasModified = true;
            return output;
        }
    };
    class Recogniser final : public Recognizer {
    public:
        explicit Recogniser(ScriptedBackend& owner) : owner_(owner) {}
        void loadModels(std::shared_ptr<ModelSet>) override {}
        int decoderLayerCount() override { return 2; }
        RecognitionResult transcribe(const std::vector<float>& samples, DecoderState&, WindowReuse* reuse) override {
            // The transcriber's warm-up decodes silence; the test's audio is never silent.
            const bool warmUp = std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; });
            // Returns before the error check, the clock and the call log. The warm-up therefore
            // succeeds even with `transcribeError` set, adds nothing to load_and_warm_ms and does
            // not disturb the tests that count decodes.
            if (warmUp) return {"", std::nullopt};
            if (owner_.transcribeError) std::rethrow_exception(owner_.transcribeError);
            owner_.clock_.advance(owner_.decodeTime);
            // A null `reuse` makes the cast null too, so a plain decode skips the cache
            // bookkeeping.
            if (auto* cache = dynamic_cast<Reuse*>(reuse)) {
                // 17-second windows: a window fully inside the earlier prefix is reused.
                cache->hits += static_cast<std::int64_t>(cache->longest / 272'000);
                // Updated after the hits are counted, so a decode is credited for earlier audio
                // and not for its own. Decoding 272,000, then 288,000, then 296,000 samples adds
                // 0, 1 and 1 hits, 2 in total.
                cache->longest = std::max(cache->longest, samples.size());
            }
            owner_.calls.push_back({samples.size(), reuse != nullptr});
            RecognitionResult result;
            result.text = owner_.textFor(samples.size(), reuse != nullptr);
            // One fixed timing is enough here, because Boost::rescore() ignores the timings.
            result.tokenTimings = std::vector<TokenTiming>{{1, "x", 0, 0.1, 0.9f}};
            return result;
        }

    private:
        ScriptedBackend& owner_;
    };

    std::shared_ptr<ModelSet> downloadAndLoadAsrModels(ModelVersion, EncoderPrecision,
                                                       std::function<void(double)> progress,
                                                       std::stop_token) override {
        if (progress) progress(1.0);
        clock_.advance(1500ms);
        // Thrown after the progress report and the clock step, so a failing load takes the same
        // 1500 ms as a good one.
        if (loadError) std::rethrow_exception(loadError);
        return std::make_shared<Models>();
    }
    std::shared_ptr<Recognizer> makeRecognizer() override { return std::make_shared<Recogniser>(*this); }
    std::unique_ptr<DecoderState> makeDecoderState(int) override { return std::make_unique<State>(); }
    std::shared_ptr<WindowReuse> makeWindowReuse(int) override { return std::make_shared<Reuse>(); }
    std::shared_ptr<CtcModelSet> downloadAndLoadCtcModels(CtcVariant, std::stop_token) override {
        // The clock moves before the failure, which is why load_ms=40 is expected both with and
        // without CTC models.
        clock_.advance(40ms);
        if (!ctcAvailable) throw std::runtime_error("no CTC models here");
        return std::make_shared<Ctc>();
    }
    std::shared_ptr<BoostingSession> makeBoostingSession(const VocabularyContext& vocabulary,
                                                         std::shared_ptr<CtcModelSet>) override {
        // The cost of building one session; it appears as vocabulary_prepare_ms=7 when there are
        // terms, and as 0 when no session is built.
        clock_.advance(7ms);
        std::vector<std::string> texts;
        for (const auto& term : vocabulary.terms) texts.push_back(term.text);
        sessions.push_back(texts);
        return std::make_shared<Boost>();
    }

private:
    ManualClock& clock_;
};

class SelfTestRunTest : public ::testing::Test {
protected:
    SelfTestRunTest() : backend(std::make_shared<ScriptedBackend>(clock)) {}

    // Builds a new Transcriber over the same backend on each call, so the model load and its
    // output line repeat. `lines` and `calls` are not cleared here: a test that calls run() more
    // than once clears what it compares.
    int run(const std::vector<std::string>& paths, std::optional<std::string> terms = std::nullopt,
            ModelChoice model = ModelChoice::wren3Clean) {
        SelfTest::RunContext context;
        context.transcriber = std::make_shared<Transcriber>(backend, clock);
        context.model = model;
        context.supportDirectory = support.path();
        context.terms = std::move(terms);
        context.readAudio = [this](const std::filesystem::path& path) {
            auto found = audio.find(path.string());
            // A path the test did not register acts as an unreadable file, and the message ends up
            // in the "selftest failed" line.
            if (found == audio.end()) throw std::runtime_error("cannot open " + path.string());
            // The constant must differ from zero, or the recogniser would take the clip for the
            // warm-up's silence.
            return std::vector<float>(found->second, 0.1f);
        };
        context.clock = &clock;
        context.print = [this](const std::string& line) { lines.push_back(line); };
        return SelfTest::run(paths, context);
    }

    // Declared before `backend`, which keeps a reference to it: members are built in this order
    // and destroyed in reverse, so the clock outlives the fixture's use of the backend.
    ManualClock clock;
    std::shared_ptr<ScriptedBackend> backend;
    testing::TemporaryDirectory support;
    std::map<std::string, std::size_t> audio;  // path -> sample count
    std::vector<std::string> lines;
};

TEST_F(SelfTestRunTest, WithoutFilesOnlyTheModelLineIsPrinted) {
    EXPECT_EQ(run({}, std::nullopt, ModelChoice::v2), 0);
    EXPECT_EQ(lines, std::vector<std::string>{"model=v2 load_and_warm_ms=1500"});
}

// Empty pieces between commas are dropped, yet passing a term list at all still loads the CTC
// models. With no term left, no session is built and the prepare time stays 0.
TEST_F(SelfTestRunTest, TermsThatAreOnlyCommasGiveNoTermsButBothVocabularyLines) {
    EXPECT_EQ(run({}, std::string(",,")), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"model=wren3Clean load_and_warm_ms=1500",
                                               "vocabulary_model_loaded=true load_ms=40",
                                               "vocabulary_prepare_ms=0 terms=0"}));
}

TEST_F(SelfTestRunTest, AFileGetsItsPlainBoostedAndReplayedDecodes) {
    // The replacement shows up in the "new line" and "mid line" outputs; the boosted and raw lines
    // keep "yeeros".
    support.write("dictionary.txt", "yeeros => Gyros\n");
    // 48,800 samples at 16 kHz are 3.05 s, which the clip line shows as 3.0.
    audio["/audio/talk.wav"] = 16'000 * 3 + 800;
    backend->textFor = [](std::size_t, bool) { return std::string("hello from kubernetes and yeeros"); };
    EXPECT_EQ(run({"/audio/talk.wav"}, std::string("Kubernetes, Lisinopril")), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "model=wren3Clean load_and_warm_ms=1500",
                         "vocabulary_model_loaded=true load_ms=40",
                         "vocabulary_prepare_ms=7 terms=2",
                         "  boosted (first) ms=250 replaced=[\"Kubernetes\"]: Hello from Kubernetes and yeeros",
                         "  boosted (second) ms=250 replaced=[\"Kubernetes\"]: Hello from Kubernetes and yeeros",
                         "clip=talk.wav audio_s=3.0 decode_ms=250 decode_after_streaming_ms=250 reused_windows=0 "
                         "same_text=true",
                         "  screen terms: []",
                         "  raw:      hello from kubernetes and yeeros",
                         "  new line: Hello from kubernetes and Gyros",
                         "  mid line:  Hello from kubernetes and Gyros",
                     }));
    // The term after the comma keeps its space; boosting is on only around the boosted decodes.
    // (once at the start, and again for the boosted decodes after the plain one switched it off).
    ASSERT_EQ(backend->sessions.size(), 2u);
    EXPECT_EQ(backend->sessions[0], (std::vector<std::string>{"Kubernetes", " Lisinopril"}));
    // The second session is built from the same terms, and its 7 ms are not part of the 250 ms
    // printed for the boosted decodes.
    EXPECT_EQ(backend->sessions[1], backend->sessions[0]);
}

TEST_F(SelfTestRunTest, LongRecordingsAreReplayedAsAGrowingRecordingFirst) {
    // Pairs a clip length with the prefixes expected before the full decode. In the last row the
    // clip has 296,000 samples: 288,000 still fits, while another step of 16,000 would reach
    // 304,000 and pass the end.
    const std::pair<std::size_t, std::vector<std::size_t>> table[] = {
        {272'000, {}},                    // exactly the first prefix: not replayed
        {272'001, {272'000}},             // one sample longer: the prefix once
        {272'000 + 24'000, {272'000, 288'000}},  // 1.5 s longer: two prefixes
    };
    for (const auto& [count, prefixes] : table) {
        SCOPED_TRACE(count);
        // The rows share one backend and one fixture, so the notes of the previous row have to go
        // before lines.at(1) and the call list are read.
        backend->calls.clear();
        lines.clear();
        audio["long.wav"] = count;
        ASSERT_EQ(run({"long.wav"}), 0);
        // Collects the decodes with a cache that are shorter than the clip; the full-length
        // decodes are told apart by their sample count.
        std::vector<std::size_t> replayed;
        for (const auto& call : backend->calls)
            if (call.withReuse && call.samples != count) replayed.push_back(call.samples);
        EXPECT_EQ(replayed, prefixes);
        ASSERT_FALSE(backend->calls.empty());
        // The decode of the whole clip with the cache has to come last, or it would find no
        // windows left by the prefixes.
        EXPECT_EQ(backend->calls.back().samples, count);
        EXPECT_TRUE(backend->calls.back().withReuse);
        // Each cached decode after the first reuses one window at these lengths, so the hits equal
        // the number of prefixes: 0, 1 and 2 for the three rows.
        const std::string reused = prefixes.empty() ? "reused_windows=0" : "reused_windows=" + std::to_string(prefixes.size());
        EXPECT_NE(lines.at(1).find(reused), std::string::npos) << lines.at(1);
    }
}

// The texts differ by a final full stop alone, which shows that the comparison takes punctuation
// into account.
TEST_F(SelfTestRunTest, ADifferentTextAfterStreamingShowsAsNotTheSame) {
    audio["a.wav"] = 16'000;
    backend->textFor = [](std::size_t, bool withReuse) {
        return std::string(withReuse ? "hello world." : "hello world");
    };
    ASSERT_EQ(run({"a.wav"}), 0);
    EXPECT_EQ(lines.at(1), "clip=a.wav audio_s=1.0 decode_ms=250 decode_after_streaming_ms=250 reused_windows=0 "
                           "same_text=false");
}

TEST_F(SelfTestRunTest, ClipLengthsIgnoreTheLocale) {
    // Scripts read these lines; a desktop locale with a decimal comma must not reach them.
    ::testing::CommaDecimalLocale locale;
    // Stops the test when the locale is not active, since the check below would then pass without
    // proving anything.
    ASSERT_TRUE(locale.cLocaleActive()) << "no comma-decimal locale could be made (the locales package)";
    // 24,000 samples are 1.5 s, a length whose fraction would print as "1,5" under the comma
    // locale.
    audio["a.wav"] = 24'000;
    ASSERT_EQ(run({"a.wav"}), 0);
    EXPECT_EQ(lines.at(1).rfind("clip=a.wav audio_s=1.5 ", 0), 0u) << lines.at(1);
}

TEST_F(SelfTestRunTest, WithoutCtcModelsTheBoostedDecodesRunUnboosted) {
    backend->ctcAvailable = false;
    audio["a.wav"] = 8'000;
    ASSERT_EQ(run({"a.wav"}, std::string("Kubernetes")), 0);
    EXPECT_EQ(lines.at(1), "vocabulary_model_loaded=false load_ms=40");
    // Nothing boosted; the term tidy alone restores the term's spelling.
    EXPECT_EQ(lines.at(3), "  boosted (first) ms=250 replaced=[]: Hello from Kubernetes");
    // Without CTC models no session may be requested, even though a term was given.
    EXPECT_TRUE(backend->sessions.empty());
}

TEST_F(SelfTestRunTest, FailuresEndTheRunWithTheirLineAndStatusOne) {
    audio["good.wav"] = 16'000;
    EXPECT_EQ(run({"good.wav", "missing.wav", "good.wav"}), 1);
    // One model line, five lines for good.wav (clip, screen terms, raw, new line, mid line) and
    // the failure line. The second good.wav adds nothing, because the run ends at the first
    // failing file.
    ASSERT_EQ(lines.size(), 1u + 5u + 1u);
    EXPECT_EQ(lines.back(), "selftest failed: cannot open missing.wav");

    lines.clear();
    // The warm-up ignores this error, so the model line is still printed and the failure comes
    // with the first real decode.
    backend->transcribeError = std::make_exception_ptr(std::runtime_error("decoder broke"));
    EXPECT_EQ(run({"good.wav"}), 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"model=wren3Clean load_and_warm_ms=1500",
                                               "selftest failed: decoder broke"}));

    lines.clear();
    // `transcribeError` is still set from the step above, but the load fails first, so its message
    // is the one reported and no model line appears.
    backend->loadError = std::make_exception_ptr(std::runtime_error("model set incomplete"));
    EXPECT_EQ(run({"good.wav"}), 1);
    EXPECT_EQ(lines, std::vector<std::string>{"selftest failed: model set incomplete"});
}

}  // namespace
}  // namespace voxtil
