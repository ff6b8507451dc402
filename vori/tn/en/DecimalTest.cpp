#include "vori/tn/en/Decimal.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::decimal {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

TEST(TnEnDecimal, Decimals) {
    expectTagger(parse, {
                            {"3.14", "three point one four"},
                            {"0.5", "zero point five"},
                            {"12.0", "twelve point zero"},
                            {".5", "point five"},
                            {"-.5", "minus point five"},
                            {"-3.25", "minus three point two five"},
                            {"1.5 million", "one point five million"},
                            {"1.5million", "one point five million"},
                            {"-2.75 million", "minus two point seven five million"},
                            {"1.5 M", "one point five M"},
                            {"7 K", "seven K"},
                            {"2 thousand", "two thousand"},
                            {"5 million", "five million"},
                            {"3.5 quintillion", "three point five quintillion"},
                            {"4 quadrillion", "four quadrillion"},
                            {"6 trillion", "six trillion"},
                        });
}

TEST(TnEnDecimal, Declines) {
    expectTagger(parse, {{"5", kDeclines},
                         {"billion", kDeclines},
                         {"1.5M", kDeclines},
                         {"1,000.5", kDeclines},
                         {"+3.5", kDeclines},
                         {"1.2.3", kDeclines},
                         {"5.", kDeclines},
                         {"99999999999999999999.5", kDeclines},
                         {"", kDeclines},
                         {"x.5", kDeclines}});
}

}  // namespace
}  // namespace vori::tn::en::decimal
