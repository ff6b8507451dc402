/*
 * Checks that voice packs load from binary and JSON, that bad input is refused with the exact
 * reason, and that slices split a row correctly. The tests start from a known good voice made by
 * the shared helpers, damage one spot, and compare the error text through invalidReason. The
 * helpers' values also serve as the expected storage, so loading, writing and slicing are measured
 * against the same table.
 */
#include "aurelon/tts/kokoro/pipeline/KokoroAneVoicePack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/KokoroFiles.h"

namespace aurelon {
namespace {

namespace tk = testing::kokoro;

// The reason of the invalidVoicePack error `load` throws, or a note that it threw nothing.
template <typename Load>
std::string invalidReason(Load load) {
    // Other exception types are not caught here; a JSON parse error, for instance, leaves the
    // helper and fails the test. A KokoroAneError of another kind comes back with a prefix, so it
    // cannot match an expected reason.
    try {
        load();
    } catch (const KokoroAneError& error) {
        if (error.kind() != KokoroAneError::Kind::invalidVoicePack)
            return std::string("other error: ") + error.what();
        return error.text();
    }
    return "loaded";
}

// GoogleTest builds a new fixture for each test, so each one gets its own folder object and
// voice.bin can be reused as a name.
class KokoroAneVoicePackTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory folder;
};

TEST_F(KokoroAneVoicePackTest, LoadsTheBinaryFileRowAfterRow) {
    const auto pack = KokoroAneVoicePack::load(tk::writeBinaryVoice(folder / "af_heart.bin"));
    EXPECT_EQ(pack.storage(), tk::voiceValues());
    // Comparing the written bytes as well shows that loading and writing are exact inverses.
    EXPECT_EQ(pack.binaryData(), tk::binaryVoice());
}

TEST_F(KokoroAneVoicePackTest, BinaryFilesOfAnyOtherSizeAreRefused) {
    const std::string voice = tk::binaryVoice();
    struct Case {
        std::string bytes;
        std::string reason;
    };
    // One float too many, one stray byte, one float too few, and nothing at all. The stray byte is
    // caught by the size check in load, the other three by the count check in the constructor.
    const Case cases[] = {
        {voice + std::string(4, '\0'), "expected 130560 fp32 elements, got 130561"},
        {voice + std::string(1, '\0'), "file size 522241 is not a multiple of sizeof(Float)=4"},
        {voice.substr(0, voice.size() - 4), "expected 130560 fp32 elements, got 130559"},
        {"", "expected 130560 fp32 elements, got 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        const auto path = folder.write("voice.bin", c.bytes);
        EXPECT_EQ(invalidReason([&] { KokoroAneVoicePack::load(path); }), c.reason);
    }

    // Handled apart from the table because a missing file has its own error kind and carries the
    // path.
    try {
        KokoroAneVoicePack::load(folder / "nobody.bin");
        FAIL() << "a missing voice loaded";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::voicePackMissing);
        EXPECT_EQ(error.url(), folder / "nobody.bin");
    }
}

TEST_F(KokoroAneVoicePackTest, AValueThatIsNotFiniteIsRefusedNamingItsRow) {
    // NaN and a negative infinity fail the finiteness test for different reasons, so both are
    // tried.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
        std::string bytes = tk::binaryVoice();
        // Value 200 of row 7 is element 1992, at byte offset 7968.
        std::memcpy(bytes.data() + (7 * 256 + 200) * 4, &bad, 4);
        const auto path = folder.write("voice.bin", bytes);
        EXPECT_EQ(invalidReason([&] { KokoroAneVoicePack::load(path); }),
                  "style row 7 holds a value that is not finite");
    }
    std::vector<float> storage = tk::voiceValues();
    // The last element, 130,559, shows that the scan reaches the end: 130,559 / 256 is row 509.
    storage.back() = std::numeric_limits<float>::infinity();
    EXPECT_EQ(invalidReason([&] { KokoroAneVoicePack{storage}; }),
              "style row 509 holds a value that is not finite");
}

