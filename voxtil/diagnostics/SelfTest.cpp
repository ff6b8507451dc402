/*
 * Runs the transcriber over a list of audio files and prints timings and texts for comparison. The
 * model is loaded first, then the optional vocabulary. Each file is then decoded plainly, with
 * boosted terms if there are any, and once more after an imitated growing recording. The
 * vocabulary is cleared around these passes so that the plain and the final text are made under
 * the same conditions. The first exception from loading the model or handling a file ends the run
 * with 1.
 */
#include "voxtil/diagnostics/SelfTest.h"

#include <exception>

#include "platform/foundation/DecimalText.h"
#include "voxtil/cleanup/RuleTidy.h"
#include "voxtil/dictation/FieldContext.h"
#include "voxtil/dictation/ScreenTerms.h"
#include "voxtil/dictation/UserDictionary.h"

namespace voxtil {

namespace {

// Samples per second; `audio_s` is right only if readAudio delivers this rate.
constexpr std::size_t sampleRate = 16'000;
// The imitated growing recording: a first prefix of 17 s, then one more second per step.
constexpr std::size_t firstPrefix = 272'000;
constexpr std::size_t prefixStep = 16'000;
constexpr int reuseCapacity = 16;
constexpr int screenTermLimit = 40;
constexpr const char* midLineText = "I told them that";

// Each piece between commas is one term exactly as written (spaces kept); empty pieces are dropped.
std::vector<VocabTerm> termsFrom(const std::string& value) {
    std::vector<VocabTerm> terms;
    std::size_t start = 0;
    // For "a,, b" the pieces are "a", an empty one that is dropped, and " b" with its space.
    // `start` then becomes 6, past the size of 5, and the loop ends.
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        if (end > start) terms.push_back(VocabTerm{value.substr(start, end - start), {}});
        start = end + 1;
    }
    return terms;
}

FieldContext contextWith(std::string textBefore) {
    FieldContext context;
    context.textBefore = std::move(textBefore);
    return context;
}

std::string ms(double milliseconds) {
    return std::to_string(DiagnosticOutput::ms(milliseconds));
}

}  // namespace

