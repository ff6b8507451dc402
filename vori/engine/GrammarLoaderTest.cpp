#include "vori/engine/GrammarLoader.h"

#include <cstring>
#include <functional>
#include <limits>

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

// A header that claims the opposite of every property the machine has: the loader computes them from
// the machine instead (the toolkit aborted the process on finding the contradiction).
TEST(GrammarLoaderTest, TheHeadersPropertyClaimsAreNotTrusted) {
    std::string binary = sample_binary();
    constexpr std::size_t propertiesAt = 4 + 4 + 6 + 4 + 8 + 4 + 4;
    constexpr std::uint64_t kTrinary = 0x0000ffffffff0000ULL;  // pairs of bits: a property, its negation
    std::uint64_t properties = 0;
    std::memcpy(&properties, binary.data() + propertiesAt, 8);
    properties = (properties & ~kTrinary) | (~properties & kTrinary);
    std::memcpy(binary.data() + propertiesAt, &properties, 8);
    const auto grammar = load(testing::gzip(binary));
    EXPECT_EQ(engine::apply(*grammar, "5"), "five");
    EXPECT_EQ(engine::apply(*grammar, "10"), "ten");
}

// A cycle that reads no input and costs less than nothing has no cheapest way round: applying such a
// grammar never ended. It is refused at load, as are weights that are not numbers or minus
// infinity, while cycles that read input or cost nothing load and run.
TEST(GrammarLoaderTest, MachinesWithoutACheapestPathAreRefused) {
    using testing::StateId;
    // "5" -> "five", with a cycle at the start state made by `loop`.
    const auto with_loop = [](const std::function<void(Grammar&, StateId, StateId)>& loop) {
        Grammar g = testing::rewrite_grammar({{"5", "five"}});
        const StateId start = g.start();
        const StateId middle = g.add_state();
        loop(g, start, middle);
        return g.to_binary();
    };
    struct Case {
        const char* name;
        std::string binary;
        bool loads;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"negative epsilon self-loop",
         with_loop([](Grammar& g, StateId s, StateId) { g.add_arc(s, 0, 0, -1.0f, s); }), false},
        {"negative epsilon cycle through two states", with_loop([](Grammar& g, StateId s, StateId m) {
             g.add_arc(s, 0, 0, 2.0f, m);
             g.add_arc(m, 0, 0, -3.0f, s);
         }),
         false},
        {"negative cycle that writes but reads nothing", with_loop([](Grammar& g, StateId s, StateId m) {
             g.add_arc(s, 0, 'x', -0.5f, m);
             g.add_arc(m, 0, 0, 0.0f, s);
         }),
         false},
        {"NaN weight", with_loop([&](Grammar& g, StateId s, StateId m) { g.add_arc(s, 'z', 'z', nan, m); }),
         false},
        {"minus infinity",
         with_loop([&](Grammar& g, StateId s, StateId m) { g.add_arc(s, 'z', 'z', -infinity, m); }), false},
        {"NaN final weight", with_loop([&](Grammar& g, StateId, StateId m) { g.set_final(m, nan); }), false},
        // Cycles whose cost is not negative, and negative cycles that must read input to go round.
        {"free epsilon cycle", with_loop([](Grammar& g, StateId s, StateId m) {
             g.add_arc(s, 0, 0, 1.0f, m);
             g.add_arc(m, 0, 0, -1.0f, s);
         }),
         true},
        {"negative cycle reading input", with_loop([](Grammar& g, StateId s, StateId m) {
             g.add_arc(s, 0, 0, -2.0f, m);
             g.add_arc(m, 'q', 'q', 0.0f, s);
         }),
         true},
        {"negative epsilon arcs without a cycle", with_loop([](Grammar& g, StateId s, StateId m) {
             g.add_arc(s, 0, 0, -2.0f, m);
             g.add_arc(m, 0, 0, -2.0f, g.add_state());
         }),
         true},
        {"unreachable weight of plus infinity",
         with_loop([&](Grammar& g, StateId s, StateId m) { g.add_arc(s, 'z', 'z', infinity, m); }), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.loads) {
            try {
                load(testing::gzip(c.binary));
                ADD_FAILURE() << "loaded";
            } catch (const GrammarError& error) {
                EXPECT_EQ(error.kind(), GrammarError::Kind::invalidBinary);
            }
            continue;
        }
        const auto grammar = load(testing::gzip(c.binary));
        EXPECT_EQ(engine::apply(*grammar, "5"), "five");
    }
}

}  // namespace
}  // namespace vori::fst
