/*
 * Feeds hand-written XML replies to the listing parser and checks the page it returns or the error
 * it refuses with. Two small builders wrap fragments into a reply, and one of them decides whether
 * the reply declares URL encoding, which in turn decides whether keys are percent-decoded. The
 * first tests cover what is read, trimmed, decoded or skipped; the last is a table of malformed
 * and oversized replies with their neighbours that still pass. The tests share no state and need
 * no service.
 */
#include <gtest/gtest.h>

#include "storage/s3_client.h"

namespace {

using s3_client::Object;
using s3_client::parse_list;

// The listing's own `Prefix` element is included on purpose: it must not turn up among the common
// prefixes. Passing false for `encoded` leaves out the encoding element, so keys are taken as
// written.
std::string objects_doc(const std::string &inner, bool encoded = true) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
                       "  <Name>site</Name><Prefix>web/</Prefix>\n") +
           (encoded ? "  <EncodingType>url</EncodingType>\n" : "") + inner + "\n</ListBucketResult>";
}

// The key goes in unescaped, so callers can pass entities, CDATA or broken markup. `extra` lands
// beside the key, inside the same entry.
std::string contents(const std::string &key, const std::string &extra = "") {
    return "<Contents><Key>" + key + "</Key>" + extra + "</Contents>";
}

TEST(S3Listing, ReadsObjectsPrefixesAndToken) {
    auto page = parse_list(objects_doc("<IsTruncated>true</IsTruncated>\n"
                                       "<NextContinuationToken> tok/1 </NextContinuationToken>\n"
                                       "<Contents>\n  <Key>web/a%20b%2Bc.html</Key>\n"
                                       "  <ETag>&quot;abc&quot;</ETag>\n  <Size>+12</Size>\n</Contents>\n"
                                       "<Contents><Key>web/plus+stays</Key></Contents>\n"
                                       "<Contents><ETag>\"no key\"</ETag></Contents>\n"
                                       "<CommonPrefixes><Prefix>web/sub%2F/</Prefix></CommonPrefixes>"));
    ASSERT_TRUE(page) << page.error();
    // Decoding turns `%20` into a space and `%2B` into a plus, while a literal plus stays a plus.
    // The size accepts a leading sign, so `+12` is 12. An entry without etag and size gets an
    // empty string and 0, and the one without a key is skipped.
    EXPECT_EQ(page->objects,
              (std::vector<Object>{{"web/a b+c.html", "\"abc\"", 12}, {"web/plus+stays", "", 0}}));
    // The escaped slash is decoded before the literal one, which leaves two slashes in a row.
    EXPECT_EQ(page->prefixes, std::vector<std::string>{"web/sub//"});
    // Spaces around the token are trimmed, unlike those in keys.
    EXPECT_EQ(page->next, "tok/1");
    EXPECT_TRUE(page->buckets.empty());
    EXPECT_EQ(support::dump(page->to_json()),
              R"({"buckets":[],"objects":[{"key":"web/a b+c.html","etag":"\"abc\"","size":12},)"
              R"({"key":"web/plus+stays","etag":"","size":0}],"prefixes":["web/sub//"],"next":"tok/1"})");
}

TEST(S3Listing, KeysKeepTheirSpacesAndEscapesWithoutUrlEncoding) {
    // A service that ignores encoding-type=url: " a.html " and "a.html" are different objects.
    auto page = parse_list(objects_doc(contents(" a.html ") + contents("a%20b") + contents("x &amp; y") +
                                           contents("&#x263A;&#65;") + contents("<![CDATA[c<d]]>"),
                                       false));
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->objects.size(), 5u);
    EXPECT_EQ(page->objects[0].key, " a.html ");
    // Without declared encoding a percent sign is an ordinary character of the key.
    EXPECT_EQ(page->objects[1].key, "a%20b");
    EXPECT_EQ(page->objects[2].key, "x & y");
    // Both character references are resolved, the hexadecimal one to UTF-8 and the decimal 65 to
    // `A`.
    EXPECT_EQ(page->objects[3].key, "\u263a"
                                    "A");
    EXPECT_EQ(page->objects[4].key, "c<d");
    EXPECT_FALSE(page->next);
}

