#include <gtest/gtest.h>

#include "platform/shell.h"

namespace {

TEST(UriList, LocalFilesOnlyPercentDecoded) {
    using Paths = std::vector<std::filesystem::path>;
    struct Case {
        std::string list;
        Paths paths;
    };
    const Case cases[] = {
        {"file:///tmp/a%20b.png\r\nhttps://x/\r\n", {"/tmp/a b.png"}},
        {"# comment\nfile://localhost/tmp/x.html\n\nfile:///tmp/%C3%A9.eml",
         {"/tmp/x.html", "/tmp/\xC3\xA9.eml"}},
        // Another host, a broken escape and an encoded NUL name no local file.
        {"file://server/share/a.png\nfile:///tmp/100%.png\nfile:///tmp/a%00b", {}},
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shell::paths_from_uri_list(c.list), c.paths) << c.list;
}

} // namespace
