// The URL reader against the browser's way of reading URLs: clean-up of the input, user info,
// hosts in every form, ports, paths, encode sets, relative references, origins and form pairs.
#include <gtest/gtest.h>

#include "support/url.h"

namespace url = support::url;

namespace {

struct Case {
    const char *input;
    const char *expected; // serialisation; nullptr: does not parse
};

void expect_cases(std::initializer_list<Case> cases, const url::Url *base = nullptr) {
    for (const auto &c : cases) {
        auto parsed = url::parse(c.input, base);
        if (!c.expected) {
            EXPECT_FALSE(parsed) << c.input << " parsed as " << parsed->serialize();
            continue;
        }
        ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
        EXPECT_EQ(parsed->serialize(), c.expected) << c.input;
    }
}

TEST(UrlParser, CleansInputAndReadsAuthority) {
    expect_cases({
        {"  https://EXAMPLE.com  ", "https://example.com/"},
        {"\x01https://example.com/\x1f", "https://example.com/"},
        {"ht\ntps://exa\tmple.com/a\r\nb", "https://example.com/ab"},
        {"HTTP:\\\\example.com\\a\\b", "http://example.com/a/b"},
        {"http:example.com/x", "http://example.com/x"},
        {"https:////example.com///x", "https://example.com///x"},
        {"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
        {"https://a@b@example.com/", "https://a%40b@example.com/"},
        {"https://:secret@example.com/", "https://:secret@example.com/"},
        {"https://user:@example.com/", "https://user@example.com/"},
        {"http://example.com:80/", "http://example.com/"},
        {"https://example.com:443", "https://example.com/"},
        {"https://example.com:0443/", "https://example.com/"},
        {"http://example.com:8080/", "http://example.com:8080/"},
        {"http://example.com:/", "http://example.com/"},
        {"http://example.com:65536/", nullptr},
        {"http://example.com:8a/", nullptr},
        {"http://", nullptr},
        {"http://user@/", nullptr},
        {"http://:80/", nullptr},
        {"//example.com/", nullptr},
        {"example.com", nullptr},
    });
}

TEST(UrlParser, PathQueryAndFragment) {
    expect_cases({
        {"http://example.com/a/./b/../c", "http://example.com/a/c"},
        {"http://example.com/a/%2e%2E/b", "http://example.com/b"},
        {"http://example.com/a/.%2e", "http://example.com/"},
        {"http://example.com/..", "http://example.com/"},
        {"http://example.com/a/.", "http://example.com/a/"},
        {"http://example.com/a b<>\"`{}?q w'\"#f g`<",
         "http://example.com/a%20b%3C%3E%22%60%7B%7D?q%20w%27%22#f%20g%60%3C"},
        {"http://example.com/\xC3\xBC?\xC3\xBC#\xC3\xBC", "http://example.com/%C3%BC?%C3%BC#%C3%BC"},
        {"http://example.com/%41%zz", "http://example.com/%41%zz"},
        {"http://example.com?", "http://example.com/?"},
        {"http://example.com#", "http://example.com/#"},
        {"http://example.com/a?b#c?d#e", "http://example.com/a?b#c?d#e"},
    });
}

TEST(UrlParser, HostsInEveryForm) {
    expect_cases({
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://127.0.0.1./", "http://127.0.0.1/"},
        {"http://0x7F.0.0.0x1/", "http://127.0.0.1/"},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
        {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.\xEF\xBC\x90.\xEF\xBC\x90.\xEF\xBC\x91/",
         "http://127.0.0.1/"},
        {"http://256.0.0.1/", nullptr},
        {"http://1.2.3.4.5/", nullptr},
        {"http://0x100000000/", nullptr},
        {"http://4294967296/", nullptr},
        {"http://1.2.65535/", "http://1.2.255.255/"},
        {"http://1.2.65536/", nullptr},
        {"http://a.b.1/", nullptr},
        {"http://1..2/", nullptr},
        {"http://09.0.0.1/", nullptr},
        {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
        {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
        {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
        {"http://[::]/", "http://[::]/"},
        {"http://[64:ff9b::127.0.0.1]/", "http://[64:ff9b::7f00:1]/"},
        {"http://[::1/", nullptr},
        {"http://[1::2::3]/", nullptr},
        {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
        {"http://[::1.2.3]/", nullptr},
        {"http://[::01.2.3.4]/", nullptr},
        {"http://[g::1]/", nullptr},
        {"http://"
         "\xE2\x93\x9B\xE2\x93\x9E\xE2\x93\x92\xE2\x93\x90\xE2\x93\x9B\xE2\x93\x97\xE2\x93\x9E\xE2\x93\xA2"
         "\xE2\x93\xA3/",
         "http://localhost/"},
        {"http://localhost\xE3\x80\x82/", "http://localhost./"},
        {"http://b\xC3\xBC"
         "cher.de/",
         "http://xn--bcher-kva.de/"},
        {"http://B\xC3\x9C"
         "CHER.de/",
         "http://xn--bcher-kva.de/"},
        {"http://xn--bcher-kva.de/", "http://xn--bcher-kva.de/"},
        {"http://exa mple.com/", nullptr},
        {"http://exa%25mple.com/", nullptr},
        {"http://exa%00mple.com/", nullptr},
        {"http://a<b.com/", nullptr},
    });
}

TEST(UrlParser, OtherSchemesKeepAnOpaqueHostAndPath) {
    struct Parts {
        const char *input, *serialized, *host, *path;
        bool has_host;
    };
    for (const auto &c : {
             Parts{"mailto:Someone@Example.com", "mailto:Someone@Example.com", "", "Someone@Example.com",
                   false},
             Parts{"data:text/plain,hi there", "data:text/plain,hi there", "", "text/plain,hi there", false},
             Parts{"file:///etc/passwd", "file:///etc/passwd", "", "/etc/passwd", true},
             Parts{"foo://Host:99/p/../q", "foo://Host:99/q", "Host", "/q", true},
             Parts{"ftp://example.com:21/x", "ftp://example.com/x", "example.com", "/x", true},
         }) {
        auto parsed = url::parse(c.input);
        ASSERT_TRUE(parsed) << c.input;
        EXPECT_EQ(parsed->serialize(), c.serialized) << c.input;
        EXPECT_EQ(parsed->host.has_value(), c.has_host) << c.input;
        EXPECT_EQ(parsed->host ? parsed->host->serialize() : "", c.host) << c.input;
        EXPECT_EQ(parsed->pathname(), c.path) << c.input;
    }
    EXPECT_FALSE(url::parse("foo://a b/"));
}

TEST(UrlParser, RelativeReferences) {
    auto base = url::parse("https://example.com/a/b?x#y").value();
    expect_cases(
        {
            {"/unsubscribe", "https://example.com/unsubscribe"},
            {"//127.0.0.1/x", "https://127.0.0.1/x"},
            {"\\\\other.com\\p", "https://other.com/p"},
            {"c", "https://example.com/a/c"},
            {"../c", "https://example.com/c"},
            {"../../../c", "https://example.com/c"},
            {"./", "https://example.com/a/"},
            {"?z", "https://example.com/a/b?z"},
            {"#f", "https://example.com/a/b?x#f"},
            {"", "https://example.com/a/b?x"},
            {"https:c", "https://example.com/a/c"},
            {"https:/c", "https://example.com/c"},
            {"http:c", "http://c/"},
            {"https://example.com:8080/", "https://example.com:8080/"},
            {"mailto:x@y.com", "mailto:x@y.com"},
            {"//", nullptr},
        },
        &base);
    auto opaque = url::parse("mailto:x@y.com").value();
    expect_cases({{"#f", "mailto:x@y.com#f"}, {"z", nullptr}}, &opaque);
}

TEST(UrlParser, OriginsCompareSchemeHostAndEffectivePort) {
    auto p = [](const char *text) { return url::parse(text).value(); };
    EXPECT_EQ(p("https://Example.com:443/a?b").origin(), "https://example.com");
    EXPECT_EQ(p("http://example.com:8080/").origin(), "http://example.com:8080");
    EXPECT_EQ(p("http://[::1]/").origin(), "http://[::1]");
    EXPECT_EQ(p("mailto:x@y.com").origin(), "null");
    EXPECT_EQ(p("foo://host/").origin(), "null");
    EXPECT_TRUE(p("https://example.com/a").same_origin(p("https://example.com:443/b")));
    EXPECT_FALSE(p("https://example.com/").same_origin(p("http://example.com/")));
    EXPECT_FALSE(p("https://example.com/").same_origin(p("https://example.com:8443/")));
    EXPECT_FALSE(p("https://example.com/").same_origin(p("https://www.example.com/")));
    EXPECT_FALSE(p("foo://h/").same_origin(p("foo://h/")));
}

TEST(UrlParser, FormPairs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(
        url::parse_form("a=1&b=x+y&&c=%41%zz&d&%FF=e&f=g=h"),
        (Pairs{{"a", "1"}, {"b", "x y"}, {"c", "A%zz"}, {"d", ""}, {"\xEF\xBF\xBD", "e"}, {"f", "g=h"}}));
    EXPECT_TRUE(url::parse_form("").empty());
}

} // namespace
