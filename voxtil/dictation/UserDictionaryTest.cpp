/*
 * Checks how dictionary text becomes terms and replacements, by calling parse on strings and by
 * building a UserDictionary from files in a temporary folder. A plain line gives a term; a line
 * with an arrow gives a term whose alias is the left side and, unless that side is empty, a
 * replacement as well. Results are compared as whole vectors, so order and duplicates count. Input
 * that gives neither must equal a default-built UserDictionary.
 */
#include "voxtil/dictation/UserDictionary.h"

#include <gtest/gtest.h>

#include "testing/TemporaryDirectory.h"

namespace voxtil {
namespace {

using Aliases = std::vector<std::string>;

TEST(UserDictionaryTest, TheTemplateIsThirteenCommentLinesAndYieldsNothing) {
    const std::string_view text = UserDictionary::templateText;
    // The exact size makes an edit that changes the template's length fail here, so text and test
    // have to change together.
    EXPECT_EQ(text.size(), 369u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
    // The first line is 58 bytes long, its line break included.
    EXPECT_EQ(text.substr(0, 58), "# Voxtil dictionary. Changes apply to the next dictation.\n");
    // The template's own example holds an arrow yet must not become a rule: the leading # takes
    // the line out before the arrow counts.
    EXPECT_NE(text.find("\n#   yeeros => Gyros\n"), std::string::npos);
    EXPECT_EQ(UserDictionary::parse(text), UserDictionary());
}

TEST(UserDictionaryTest, TermsAliasesAndReplacements) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<VocabTerm> terms;
        std::vector<Replacement> replacements;
    };
    // Terms match without regard to case and keep their first spelling, while a replacement keeps
    // the spelling of its own line: Lisinopril stays the term, yet the replacement writes
    // lisinopril.
    const Case cases[] = {
        {"a later spelling adds nothing", "Kubernetes\nkubernetes\n", {{"Kubernetes", {}}}, {}},
        {"aliases collect on one term",
         "cube control => kubectl\nkube cuddle => kubectl\n",
         {{"kubectl", Aliases{"cube control", "kube cuddle"}}},
         {{"cube control", "kubectl"}, {"kube cuddle", "kubectl"}}},
        {"an empty heard part makes an empty alias and no replacement",
         "=> Gyros\n",
         {{"Gyros", Aliases{""}}},
         {}},
        {"an empty heard part for a known term adds nothing", "Gyros\n=> Gyros\n", {{"Gyros", {}}}, {}},
        {"an empty wanted part drops the line", "yeeros =>\n", {}, {}},
        {"the first arrow splits", "a => b => c\n", {{"b => c", Aliases{"a"}}}, {{"a", "b => c"}}},
        {"indented comments are comments",
         "  # note\nnote # not a comment\n",
         {{"note # not a comment", {}}},
         {}},
        {"a replacement of a known term adds an alias and a replacement",
         "Lisinopril\nlisa no pill => lisinopril\n",
         {{"Lisinopril", Aliases{"lisa no pill"}}},
         {{"lisa no pill", "lisinopril"}}},
        {"duplicates stay",
         "yeeros => Gyros\nyeeros => Gyros\n",
         {{"Gyros", Aliases{"yeeros", "yeeros"}}},
         {{"yeeros", "Gyros"}, {"yeeros", "Gyros"}}},
        {"every line break separates and tabs trim",
         "One\r\nTwo\rThree\vFour\fFive\u0085Six\u2028Seven\u2029\tEight\t\n\n",
         {{"One", {}},
          {"Two", {}},
          {"Three", {}},
          {"Four", {}},
          {"Five", {}},
          {"Six", {}},
          {"Seven", {}},
          {"Eight", {}}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dictionary = UserDictionary::parse(c.text);
        EXPECT_EQ(dictionary.terms, c.terms);
        EXPECT_EQ(dictionary.replacements, c.replacements);
    }
}

TEST(UserDictionaryTest, ReadsTheFileAndTreatsUnreadableFilesAsEmpty) {
    testing::TemporaryDirectory folder;
    const auto file = folder.write("dictionary.txt", "# mine\nKestrel\nyeeros => Gyros\n");
    const UserDictionary dictionary(file);
    EXPECT_EQ(dictionary.terms, (std::vector<VocabTerm>{{"Kestrel", {}}, {"Gyros", Aliases{"yeeros"}}}));
    // Kestrel has no arrow, so the file gives two terms but one replacement.
    EXPECT_EQ(dictionary.replacements, (std::vector<Replacement>{{"yeeros", "Gyros"}}));

    EXPECT_EQ(UserDictionary(folder / "missing.txt"), UserDictionary());
    // The byte E9 is a whole letter in Latin-1 but opens a longer sequence in UTF-8, which the
    // line break cuts short. One such byte empties the whole dictionary: Kestrel, valid by itself,
    // is lost as well.
    EXPECT_EQ(UserDictionary(folder.write("latin1.txt", "Caf\xe9\nKestrel\n")), UserDictionary());
    EXPECT_EQ(UserDictionary(folder.path()), UserDictionary());  // a folder cannot be read as a file
}

TEST(UserDictionaryTest, AByteOrderMarkBeforeTheFirstLineIsNotPartOfIt) {
    testing::TemporaryDirectory folder;
    struct Case {
        const char* contents;
        std::vector<VocabTerm> terms;
        std::vector<Replacement> replacements;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBFKestrel\nGyros\n", {{"Kestrel", {}}, {"Gyros", {}}}, {}},
        {"\xEF\xBB\xBFyeeros => Gyros\n", {{"Gyros", Aliases{"yeeros"}}}, {{"yeeros", "Gyros"}}},
        // The mark hides the comment sign, so without taking it off this line became a term.
        {"\xEF\xBB\xBF# mine\nKestrel\n", {{"Kestrel", {}}}, {}},
        // Only the very first character is a byte order mark; one further on is text of its own.
        {"Kestrel\n\xEF\xBB\xBFGyros\n", {{"Kestrel", {}}, {"\xEF\xBB\xBFGyros", {}}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents);
        // The cases share one file name, so each needs a new UserDictionary to read its own
        // contents.
        const UserDictionary dictionary(folder.write("dictionary.txt", c.contents));
        EXPECT_EQ(dictionary.terms, c.terms);
        EXPECT_EQ(dictionary.replacements, c.replacements);
    }
}

}  // namespace
}  // namespace voxtil
