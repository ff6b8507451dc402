/*
 * Checks URL purely as text, with no network involved: parsing, validation, origin and loopback
 * tests, reference resolution and path encoding. URL::parse returns an optional, which the tests
 * dereference directly where the text is known to be valid.
 */
#include "platform/net/URL.h"

#include <gtest/gtest.h>

namespace platform::net {
namespace {

TEST(URLTest, ParsesParts) {
    auto url = URL::parse("https://Hub.Example.org:8443/api/models/a/b/tree/main?cursor=2#x");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    // The host is lowercased in parsing, so hosts can be compared without regard to case.
    EXPECT_EQ(url->host(), "hub.example.org");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/api/models/a/b/tree/main");
    EXPECT_EQ(url->query(), "cursor=2");
    EXPECT_EQ(url->effectivePort(), 8443);
    // With no port in the text, the scheme's default is used.
    EXPECT_EQ(URL::parse("http://h/x")->effectivePort(), 80);
}

TEST(URLTest, AcceptsRelativeReferencesAndRejectsInvalidText) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The bad escapes are one with non-hex digits and one cut off after a single digit. Port 99999
    // is over the 65535 maximum, and the empty text counts as a valid relative reference.
    const Case cases[] = {
        {"/api/models/a/b/tree/main", true},
        {"http://127.0.0.1:8080/a%20b", true},
        {"has space", false},
        {"http://h/a b", false},
        {"http://h/%zz", false},
        {"http://h/%4", false},
        {"http://h:99999/", false},
        {"http://h/\xc3\xa9", false},
        {"http://[::1]:80/x", true},
        {"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(URL::parse(c.text).has_value(), c.valid);
    }
}

TEST(URLTest, OriginsAndLoopback) {
    auto a = *URL::parse("https://hub.example.org/a");
    // An explicit 443 equals the https default, so both URLs share an origin.
    EXPECT_TRUE(a.sameOrigin(*URL::parse("https://hub.example.org:443/b")));
    EXPECT_FALSE(a.sameOrigin(*URL::parse("http://hub.example.org/a")));
    EXPECT_FALSE(a.sameOrigin(*URL::parse("https://cdn.example.org/a")));
    EXPECT_TRUE(URL::parse("http://127.0.0.1:9/")->isLoopback());
    EXPECT_TRUE(URL::parse("http://localhost/")->isLoopback());
    EXPECT_TRUE(URL::parse("http://[::1]/")->isLoopback());
    EXPECT_FALSE(URL::parse("http://127.0.0.1.example.org/")->isLoopback());
    // Only strict IPv4 literals: a host that merely looks like one is a name, resolved anywhere.
    for (const char* host : {"127.1.1.999", "127.256.0.1", "127.0.0.01", "127..0.1", "127.0.0.1.", "127.0.0",
                             "127.0.0.1.2", "0127.0.0.1", "128.0.0.1"}) {
        SCOPED_TRACE(host);
        auto url = URL::parse(std::string("http://") + host + "/");
        // parse may refuse such a host or take it as a name; only calling it loopback would be
        // wrong.
        if (url) {
            EXPECT_FALSE(url->isLoopback());
        }
    }
    EXPECT_TRUE(URL::parse("http://127.255.10.0/")->isLoopback());
}

TEST(URLTest, ResolvesReferences) {
    auto base = *URL::parse("http://h:1/a/b/c?q=1");
    EXPECT_EQ(base.resolve("https://o/x")->absoluteString(), "https://o/x");
    EXPECT_EQ(base.resolve("//o/x")->absoluteString(), "http://o/x");
    EXPECT_EQ(base.resolve("/x/y")->absoluteString(), "http://h:1/x/y");
    // The reference replaces everything after the last slash of the base, here c and its query; a
    // leading ../ drops b as well.
    EXPECT_EQ(base.resolve("d")->absoluteString(), "http://h:1/a/b/d");
    EXPECT_EQ(base.resolve("../d?z")->absoluteString(), "http://h:1/a/d?z");
}

TEST(URLTest, PercentEncodesPaths) {
    EXPECT_EQ(URL::percentEncodePath("dir/a b+c@1.bin"), "dir/a%20b+c@1.bin");
    EXPECT_EQ(URL::percentEncodePath("x?y#z%"), "x%3Fy%23z%25");
    // Escaping works on bytes, so one two-byte UTF-8 character gives two escapes.
    EXPECT_EQ(URL::percentEncodePath("\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace platform::net
