// parseSafetensors of PocketTtsConstantsLoader: the container every PocketTTS voice and small-pack
// table comes in.
#include <gtest/gtest.h>

#include "aurelon/tts/pockettts/assets/PocketTtsConstantsLoader.h"
#include "testing/pockettts/SafetensorsFile.h"

namespace aurelon {
namespace {

namespace tp = testing::pockettts;
using PocketTtsConstantsLoader::LoadError;
using PocketTtsConstantsLoader::parseSafetensors;
using PocketTtsConstantsLoader::SafetensorsTensor;

// Parses under the name "n", which is why the expected messages begin with "n.safetensors". If
// parsing succeeds, the helper records a non-fatal failure and returns a placeholder error, so the
// caller's own comparison still runs and the remaining cases are not cut short.
LoadError failureOf(const std::string& bytes) {
    try {
        parseSafetensors(bytes, "n");
    } catch (const LoadError& error) {
        return error;
    }
    ADD_FAILURE() << "parsed";
    return LoadError::malformed("parsed");
}

// Builds a header with one F32 tensor "t". Both arguments are spliced in as raw JSON, so a case
// can pass text that is wrong on purpose: entry("[1]", "[0, 8]") yields
// {"t":{"dtype":"F32","shape":[1],"data_offsets":[0, 8]}}.
std::string entry(const std::string& shape, const std::string& offsets) {
    return R"({"t":{"dtype":"F32","shape":)" + shape + R"(,"data_offsets":)" + offsets + "}}";
}

TEST(PocketTtsSafetensorsTest, ReferencesTensorsByPositionInTheFile) {
    tp::SafetensorsFile file;
    // The metadata must not come back as a tensor: the expected map below has no entry for it.
    file.metadata = R"({"format":"pt"})";
    // The sizes follow from the shapes: 2 × 3 F32 values take 24 bytes, a zero dimension takes
    // none, and the empty shape is a scalar, so one BF16 value takes 2.
    file.add("a", "F32", {2, 3}, std::string(24, 'a'))
        .add("empty", "I64", {0}, "")
        .add("b", "BF16", {}, "bb");
    // Members whose value is a number, a string or an array are skipped rather than refused as
    // malformed entries.
    file.extraMembers = {R"("count": 3)", R"("note": "text")", R"("list": [1, 2])"};
    const std::string bytes = file.bytes();
    // Positions in the result count from the start of the file, not of the data area, so the
    // 8-byte length prefix and the header are added to each data offset.
    const std::int64_t data = 8 + static_cast<std::int64_t>(file.header().size());
    const auto tensors = parseSafetensors(bytes, "voice");
    // "empty" and "b" share the position data + 24, because a tensor of zero bytes does not move
    // the next one.
    const std::map<std::string, SafetensorsTensor> expected{{"a", {"F32", {2, 3}, data, 24}},
                                                            {"empty", {"I64", {0}, data + 24, 0}},
                                                            {"b", {"BF16", {}, data + 24, 2}}};
    EXPECT_EQ(tensors, expected);
    EXPECT_TRUE(parseSafetensors(tp::SafetensorsFile::withHeader("{}"), "x").empty());
    // [0, 0] is an empty tensor at the start of the data area; numbers written with a zero fraction are
    // whole numbers.
    const std::string zeroHeader = entry("[1.0, 0]", "[0, 0.0]");
    const auto zero = parseSafetensors(tp::SafetensorsFile::withHeader(zeroHeader), "x");
    EXPECT_EQ(zero.at("t"),
              (SafetensorsTensor{"F32", {1, 0}, 8 + static_cast<std::int64_t>(zeroHeader.size()), 0}));
}

TEST(PocketTtsSafetensorsTest, EveryFaultHasItsMessage) {
    const std::int64_t longMax = std::numeric_limits<std::int64_t>::max();
    // The length prefix is little-endian, so byte 7 is the highest. With an empty header the other
    // bytes are zero, and 0x80 there gives exactly 2^63, one more than a signed 64-bit integer
    // holds. The expected error therefore carries the largest such integer and the real file size,
    // 8.
    std::string hugeHeader = tp::SafetensorsFile::withHeader("");
    hugeHeader[7] = '\x80';  // 2^63
    // The file has 8 + 2 + 10 = 20 bytes. A header length of 19 is below 20 by itself, but 8 + 19
    // = 27 is not, so this case fails only if the parser counts the prefix as well. The error
    // carries the file size and the claimed length.
    std::string overflow = tp::SafetensorsFile::withHeader("{}", "0123456789");
    overflow[0] = 19;
    // Four data bytes are exactly one F32 value, so in the rows that use them the fault lies in
    // the header entry and not in a short file.
    const auto sized = [](const std::string& header, std::size_t data) {
        return tp::SafetensorsFile::withHeader(header, std::string(data, 'd'));
    };
    // The tensor claims 8 bytes where the file has 4. The error reports absolute positions, the
    // end of the file and the end of the tensor, so both are computed from the header's own
    // length.
    const std::string pastTheEnd = entry("[1]", "[0, 8]");
    const auto dataStart = 8 + static_cast<std::int64_t>(pastTheEnd.size());
    struct Case {
        const char* name;
        std::string bytes;
        LoadError error;
    };
    // Several rows guard number conversion. 1e300 and 2^64 do not fit a signed 64-bit integer and
    // have to be refused before any cast. An end of 2^63 - 1 does fit, but adding the start of the
    // data area to it would overflow, so it counts as a bad offset and not as a tensor past the
    // end. In the negative span both offsets lie within the 4 data bytes; only their order is
    // wrong.
    const Case cases[] = {
        {"too small", "1234567", LoadError::invalidSize("n.safetensors: too small", 8, 7)},
        {"header length past Int.max", hugeHeader,
         LoadError::invalidSize("n.safetensors: header length 9223372036854775808 exceeds Int.max", longMax,
                                8)},
        {"header past the end", overflow, LoadError::invalidSize("n.safetensors: header overflow", 20, 19)},
        {"not an object", tp::SafetensorsFile::withHeader("[1, 2]"),
         LoadError::malformed("n.safetensors: header is not a JSON object")},
        {"no dtype", tp::SafetensorsFile::withHeader(R"({"t":{"shape":[1],"data_offsets":[0,4]}})", "1234"),
         LoadError::malformed("n.safetensors: malformed entry 't'")},
        {"dtype not a string", sized(R"({"t":{"dtype":5,"shape":[1],"data_offsets":[0,4]}})", 4),
         LoadError::malformed("n.safetensors: malformed entry 't'")},
        {"shape not an array", sized(entry("4", "[0, 4]"), 4),
         LoadError::malformed("n.safetensors: malformed entry 't'")},
        {"three offsets", sized(entry("[1]", "[0, 4, 4]"), 4),
         LoadError::malformed("n.safetensors: malformed entry 't'")},
        {"text in the shape", sized(entry(R"(["1"])", "[0, 4]"), 4),
         LoadError::malformed("n.safetensors: bad shape for 't'")},
        {"fraction in the shape", sized(entry("[1.5]", "[0, 4]"), 4),
         LoadError::malformed("n.safetensors: bad shape for 't'")},
        {"negative shape", sized(entry("[-1]", "[0, 4]"), 4),
         LoadError::malformed("n.safetensors: bad shape for 't'")},
        {"shape of 1e300", sized(entry("[1e300]", "[0, 4]"), 4),
         LoadError::malformed("n.safetensors: bad shape for 't'")},
        {"shape of 2^64", sized(entry("[18446744073709551616]", "[0, 4]"), 4),
         LoadError::malformed("n.safetensors: bad shape for 't'")},
        {"shape past the file size", sized(entry("[100000]", "[0, 4]"), 4),
         LoadError::malformed("n.safetensors: bad shape for 't'")},
        {"text offset", sized(entry("[1]", R"(["0", 4])"), 4),
         LoadError::malformed("n.safetensors: bad offsets for 't'")},
        {"null offset", sized(entry("[1]", "[0, null]"), 4),
         LoadError::malformed("n.safetensors: bad offsets for 't'")},
        {"negative begin", sized(entry("[1]", "[-4, 4]"), 4),
         LoadError::malformed("n.safetensors: bad offsets for 't'")},
        {"fraction offset", sized(entry("[1]", "[0.5, 4]"), 4),
         LoadError::malformed("n.safetensors: bad offsets for 't'")},
        {"end of 1e300", sized(entry("[1]", "[0, 1e300]"), 4),
         LoadError::malformed("n.safetensors: bad offsets for 't'")},
        {"end of 2^63 - 1", sized(entry("[1]", "[0, 9223372036854775807]"), 4),
         LoadError::malformed("n.safetensors: bad offsets for 't'")},
        {"negative span", sized(entry("[1]", "[4, 0]"), 4),
         LoadError::invalidSize("n.safetensors: negative span for 't'", 4, 0)},
        {"past the end", sized(pastTheEnd, 4),
         LoadError::invalidSize("n.safetensors: tensor 't' overflows file", dataStart + 4, dataStart + 8)},
    };
    for (const Case& c : cases) {
        // Names the row in the failure output, since all rows share the one expectation below.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.bytes), c.error);
    }
    // Only the start of the message is compared, which leaves the parser's own description of the
    // truncated JSON free to vary.
    const LoadError parse = failureOf(tp::SafetensorsFile::withHeader(R"({"t": )"));
    EXPECT_EQ(parse.kind(), LoadError::Kind::malformed);
    EXPECT_TRUE(parse.text().starts_with("n.safetensors: header JSON parse failed: ")) << parse.text();
    // The brackets are balanced, so this is refused for its nesting depth. The expected text is
    // the parse failure and not "header is not a JSON object", which shows that the depth limit
    // acts during parsing.
    const LoadError deep =
        failureOf(tp::SafetensorsFile::withHeader(std::string(200, '[') + std::string(200, ']')));
    EXPECT_TRUE(deep.text().starts_with("n.safetensors: header JSON parse failed: ")) << deep.text();
}

}  // namespace
}  // namespace aurelon
