/*
 * Checks the memory rules of KokoroAneArrays against the running process rather than against its
 * own bookkeeping. Heap sizes are asked of malloc, and page rights are read from /proc/self/maps,
 * so the suite is tied to Linux. The kept blocks are state shared by the whole process, so tests
 * that count or reuse them first empty that store and let arrays go by closing a scope. Other
 * tests cover the guard arithmetic, value conversion, refused shapes and strided sources.
 */
#include "aurelon/tts/kokoro/pipeline/KokoroAneArrays.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "platform/accelerate/Float16.h"

namespace aurelon {
namespace {

namespace cm = platform::coreml;
using Allocation = KokoroAneArrays::InputAllocation;
using Type = cm::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

// The permissions ("rw-p", "---p") of the mapping holding `address`, or "" when none does.
std::string mappingAt(const void* address) {
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions;
        fields >> range >> permissions;
        // A line starts with two hexadecimal addresses joined by a dash, followed by the
        // permissions.
        const auto dash = range.find('-');
        const auto begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
        // The end address is exclusive. A protected page begins exactly where the data pages end,
        // so counting the end as inside would report the data's rights for the first guard byte.
        if (target >= begin && target < end) return permissions;
    }
    return "";
}

// With zero bytes nothing is read and the answer is true. The empty guard array relies on this,
// because its data pointer already stands on the protected page.
bool allZero(const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t k = 0; k < bytes; ++k)
        if (p[k] != 0) return false;
    return true;
}

// Hands the caught error back so that a test can look at both its kind and its text. Another
// exception type passes through and fails the test. When nothing is thrown the failure is recorded
// here, and the returned error only lets the caller carry on.
KokoroAneError inputError(const std::function<void()>& call) {
    try {
        call();
    } catch (const KokoroAneError& error) {
        return error;
    }
    ADD_FAILURE() << "no KokoroAneError";
    return KokoroAneError::inputProcessingFailed("none");
}

