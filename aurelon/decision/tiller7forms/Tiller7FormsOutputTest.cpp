/*
 * Feeds hand-made 32-slot vectors to Tiller7FormsOutput, without a model. The outputs helper
 * starts from values that pass the checks and lets a test change a few of them. The first test
 * looks at which inputs are refused and with which error; the other two look at the softmax, the
 * choice, ties and extreme logits.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "aurelon/decision/tiller7forms/Tiller7FormsOutput.h"
#include "aurelon/decision/tiller7forms/Tiller7FormsTypes.h"

namespace aurelon {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Zeros fill the padding slots, which is what the padding check demands of the probabilities.
struct Outputs {
    std::vector<float> logits = std::vector<float>(32, 0.0f);
    std::vector<float> probabilities = std::vector<float>(32, 0.0f);
};

// Three live options with sound values, changed by `edit`.
template <class Edit>
Outputs outputs(Edit edit) {
    Outputs o;
    o.logits[0] = 1.0f;
    o.logits[1] = 2.0f;
    o.logits[2] = 0.5f;
    // These add up to 1 but are not the softmax of the logits above, which is about 0.231, 0.629
    // and 0.140; the constructor does not compare the two.
    o.probabilities[0] = 0.25f;
    o.probabilities[1] = 0.5f;
    o.probabilities[2] = 0.25f;
    edit(o);
    return o;
}

TEST(Tiller7FormsOutputTest, ChecksRunInOrderAndTheFirstFailureIsReported) {
    struct Case {
        const char* name;
        Outputs values;
        int optionCount;
        std::optional<std::string> detail;  // nothing: accepted
    };
    const Case cases[] = {
        {"sound", outputs([](Outputs&) {}), 3, std::nullopt},
        {"one option", outputs([](Outputs&) {}), 1, "Unexpected output size"},
        {"33 options", outputs([](Outputs&) {}), 33, "Unexpected output size"},
        {"31 logits before a NaN", outputs([](Outputs& o) {
             // The short vector and the NaN break two rules at once, so the expected message shows
             // that sizes are tested first.
             o.logits.resize(31);
             o.probabilities[0] = kNaN;
         }),
         3, "Unexpected output size"},
        {"NaN padding logit", outputs([](Outputs& o) { o.logits[31] = kNaN; }), 3,
         "Model outputs contain a nonfinite value"},
        {"infinite probability before a range check", outputs([](Outputs& o) {
             // Infinity also lies outside [0, 1], and slot 0 breaks the range too; the finiteness
             // check must still win.
             o.probabilities[1] = kInf;
             o.probabilities[0] = 2.0f;
         }),
         3, "Model outputs contain a nonfinite value"},
        {"above one", outputs([](Outputs& o) { o.probabilities[1] = 1.0001f; }), 3,
         "Probabilities must be between zero and one"},
        {"negative in padding", outputs([](Outputs& o) { o.probabilities[20] = -0.1f; }), 3,
         "Probabilities must be between zero and one"},
        {"mass in padding", outputs([](Outputs& o) { o.probabilities[3] = 0.000001f; }), 3,
         "Padded options received probability mass"},
        {"negative zero in padding", outputs([](Outputs& o) { o.probabilities[31] = -0.0f; }), 3,
         std::nullopt},
        {"exactly zero and one", outputs([](Outputs& o) {
             // Both bounds are allowed. With the 0.25 left in slot 2 the sum is 1.25, which is
             // accepted because the sum is not checked.
             o.probabilities[0] = 0.0f;
             o.probabilities[1] = 1.0f;
         }),
         3, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Tiller7FormsOutput(c.values.logits, c.values.probabilities, c.optionCount);
            EXPECT_FALSE(c.detail) << "accepted";
        } catch (const Tiller7FormsError& error) {
            ASSERT_TRUE(c.detail) << error.what();
            EXPECT_EQ(error, Tiller7FormsError::invalidOutput(*c.detail));
        }
    }
}

TEST(Tiller7FormsOutputTest, TheSoftmaxOfTheLiveLogitsDecides) {
    // The model's own probabilities favour option 0; the logits favour option 1.
    const auto o = outputs([](Outputs& o) {
        o.logits[0] = 0.0f;
        o.logits[1] = static_cast<float>(std::log(3.0));
        // exp(-1000 - ln 3) underflows to exactly 0 in double precision, which permits the exact
        // comparison with 0 below. The first two options give 1/3 and 1, sum 4/3, so 0.25 and
        // 0.75.
        o.logits[2] = -1000.0f;
        o.logits[5] = 50.0f;  // a padding logit never counts
        o.probabilities[0] = 0.9f;
        o.probabilities[1] = 0.1f;
        o.probabilities[2] = 0.0f;
    });
    const Tiller7FormsOutput output(o.logits, o.probabilities, 3);
    EXPECT_EQ(output.selectedIndex, 1);
    ASSERT_EQ(output.probabilities.size(), 3u);
    EXPECT_FLOAT_EQ(output.probabilities[0], 0.25f);
    EXPECT_FLOAT_EQ(output.probabilities[1], 0.75f);
    EXPECT_EQ(output.probabilities[2], 0.0f);
    EXPECT_EQ(output.logits, (std::vector<float>{o.logits[0], o.logits[1], o.logits[2]}));
    EXPECT_EQ(output.rawProbabilities, (std::vector<float>{0.9f, 0.1f, 0.0f}));
}

TEST(Tiller7FormsOutputTest, EqualLogitsTieToTheLowerIndex) {
    for (float level : {-3.0f, 0.0f, 80.0f}) {
        const auto o = outputs([&](Outputs& o) {
            // Only the differences -1, 0 and 0 from the largest matter, so the three levels give
            // the same probabilities, about 0.155, 0.422 and 0.422.
            o.logits[0] = level - 1;
            o.logits[1] = level;
            o.logits[2] = level;
        });
        const Tiller7FormsOutput output(o.logits, o.probabilities, 3);
        EXPECT_EQ(output.selectedIndex, 1);
        EXPECT_EQ(output.probabilities[1], output.probabilities[2]);
    }
    // Logits far apart do not overflow: the largest is subtracted first.
    const auto far = outputs([](Outputs& o) {
        // exp(1e30) alone would be infinite; after the subtraction the exponents are 0, about
        // -2e30 and -1e30, which give exactly 1, 0 and 0.
        o.logits[0] = 1e30f;
        o.logits[1] = -1e30f;
        o.logits[2] = 0.0f;
    });
    const Tiller7FormsOutput output(far.logits, far.probabilities, 3);
    EXPECT_EQ(output.probabilities, (std::vector<float>{1.0f, 0.0f, 0.0f}));
}

}  // namespace
}  // namespace aurelon