int SelfTest::run(const std::vector<std::string>& paths, const RunContext& context) {
    const Print& print = context.print;
    platform::dispatch::Clock& clock = context.clock ? *context.clock : platform::dispatch::SystemClock::shared();
    Transcriber& transcriber = *context.transcriber;
    const auto fail = [&context](const std::exception& error) {
        DiagnosticOutput::problemOr(context.problem, context.print)(std::string("selftest failed: ") + error.what());
        return 1;
    };

    try {
        // This time comes from load() itself, not from the clock used for the other figures.
        const double loadMs = transcriber.load(context.model, [](double) {});
        print("model=" + std::string(rawValue(context.model)) + " load_and_warm_ms=" + ms(loadMs));
    } catch (const std::exception& error) {
        return fail(error);
    }

    const UserDictionary dictionary(context.supportDirectory / "dictionary.txt");
    const RuleTidy dictionaryTidy(dictionary, {});

    std::vector<VocabTerm> terms;
    // Terms that are set but hold no piece still print the vocabulary lines, with terms=0, and
    // skip the boosted passes below.
    if (context.terms) {
        terms = termsFrom(*context.terms);
        Stopwatch loadWatch(clock);
        // The answer is just reported; the run goes on when it is false.
        const bool available = transcriber.loadVocabularyModel();
        print(std::string("vocabulary_model_loaded=") + DiagnosticOutput::boolean(available) +
              " load_ms=" + ms(loadWatch.elapsedMs()));
        Stopwatch prepareWatch(clock);
        transcriber.prepareVocabulary(terms);
        print("vocabulary_prepare_ms=" + ms(prepareWatch.elapsedMs()) + " terms=" + std::to_string(terms.size()));
    }

    const FieldContext fieldStart = contextWith("");
    const FieldContext midLine = contextWith(midLineText);

    for (const auto& path : paths) {
        try {
            const std::vector<float> samples = context.readAudio(std::filesystem::path(path));
            const std::size_t n = samples.size();

            Stopwatch plainWatch(clock);
            // Inside the timed span, so decode_ms includes clearing the terms.
            transcriber.prepareVocabulary({});
            const std::string plain = transcriber.transcribe(samples, nullptr).text;
            const double decodeMs = plainWatch.elapsedMs();

            if (!terms.empty()) {
                transcriber.prepareVocabulary(terms);
                // The same samples twice, so a cost paid only by the first pass shows up as a
                // difference.
                for (const char* label : {"first", "second"}) {
                    Stopwatch boostedWatch(clock);
                    const Transcriber::Output output = transcriber.transcribe(samples, nullptr);
                    // A dictionary of the given terms alone, so the user's own entries do not
                    // affect the boosted text.
                    UserDictionary termsOnly;
                    termsOnly.terms = terms;
                    const RuleTidy termTidy(termsOnly, {});
                    const std::string tidied = termTidy.fit(termTidy.clean(output.text), fieldStart);
                    const double boostedMs = boostedWatch.elapsedMs();
                    print(std::string("  boosted (") + label + ") ms=" + ms(boostedMs) +
                          " replaced=" + DiagnosticOutput::list(output.boosted) + ": " + tidied);
                }
                // Without this the passes below would be boosted, and same_text would compare
                // unlike results.
                transcriber.prepareVocabulary({});
            }

            // Made anew for each clip, so no window is carried over from another one.
            const std::shared_ptr<SpeechBackend::WindowReuse> reuse =
                transcriber.backend().makeWindowReuse(reuseCapacity);
            // A clip of 17 s or less skips the imitation, and its final pass starts with nothing
            // stored.
            if (n > firstPrefix) {
                // A clip of 20 s has 320,000 samples, which gives prefixes of 272,000, 288,000 and
                // 304,000. The full length is left to the timed pass below.
                for (std::size_t k = firstPrefix; k < n; k += prefixStep) {
                    // The text is dropped; the pass is made for what it leaves in `reuse`.
                    transcriber.transcribe(std::vector<float>(samples.begin(), samples.begin() +
                                                                                   static_cast<std::ptrdiff_t>(k)),
                                           reuse.get());
                }
            }
            Stopwatch finalWatch(clock);
            const std::string final = transcriber.transcribe(samples, reuse.get()).text;
            const double afterStreamingMs = finalWatch.elapsedMs();
            const SpeechBackend::WindowReuseStatistics statistics = reuse->statistics();

            // The count is converted before dividing, so 280,000 samples print as 17.5 and not 17.
            // same_text compares the raw texts, before any tidying.
            print("clip=" + std::filesystem::path(path).filename().string() +
                  " audio_s=" + platform::foundation::fixedDecimal(static_cast<double>(n) / sampleRate, 1) +
                  " decode_ms=" + ms(decodeMs) + " decode_after_streaming_ms=" + ms(afterStreamingMs) +
                  " reused_windows=" + std::to_string(statistics.hits) +
                  " same_text=" + DiagnosticOutput::boolean(final == plain));
            print("  screen terms: " + DiagnosticOutput::list(ScreenTerms::extract(plain, screenTermLimit)));
            print("  raw:      " + plain);
            // The same cleaned text is fitted twice, to an empty field and after the words in
            // `midLineText`, to show what the context changes.
            print("  new line: " + dictionaryTidy.fit(dictionaryTidy.clean(plain), fieldStart));
            print("  mid line: " + dictionaryTidy.fit(dictionaryTidy.clean(plain), midLine));
        } catch (const std::exception& error) {
            // The remaining files are not tried; lines already printed stay.
            return fail(error);
        }
    }
    // Also the result for an empty list of paths, and when same_text was false: differences are
    // printed, not counted as failures.
    return 0;
}

}  // namespace voxtil
