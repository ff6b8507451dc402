/*
 * Compares the published op list with the kernels that are registered, in both directions, and
 * checks which ops of a small program are reported as unsupported.
 */
#include "platform/coreml/mil/OpRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/coreml/mil/Kernel.h"

namespace platform::coreml::mil {
namespace {

// The header is the list families read; it must name exactly what the registry runs.
TEST(OpRegistryTest, TheListedOpsAreExactlyTheRegisteredOnes) {
    std::set<std::string_view> listed(std::begin(kSupportedOps), std::end(kSupportedOps));
    // A set drops repeats, so the sizes agree only if no name occurs twice.
    EXPECT_EQ(listed.size(), std::size(kSupportedOps)) << "an op is listed twice";
    // "const" has no kernel, so the registry does not report it.
    listed.erase("const");
    const auto registered = supportedOps();
    EXPECT_EQ(listed, std::set<std::string_view>(registered.begin(), registered.end()));
    for (auto name : listed) EXPECT_NE(findOp(name), nullptr) << name;
}

TEST(OpRegistryTest, UnsupportedOpsAreFoundBeforeAModelIsTried) {
    const Program program = parseProgram(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2]> x, tensor<bool, []> p) {
        tensor<fp32, [2]> a = non_maximum_suppression(x = x)[name = string("a")];
        tensor<fp32, [2]> b = cond(pred = p)[name = string("b")] {
            () { tensor<fp32, [2]> c = crop_resize(x = a)[name = string("c")]; } -> (c);
            () { tensor<fp32, [2]> d = ios18.relu(x = a)[name = string("d")]; } -> (d);
        };
        tensor<fp32, [2]> e = non_maximum_suppression(x = b)[name = string("e")];
    } -> (e);
})");
    // The second non_maximum_suppression adds nothing, crop_resize is found inside a block, and
    // ios18.relu resolves to the plain relu.
    EXPECT_EQ(unsupportedOps(program), (std::vector<std::string>{"non_maximum_suppression", "crop_resize"}));
}

}  // namespace
}  // namespace platform::coreml::mil
