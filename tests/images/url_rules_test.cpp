// Which URLs a remote check may request, which addresses it may connect to, and the origin a
// request carries across redirects.
#include <gtest/gtest.h>

#include "images/checks.h"

namespace {

bool allowed(const std::string &text) {
    auto parsed = support::url::parse(text);
    return parsed && checks::allowed_url(*parsed);
}

TEST(UrlRules, AllowedUrls) {
    struct Case {
        std::string url;
        bool allowed;
    };
    const std::string long_base = "https://example.com/";
    for (const auto &c : std::initializer_list<Case>{
             {"https://example.com/image.png", true},
             {"http://cdn.example.org/a/b.png", true},
             {"https://example.com:443/", true},
             {"http://example.com:80/", true},
             {"https://example.com:8443/", false},
             {"http://example.com:443/", false},
             {"ftp://example.com/x", false},
             {"data:image/png;base64,AAAA", false},
             {"file:///etc/passwd", false},
             {"mailto:someone@example.com", false},
             {"https://user@example.com/", false},
             {"https://:secret@example.com/", false},
             {"https://user:secret@example.com/", false},
             {"https://localhost/", false},
             {"https://localhost./", false},
             {"https://intranet/", false},
             {"https://printer.local/", false},
             {"https://db.internal/", false},
             {"https://site.TEST./", false},
             {"https://.onion/", false},
             {"https://a.example/", false},
             {"https://shop.localhost/", false},
             {"https://example.com./", true},
             // Address hosts in any form, public ones included.
             {"https://8.8.8.8/", false},
             {"https://134744072/", false},
             {"https://0x8.0x8.0x8.0x8/", false},
             {"https://[2001:4860::1]/", false},
             {"http://2130706433/", false},
             {"http://0177.0.0.1/", false},
             {"http://0x7f.1/", false},
             {"http://127.1/", false},
             {"http://%31%32%37.0.0.1/", false},
             {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.\xEF\xBC\x90.\xEF\xBC\x90.\xEF\xBC\x91/", false},
             {"http://[::ffff:127.0.0.1]/", false},
             {"http://"
              "\xE2\x93\x9B\xE2\x93\x9E\xE2\x93\x92\xE2\x93\x90\xE2\x93\x9B\xE2\x93\x97\xE2\x93\x9E\xE2\x93"
              "\xA2"
              "\xE2\x93\xA3/",
              false},
             {"http://localhost\xE3\x80\x82/", false},
             {"http://b\xC3\xBC"
              "cher.example/",
              false},
             {"http://b\xC3\xBC"
              "cher.de/",
              true},
             // Words in the path, decoded first.
             {"https://example.com/track", false},
             {"https://example.com/a/Unsubscribe/", false},
             {"https://example.com/click-here", false},
             {"https://example.com/TRACKING.gif", false},
             {"https://example.com/%74rack", false},
             {"https://example.com/x/verify\xC3\xA9", false},
             {"https://example.com/clicks/tracker/track1", true},
             {"https://example.com/unsubscribed", true},
             // Query parameters.
             {"https://example.com/?utm_source=x", false},
             {"https://example.com/?a=1&UTM_Campaign=y", false},
             {"https://example.com/?gclid=1", false},
             {"https://example.com/?mc_eid=1", false},
             {"https://example.com/?next=%2Fmail%2Funsubscribe", false},
             {"https://example.com/?confirm+me=1", false},
             {"https://example.com/?utm=1&size=large", true},
             {"https://example.com/?utm_", false},
             {"https://example.com/#track", true},
         }) {
        EXPECT_EQ(allowed(c.url), c.allowed) << c.url;
    }
    auto host = support::url::parse("http://b\xC3\xBC"
                                    "cher.de/")
                    .value()
                    .host->name;
    EXPECT_EQ(host, "xn--bcher-kva.de");

    // The whole serialisation counts, up to 4,096 bytes.
    std::string at_limit = long_base + std::string(4096 - long_base.size(), 'a');
    EXPECT_TRUE(allowed(at_limit));
    EXPECT_FALSE(allowed(at_limit + "a"));
}

TEST(UrlRules, PublicAddresses) {
    struct Case {
        const char *address;
        bool is_public;
    };
    for (const auto &c : std::initializer_list<Case>{
             {"8.8.8.8", true},          {"100.63.255.255", true}, {"100.128.0.0", true},
             {"100.64.0.1", false},      {"172.15.0.1", true},     {"172.32.0.1", true},
             {"172.16.0.1", false},      {"192.0.1.1", true},      {"192.0.0.1", false},
             {"192.0.2.1", false},       {"198.17.0.1", true},     {"198.19.255.255", false},
             {"223.255.255.255", true},  {"224.0.0.1", false},     {"255.255.255.255", false},
             {"0.0.0.0", false},         {"10.0.0.1", false},      {"127.0.0.1", false},
             {"169.254.169.254", false}, {"192.88.99.1", false},   {"192.168.1.1", false},
             {"198.51.100.1", false},    {"203.0.113.1", false},   {"2001:4860::1", true},
             {"2001:200::1", true},      {"2001:1ff::1", false},   {"2001:db8::1", false},
             {"2002::1", false},         {"3fff::1", false},       {"2400:cb00::1", true},
             {"::ffff:8.8.8.8", false},  {"::1", false},           {"::", false},
             {"fc00::1", false},         {"fe80::1", false},       {"ff02::1", false},
             {"64:ff9b::7f00:1", false}, {"3ffe::1", true},
         }) {
        auto address = checks::IpAddress::parse(c.address);
        ASSERT_TRUE(address) << c.address;
        EXPECT_EQ(checks::public_address(*address), c.is_public) << c.address;
    }
}

TEST(UrlRules, RedirectedOrigin) {
    auto p = [](const char *text) { return support::url::parse(text).value(); };
    const std::optional<std::string> page = "https://page.example.org";
    const auto from = p("https://cdn.example.com/a.png");
    EXPECT_EQ(checks::redirected_origin(std::nullopt, from, p("https://other.com/")), std::nullopt);
    EXPECT_EQ(checks::redirected_origin(page, from, p("https://cdn.example.com/b.png?x")), page);
    EXPECT_EQ(checks::redirected_origin(page, from, p("https://cdn.example.com:443/b.png")), page);
    EXPECT_EQ(checks::redirected_origin(page, from, p("http://cdn.example.com/b.png")), "null");
    EXPECT_EQ(checks::redirected_origin(page, from, p("https://img.example.com/b.png")), "null");
    EXPECT_EQ(checks::redirected_origin(page, from, p("https://cdn.example.com:8443/b.png")), "null");
    // Once "null", always "null".
    EXPECT_EQ(checks::redirected_origin(std::string("null"), from, p("https://cdn.example.com/c")), "null");
}

} // namespace
