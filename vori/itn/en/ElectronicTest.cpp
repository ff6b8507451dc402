/*
 * Checks how spoken e-mail addresses, host names and web addresses are written out, and when parse
 * turns a span down instead. Rows pair a spoken text with the expected written form, or with
 * kDeclines where no result is expected. The first tests cover addresses and spans that take in
 * words of the sentence around them; the last covers protocols, letters, numbers and punctuation,
 * then calls parse_domain_part_with_case directly for the text after a domain.
 */
#include "vori/itn/en/Electronic.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::itn::en::electronic {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// Two plain words before "at" are joined into one name, so "john smith" becomes "johnsmith", while
// spoken marks keep their place. Number words turn into digits by their own reading: "one two"
// gives 12, "twenty five" gives 25 and "nineteen ninety five" gives the year 1995. A host without
// a "dot" is no address, and a full stop at the end stays attached.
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
                            {"john nineteen ninety five at example dot com", "john1995@example.com"},
                            {"john at example dot com.", "john@example.com."},
                        });
}

// A name may have several words, so the parser must tell "john smith" from words such as "send it
// to" or "mail" that belong to the sentence. Declining matters here: a result would swallow those
// words into the address. Text after the domain, such as "today" or "five times", also makes the
// whole span decline.
TEST(ItnEnElectronic, ANameThatReachesIntoTheSentenceIsNoAddress) {
    expectTagger(parse, {{"send it to john at example dot com", kDeclines},
                         {"call me or mary at example dot com", kDeclines},
                         {"mail john at example dot com", kDeclines},
                         {"Email John Smith at example dot com", kDeclines},
                         {"john at example dot com today", kDeclines},
                         {"john at example dot com five times", kDeclines},
                         {"mary at example dot com", "mary@example.com"},
                         // Number words before the name are the sentence's; a name of numbers alone
                         // or numbers before a mark stay in the address.
                         {"three info at example dot com", kDeclines},
                         {"twenty five john at example dot com", kDeclines},
                         {"one two three at example dot com", "123@example.com"},
                         {"three dot info at example dot com", "3.info@example.com"},
                         // So are number words before the "www" label that starts a host name; before
                         // other letters they are the domain's.
                         {"two w w w dot example dot com", kDeclines},
                         {"Twenty Five WWW dot example dot com", kDeclines},
                         {"three d dot com", "3d.com"},
                         {"three w dot example dot com", "3w.example.com"}});
}

// A domain whose span reaches into the sentence before or after it is no domain: the sentence walk
// then offers the shorter span of the domain alone.
TEST(ItnEnElectronic, ADomainThatReachesIntoTheSentenceIsNoDomain) {
    // The first rows decline because of one extra word at either end. The last rows show that
    // spelled letters are part of the domain after the dot too: "g mail" becomes "gmail" and "c o
    // m" becomes "com". Compare "Twenty Five Dot Com.", which is accepted once "See" is gone.
    expectTagger(parse, {{"visit example dot com", kDeclines},
                         {"I like example dot com", kDeclines},
                         {"example dot com today", kDeclines},
                         {"See Twenty Five Dot Com.", kDeclines},
                         {"w w w dot example dot com today", kDeclines},
                         {"Twenty Five Dot Com.", "25.Com."},
                         {"example dot g mail", "example.gmail"},
                         {"example dot c o m", "example.com"}});
}

// Numbers are the delicate part of this table. "twenty five" becomes 25, yet "twenty" alone stays
// a word, and "zero one" keeps its leading zero as 01. Unlike the "today" row above, "example dot
// com is great" is accepted and its remaining words are copied unchanged. An incomplete domain,
// plain words and an empty span all decline.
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
                            // A run that is no cardinal is a year, or else stays words: never a
                            // digit among letters ("nineteenninety5").
                            {"nineteen ninety five dot com", "1995.com"},
                            {"Nineteen Oh Five dot COM", "1905.COM"},
                            {"nineteen ninety dot com", "nineteenninety.com"},
                            {"five twenty five dot com", "fivetwentyfive.com"},
                            {"twenty five six dot com", "twentyfivesix.com"},
                            {"a twenty five dot com", "a25.com"},
                            // A mark after the domain follows it directly.
                            {"twenty five dot com.", "25.com."},
                            {"example dot com, then", "example.com, then"},
                            {"shop dot com slash twenty five!", "shop.com/25!"},
                            {"example dot com is.", "example.com is."},
                            {"john smith", kDeclines},
                            {"example dot", kDeclines},
                            {"", kDeclines},
                        });
    // This function returns a plain string, so it has no way to decline; the words after the
    // domain come back after a space.
    EXPECT_EQ(parse_domain_part_with_case("example dot com and more"), "example.com and more");
    EXPECT_EQ(parse_domain_part_with_case("example dot com, then"), "example.com, then");
    // The last "dot." has no label after it, so it must stay a word and not become a second point
    // on the domain.
    EXPECT_EQ(parse_domain_part_with_case("example dot com dot."), "example.com dot.");
}

}  // namespace
}  // namespace vori::itn::en::electronic
