/*
 * Checks the state record from loading to phase lookup, using JSON built from a default small pack
 * with single members replaced or erased. The refusal tests are tables of cases: each case changes
 * the default state, parses it and compares the exact error text. Reader failures and consistency
 * failures are expected as different exception types, so a case also pins down which stage refuses
 * the input. The last tests cover the phase formula and the lookup of the fused function on
 * records in memory.
 */
#include "aurelon/tts/pockettts/small/PocketTtsSmallStateInfo.h"

#include <gtest/gtest.h>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallDecodingError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/pockettts/SmallPack.h"

namespace aurelon {
namespace {

namespace tp = testing::pockettts;

// Starts from the default pack's state and overrides the five numbers that the consistency check
// reads, so the functions and shapes stay as the pack supplies them. The values are set as JSON
// text, hence the conversions to strings.
tp::JsonMembers stateOf(std::int64_t capacity, std::int64_t perFrame, std::int64_t phases, std::int64_t slots,
                        std::int64_t condRows) {
    tp::JsonMembers state = tp::SmallPack().state;
    state.set("mimi_capacity", std::to_string(capacity))
        .set("mimi_tokens_per_frame", std::to_string(perFrame))
        .set("mimi_phases", std::to_string(phases))
        .set("kv_cache_len", std::to_string(slots))
        .set("cond_prefill_t_max", std::to_string(condRows));
    return state;
}

TEST(PocketTtsSmallStateInfoTest, LoadsTheStateDescription) {
    testing::TemporaryDirectory folder{"voxtil-small-state"};
    tp::SmallPack pack({.kvCacheLen = 512, .condPrefillTMax = 64});
    // An unknown key with a nested object as its value must not disturb the load.
    pack.state.set("extra", R"({"ignored": true})");
    const PocketTtsSmallStateInfo info = PocketTtsSmallStateInfo::load(pack.write(folder / "pack"));
    EXPECT_EQ(info.functions, (std::vector<std::string>{"prefill", "generate", "generate_decode"}));
    EXPECT_EQ(info.kvCacheLen, 512);
    EXPECT_EQ(info.condPrefillTMax, 64);
    // Twice the ring: 48 / 4 = 12 frames, so 24 phases.
    EXPECT_EQ(info.mimiPhases, 24);
    EXPECT_EQ(info.mimiCapacity, 48);
    EXPECT_EQ(info.mimiTokensPerFrame, 4);
    const std::map<std::string, std::vector<std::int64_t>> conv{{"conv_in", {1, 32, 2}},
                                                                {"conv_out", {1, 16, 6}}};
    EXPECT_EQ(info.mimiConvIO, conv);
    // "step" has an empty shape, which must survive loading; its element count is 1, the product
    // of no factors.
    const std::map<std::string, std::vector<std::int64_t>> kept{
        {"attn_k", {1, 4, 48, 8}}, {"attn_v", {1, 4, 48, 8}}, {"step", {}}};
    EXPECT_EQ(info.mimiState, kept);
    EXPECT_TRUE(info.hasFusedGenerateDecode());

    // The pack was written to a subfolder, so the parent folder has no state file of its own, and
    // the message must name that parent.
    try {
        PocketTtsSmallStateInfo::load(folder.path());
        FAIL() << "loaded";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::modelNotFound);
        EXPECT_EQ(error.text(), "pocket_state.json missing in " + folder.path().string());
    }
}

TEST(PocketTtsSmallStateInfoTest, InconsistentDescriptionsAreRefused) {
    struct Case {
        const char* name;
        std::int64_t capacity, perFrame, phases, slots, condRows;
        bool loads;
    };
    // Several refused rows satisfy all but one rule, so that each rule is tested alone. With 50
    // and 4 the truncated quotient is still 12 and matches 24 phases, so only the remainder
    // refuses it. With -4 the quotient -12 matches -24 phases, leaving the sign test. In the
    // overflow row, doubling 9223372036854775807 with wraparound would give -2, the very phase
    // count supplied, so the bound on the ring has to refuse it before the multiplication.
    const Case cases[] = {
        {"48/4/24/512/64", 48, 4, 24, 512, 64, true},
        {"one token per frame", 10, 1, 20, 1, 1, true},
        {"phases 12", 48, 4, 12, 512, 64, false},
        {"tokens/frame 0", 48, 0, 24, 512, 64, false},
        {"tokens/frame negative", 48, -4, -24, 512, 64, false},
        {"capacity 50 with 4", 50, 4, 24, 512, 64, false},
        {"L 0", 48, 4, 24, 0, 64, false},
        {"cond 0", 48, 4, 24, 512, 0, false},
        {"capacity 0 with phases 0", 0, 4, 0, 512, 64, false},
        {"capacity negative with matching phases", -48, 4, -24, 512, 64, false},
        {"phases overflow", 9223372036854775807, 1, -2, 512, 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = stateOf(c.capacity, c.perFrame, c.phases, c.slots, c.condRows).text();
        // Loading is judged by the absence of an exception; the capacity is compared to show that
        // the case's own number was read.
        if (c.loads) {
            EXPECT_EQ(PocketTtsSmallStateInfo::fromJson(text).mimiCapacity, c.capacity);
            continue;
        }
        try {
            PocketTtsSmallStateInfo::fromJson(text);
            ADD_FAILURE() << "loaded";
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
            // The message carries four of the five numbers. The prefill row count is not among
            // them, so the "cond 0" case reports values that are all acceptable by themselves.
            EXPECT_EQ(error.text(), "pocket_state.json is inconsistent: capacity " +
                                        std::to_string(c.capacity) + ", tokens/frame " +
                                        std::to_string(c.perFrame) + ", phases " + std::to_string(c.phases) +
                                        ", L " + std::to_string(c.slots));
        }
    }
    try {
        PocketTtsSmallStateInfo::fromJson(stateOf(48, 4, 12, 512, 64).text());
        ADD_FAILURE() << "loaded";
    } catch (const PocketTTSError& error) {
        // The full what() puts "Processing failed: " before the text that text() returns.
        EXPECT_STREQ(error.what(),
                     "Processing failed: pocket_state.json is inconsistent: capacity 48, tokens/frame 4, "
                     "phases 12, L 512");
    }
}

// The runtime sizes its state buffers by these shapes: a negative dimension or a count past 64 bits
// (which overflowed, giving a wrong size) is refused with the record.
TEST(PocketTtsSmallStateInfoTest, ShapesNoBufferCanHaveAreRefused) {
    struct Case {
        const char* key;
        const char* value;
        const char* message;  // nullptr: loads
    };
    // The first shape has 2 * 0 * 3 = 0 elements and loads. 4294967296 is 2^32, so its square
    // already passes 64 bits before the last factor. 3037000500 squared is 9223372037000250000,
    // just above the signed maximum 9223372036854775807, which tests the limit closely.
    const Case cases[] = {
        {"mimi_state", R"({"attn_k": [2, 0, 3]})", nullptr},
        {"mimi_state", R"({"attn_k": [-1]})",
         "pocket_state.json is inconsistent: mimi_state attn_k has a shape no buffer can have"},
        {"mimi_state", R"({"attn_k": [4294967296, 4294967296, 2]})",
         "pocket_state.json is inconsistent: mimi_state attn_k has a shape no buffer can have"},
        {"mimi_conv_io", R"({"conv0": [3037000500, 3037000500]})",
         "pocket_state.json is inconsistent: mimi_conv_io conv0 has a shape no buffer can have"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        tp::JsonMembers state = tp::SmallPack().state;
        // The numbers of the default state stay consistent, so the parse gets past the earlier
        // check and reaches the shapes.
        state.set(c.key, c.value);
        if (!c.message) {
            EXPECT_EQ(PocketTtsSmallStateInfo::fromJson(state.text()).mimiState.at("attn_k"),
                      (std::vector<std::int64_t>{2, 0, 3}));
            continue;
        }
        try {
            PocketTtsSmallStateInfo::fromJson(state.text());
            ADD_FAILURE() << "loaded";
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.text(), c.message);
        }
    }
}

TEST(PocketTtsSmallStateInfoTest, DecodingFailuresNameTheKey) {
    struct Case {
        const char* name;
        const char* key;
        const char* value;  // nullptr: the key is left out
        const char* message;
    };
    // The expected messages give the path to the offending value: list positions count from 0, so
    // the 3 in ["prefill", 3] is "functions[1]", and a named shape adds its name after a dot, as
    // in "mimi_state.k[1]".
    const Case cases[] = {
        {"no functions", "functions", nullptr, "pocket_state.json: key \"functions\" not found"},
        {"a function that is a number", "functions", R"(["prefill", 3])",
         "pocket_state.json: key \"functions[1]\" is not a string"},
        {"conv io as a list", "mimi_conv_io", "[1, 2]",
         "pocket_state.json: key \"mimi_conv_io\" is not an object of integer lists"},
        {"a shape with a fraction", "mimi_state", R"({"k": [1, 2.5]})",
         "pocket_state.json: key \"mimi_state.k[1]\": number 2.5 does not fit in a 64-bit integer"},
        {"a shape that is text", "mimi_state", R"({"k": "1x2"})",
         "pocket_state.json: key \"mimi_state.k\" is not a list of integers"},
        {"no kv_cache_len", "kv_cache_len", nullptr, "pocket_state.json: key \"kv_cache_len\" not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tp::JsonMembers state = tp::SmallPack().state;
        // A null value means the key must be absent, which is a different failure from a value of
        // the wrong type.
        if (c.value)
            state.set(c.key, c.value);
        else
            state.erase(c.key);
        try {
            PocketTtsSmallStateInfo::fromJson(state.text());
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "loaded";
        } catch (const PocketTtsSmallDecodingError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(PocketTtsSmallStateInfoTest, MimiPhaseFillsTheRingThenCyclesTheSecondHalf) {
    const PocketTtsSmallStateInfo info =
        PocketTtsSmallStateInfo::fromJson(stateOf(48, 4, 24, 512, 64).text());
    // The ring is 48 / 4 = 12 frames, so frames 0 to 11 are their own phase.
    for (std::int64_t frame = 0; frame < 12; ++frame) EXPECT_EQ(info.mimiPhase(frame), frame);
    // From frame 12 on the phase is 12 + frame % 12: frame 23 gives 12 + 11 = 23, frame 24 returns
    // to 12, and frame 100 gives 12 + 4 = 16.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{12, 12}, {13, 13}, {23, 23}, {24, 12},
                                                           {35, 23}, {36, 12}, {100, 16}};
    for (const auto& [frame, phase] : cases) EXPECT_EQ(info.mimiPhase(frame), phase) << frame;

    // A record made by hand without a ring has no phase for any frame.
    PocketTtsSmallStateInfo ringless = info;
    ringless.mimiCapacity = 0;
    EXPECT_EQ(ringless.mimiPhase(5), -1);
    // Zero tokens per frame would be a zero divisor, so this also shows that the lookup returns
    // before dividing.
    ringless.mimiTokensPerFrame = 0;
    EXPECT_EQ(ringless.mimiPhase(5), -1);
}

TEST(PocketTtsSmallStateInfoTest, FusedFunctionByExactName) {
    PocketTtsSmallStateInfo info;
    info.functions = {"prefill", "generate"};
    EXPECT_FALSE(info.hasFusedGenerateDecode());
    // The comparison is case-sensitive, so this spelling must not count.
    info.functions.push_back("Generate_Decode");
    EXPECT_FALSE(info.hasFusedGenerateDecode());
    info.functions.push_back("generate_decode");
    EXPECT_TRUE(info.hasFusedGenerateDecode());
}

}  // namespace
}  // namespace aurelon
