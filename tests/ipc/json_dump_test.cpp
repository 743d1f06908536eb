// Replies are written by our own walk over the value: the text must be nlohmann's to the byte,
// escapes, invalid UTF-8 and numbers included.
#include <gtest/gtest.h>

#include "support/json.h"

namespace {

using support::Json;

TEST(JsonDump, SameTextAsNlohmann) {
    const Json cases[] = {
        Json(nullptr),
        Json(true),
        Json(-12),
        Json(18446744073709551615ull),
        Json(-9223372036854775807ll - 1),
        Json(0),
        Json(0.1),
        Json(1e300),
        Json(""),
        Json("plain/path/file.html"),
        Json("quote \" backslash \\ slash / tab \t newline \n nul " + std::string(1, '\0')),
        Json("\x01\x1f\x7f"),
        Json("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
        Json("bad \xff byte, cut \xe2\x82 sequence, lone \x80, overlong \xc0\xaf"),
        Json("caf\xc3\xa9 \"quoted\"\r\n\x02 \xe2\x82\xac\\"),
        Json{{"raw", "From: a\r\nSubject: caf\xc3\xa9\r\n\r\n" + std::string(100'000, 'x') + "\t\x1f\r\n"},
             {"html", nullptr}},
        Json::array(),
        Json::object(),
        Json{{"z", 1}, {"a", Json::array({1, "two", nullptr, Json::object()})}, {"k\"ey\xff", "v"}},
        Json::array({Json::array({Json::array({"deep"})}), Json{{"path", "a.html"}, {"plainText", false}}}),
    };
    for (const auto &value : cases)
        EXPECT_EQ(support::dump(value), value.dump(-1, ' ', false, Json::error_handler_t::replace))
            << value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

} // namespace

// A string's size as written, measured without writing it: the reader of messages weighs its
// answers by it before it builds them.
TEST(JsonDump, MeasuresAStringAsItIsWritten) {
    using namespace std::string_literals;
    for (const std::string text :
         {""s, "plain"s, "quote \" and \\ backslash"s, "\b\f\n\r\t"s, "\x01\x1f\x7f"s, "\0nul"s,
          "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"s, std::string(1000, '\x02')})
        EXPECT_EQ(support::dumped_size(text), support::dump(support::Json(text)).size()) << text;
}