TEST_F(KokoroAneVoicePackTest, AValueBeyondHalfPrecisionIsRefusedNamingItsRowWhileItsEdgeLoads) {
    // The styles reach the models in half precision: past 65504 they would arrive infinite.
    struct Case {
        float value;
        std::size_t index;
        std::string reason;  // empty: the pack loads
    };
    // 65504.00390625 is the next float after 65504, since floats of that size are 1/256 apart, so
    // the limit is tested to the last bit. The negative values need the absolute value in the
    // check. 3e38 is still finite as a float, so it must be caught by the magnitude test and not
    // the one before it.
    const Case cases[] = {
        {65504.0f, 3 * 256 + 200, ""},
        {-65504.0f, 3 * 256 + 10, ""},
        {65504.00390625f, 3 * 256 + 200, "style row 3 holds a value beyond the half-precision range"},
        {-1e6f, 508 * 256 + 255, "style row 508 holds a value beyond the half-precision range"},
        {3e38f, 0, "style row 0 holds a value beyond the half-precision range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::string bytes = tk::binaryVoice();
        std::memcpy(bytes.data() + c.index * 4, &c.value, 4);
        const auto path = folder.write("voice.bin", bytes);
        if (c.reason.empty()) {
            // The edge values must come back bit for bit, neither rounded nor clamped.
            EXPECT_EQ(KokoroAneVoicePack::load(path).binaryData(), bytes);
        } else {
            EXPECT_EQ(invalidReason([&] { KokoroAneVoicePack::load(path); }), c.reason);
        }
    }
}

TEST_F(KokoroAneVoicePackTest, ASliceIsTheRowForTheLengthSplitIntoItsTwoStyles) {
    const KokoroAneVoicePack pack(tk::voiceValues());
    struct Case {
        std::int64_t tokenCount;
        int row;
    };
    // Covers both ends and beyond: 0 and -4 fall to row 0, 600 to row 509. The smallest int64
    // would overflow if 1 were subtracted before clamping.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{3, 2}, Case{509, 508}, Case{510, 509}, Case{600, 509},
                         Case{-4, 0}, Case{std::numeric_limits<std::int64_t>::min(), 0}}) {
        SCOPED_TRACE(c.tokenCount);
        // The binding follows the declaration order of Style, so styleS comes first although it is
        // the second half of the row.
        const auto [styleS, styleTimbre] = pack.slice(c.tokenCount);
        ASSERT_EQ(styleS.size(), 128u);
        ASSERT_EQ(styleTimbre.size(), 128u);
        for (int column = 0; column < 128; ++column) {
            ASSERT_EQ(styleTimbre[static_cast<std::size_t>(column)], tk::voiceValue(c.row, column));
            ASSERT_EQ(styleS[static_cast<std::size_t>(column)], tk::voiceValue(c.row, 128 + column));
        }
    }
}

TEST_F(KokoroAneVoicePackTest, TheJsonFormConvertsToTheSameBinaryVoice) {
    tk::JsonVoice json;
    // Keys outside "1" to "510" must be ignored. Key "0" holds a well-formed row, so a loader that
    // counted from 0 would still load but give shifted values.
    json.entries = {{"0", tk::JsonVoice::rowText(3)}, {"511", "[1, 2]"}, {"name", "\"af_test\""}};
    const auto pack = KokoroAneVoicePack::loadFromJSON(json.text());
    EXPECT_EQ(pack.storage(), tk::voiceValues());

    // Writes the converted pack out and loads it again, so the JSON route and the binary route
    // have to agree.
    const auto path = folder.write("converted.bin", pack.binaryData());
    EXPECT_EQ(KokoroAneVoicePack::load(path).storage(), pack.storage());
}

TEST_F(KokoroAneVoicePackTest, JsonVoicesNameTheFirstBadRow) {
    // An array opening with `first` followed by 255 zeros.
    const auto opening = [](const std::string& first) {
        std::string text = "[" + first;
        for (int i = 0; i < 255; ++i) text += ",0";
        return text + "]";
    };
    // The helper counts rows from 0 while the JSON keys start at 1, so key "17" is built from row
    // 16.
    const auto row = [](int r, int count) { return tk::JsonVoice::rowText(r, count); };
    struct Case {
        std::string name;
        tk::JsonVoice voice;
        std::string reason;
        int lastRow;  // rows past it are never read; leaving them out keeps the files small
    };
    // The "short" case has two bad rows, 17 and 40, and expects the first to be named. The "keyed
    // with a zero" case leaves out "7" and offers "07", which must not stand in for it because
    // keys are matched as text.
    const Case cases[] = {
        {"missing", {{300}, {}}, "JSON voice pack row 300 missing or not 256 numbers", 301},
        {"short",
         {{}, {{"17", row(16, 255)}, {"40", row(39, 257)}}},
         "JSON voice pack row 17 missing or not 256 numbers",
         40},
        {"long", {{}, {{"40", row(39, 257)}}}, "JSON voice pack row 40 missing or not 256 numbers", 40},
        {"a string", {{}, {{"5", opening("\"1\"")}}}, "JSON voice pack row 5 missing or not 256 numbers", 5},
        {"not an array", {{}, {{"9", "{}"}}}, "JSON voice pack row 9 missing or not 256 numbers", 9},
        {"beyond float",
         {{}, {{"12", opening("1e39")}}},
         "JSON voice pack row 12 holds a number beyond float range",
         12},
        {"keyed with a zero",
         {{7}, {{"07", row(6, 256)}}},
         "JSON voice pack row 7 missing or not 256 numbers",
         7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tk::JsonVoice voice = c.voice;
        // If the loader overlooked the bad row, it would stop at the first omitted key and give a
        // different row number, so the shortened file cannot hide a failure.
        for (int key = c.lastRow + 1; key <= tk::kVoiceRows; ++key) voice.omittedKeys.insert(key);
        EXPECT_EQ(invalidReason([&] { KokoroAneVoicePack::loadFromJSON(voice.text()); }), c.reason);
    }

    EXPECT_EQ(invalidReason([] { KokoroAneVoicePack::loadFromJSON("[1, 2]"); }),
              "JSON voice pack is not an object");
    // Text cut off in the middle of an array must surface as the parser's own error, not as
    // invalidVoicePack.
    EXPECT_THROW(KokoroAneVoicePack::loadFromJSON("{\"1\": [1,"), nlohmann::json::parse_error);
    // The 300 brackets are balanced, so this is valid JSON; the parse error comes from the depth
    // check alone.
    EXPECT_THROW(
        KokoroAneVoicePack::loadFromJSON("{\"1\": " + std::string(300, '[') + std::string(300, ']') + "}"),
        nlohmann::json::parse_error);
}

}  // namespace
}  // namespace aurelon
