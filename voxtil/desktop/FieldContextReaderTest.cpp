/*
 * Feeds the context reader fake fields whose answers can be switched off one by one, and compares
 * the resulting context. A test fills a plain struct, and a helper wraps it in a fresh field
 * object for a single read. Text made of repeating digits lets the expected windows be computed
 * from their unit positions. The tests cover the window's limits, missing answers, the fallback to
 * the whole value and counting in UTF-16 units.
 */
#include "voxtil/desktop/FieldContextReader.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/Unicode.h"

namespace voxtil {
namespace {

namespace unicode = platform::foundation::unicode;

// A field as the accessibility interface shows it, in UTF-16 units.
struct FakeField {
    std::u16string text;
    // Absent stands for a field that cannot report its cursor.
    std::optional<long> caret = 0;
    bool secure = false;
    std::optional<std::string> title;
    bool countReadable = true;
    bool rangeReadable = true;
    bool valueReadable = true;
    // Counts requests, refused ones included, since it is raised before the range is checked.
    int rangeReads = 0;
};

class FakeReadable final : public ReadableField {
public:
    // Refers to the test's struct, so the read count outlives this object, which the reader
    // destroys when its read ends.
    explicit FakeReadable(FakeField& f) : f_(f) {}
    bool isSecureText() override { return f_.secure; }
    std::optional<std::string> windowTitle() override { return f_.title; }
    std::optional<long> numberOfCharacters() override {
        if (!f_.countReadable) return std::nullopt;
        return static_cast<long>(f_.text.size());
    }
    std::optional<std::string> value() override {
        if (!f_.valueReadable) return std::nullopt;
        return unicode::fromUtf16(f_.text);
    }
    std::optional<TextRange> selectedTextRange() override {
        if (!f_.caret) return std::nullopt;
        // Length 0 is a bare cursor with nothing selected.
        return TextRange{*f_.caret, 0};
    }
    std::optional<std::string> stringForRange(TextRange r) override {
        ++f_.rangeReads;
        // A range may end exactly at the text's end; one unit further and the whole request is
        // refused, not shortened.
        if (!f_.rangeReadable || static_cast<std::size_t>(r.location + r.length) > f_.text.size())
            return std::nullopt;
        return unicode::fromUtf16(
            f_.text.substr(static_cast<std::size_t>(r.location), static_cast<std::size_t>(r.length)));
    }
    bool setSelectedTextRange(TextRange) override { return false; }
    std::optional<std::string> selectedText() override { return std::nullopt; }

private:
    FakeField& f_;
};

// "0123456789" repeated: unit i holds the digit i % 10.
std::u16string digits(std::size_t n) {
    std::u16string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char16_t>(u'0' + i % 10));
    return s;
}

// Covers from up to but not including to, so digitsFrom(2920, 3000) is 80 characters, the most
// that textBefore may hold.
std::string digitsFrom(std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t i = from; i < to; ++i) s.push_back(static_cast<char>('0' + i % 10));
    return s;
}

// A null field makes the finder come back empty. The finder ignores the pid, which still matters
// to the reader: without one it does not ask for the window title.
FieldContext readWith(FakeField* field, std::optional<std::int32_t> pid = 7, bool secureInput = false) {
    FieldContextReader reader(
        [field](std::optional<std::int32_t>) -> std::unique_ptr<ReadableField> {
            if (!field) return nullptr;
            return std::make_unique<FakeReadable>(*field);
        },
        [secureInput] { return secureInput; });
    return reader.read("Notes", "org.example.notes", pid);
}

