#include "vori/engine/GrammarLoader.h"

#include <cstring>

#include <gtest/gtest.h>

#include "vori/engine/GrammarEngine.h"
#include "vori/engine/TestGrammars.h"

namespace vori::fst {
namespace {

std::shared_ptr<const Grammar> load(const std::string& member) {
    return load_gz(reinterpret_cast<const unsigned char*>(member.data()), member.size());
}

std::string sample_binary() {
    return testing::rewrite_grammar({{"5", "five"}, {"10", "ten"}}).to_binary();
}

TEST(GrammarLoaderTest, LoadsAGzipMemberOfAnOpenFstBinary) {
    const auto grammar = load(testing::gzip(sample_binary()));
    ASSERT_TRUE(grammar);
    EXPECT_EQ(engine::apply(*grammar, "5"), "five");
    EXPECT_EQ(engine::apply(*grammar, "10"), "ten");
}

TEST(GrammarLoaderTest, DamagedGzipIsReportedWithItsMessage) {
    std::string member = testing::gzip(sample_binary());
    const std::vector<std::string> damaged = {
        "",                                   // nothing
        "plain text, not gzip",               // wrong magic
        member.substr(0, member.size() / 2),  // cut short
    };
    std::string flipped = member;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    for (const std::string& bytes : damaged) {
        SCOPED_TRACE(bytes.size());
        try {
            load(bytes);
            FAIL() << "expected a GrammarError";
        } catch (const GrammarError& error) {
            EXPECT_EQ(error.kind(), GrammarError::Kind::invalidGzip);
            EXPECT_STREQ(error.what(), "bundled grammar is valid gzip");
        }
    }
    // A flipped byte in the deflate data breaks the stream or its checksum.
    EXPECT_THROW(load(flipped), GrammarError);
}

TEST(GrammarLoaderTest, DamagedBinaryIsReportedWithItsMessage) {
    const std::string good = sample_binary();
    std::vector<std::string> damaged;
    damaged.push_back(good.substr(0, good.size() - 3));  // truncated arcs
    std::string magic = good;
    magic[0] = static_cast<char>(magic[0] ^ 1);
    damaged.push_back(magic);
    std::string type = good;
    type.replace(type.find("vector"), 6, "vectoR");
    damaged.push_back(type);
    std::string arcType = good;
    arcType.replace(arcType.find("standard"), 8, std::string("tropical", 8));
    damaged.push_back(arcType);
    // An arc pointing past the last state: the last four bytes are the last arc's next state.
    std::string target = good;
    const std::int32_t outside = 1000;
    std::memcpy(target.data() + target.size() - 4, &outside, 4);
    damaged.push_back(target);
    // A state count far beyond the data must not make the reader reserve memory for it.
    std::string count = good;
    const std::size_t numStatesAt = 4 + 4 + 6 + 4 + 8 + 4 + 4 + 8 + 8;
    const std::int64_t huge = std::int64_t(1) << 40;
    std::memcpy(count.data() + numStatesAt, &huge, 8);
    damaged.push_back(count);

    for (std::size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            load(testing::gzip(damaged[i]));
            FAIL() << "expected a GrammarError";
        } catch (const GrammarError& error) {
            EXPECT_EQ(error.kind(), GrammarError::Kind::invalidBinary);
            EXPECT_STREQ(error.what(), "bundled grammar is valid OpenFST binary");
        }
    }
}

}  // namespace
}  // namespace vori::fst
