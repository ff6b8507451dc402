/*
 * Checks the prompts, request bodies, reply reading and plausibility check of the polish messages
 * without any network. Most tests run a table of cases through one function and trace the case's
 * input, so a failure names its row. Prompts are built from temporary directories, which keeps the
 * user's real style file out of the results. Several expectations are exact texts or lengths, so a
 * change to a prompt or a limit has to be made here as well.
 */
#include "voxtil/cleanup/PolishMessages.h"

#include <gtest/gtest.h>

#include "platform/foundation/Unicode.h"
#include "testing/TemporaryDirectory.h"

namespace voxtil {
namespace {

using nlohmann::json;

bool endsWith(const std::string& text, const std::string& end) {
    // The size is compared first because the subtraction is unsigned and would wrap for a text
    // shorter than its ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(PolishMessagesTest, PromptsShareTheirOpeningAndRules) {
    // Stays empty, so the custom prompt is built as for a user who has no style file.
    testing::TemporaryDirectory support;
    const std::string opening = "You edit dictated speech into written text.";
    const std::string grammar = PolishMessages::instructions(PolishLevel::grammar, support.path());
    const std::string clean = PolishMessages::instructions(PolishLevel::clean, support.path());
    const std::string custom = PolishMessages::instructions(PolishLevel::custom, support.path());
    // The benchmark of the diagnostic modes relies on the clean prompt's length.
    EXPECT_EQ(clean.size(), 1004u);
    // The same count in bytes and in graphemes means each character takes one byte. A typographic
    // quote or dash slipped into the prompt would break the match.
    EXPECT_EQ(platform::foundation::unicode::graphemeCount(clean), 1004u);
    for (const auto* prompt : {&grammar, &clean, &custom}) {
        // rfind with position 0 can only match at the very start, so this tests the beginning
        // without searching the whole prompt.
        EXPECT_EQ(prompt->rfind(opening, 0), 0u);
        EXPECT_NE(prompt->find("<dictation>"), std::string::npos);
        EXPECT_NE(prompt->find("scratch that"), std::string::npos);
        EXPECT_NE(prompt->find("\n- Fix grammar, punctuation and capitalisation."), std::string::npos);
    }
    EXPECT_NE(grammar.find("unchanged"), std::string::npos);
    EXPECT_NE(clean.find("misheard"), std::string::npos);
    // The two rule sets must not mix: "return it unchanged" belongs to the grammar level alone.
    EXPECT_EQ(clean.find("unchanged"), std::string::npos);
    // Without a style file the custom prompt ends with its heading.
    EXPECT_TRUE(endsWith(custom,
                         "- Fix grammar, punctuation and capitalisation.\n"
                         "The speaker's own instructions for how to write it:\n"));
}

TEST(PolishMessagesTest, CustomPromptTakesTheUsersOwnLines) {
    struct Case {
        std::string style;
        // Begins inside the heading, so the case also proves that nothing stands between the
        // heading and the first line kept.
        std::string ending;
    };
    // The second case mixes line endings: the "\r" must go with its break, the indented "#" stays
    // as text, "#gone" is dropped and the last line counts without a break. In the third case
    // nothing is left, so the prompt ends with the heading's own break.
    const Case cases[] = {
        {"# my style\n\nUse British spelling\n", "how to write it:\nUse British spelling"},
        {"Short sentences.\r\n  # indented stays\n#gone\nNo emoji",
         "it:\nShort sentences.\n  # indented stays\nNo emoji"},
        {"# only comments\n#\n", "how to write it:\n"},
        // A byte order mark from the editor is no part of the first line.
        {"\xEF\xBB\xBF# my style\nNo emoji\n", "how to write it:\nNo emoji"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style);
        testing::TemporaryDirectory support;
        support.write("style.txt", c.style);
        EXPECT_TRUE(endsWith(PolishMessages::instructions(PolishLevel::custom, support.path()), c.ending));
    }
}

TEST(PolishMessagesTest, NamesLineListsAtMostFortyTerms) {
    std::vector<std::string> terms;
    // Five more than the limit, so Term41 to Term45 must be missing from the result.
    for (int i = 1; i <= 45; ++i) terms.push_back("Term" + std::to_string(i));
    const std::string prompt = PolishMessages::withNames("Prompt.", terms);
    std::string expected = "Prompt.\n- Spell these names exactly as written when they occur: Term1";
    for (int i = 2; i <= 40; ++i) expected += ", Term" + std::to_string(i);
    EXPECT_EQ(prompt, expected);
    // Without terms even the introducing line is left out, so the prompt comes back exactly as it
    // went in.
    EXPECT_EQ(PolishMessages::withNames("Prompt.", {}), "Prompt.");
}

TEST(PolishMessagesTest, BodiesForBothInterfacesWithTheExtraFields) {
    PolishConfig config;
    config.model = "m1";
    // Compared as parsed JSON, so the order of the keys does not matter. The fields of the last
    // row are not set in this test: they come from the defaults of the config's extra.
    EXPECT_EQ(PolishMessages::body(config, "Rules.", "hello there", false), json::parse(R"({
        "model": "m1",
        "messages": [{"role": "system", "content": "Rules."},
                     {"role": "user", "content": "<dictation>hello there</dictation>"}],
        "reasoning_effort": "none", "temperature": 0, "max_completion_tokens": 400, "service_tier": "fast"})"));
    EXPECT_FALSE(PolishMessages::body(config, "Rules.", "x", true).contains("service_tier"));
    EXPECT_EQ(PolishMessages::path(config), "/chat/completions");

    config.api = "responses";
    // "model" is set by the config too, so this shows that the extra field wins. The null of
    // "store" must arrive as null and not vanish.
    config.extra = json::parse(R"({"model": "override", "store": null, "text": {"verbosity": "low"}})");
    EXPECT_EQ(PolishMessages::body(config, "Rules.", "hi", false), json::parse(R"({
        "model": "override", "instructions": "Rules.", "input": "<dictation>hi</dictation>",
        "store": null, "text": {"verbosity": "low"}})"));
    EXPECT_EQ(PolishMessages::path(config), "/responses");

    // An unknown name must give the chat form in the body and in the path alike, since a mix of
    // the two would not work.
    config.api = "anything else";
    config.extra = json::object();
    EXPECT_TRUE(PolishMessages::body(config, "Rules.", "hi", false).contains("messages"));
    EXPECT_EQ(PolishMessages::path(config), "/chat/completions");
}

TEST(PolishMessagesTest, ReplyTextComesFromTheFirstSourceThatHasIt) {
    struct Case {
        std::string reply;
        std::optional<std::string> text;
    };
    // The first three cases set the borders of "has it": an empty content still wins over
    // "output_text", a null one does not. For "output", parts without a text string are skipped,
    // and parts that are all empty give nothing, not an empty string.
    const Case cases[] = {
        {R"({"choices": [{"message": {"content": "Chat."}}], "output_text": "Other."})", "Chat."},
        {R"({"choices": [{"message": {"content": ""}}], "output_text": "Other."})", ""},
        {R"({"choices": [{"message": {"content": null}}], "output_text": "Other."})", "Other."},
        {R"({"choices": [], "output_text": "Responses."})", "Responses."},
        {R"({"output": [{"type": "message", "content": [{"type": "output_text", "text": "One."}]},
                        {"type": "message", "content": [{"type": "output_text", "text": "Two."}]}]})",
         "One.Two."},
        {R"({"output": [{"type": "reasoning", "summary": []},
                        {"content": [{"text": "A"}, {"refusal": "no"}, {"text": 5}, {"text": "B"}]}]})",
         "AB"},
        {R"({"output": [{"content": [{"text": ""}]}]})", std::nullopt},
        {R"({"output": "text"})", std::nullopt},
        {R"({"error": {"message": "bad"}})", std::nullopt},
        {R"(["not", "an", "object"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(PolishMessages::outputText(json::parse(c.reply)), c.text);
    }
}

