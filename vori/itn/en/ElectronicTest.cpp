#include "vori/itn/en/Electronic.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::itn::en::electronic {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

TEST(ItnEnElectronic, EmailAddresses) {
    expectTagger(parse, {
                            {"john at example dot com", "john@example.com"},
                            {"john smith at example dot com", "johnsmith@example.com"},
                            {"john dot smith at example dot com", "john.smith@example.com"},
                            {"john underscore one two at example dot com", "john_12@example.com"},
                            {"john dash smith at example dot com", "john-smith@example.com"},
                            {"John at Example dot COM", "John@Example.COM"},
                            {"john at example", kDeclines},
                            {"john twenty five at example dot com", "john25@example.com"},
                        });
}

TEST(ItnEnElectronic, ANameThatReachesIntoTheSentenceIsNoAddress) {
    expectTagger(parse, {{"send it to john at example dot com", kDeclines},
                         {"call me or mary at example dot com", kDeclines},
                         {"mary at example dot com", "mary@example.com"}});
}

TEST(ItnEnElectronic, WebAddressesAndDomains) {
    expectTagger(parse, {
                            {"h t t p s colon slash slash example dot com", "https://example.com"},
                            {"http colon slash slash w w w dot example dot com", "http://www.example.com"},
                            {"w w w dot example dot com slash help", "www.example.com/help"},
                            {"example dot com is great", "example.com is great"},
                            {"g mail dot com", "gmail.com"},
                            {"G mail dot com", "gmail.com"},
                            {"example dot G", "example.G"},
                            {"example dot COM", "example.COM"},
                            {"server one dot example dot org", "server1.example.org"},
                            {"example dash site dot com", "example-site.com"},
                            {"one two three dot com", "123.com"},
                            {"zero one dot example dot com", "01.example.com"},
                            {"twenty five dot com", "25.com"},
                            {"one hundred dot org", "100.org"},
                            {"shop twenty one dot example dot com", "shop21.example.com"},
                            {"twenty dot com", "twenty.com"},
                            {"john smith", kDeclines},
                            {"example dot", kDeclines},
                            {"", kDeclines},
                        });
    EXPECT_EQ(parse_domain_part_with_case("example dot com and more"), "example.com and more");
    EXPECT_EQ(parse_domain_part_with_case("example dot com, then"), "example. com, then");
}

}  // namespace
}  // namespace vori::itn::en::electronic