TEST(KokoroAneArraysTest, TheVariableSelectsAModeByItsLowerCasedValue) {
    // A space before or after a known word makes it unknown, so both spaced values fall back to
    // slack, while differing case does not matter.
    const struct {
        const char* value;
        Allocation mode;
    } cases[] = {
        {nullptr, Allocation::slack}, {"", Allocation::slack},      {" guard", Allocation::slack},
        {"nonsense", Allocation::slack}, {"GUARD", Allocation::guard}, {"Exact", Allocation::exact},
        {"slack", Allocation::slack}, {"exact ", Allocation::slack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(KokoroAneArrays::allocationFor(c.value), c.mode);
    }
    // The process's own mode is the one its environment selected when the first array was made.
    EXPECT_EQ(KokoroAneArrays::currentAllocation(),
              KokoroAneArrays::allocationFor(std::getenv("AURELON_KOKORO_INPUT_ALLOCATION")));
    EXPECT_EQ(KokoroAneArrays::rawValue(Allocation::guard), "guard");
}

// Slack keeps 16 KiB of zeros behind the data, exact nothing; both aligned and zeroed, both at least
// one byte.
TEST(KokoroAneArraysTest, HeapModesAllocateAlignedZeroedBuffers) {
    // The bytes are data plus slack. Shape {3, 5} of float32 is 15 * 4 = 60, and an empty shape is
    // one element, hence 4 or 2 bytes. Shape {4, 0} has no data, which leaves the 16384 bytes of
    // slack or the single byte of exact mode.
    const struct {
        Shape shape;
        Type type;
        Allocation mode;
        std::size_t bytes;
    } cases[] = {
        {{1, 1000}, Type::float16, Allocation::slack, 2000 + 16384},
        {{3, 5}, Type::float32, Allocation::exact, 60},
        {{2}, Type::float64, Allocation::exact, 16},
        {{}, Type::int32, Allocation::slack, 4 + 16384},
        {{}, Type::float16, Allocation::exact, 2},
        {{4, 0}, Type::float32, Allocation::slack, 16384},
        {{4, 0}, Type::float32, Allocation::exact, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto array = KokoroAneArrays::makeArray(c.shape, c.type, c.mode);
        EXPECT_EQ(array->shape(), c.shape);
        EXPECT_EQ(array->strides(), cm::MLMultiArray::contiguousStrides(c.shape));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        // This call is valid only for a pointer that malloc handed out. The cases stay far below
        // kMappedBytes (the largest is 18384 of 262144 bytes); a bigger one would live in a mapped
        // block and could not be asked this way.
        const std::size_t usable = ::malloc_usable_size(array->dataPointer());
        EXPECT_GE(usable, c.bytes);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's allocator reports exactly the size asked for.
        EXPECT_EQ(usable, c.bytes);
#endif
        EXPECT_TRUE(allZero(array->dataPointer(), c.bytes));
    }
}

// Large arrays take the block a released one left when they fit it (at least their size, at most
// twice it), and every byte they are given reads zero however the last array left it: a chunk's arrays
// never show the one before.
TEST(KokoroAneArraysTest, LargeArraysReuseReleasedBlocksZeroed) {
    // The first array: 1,200,000 bytes, in a block of a 16th more, rounded up to a page.
    const struct {
        // Traced with 4096-byte pages: 1200000 + 75000 = 1275000, rounded up to 1277952. 1270000
        // and 1216384 bytes fit in that, 1350000 do not. Half the block is 638976, so 660000 bytes
        // may take it and 600000 may not.
        std::int64_t floats;
        Allocation mode;
        std::size_t bytes;
        bool shares;
    } cases[] = {
        {300000, Allocation::exact, 1200000, true},
        {317500, Allocation::exact, 1270000, true},          // longer, within the 16th
        {300000, Allocation::slack, 1200000 + 16384, true},  // the slack is zeroed too
        {250000, Allocation::exact, 1000000, true},          // shorter
        {165000, Allocation::exact, 660000, true},           // just over half the block
        {150000, Allocation::exact, 600000, false},          // under half: a block of its own
        {337500, Allocation::exact, 1350000, false},         // past the 16th
    };
    // Below this threshold arrays come from the heap and no block would be kept, which would make
    // the cases meaningless.
    ASSERT_GE(1200000u, KokoroAneArrays::kMappedBytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The previous round's arrays left their blocks behind, and one of those could serve this
        // round instead of the block under test.
        KokoroAneArrays::releaseCachedMemory();
        const void* released = nullptr;
        {
            auto first = KokoroAneArrays::makeArray(Shape{1, 300000}, Type::float32, Allocation::exact);
            // Dirties the data so that a block reused without being zeroed shows up below.
            std::memset(first->dataPointer(), 0xAB, 1200000);
            // Only the address outlives the scope. It is compared later and not read through.
            released = first->dataPointer();
        }
        // 1275000 bytes is the size before page rounding, hence a lower bound and not an exact
        // value.
        EXPECT_GE(KokoroAneArrays::cachedBytes(), 1200000u + 1200000u / 16);
        const auto next = KokoroAneArrays::makeArray(Shape{1, c.floats}, Type::float32, c.mode);
        // A block that is not reused stays mapped among the kept ones, so a new mapping cannot
        // land on the same address by chance.
        EXPECT_EQ(next->dataPointer() == released, c.shares);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(next->dataPointer()) % 64, 0u);
        EXPECT_TRUE(allZero(next->dataPointer(), c.bytes));
    }
}

// Arrays alive together have blocks of their own; released, their blocks serve the next two, and a
// release of the kept blocks hands them back to the system.
TEST(KokoroAneArraysTest, KeptBlocksAreDistinctAndGoBackToTheSystemOnRelease) {
    KokoroAneArrays::releaseCachedMemory();
    // 320000 half floats are 640000 bytes, or 656384 with slack, well above kMappedBytes, so these
    // arrays use mapped blocks.
    const Shape shape{1, 500, 640};
    const void* blocks[2] = {};
    {
        auto a = KokoroAneArrays::makeArray(shape, Type::float16, Allocation::slack);
        auto b = KokoroAneArrays::makeArray(shape, Type::float16, Allocation::slack);
        EXPECT_NE(a->dataPointer(), b->dataPointer());
        blocks[0] = a->dataPointer();
        blocks[1] = b->dataPointer();
        // Blocks in use do not count as cached; they are added when their array goes.
        EXPECT_EQ(KokoroAneArrays::cachedBytes(), 0u);
    }
    // Measured rather than computed, because the extra room and the page rounding of a block are
    // part of it.
    const std::size_t kept = KokoroAneArrays::cachedBytes();
    EXPECT_GE(kept, 2 * (640000u + 16384u));
    {
        auto c = KokoroAneArrays::makeArray(shape, Type::float16, Allocation::slack);
        auto d = KokoroAneArrays::makeArray(shape, Type::float16, Allocation::slack);
        EXPECT_NE(c->dataPointer(), d->dataPointer());
        // Both pointers are among the two old blocks and differ from each other, so together the
        // checks show that both blocks were reused.
        for (const auto& array : {c, d})
            EXPECT_TRUE(array->dataPointer() == blocks[0] || array->dataPointer() == blocks[1]);
        EXPECT_EQ(KokoroAneArrays::cachedBytes(), 0u);
    }
    // The second pair has gone by now and returned the same two blocks, so the total must equal
    // the one measured before.
    EXPECT_EQ(KokoroAneArrays::releaseCachedMemory(), kept);
    EXPECT_EQ(KokoroAneArrays::cachedBytes(), 0u);
    // An address that no mapping covers shows that the memory really went back, not just that the
    // counter was reset.
    EXPECT_EQ(mappingAt(blocks[0]), "");
    EXPECT_EQ(mappingAt(blocks[1]), "");
}

// What is kept is bounded: blocks released beyond 32 MB go back to the system at once.
TEST(KokoroAneArraysTest, KeptBlocksStopAt32Megabytes) {
    KokoroAneArrays::releaseCachedMemory();
    {
        // Holding the 40 arrays together forces 40 separate blocks. Made and dropped in turn, they
        // would keep passing one block along and never reach the limit.
        std::vector<KokoroAneArrays::Array> arrays;
        for (int k = 0; k < 40; ++k)
            arrays.push_back(KokoroAneArrays::makeArray(Shape{1 << 18}, Type::float32, Allocation::exact));
    }
    EXPECT_LE(KokoroAneArrays::cachedBytes(), 32u << 20);
    // A block is 1048576 bytes plus a 16th, 1114112 in all. Thirty of them make 31.875 MB and a
    // 31st would pass 32 MB, so a store that fills up properly ends above 30 MB.
    EXPECT_GE(KokoroAneArrays::cachedBytes(), 30u << 20);
    // Leaves no kept blocks for the tests that run after this one in the same process.
    KokoroAneArrays::releaseCachedMemory();
}

TEST(KokoroAneArraysTest, GuardLayoutPutsTheDataRightBeforeTheProtectedPage) {
    using Layout = KokoroAneArrays::GuardLayout;
    // For 1000 bytes in a 16384-byte page, 15384 bytes are left in front. Rounded down to a
    // multiple of 64 that gives offset 15360 and a gap of 24. 16385 bytes need two pages: 32768 -
    // 16385 = 16383, rounded down to 16320, gap 63. Zero bytes still get one data page, with the
    // start right at the protected one.
    const struct {
        std::size_t bytes, page;
        Layout layout;
    } cases[] = {
        {1000, 16384, {1, 32768, 15360, 24}},
        {16384, 16384, {1, 32768, 0, 0}},
        {16385, 16384, {2, 49152, 16320, 63}},
        {0, 16384, {1, 32768, 16384, 0}},
        {1000, 4096, {1, 8192, 3072, 24}},
        {8192, 4096, {2, 12288, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + std::to_string(c.page) + "-byte pages");
        EXPECT_EQ(KokoroAneArrays::guardLayout(c.bytes, c.page), c.layout);
    }
}

// On the machine's own pages: the data ends within 63 bytes of a page without access, and the whole
// mapping goes with the array.
TEST(KokoroAneArraysTest, GuardArraysSitBeforeAnInaccessiblePageAndReleaseTheirMapping) {
    const std::size_t page = KokoroAneArrays::pageSize();
    // The three shapes cover a gap (1000 bytes, 24 short of a multiple of 64), data that fills a
    // page exactly and leaves no gap, and no data at all.
    for (const Shape& shape : {Shape{1, 500}, Shape{static_cast<std::int64_t>(page / 2)}, Shape{3, 0}}) {
        SCOPED_TRACE(shape.empty() ? 0 : shape.back());
        auto array = KokoroAneArrays::makeArray(shape, Type::float16, Allocation::guard);
        const std::size_t bytes = static_cast<std::size_t>(array->count()) * 2;
        const auto* data = static_cast<const unsigned char*>(array->dataPointer());
        const auto layout = KokoroAneArrays::guardLayout(bytes, page);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 64, 0u);
        // The layout is computed afresh from the byte count, so this address also ties guardLayout
        // to what makeArray really mapped.
        const unsigned char* guard = data + bytes + layout.gap;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(guard) % page, 0u);
        EXPECT_EQ(mappingAt(guard), "---p");
        // The byte before the guard belongs to a data page even for the empty array, which is why
        // it can be checked in each round.
        EXPECT_EQ(mappingAt(guard - 1), "rw-p");
        if (bytes == 0) {
            EXPECT_EQ(data, guard);
        }
        EXPECT_TRUE(allZero(data, bytes));
        // Drops the only reference. From here on the two pointers are mere addresses to look up.
        array.reset();
        EXPECT_EQ(mappingAt(guard), "");
        // Both sides are looked up, since freeing just the data pages would leave the protected
        // page behind.
        EXPECT_EQ(mappingAt(guard - 1), "");
    }
}

