/*
 * Checks the embedded grammars from the outside in: which language and role pairs are there, then
 * the bytes of each gzip member and of the transducer inside it, then what the classify machines
 * do with real text. The byte checks have small readers of their own, which move one cursor
 * through the inflated string, so the loader is called only after they are done. The last test
 * loads each classify grammar once and applies it in two ways.
 */
#include "vori/grammars/EmbeddedGrammars.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vori/engine/GrammarEngine.h"
#include "vori/engine/GrammarLoader.h"

namespace vori::grammars {
namespace {

// The eighteen grammars the build embeds, with the file name each gzip header carries (Italian
// members carry none).
const std::map<std::pair<std::string, std::string>, std::string> kExpected = {
    {{"en", "classify"}, "en_classify.fst"},
    {{"en", "verbalize"}, "en_verbalize.fst"},
    {{"en", "postprocess"}, "en_postprocess.fst"},
    {{"de", "classify"}, "de_classify.fst"},
    {{"de", "verbalize"}, "de_verbalize.fst"},
    {{"es", "classify"}, "es_classify.fst"},
    {{"es", "verbalize"}, "es_verbalize.fst"},
    {{"fr", "classify"}, "fr_classify.fst"},
    {{"fr", "verbalize"}, "fr_verbalize.fst"},
    {{"hi", "classify"}, "hi_classify.fst"},
    {{"hi", "verbalize"}, "hi_verbalize.fst"},
    {{"hi", "postprocess"}, "hi_postprocess.fst"},
    {{"it", "classify"}, ""},
    {{"it", "verbalize"}, ""},
    {{"ja", "classify"}, "ja_classify.fst"},
    {{"ja", "verbalize"}, "ja_verbalize.fst"},
    {{"zh", "classify"}, "zh_classify.fst"},
    {{"zh", "verbalize"}, "zh_verbalize.fst"},
};

// valid turns true only when the header was read to its end. Other fields may already be filled
// while it is false, so a caller looks at valid first.
struct GzipHeader {
    bool valid = false;
    std::uint32_t time = 0;
    bool hasName = false;
    std::string name;
};

// The fixed part of an RFC 1952 header and its optional file name.
GzipHeader read_header(const unsigned char* data, std::size_t size) {
    GzipHeader header;
    // The size check stands first because || stops at it: a shorter member is not indexed, and
    // bytes 0 to 9 exist for the reads below.
    if (size < 10 || data[0] != 0x1F || data[1] != 0x8B || data[2] != 8) return header;
    const unsigned flags = data[3];
    // Little-endian, so 01 02 00 00 gives 1 + 512 = 513. The top byte is made unsigned before its
    // shift, since from 0x80 on a promoted int would reach the sign bit.
    header.time = data[4] | (data[5] << 8) | (data[6] << 16) | (std::uint32_t(data[7]) << 24);
    std::size_t pos = 10;
    // The extra field precedes the name and starts with its own two-byte length: with pos at 10
    // and length bytes 04 00, pos moves to 16.
    if (flags & 0x04) {  // FEXTRA
        if (pos + 2 > size) return header;
        pos += 2 + (data[pos] | (data[pos + 1] << 8));
    }
    // The name runs to a zero byte; if the data ends first, valid stays false although hasName is
    // set.
    if (flags & 0x08) {  // FNAME
        header.hasName = true;
        while (pos < size && data[pos] != 0) header.name.push_back(static_cast<char>(data[pos++]));
        if (pos >= size) return header;
    }
    header.valid = true;
    return header;
}

// Copies sizeof(T) bytes in the host's byte order, so the type of the caller's variable decides
// how far pos moves. pos must not exceed the size, as the unsigned difference would wrap. On
// failure nothing changes.
template <typename T>
bool take(const std::string& bytes, std::size_t& pos, T& value) {
    if (bytes.size() - pos < sizeof(T)) return false;
    std::memcpy(&value, bytes.data() + pos, sizeof(T));
    pos += sizeof(T);
    return true;
}

// Reads a 32-bit length, then that many bytes without a terminator: "vector" moves pos by 4 + 6 =
// 10. A bad length fails after pos has passed the length itself, so the caller has to stop there.
bool take_string(const std::string& bytes, std::size_t& pos, std::string& out) {
    std::int32_t length = 0;
    if (!take(bytes, pos, length) || length < 0 || bytes.size() - pos < static_cast<std::size_t>(length)) {
        return false;
    }
    out.assign(bytes, pos, static_cast<std::size_t>(length));
    pos += static_cast<std::size_t>(length);
    return true;
}

TEST(EmbeddedGrammarsTest, TheBuildEmbedsExactlyTheEighteenGrammars) {
    std::set<std::pair<std::string, std::string>> found;
    for (const EmbeddedGrammar& grammar : embedded_grammars()) {
        // The set would swallow a repeated pair; the result of emplace reveals it.
        EXPECT_TRUE(found.emplace(grammar.language, grammar.role).second)
            << grammar.language << " " << grammar.role << " twice";
    }
    std::set<std::pair<std::string, std::string>> expected;
    for (const auto& [key, name] : kExpected) expected.insert(key);
    EXPECT_EQ(found, expected);
}

TEST(EmbeddedGrammarsTest, EachMemberIsWhatTheLoaderAccepts) {
    for (const EmbeddedGrammar& grammar : embedded_grammars()) {
        const std::string what = std::string(grammar.language) + "_" + grammar.role;
        SCOPED_TRACE(what);
        const auto expected = kExpected.find({grammar.language, grammar.role});
        ASSERT_NE(expected, kExpected.end());

        const GzipHeader header = read_header(grammar.data, grammar.size);
        ASSERT_TRUE(header.valid);
        // Both are compared because a header with the name flag set and an empty name would equal
        // an unnamed one by its text alone.
        EXPECT_EQ(header.hasName, !expected->second.empty());
        EXPECT_EQ(header.name, expected->second);
        EXPECT_EQ(header.time, 0u);

        const std::string bytes = fst::inflate_gzip(grammar.data, grammar.size);
        // The variables below have the order and widths of the stored fields. With "vector" and
        // "standard" the header takes 4 + 10 + 12 + 4 + 4 + 4 * 8 = 66 bytes, and the first state
        // follows.
        std::size_t pos = 0;
        std::int32_t magic = 0;
        std::string fstType;
        std::string arcType;
        std::int32_t version = 0;
        std::int32_t flags = 0;
        std::uint64_t properties = 0;
        std::int64_t start = 0;
        std::int64_t states = 0;
        std::int64_t arcs = 0;
        ASSERT_TRUE(take(bytes, pos, magic));
        EXPECT_EQ(magic, 2125659606);
        ASSERT_TRUE(take_string(bytes, pos, fstType));
        EXPECT_EQ(fstType, "vector");
        ASSERT_TRUE(take_string(bytes, pos, arcType));
        EXPECT_EQ(arcType, "standard");
        ASSERT_TRUE(take(bytes, pos, version));
        EXPECT_GE(version, 2);
        ASSERT_TRUE(take(bytes, pos, flags));
        EXPECT_EQ(flags, 0);  // no symbol tables
        ASSERT_TRUE(take(bytes, pos, properties) && take(bytes, pos, start) && take(bytes, pos, states) &&
                    take(bytes, pos, arcs));
        ASSERT_GT(states, 0);
        ASSERT_GE(start, 0);

        // Every label is a byte: 1 to 255, or 0 for epsilon; every arc stays inside the machine.
        bool labelsAreBytes = true;
        // These flags are gathered over the whole machine and checked after the loop, so a broken
        // rule is reported once and not for each arc.
        bool targetsInside = true;
        bool consumesText = false;
        for (std::int64_t state = 0; state < states; ++state) {
            float finalWeight = 0;
            std::int64_t count = 0;
            // A state takes 12 bytes, and 16 more for each arc: 44 for one with two arcs.
            ASSERT_TRUE(take(bytes, pos, finalWeight) && take(bytes, pos, count));
            for (std::int64_t i = 0; i < count; ++i) {
                std::int32_t ilabel = 0;
                std::int32_t olabel = 0;
                float weight = 0;
                std::int32_t next = 0;
                ASSERT_TRUE(take(bytes, pos, ilabel) && take(bytes, pos, olabel) &&
                            take(bytes, pos, weight) && take(bytes, pos, next));
                labelsAreBytes =
                    labelsAreBytes && ilabel >= 0 && ilabel <= 255 && olabel >= 0 && olabel <= 255;
                targetsInside = targetsInside && next >= 0 && next < states;
                consumesText = consumesText || ilabel != 0;
            }
        }
        EXPECT_TRUE(labelsAreBytes);
        EXPECT_TRUE(targetsInside);
        EXPECT_TRUE(consumesText);
        // Bytes left over would mean that the state count and the records disagree.
        EXPECT_EQ(pos, bytes.size());

        EXPECT_NO_THROW(fst::load_gz(grammar.data, grammar.size));
    }
}

// The engine's search and the toolkit's full composition read the shipped classify grammars alike:
// each text below has one cheapest tagging, and both find it.
TEST(EmbeddedGrammarsTest, TheSearchTagsAsTheComposedMachineDoes) {
    const std::map<std::string, std::vector<std::string>> texts = {
        {"en", {"I paid $5.50 on 3/4/2024.", "Call 555-1234 at 10:30 pm.", "Louis XIV had 1000000 coins."}},
        {"de", {"Das kostet 0,50 €.", "Am 3. Mai 2024 um 14:30.", "Mit 1/2 Tasse und 2,5 kg."}},
        {"es", {"El 3 de mayo de 2024 pagué 5,50 €.", "Llame al 612 345 678."}},
        {"fr", {"Il a payé 12 € à 14h30.", "Il y a 1 000 000 d'habitants."}},
        {"hi", {"मैंने 15/08/1947 को ₹500 दिए।", "कॉल करें 9876543210 पर।"}},
        {"it", {"Il 3 maggio 2024 alle 14:30 ho pagato 5,50 €.", "Abita al 2° piano."}},
        {"ja", {"2024年3月4日の14:30に500円を払いました。", "価格は12345678901234567円です。"}},
        {"zh", {"2024年3月4日14:30我付了¥5.50。", "电话13812345678。"}},
    };
    for (const auto& grammar : embedded_grammars()) {
        if (std::string(grammar.role) != "classify") continue;
        const auto loaded = fst::load_gz(grammar.data, grammar.size);
        // at() throws for a language without texts, so a newly embedded classify grammar needs an
        // entry in the table.
        for (const std::string& text : texts.at(grammar.language)) {
            SCOPED_TRACE(std::string(grammar.language) + ": " + text);
            const auto searched = fst::engine::apply_labels(*loaded, text);
            const auto composed = fst::engine::compose_labels(*loaded, text);
            ASSERT_TRUE(searched.has_value());
            ASSERT_TRUE(composed.has_value());
            // Output text is compared, not paths, since two paths may place their epsilons
            // differently: (97, 0), (0, 98) and (97, 98) both give "b".
            const auto output = [](const fst::engine::LabelPath& path) {
                std::string out;
                for (const auto& [in, label] : path) {
                    if (label != 0) out.push_back(static_cast<char>(label));
                }
                return out;
            };
            EXPECT_EQ(output(*searched), output(*composed));
        }
    }
}

}  // namespace
}  // namespace vori::grammars