TEST(FieldContextReaderTest, ReadsTheWindowAroundTheCursor) {
    struct Case {
        const char* name;
        std::size_t length;
        long caret;
        bool countReadable;
        std::optional<std::string> textBefore;
        std::size_t windowFrom, windowTo;
    };
    // At caret 3000 the window takes 1500 units before and 500 after. At 2000 without a count it
    // cannot reach past the caret, so it ends there. At 50 of 100 both limits exceed the field, so
    // the window is the whole text and textBefore is all 50 units.
    const Case cases[] = {
        {"cursor at 0 of an empty field", 0, 0, true, "", 0, 0},
        {"cursor at 0 of 100 units", 100, 0, true, "", 0, 100},
        {"cursor at 3000 of 10000 units", 10000, 3000, true, digitsFrom(2920, 3000), 1500, 3500},
        {"cursor at 2000 without a character count", 10000, 2000, false, digitsFrom(1920, 2000), 500, 2000},
        {"cursor at 50", 100, 50, true, digitsFrom(0, 50), 0, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeField field;
        field.text = digits(c.length);
        field.caret = c.caret;
        field.countReadable = c.countReadable;
        field.title = "Draft";
        const auto context = readWith(&field);
        EXPECT_EQ(context.appName, "Notes");
        EXPECT_EQ(context.bundleID, "org.example.notes");
        EXPECT_FALSE(context.isSecureField);
        EXPECT_EQ(context.textBefore, c.textBefore);
        // The title line is present in each case, even when the window is empty.
        EXPECT_EQ(context.surroundingText, "Draft\n" + digitsFrom(c.windowFrom, c.windowTo));
        EXPECT_EQ(field.rangeReads, c.windowTo > c.windowFrom ? 1 : 0) << "an empty window fetches nothing";
    }
}

TEST(FieldContextReaderTest, WhatCannotBeReadStaysAbsent) {
    // No focused element: only the application.
    auto none = readWith(nullptr);
    // The two absent entries are textBefore and surroundingText; the final false is isSecureField.
    EXPECT_EQ(none, (FieldContext{"Notes", "org.example.notes", std::nullopt, std::nullopt, false}));

    // Secure input anywhere: nothing is read at all.
    FakeField field;
    field.text = u"hello";
    field.caret = 5;
    field.title = "Login";
    // The field itself is not marked secure here, so the flag in the result comes from the secure
    // input callback alone.
    auto secure = readWith(&field, 7, true);
    EXPECT_EQ(secure, (FieldContext{"Notes", "org.example.notes", std::nullopt, std::nullopt, true}));

    // A password field: the same, not even the window title.
    field.secure = true;
    // Both secrecy paths must give equal contexts, although this one finds the field first.
    EXPECT_EQ(readWith(&field), secure);
    field.secure = false;

    // A field that cannot report its cursor gives the title line alone.
    field.caret = std::nullopt;
    field.title = "Notes";
    auto noCaret = readWith(&field);
    EXPECT_EQ(noCaret.surroundingText, "Notes\n");
    EXPECT_EQ(noCaret.textBefore, std::nullopt);

    // Without a process no window title is read; the text still is.
    field.caret = 5;
    // The field still has its title, so its absence from the result shows that it was not asked
    // for.
    auto noPid = readWith(&field, std::nullopt);
    EXPECT_EQ(noPid.surroundingText, "hello");
    EXPECT_EQ(noPid.textBefore, "hello");

    // Cursor at 0 of an empty field without a title: textBefore is empty, surroundingText absent.
    FakeField empty;
    // The caret defaults to 0, which counts as a known position: textBefore is set to an empty
    // string, while empty surrounding text is left out.
    auto blank = readWith(&empty);
    EXPECT_EQ(blank.textBefore, "");
    EXPECT_EQ(blank.surroundingText, std::nullopt);
}

TEST(FieldContextReaderTest, FallsBackToTheWholeValueOnlyWhenItCoversTheWindow) {
    FakeField field;
    field.text = digits(100);
    field.caret = 90;
    field.rangeReadable = false;
    // The window runs from 0 to min(590, 100) = 100. The range is refused, but the value has all
    // 100 units and is used, and the last 80 before the caret are units 10 to 90.
    auto context = readWith(&field);
    EXPECT_EQ(context.textBefore, digitsFrom(10, 90));

    // The value is shorter than the window's end (the count claims more): no text.
    FakeField shorter;
    shorter.text = digits(10);
    shorter.caret = 20;  // past the end of the real text
    shorter.rangeReadable = false;
    shorter.title = "T";
    // The count is 10, but the window's end is never placed before the caret, so it becomes 20.
    // The 10 units of the value do not reach it, and only the title line remains.
    auto none = readWith(&shorter);
    EXPECT_EQ(none.textBefore, std::nullopt);
    EXPECT_EQ(none.surroundingText, "T\n");
}

TEST(FieldContextReaderTest, CountsInUtf16UnitsAcrossSurrogatePairs) {
    FakeField field;
    // Each face takes two units; 50 of them are 100 units.
    std::string faces;
    // Each face is four bytes in UTF-8, so counting in bytes would give other positions than
    // counting in units.
    for (int i = 0; i < 50; ++i) faces += "\xF0\x9F\x98\x80";
    field.text = unicode::toUtf16(faces + "end");
    // The caret sits at the very end: 100 units of faces plus 3 letters.
    field.caret = 103;
    auto context = readWith(&field);
    ASSERT_TRUE(context.textBefore);
    // A limit counted in characters would keep all 53 of them, which is 103 units instead of 80.
    EXPECT_EQ(unicode::utf16Length(*context.textBefore), 80u);
    // The position is in bytes, which works for this tail because its three letters take one byte
    // each.
    EXPECT_EQ(context.textBefore->substr(context.textBefore->size() - 3), "end");
}

}  // namespace
}  // namespace voxtil