// 256 floats are 1024 bytes, a multiple of 64, so there is no gap and the next byte is already
// protected. With 250 floats (1000 bytes) a stray write could land in the 24-byte gap and go
// unnoticed.
TEST(KokoroAneArraysDeathTest, WritingOneBytePastAGuardArrayFaults) {
    // In this style the child process starts the test binary anew instead of continuing from a
    // bare fork, so threads running in the parent do not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so the fault ends only that one. The volatile pointer
    // keeps the compiler from dropping a store whose result is never read.
    EXPECT_DEATH(
        {
            auto array = KokoroAneArrays::makeArray(Shape{1, 256}, Type::float32, Allocation::guard);
            volatile unsigned char* end = static_cast<unsigned char*>(array->dataPointer()) + 1024;
            *end = 1;
        },
        "");
}

TEST(KokoroAneArraysTest, ValuesFillArraysOfTheCurrentMode) {
    const auto ids = KokoroAneArrays::int32Array(Shape{1, 3}, std::vector<std::int32_t>{0, 47, -3});
    EXPECT_EQ(ids->dataType(), Type::int32);
    EXPECT_EQ(KokoroAneArrays::readFloats(*ids), (std::vector<float>{0, 47, -3}));
    // Chosen for the edges of half precision: 0.1 is not exact, 65504 is the largest finite half,
    // and 1e-8 is too small and rounds to zero. The halves are therefore compared as bits with the
    // reference conversion, not with the input values.
    const std::vector<float> values{0.1f, -2.5f, 65504.0f, 1e-8f};
    const auto half = KokoroAneArrays::float16Array(Shape{2, 2}, values);
    EXPECT_EQ(half->dataType(), Type::float16);
    for (std::size_t k = 0; k < values.size(); ++k)
        EXPECT_EQ(half->data<std::uint16_t>()[k], platform::accelerate::floatToHalfBits(values[k]));
    const auto single = KokoroAneArrays::float32Array(Shape{4}, values);
    EXPECT_EQ(KokoroAneArrays::readFloats(*single), values);
}

