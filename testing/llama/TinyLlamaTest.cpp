#include "testing/llama/TinyLlama.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/TemporaryDirectory.h"

namespace testing {
namespace {

// The head size is the width over the heads; a model without heads is refused before anything is
// written, rather than dividing by zero, and so is a width the heads do not split evenly.
TEST(TinyLlamaTest, HeadsThatDoNotSplitTheWidthAreRefusedAndWriteNothing) {
    struct Case {
        std::uint32_t embedding, heads;
        bool written;
    };
    const Case cases[] = {{64, 0, false}, {64, 3, false}, {66, 4, false}, {2, 4, false},
                          {64, 4, true},  {60, 3, true},  {8, 4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.embedding) + " over " + std::to_string(c.heads));
        TemporaryDirectory tmp{"voxtil-tiny-llama"};
        TinyLlama::Spec spec;
        spec.embedding = c.embedding;
        spec.heads = c.heads;
        if (c.written)
            EXPECT_NO_THROW(TinyLlama::write(tmp / "tiny.gguf", spec));
        else
            EXPECT_THROW(TinyLlama::write(tmp / "tiny.gguf", spec), std::runtime_error);
        EXPECT_EQ(std::filesystem::exists(tmp / "tiny.gguf"), c.written);
    }
}

}  // namespace
}  // namespace testing
