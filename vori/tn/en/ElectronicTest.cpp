/*
 * Checks the reading rules at two levels. The first tests call case_word and render_label
 * directly, so that each flag combination can be set by hand; the later ones send whole texts
 * through parse, where the flags follow from the form of the text. Rows with kDeclines are texts
 * that parse must leave unread.
 */
#include "vori/tn/en/Electronic.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::electronic {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

TEST(TnEnElectronic, CaseWord) {
    EXPECT_EQ(case_word("Example", true, false), "example");
    EXPECT_EQ(case_word("Example", false, false), "example");
    EXPECT_EQ(case_word("earlyaccessprogram", true, false), "early access program");
    // The same run is cut and its brand part capitalised in a marked address, but stays whole in
    // an unmarked one, as the next check shows.
    EXPECT_EQ(case_word("zuzevodrive", true, false), "ZUZEVO drive");
    EXPECT_EQ(case_word("zuzevodrive", false, false), "zuzevodrive");
    EXPECT_EQ(case_word("zuzevo", true, false), "ZUZEVO");
    EXPECT_EQ(case_word("zuzevo", false, false), "zuzevo");
    EXPECT_EQ(case_word("zodpro", true, false), "ZOD pro");
    // No listed word begins this run, so the cut fails and the run stays one word.
    EXPECT_EQ(case_word("dgxcloud", true, false), "dgxcloud");
    EXPECT_EQ(case_word("simple", true, false), "simple");
    EXPECT_EQ(case_word("JPG", false, true), "jpeg");
    EXPECT_EQ(case_word("JPG", true, false), "jpeg");
    EXPECT_EQ(case_word("www", false, false), "WWW");
    EXPECT_EQ(case_word("Https", true, true), "HTTPS");
    // The three checks for "de" cover both ways to capitals: being the last label, or standing in
    // a marked address.
    EXPECT_EQ(case_word("de", false, false), "de");
    EXPECT_EQ(case_word("de", false, true), "DE");
    EXPECT_EQ(case_word("de", true, false), "DE");
    EXPECT_EQ(case_word("com", true, true), "com");
    EXPECT_EQ(case_word("com", false, true), "com");
    // An ending outside the generic list is spelled only when both flags are set.
    EXPECT_EQ(case_word("xyz", true, true), "XYZ");
    EXPECT_EQ(case_word("xyz", false, true), "xyz");
    EXPECT_EQ(case_word("com", true, false), "com");
}

TEST(TnEnElectronic, RenderLabel) {
    EXPECT_EQ(render_label("john_doe99", true, false), "john underscore doe nine nine");
    EXPECT_EQ(render_label("a&b-c", false, false), "a ampersand b dash c");
    EXPECT_EQ(render_label("007", false, false), "zero zero seven");
    // The percent sign has no word and vanishes, yet the digits after it are still read one by
    // one.
    EXPECT_EQ(render_label("a%20b", false, false), "a two zero b");
    EXPECT_EQ(render_label("", true, true), "");
}

TEST(TnEnElectronic, EmailAddresses) {
    expectTagger(parse, {
                            {"john.smith@example.com", "john dot smith at example dot com"},
                            {"John.Smith@Example.COM", "john dot smith at example dot com"},
                            {"support@daze.example.org", "support at DAZE dot example dot org"},
                            {"info@example.de", "info at example dot DE"},
                            {"me@example.xyz", "me at example dot XYZ"},
                            {"john_doe99@example.org", "john underscore doe nine nine at example dot org"},
                            {"earlyaccessprogram@example.com", "early access program at example dot com"},
                            {"@example.com", kDeclines},
                            {"john@", kDeclines},
                            {"a@b@example.com", kDeclines},
                        });
}

TEST(TnEnElectronic, WebAddressesDomainsAndOtherForms) {
    // Several rows differ in one respect. "index.html" alone is a bare domain and keeps "html",
    // while after a host and slash it is a path and gives "HTML". "en-us" has its "us" spelled
    // because the scheme marks the address. "example.co.uk" spells just its last label. The number
    // rows show that octets are read digit by digit, whatever their value.
    expectTagger(
        parse,
        {
            {"https://example.com", "HTTPS colon slash slash example dot com"},
            {"http://example.com/index.html", "HTTP colon slash slash example dot com slash index dot HTML"},
            {"https://www.example.com/en-us/",
             "HTTPS colon slash slash WWW dot example dot com slash en dash US slash"},
            {"ftp://ftp.example.org", "FTP colon slash slash FTP dot example dot org"},
            {"file:///home/a.txt", "file colon slash slash slash home slash a dot txt"},
            {"www.example.com", "WWW dot example dot com"},
            {"example.com", "example dot com"},
            {"EXAMPLE.Com", "example dot com"},
            {"example.co.uk", "example dot co dot UK"},
            {"example.xyz", "example dot xyz"},
            {"daze.example.org", "daze dot example dot org"},
            {"photo.jpg", "photo dot jpeg"},
            {"index.html", "index dot html"},
            {"example.com/index.html", "example dot com slash index dot HTML"},
            {"ab1.2.io", "ab one dot two dot io"},
            {"192.168.0.1", "one nine two dot one six eight dot zero dot one"},
            {"010.1.1.1", "zero one zero dot one dot one dot one"},
            {"999.999.999.999", "nine nine nine dot nine nine nine dot nine nine nine dot nine nine nine"},
            {"yes/no", "yes slash no"},
            {"Yes / No", "yes slash no"},
            {"TCP/IP", "tcp slash ip"},
        });
}

TEST(TnEnElectronic, Declines) {
    // The rows fail at different steps: "e.g." and "-example.com" at an outer character, "visit
    // example.com" at the blank, "1.2.3.4.5" first by its five parts and then by its last label.
    // "24/7" is refused as slash words for its digits and then has no dot in its host.
    expectTagger(parse, {{"3.14", kDeclines},
                         {"e.g", kDeclines},
                         {"e.g.", kDeclines},
                         {"1.2.3.4.5", kDeclines},
                         {"and/or", kDeclines},
                         {"AND/OR", kDeclines},
                         {"24/7", kDeclines},
                         {"visit example.com", kDeclines},
                         {"", kDeclines},
                         {"-example.com", kDeclines}});
}

}  // namespace
}  // namespace vori::tn::en::electronic