// Shapes are checked against the values rather than trusted: output shapes come from downloaded
// bundles.
TEST(KokoroAneArraysTest, CountsThatDisagreeOrOverflowAreRefused) {
    const std::vector<float> four(4, 1.0f);
    auto error = inputError([&] { KokoroAneArrays::float32Array(Shape{1, 3}, four); });
    EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
    EXPECT_EQ(error.text(), "shape [1, 3] holds 3 values, got 4");
    const auto source = KokoroAneArrays::float32Array(Shape{4}, four);
    error = inputError([&] { KokoroAneArrays::float16Array(Shape{5}, *source); });
    EXPECT_EQ(error.text(), "shape [5] holds 5 values, got 4");
    // This is 2^62 - 1, so multiplying by 4 already overflows the 64-bit element count.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
    error = inputError([&] { KokoroAneArrays::makeArray(Shape{huge, 4}, Type::float32, Allocation::exact); });
    EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
    // Here the count still fits: (2^60 - 1) * 2 elements. As 8-byte values they take 2^64 - 16
    // bytes, and adding the slack goes past what a 64-bit size can hold, so the byte count has to
    // be checked as well.
    error = inputError([&] { KokoroAneArrays::makeArray(Shape{huge / 4, 2}, Type::float64, Allocation::slack); });
    EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
}