TEST(S3Listing, BucketListingsSkipInvalidNames) {
    auto page = parse_list("<ListAllMyBucketsResult><Buckets>"
                           "<Bucket><Name>Bad_Name</Name></Bucket><Bucket><Name>good-one</Name></Bucket>"
                           "</Buckets><ContinuationToken>more</ContinuationToken></ListAllMyBucketsResult>");
    ASSERT_TRUE(page) << page.error();
    // The capital letter and the underscore rule out `Bad_Name`, which is dropped without failing
    // the page.
    EXPECT_EQ(page->buckets, std::vector<std::string>{"good-one"});
    EXPECT_EQ(page->next, "more");

    // Elements are matched by their local names, so a namespace prefix makes no difference.
    auto prefixed = parse_list("<s3:ListBucketResult xmlns:s3=\"urn:x\"><s3:Contents><s3:Key>k</s3:Key>"
                               "</s3:Contents></s3:ListBucketResult>");
    ASSERT_TRUE(prefixed) << prefixed.error();
    EXPECT_EQ(prefixed->objects, (std::vector<Object>{{"k", "", 0}}));
}

TEST(S3Listing, RefusesMalformedOrHostileReplies) {
    // The root and 32 nested elements make 33 levels, one too many. `shallow_enough` has 31 inside
    // the root, 32 in total, and passes.
    std::string deep = "<ListBucketResult>";
    for (int i = 0; i < 32; ++i)
        deep += "<a>";
    deep += "x";
    for (int i = 0; i < 32; ++i)
        deep += "</a>";
    deep += "</ListBucketResult>";
    std::string shallow_enough = "<ListBucketResult>";
    for (int i = 0; i < 31; ++i)
        shallow_enough += "<a>";
    shallow_enough += "x";
    for (int i = 0; i < 31; ++i)
        shallow_enough += "</a>";
    shallow_enough += "</ListBucketResult>";

    // `most` holds 1,000 objects and also 1,000 prefixes and is accepted, so the two do not share
    // a limit of 1,000. `many` adds one object and is refused.
    std::string many, most;
    for (int i = 0; i < 1000; ++i) {
        most += contents("k" + std::to_string(i)) + "<CommonPrefixes><Prefix>p" + std::to_string(i) +
                "/</Prefix></CommonPrefixes>";
    }
    many = most + contents("one-more");

    // Some rows need a reason. A truncated page without a token is refused because the rest could
    // not be asked for, yet `True` does not count as `true`, so that page is complete. `%FF`
    // decodes to a byte that is not valid UTF-8, while incomplete escapes such as `%2x` do not
    // fail the page. The long size is 2 to the power of 64, one more than 64 unsigned bits can
    // hold.
    const std::pair<std::string, const char *> cases[] = {
        {"<!DOCTYPE x [<!ENTITY e \"v\">]>" + objects_doc(contents("&e;")), "s3_invalid_response"},
        {"<!DOCTYPE ListBucketResult>" + objects_doc(""), "s3_invalid_response"},
        {objects_doc(contents("a&nbsp;b")), "s3_invalid_response"},
        {objects_doc(contents("a & b")), "s3_invalid_response"},
        {objects_doc(contents("&#0;")), "s3_invalid_response"},
        {"<ListBucketResult><Contents><Key>a</Key>", "s3_invalid_response"},
        {"<ListBucketResult><Contents></Key></ListBucketResult>", "s3_invalid_response"},
        {"<Error><Code>AccessDenied</Code></Error>", "s3_invalid_response"},
        {objects_doc("<IsTruncated>true</IsTruncated>"), "s3_invalid_response"},
        {objects_doc("<IsTruncated>true</IsTruncated><NextContinuationToken></NextContinuationToken>"),
         "s3_invalid_response"},
        {objects_doc(contents("%FF")), "s3_invalid_response"},
        {objects_doc(contents("a", "<Size>12a</Size>")), "s3_invalid_response"},
        {objects_doc(contents("a", "<Size>18446744073709551616</Size>")), "s3_invalid_response"},
        {objects_doc(contents("a", "<Size>-1</Size>")), "s3_invalid_response"},
        {std::string("<ListBucketResult><Contents><Key>\xff</Key></Contents></ListBucketResult>"),
         "s3_invalid_response"},
        {"", "s3_invalid_response"},
        {deep, "s3_limit"},
        {objects_doc(many, false), "s3_limit"},
        {shallow_enough, "ok"},
        {objects_doc(most, false), "ok"},
        {objects_doc("<IsTruncated>True</IsTruncated>"), "ok"},
        {objects_doc(contents("%41%2x%")), "ok"},
    };
    // The body identifies the failing row, cut to 160 characters because the limit cases are very
    // long.
    for (const auto &[body, expected] : cases) {
        auto page = parse_list(body);
        EXPECT_EQ(page ? "ok" : page.error(), expected) << body.substr(0, 160);
    }
}

} // namespace