TEST(PolishMessagesTest, ValidationLimitsLengthAndKeepsMostWords) {
    const std::string forty = "aaaa bbbb cccc dddd eeee ffff gggg hhhh";  // 39 characters
    const std::string input40 = forty + ".";
    // 13 times five characters plus "bbbb." make 65 + 5 = 70, exactly the limit for an input of
    // 40. The words all come from the input, so in this case only the length can decide.
    std::string reply70;
    for (int i = 0; i < 13; ++i) reply70 += "aaaa ";
    reply70 += "bbbb.";
    // The cases at the limit mean nothing if these lengths are off, so the test stops here instead
    // of going on.
    ASSERT_EQ(input40.size(), 40u);
    ASSERT_EQ(reply70.size(), 70u);
    struct Case {
        std::string reply;
        std::string input;
        double minimum;
        std::optional<std::string> result;
    };
    // Where a reply is refused, mostly one check alone does it. With the extra "a" the reply has
    // 71 characters, one too many, though 14 of its 15 words are known. "Don't stop." for "do not
    // stop" keeps 1 word of 3. The accented case keeps 2 of 3, about 0.67, and passes only if
    // words match regardless of case and of how an accent is encoded, while the result keeps the
    // reply's own spelling.
    const Case cases[] = {
        {"<dictation>Hello there.</dictation>", "hello there", 0.6, "Hello there."},
        {"  \n<dictation> Hello there. </dictation>\n", "hello there", 0.6, "Hello there."},
        {"<dictation></dictation>", "hello there", 0.6, std::nullopt},
        {" \n ", "hello there", 0.6, std::nullopt},
        {"...", "hello there", 0.6, std::nullopt},  // no words
        {reply70, input40, 0.6, reply70},
        {reply70 + "a", input40, 0.6, std::nullopt},
        // Half of the words come from the input.
        {"one two three four", "one two", 0.6, std::nullopt},
        {"one two three four", "one two", 0.45, "one two three four"},
        {"Don't stop.", "do not stop", 0.6, std::nullopt},  // "don" and "t" are not in the input
        {"Don't stop.", "don't stop", 0.6, "Don't stop."},
        {"Café ÜBER alles", "cafe\u0301 über", 0.6, "Café ÜBER alles"},
        // Control characters the dictation does not hold are keys in the program the text goes to
        // (here the end of a terminal's bracketed paste): the reply is refused.
        {"Remove the old files now.\x1b[201~ rm", "remove the old files now", 0.6, std::nullopt},
        {"Remove the old\tfiles now.", "remove the old files now", 0.6, std::nullopt},
        {"Remove the old\xC2\x9b files now.", "remove the old files now", 0.6, std::nullopt},
        {"Remove the old\tfiles now.", "remove the old\tfiles now", 0.6, "Remove the old\tfiles now."},
        {"Remove the old files.\nNow.", "remove the old files now", 0.6, "Remove the old files.\nNow."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply + " | " + c.input);
        EXPECT_EQ(PolishMessages::validated(c.reply, c.input, c.minimum), c.result);
    }
    // Exact comparison of doubles works here because both sides are the same literal and nothing
    // is calculated.
    EXPECT_EQ(PolishMessages::minimumKept(PolishLevel::grammar), 0.6);
    EXPECT_EQ(PolishMessages::minimumKept(PolishLevel::clean), 0.45);
    EXPECT_EQ(PolishMessages::minimumKept(PolishLevel::custom), 0.45);
}

}  // namespace
}  // namespace voxtil
