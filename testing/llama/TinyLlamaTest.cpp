#include "testing/llama/TinyLlama.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/TemporaryDirectory.h"

namespace testing {
namespace {

// The head size is the width over the heads; a model without heads is refused before anything is
// written, rather than dividing by zero.
TEST(TinyLlamaTest, AModelWithoutAttentionHeadsIsRefusedAndWritesNothing) {
    TemporaryDirectory tmp{"voxtil-tiny-llama"};
    TinyLlama::Spec spec;
    spec.heads = 0;
    EXPECT_THROW(TinyLlama::write(tmp / "tiny.gguf", spec), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(tmp / "tiny.gguf"));
}

}  // namespace
}  // namespace testing