// A padded, a transposed and a plain source all copy to the same values, in either float type.
TEST(KokoroAneArraysTest, CopiesOfAnyLayoutEqualTheContiguousOnes) {
    const std::vector<float> values{1, 2, 3, 4, 5, 6};
    const auto plain16 = KokoroAneArrays::float16Array(Shape{2, 3}, values);
    const auto plain32 = KokoroAneArrays::float32Array(Shape{2, 3}, values);
    // A row stride of 5 for rows of 3 leaves two unused elements between the rows; the float64
    // source below leaves one.
    const auto padded16 = cm::MLMultiArray::create({2, 3}, Type::float16, {5, 1});
    const auto padded64 = cm::MLMultiArray::create({2, 3}, Type::float64, {4, 1});
    const auto plain64 = cm::MLMultiArray::create({2, 3}, Type::float64);
    // The index counts logical positions, so in the source with stride 5 the fourth value lands at
    // element 5 and not at element 3.
    for (std::int64_t k = 0; k < 6; ++k) {
        plain64->setValue(k, values[static_cast<std::size_t>(k)]);
        padded16->setValue(k, values[static_cast<std::size_t>(k)]);
        padded64->setValue(k, values[static_cast<std::size_t>(k)]);
    }
    // The transpose of a [3, 2] array holding 1, 4, 2, 5, 3, 6 reads 1 ... 6.
    const auto stored = KokoroAneArrays::float32Array(Shape{3, 2}, std::vector<float>{1, 4, 2, 5, 3, 6});
    // Element (i, j) lies at offset i + 2j: (0, 1) reads offset 2, which holds 2, and (1, 0) reads
    // offset 1, which holds 4.
    const auto transposed = cm::MLMultiArray::view(stored, 0, {2, 3}, {1, 2});
    for (const auto& source : {plain16, plain32, plain64, padded16, padded64, transposed}) {
        SCOPED_TRACE(source->description());
        // The target shapes differ from the source's {2, 3} on purpose. Only the element count has
        // to agree, and the values keep their linear order.
        const auto half = KokoroAneArrays::float16Array(Shape{3, 2}, *source);
        const auto single = KokoroAneArrays::float32Array(Shape{6}, *source);
        EXPECT_EQ(half->shape(), (Shape{3, 2}));
        EXPECT_EQ(KokoroAneArrays::readFloats(*half), values);
        EXPECT_EQ(KokoroAneArrays::readFloats(*single), values);
        EXPECT_EQ(KokoroAneArrays::readFloats(*source), values);
        // readFloats copes with strides and would hide a padded copy. Comparing the raw 12 bytes
        // (six halves) shows that the copy itself is packed.
        EXPECT_EQ(std::memcmp(half->dataPointer(), plain16->dataPointer(), 12), 0);
    }
    // A zero dimension gives a count of 0, which agrees with zero values, so empty input is
    // accepted and not refused.
    const auto empty = KokoroAneArrays::float32Array(Shape{0, 3}, std::vector<float>{});
    EXPECT_TRUE(KokoroAneArrays::readFloats(*empty).empty());
    EXPECT_EQ(KokoroAneArrays::float16Array(Shape{0}, *empty)->count(), 0);
}

TEST(KokoroAneArraysTest, ContiguityIgnoresTheStridesOfUnitDimensions) {
    // Strides matter only where a dimension has more than one element: {3, 1} with strides {1, 5}
    // never steps by 5. {2, 3} with {4, 1} does step by 4, where packed rows need 3.
    const struct {
        Shape shape, strides;
        bool contiguous;
    } cases[] = {
        {{2, 3}, {3, 1}, true},     {{2, 3}, {4, 1}, false},     {{1, 3}, {9, 1}, true},
        {{2, 1, 3}, {3, 7, 1}, true}, {{3, 1}, {1, 5}, true},     {{2, 3}, {1, 2}, false},
        {{4}, {2}, false},          {{}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.strides));
        // One more than the furthest offset the view reaches. For {2, 3} with strides {4, 1} that
        // is 1 + 4 + 2 = 7, and unit dimensions add nothing however large their stride.
        std::int64_t storage = 1;
        for (std::size_t d = 0; d < c.shape.size(); ++d) storage += (c.shape[d] - 1) * c.strides[d];
        const auto backing = cm::MLMultiArray::create({storage + 8}, Type::float32);
        const auto array = cm::MLMultiArray::view(backing, 0, c.shape, c.strides);
        EXPECT_EQ(KokoroAneArrays::isContiguous(*array), c.contiguous);
    }
}

}  // namespace
}  // namespace aurelon
