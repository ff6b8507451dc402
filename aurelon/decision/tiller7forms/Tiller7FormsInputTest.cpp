/*
 * Checks how a request is encoded and which requests are refused. Small helpers rebuild the
 * expected ids, padding and rows with literal sizes instead of the manager's constants, so a
 * changed limit shows up as a failure. The tests cover the cutting of long texts, the mask and
 * unused rows, and the errors with their order and messages.
 */
#include <gtest/gtest.h>

#include "aurelon/decision/tiller7forms/Tiller7FormsInput.h"
#include "aurelon/decision/tiller7forms/Tiller7FormsTypes.h"

namespace aurelon {
namespace {

// Builds the expected ids without any limit; callers cut the text first. The unsigned loop
// variable keeps bytes from 0x80 upwards positive.
std::vector<std::int32_t> ids(const std::string& text) {
    std::vector<std::int32_t> out;
    for (unsigned char c : text) out.push_back(c + 1);
    return out;
}

// Copies the 96 ids of one option out of the flat array, so option 1 covers positions 96 to 191.
std::vector<std::int32_t> row(const Tiller7FormsInput& input, std::size_t option) {
    return {input.optionIds.begin() + static_cast<std::ptrdiff_t>(option * 96),
            input.optionIds.begin() + static_cast<std::ptrdiff_t>(option * 96 + 96)};
}

// Fills with 0 up to the given size. It would also shorten a longer list, which is why callers cut
// the text beforehand.
std::vector<std::int32_t> padded(std::vector<std::int32_t> values, std::size_t size) {
    values.resize(size, 0);
    return values;
}

// Each case places its option between two short ones, so a write to the wrong row or a wrong index
// in the truncation list is noticed.
TEST(Tiller7FormsInputTest, TextsBecomeByteIdsCutAtTheirLimits) {
    struct Case {
        const char* name;
        std::string context;
        std::string option;
        bool contextCut;
        bool optionCut;
    };
    // The explicit length is needed: built from the literal alone, the string would end at the NUL
    // and hold just "a".
    const std::string nul("a\0b", 3);
    const Case cases[] = {
        {"224 and 96 bytes", std::string(224, 'c'), std::string(96, 'o'), false, false},
        {"225 and 97 bytes", std::string(224, 'c') + "X", std::string(96, 'o') + "Y", true, true},
        {"a NUL byte", nul, nul, false, false},
        {"an emoji", "\xF0\x9F\x98\x80", "ok \xF0\x9F\x98\x80", false, false},
        {"a cut inside a character", std::string(223, 'c') + "\xC3\xA9", std::string(95, 'o') + "\xC3\xA9",
         true, true},
        {"spaces", "   ", " ", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tiller7FormsInput input(c.context, {"first", c.option, "third"});
        // substr stops at the end of shorter texts, so the same expression serves cut and uncut
        // cases. In the case cut inside a character, 223 letters and the first byte 0xC3 remain,
        // and the last id is 196.
        EXPECT_EQ(input.contextIds, padded(ids(c.context.substr(0, 224)), 224));
        EXPECT_EQ(row(input, 1), padded(ids(c.option.substr(0, 96)), 96));
        EXPECT_EQ(input.contextWasTruncated, c.contextCut);
        EXPECT_EQ(input.truncatedOptionIndices, c.optionCut ? std::vector<int>{1} : std::vector<int>{});
    }
    // NUL is id 1, never padding; a four-byte character is four ids.
    EXPECT_EQ(ids(nul), (std::vector<std::int32_t>{98, 1, 99}));
    EXPECT_EQ(ids("\xF0\x9F\x98\x80"), (std::vector<std::int32_t>{241, 160, 153, 129}));
}

// Given options fill the first rows and mask entries; the rows after them must hold nothing but
// padding.
TEST(Tiller7FormsInputTest, OnlyGivenOptionsAreLive) {
    const Tiller7FormsInput input("context", {"yes", "no", "maybe"});
    std::vector<std::int32_t> mask(32, 0);
    mask[0] = mask[1] = mask[2] = 1;
    EXPECT_EQ(input.optionMask, mask);
    EXPECT_EQ(row(input, 0), padded(ids("yes"), 96));
    EXPECT_EQ(row(input, 2), padded(ids("maybe"), 96));
    for (std::size_t option = 3; option < 32; ++option)
        EXPECT_EQ(row(input, option), std::vector<std::int32_t>(96, 0));
    // 32 rows of 96 ids, whatever the number of options given.
    EXPECT_EQ(input.optionIds.size(), 3072u);

    // The two ends of the accepted range: 32 options leave no mask entry at 0, and 2 options are
    // enough.
    const Tiller7FormsInput full("c", std::vector<std::string>(32, "x"));
    EXPECT_EQ(full.optionMask, std::vector<std::int32_t>(32, 1));
    EXPECT_NO_THROW(Tiller7FormsInput("c", {"x", "y"}));
}

// Where a request breaks more than one rule, the expected error shows which check comes first. The
// empty context is paired with an empty option list, and the last case has two empty options of
// which index 1 must be reported.
TEST(Tiller7FormsInputTest, BadRequestsFailInTheirOrder) {
    struct Case {
        const char* name;
        std::string context;
        std::vector<std::string> options;
        Tiller7FormsError error;
        std::string message;
    };
    const Case cases[] = {
        {"empty context before count",
         "",
         {},
         Tiller7FormsError::emptyContext(),
         "TILLER-7-FORMS requires a nonempty context."},
        {"one option",
         "c",
         {"a"},
         Tiller7FormsError::invalidOptionCount(1),
         "TILLER-7-FORMS requires 2\u201332 options; received 1."},
        {"33 options", "c", std::vector<std::string>(33, "a"), Tiller7FormsError::invalidOptionCount(33),
         "TILLER-7-FORMS requires 2\u201332 options; received 33."},
        {"no options",
         "c",
         {},
         Tiller7FormsError::invalidOptionCount(0),
         "TILLER-7-FORMS requires 2\u201332 options; received 0."},
        {"first empty option",
         "c",
         {"a", "", ""},
         Tiller7FormsError::emptyOption(1),
         "TILLER-7-FORMS option 1 is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Tiller7FormsInput(c.context, c.options);
            // Reached only if the constructor did not throw, which would otherwise let the case
            // pass unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const Tiller7FormsError& error) {
            EXPECT_EQ(error, c.error);
            // The expected side is a std::string, so this compares the text and not the pointers.
            EXPECT_EQ(error.what(), c.message);
        }
    }
    // The constructor throws neither of these two kinds, so their messages are checked on errors
    // made directly.
    EXPECT_STREQ(Tiller7FormsError::invalidModel("x").what(), "Invalid TILLER-7-FORMS model: x");
    EXPECT_STREQ(Tiller7FormsError::invalidOutput("y").what(), "Invalid TILLER-7-FORMS output: y");
}

}  // namespace
}  // namespace aurelon
