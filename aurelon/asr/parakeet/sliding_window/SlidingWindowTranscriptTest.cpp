/*
 * Checks the transcript rules mainly through one table, in which a case pairs starting texts with
 * a step to run and the texts and output expected afterwards. Small factory lambdas build the
 * steps, so calls with different signatures share one function type that takes the transcript and
 * returns a string. A second test calls the static helpers directly for edges that need no
 * transcript state.
 */
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowTranscript.h"

#include <gtest/gtest.h>

#include <functional>

#include "aurelon/asr/parakeet/vocabulary/VocabularyTestLog.h"

namespace aurelon {
namespace {

using T = SlidingWindowTranscript;

// A missing word and an empty word are different inputs, hence the optional; shouldReplace
// defaults to true so that a test spells it out just when the replacement is meant to be ignored.
RescoringResult replacement(std::string original, std::optional<std::string> word,
                            bool shouldReplace = true) {
    RescoringResult r;
    r.originalWord = std::move(original);
    r.replacementWord = std::move(word);
    r.shouldReplace = shouldReplace;
    return r;
}

// Sets the one field of the result that updateTranscriptionState reads.
ASRResult resultWithConfidence(float confidence) {
    ASRResult result;
    result.confidence = confidence;
    return result;
}

TEST(SlidingWindowTranscriptTest, EveryRuleOnItsExample) {
    // Both transcripts are given before and after, so a case also proves that the one it does not
    // mean to touch stays as it was.
    struct Case {
        const char* name;
        std::string confirmed, volatileText;
        // Returns what the rule gives out: the text handed on, a rendering, or the line it logged.
        std::function<std::string(T&)> step;
        // The output is compared even for steps that yield nothing, which return an empty string.
        std::string expectedConfirmed, expectedVolatile, expectedOutput;
    };
    // One capture serves the whole table, so messages pile up across cases and lastLine must look
    // at the back of the list.
    testlog::CapturedLog log;
    const auto lastLine = [&] {
        const auto lines = log.messages("SlidingWindowASR");
        return lines.empty() ? std::string() : lines.back();
    };
    // The returned step copies its arguments, because it runs later in the loop, after this call's
    // parameters are gone.
    const auto join = [](std::string window, std::string raw, std::string previous) {
        return [=](T& t) { return t.joinMidWordWindow(window, raw, previous); };
    };
    // A window after `seconds` of audio, with a minimum context of 10 s; gives the line it logged.
    const auto apply = [&](std::string text, bool confirm, std::string separator, double seconds = 12.0,
                           float confidence = 0.9f) {
        // lastLine is held by reference, which works because it lives in the test body and
        // outlasts the table; the other values are copied.
        return [=, &lastLine](T& t) {
            t.updateTranscriptionState(resultWithConfidence(confidence), text, confirm, separator, seconds,
                                       10.0, AppLogger("SlidingWindowASR"));
            return lastLine();
        };
    };
    // The transcript parameter is ignored since the rule is static; it is there to fit the step's
    // type.
    const auto render = [](std::string text, std::vector<RescoringResult> replacements) {
        return [=](T&) { return T::renderingReplacements(text, replacements); };
    };
    // Turns an absent result into "(none)", so the table can tell it apart from an empty string.
    const auto lastWord = [](std::string raw, std::string rendered,
                             std::vector<RescoringResult> replacements) {
        return [=](T&) { return T::renderedLastWord(raw, rendered, replacements).value_or("(none)"); };
    };
    const std::vector<RescoringResult> quorvel{replacement("core vel", "Quorvel")};
    // Fills the memory of the previous window before retracting, as a caller has to. By default
    // that memory is empty, leaving the raw dropped text as the sole candidate.
    const auto retract = [](std::string dropped, std::string separator,
                            std::vector<RescoringResult> replacements = {},
                            std::optional<std::string> lastWord = std::nullopt) {
        return [=](T& t) {
            t.lastWindowReplacements = replacements;
            t.lastWindowRenderedLastWord = lastWord;
            t.retractSupersededText(dropped, separator);
            return std::string();
        };
    };
    // Some values sit on a boundary of the rules. 4.04 seconds is below the minimum of 10 and is
    // logged as 4.0, while 12 seconds passes it, so the reason becomes low confidence even at 0.9.
    // "Core." matches the raw word "core" once case and the full stop are dropped. With the
    // separator "", "two" is cut from "onetwo", yet the remembered "Quorvel" is not tried, so
    // "deploy to Quorvel" stays whole.
    const Case cases[] = {
        {"fragment glued onto the word it continues", "", "the quick bro", join("wn fox", "wn fox", "bro"),
         "", "the quick brown", "fox"},
        {"a replaced word keeps only the punctuation", "", "deploy to Quorvel",
         join("vel, then", "vel, then", "quor"), "", "deploy to Quorvel,", "then"},
        {"a punctuation fragment is glued whole", "", "it was bro", join(", and then", ", and then", "bro"),
         "", "it was bro,", "and then"},
        {"a first word rewritten by rescoring is left alone", "", "the quick bro",
         join("Quorvel fox", "wn fox", "bro"), "", "the quick bro", "Quorvel fox"},
        {"with nothing volatile the confirmed text is continued", "hello wor", "",
         join("ld again", "ld again", "wor"), "hello world", "", "again"},
        {"with no text at all the window passes unchanged", "", "", join("wn fox", "wn fox", "bro"), "", "",
         "wn fox"},
        {"an empty window passes unchanged", "", "the bro", join("", "", "bro"), "", "the bro", ""},
        {"a confident window promotes the volatile text", "one", "two three", apply("four", true, " "),
         "one two three", "four",
         "CONFIRMED (0.9, 12.0s context): promoted to confirmed; new volatile 'four'"},
        {"the unspaced separator joins without a space", "one", "two three", apply("four", true, ""),
         "onetwo three", "four",
         "CONFIRMED (0.9, 12.0s context): promoted to confirmed; new volatile 'four'"},
        {"a confident window over nothing volatile", "one", "", apply("x", true, " "), "one", "x",
         "CONFIRMED (0.9, 12.0s context): promoted to confirmed; new volatile 'x'"},
        {"a first confirmation has no confirmed text to join", "", "two", apply("x", true, " "), "two", "x",
         "CONFIRMED (0.9, 12.0s context): promoted to confirmed; new volatile 'x'"},
        {"an unconfirmed window after 12 s", "one", "two", apply("three", false, " ", 12.0, 0.5f), "one",
         "two three", "VOLATILE (0.5): low confidence - updated volatile 'three'"},
        {"an unconfirmed window after 4 s", "", "two", apply("three", false, " ", 4.04), "", "two three",
         "VOLATILE (0.9): insufficient context (4.0s) - updated volatile 'three'"},
        {"an unconfirmed empty window adds nothing", "", "two", apply("", false, " "), "", "two",
         "VOLATILE (0.9): low confidence - updated volatile ''"},
        {"superseded text leaves the end of the volatile text", "", "the cat sat", retract("sat", " "), "",
         "the cat", ""},
        {"superseded text that is all the volatile text", "", "sat", retract("sat", " "), "", "", ""},
        {"superseded text found in the confirmed text", "on the mat sat", "the cat", retract("sat", " "),
         "on the mat", "the cat", ""},
        {"superseded text only in the middle stays", "the sat mat", "", retract("sat", " "), "the sat mat",
         "", ""},
        {"unspaced superseded text needs no separator", "", "onetwo", retract("two", ""), "", "one", ""},
        {"superseded text found as the previous window rendered it", "", "i use Quorvel",
         retract("core vel", " ", {replacement("core vel", "Quorvel")}), "", "i use", ""},
        {"superseded text found as the previous window's last word", "", "deploy to Quorvel",
         retract("quor", " ", {}, "Quorvel"), "", "deploy to", ""},
        {"the last word is no candidate for unspaced text", "", "deploy to Quorvel",
         retract("quor", "", {}, "Quorvel"), "", "deploy to Quorvel", ""},
        {"a replacement renders its span", "", "", render("i use core vel daily", quorvel), "", "",
         "i use Quorvel daily"},
        {"only the last occurrence of a span is rendered", "", "", render("core vel or core vel", quorvel),
         "", "", "core vel or Quorvel"},
        {"the last word as a replacement renders it", "", "",
         lastWord("ask core", "ask core", {replacement("Core.", "Quorvel")}), "", "", "Quorvel"},
        {"the last word without a matching replacement", "", "",
         lastWord("ask core", "ask Kor", {replacement("x", "Y")}), "", "", "Kor"},
        {"no last word without raw words", "", "", lastWord("", "ask", {}), "", "", "(none)"},
    };
    for (const auto& c : cases) {
        // Adds the case's name to a failure message, since the expectations below are shared by
        // the whole table.
        SCOPED_TRACE(c.name);
        // A new transcript for each case keeps remembered replacements from leaking into the next
        // one.
        T transcript;
        transcript.confirmedTranscript = c.confirmed;
        transcript.volatileTranscript = c.volatileText;
        // The step has to run first, because the two checks after it look at the state it leaves
        // behind.
        EXPECT_EQ(c.step(transcript), c.expectedOutput);
        EXPECT_EQ(transcript.confirmedTranscript, c.expectedConfirmed);
        EXPECT_EQ(transcript.volatileTranscript, c.expectedVolatile);
    }
}

TEST(SlidingWindowTranscriptTest, RenderingEdgesAndWords) {
    const std::vector<RescoringResult> quorvel{replacement("core vel", "Quorvel")};
    // Runs of spaces disappear on both sides of the match: the text splits into i, use, core, vel,
    // the last two become Quorvel, and single spaces join the result.
    EXPECT_EQ(T::renderingReplacements("i  use core  vel", quorvel), "i use Quorvel");
    // Not kept, no word, or a span longer than the text: nothing to render.
    EXPECT_EQ(T::renderingReplacements("core vel", {replacement("core vel", "Quorvel", false)}), "core vel");
    // A missing word is passed over before any span is looked for, so the text keeps its original
    // words.
    EXPECT_EQ(T::renderingReplacements("core vel", {replacement("core vel", std::nullopt)}), "core vel");
    // One word against a span of two: the length check skips the replacement before the start
    // index is computed.
    EXPECT_EQ(T::renderingReplacements("vel", quorvel), "vel");
    // Words are compared exactly here, unlike in renderedLastWord, which lower-cases both sides.
    EXPECT_EQ(T::renderingReplacements("Core vel", quorvel), "Core vel");

    // The replacement names the raw last word but offers an empty one, so the result falls back to
    // "Kor" from the rendered text.
    EXPECT_EQ(T::renderedLastWord("ask core", "ask Kor", {replacement("core", "")}), "Kor");
    // Raw words exist but the rendered text has none, which gives no value, not an empty string.
    EXPECT_EQ(T::renderedLastWord("ask", "", {}), std::nullopt);

    // The separator appears just when both sides have text; the first three calls would otherwise
    // return a leading or trailing space.
    EXPECT_EQ(T::appendingVolatile("", "", " "), "");
    EXPECT_EQ(T::appendingVolatile("a", "", " "), "a");
    EXPECT_EQ(T::appendingVolatile("", "b", " "), "b");
    EXPECT_EQ(T::appendingVolatile("a", "b", ""), "ab");
    // Outer and doubled spaces produce no empty words, while the tab and the line break stay
    // inside theirs.
    EXPECT_EQ(T::words(" a\tb  c\n "), (std::vector<std::string>{"a\tb", "c\n"}));
}

}  // namespace
}  // namespace aurelon
