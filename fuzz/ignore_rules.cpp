// Ignore-file patterns and the gitignore matcher: the input is an ignore file, a NUL, then paths
// (one a line) to match against it; without a NUL, the first line is also matched as a path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "project/ignore_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    auto split = input.find('\0');
    std::string_view rules_text = input.substr(0, split);
    std::string_view paths =
        split == std::string_view::npos ? input.substr(0, input.find('\n')) : input.substr(split + 1);
    auto rules = project::IgnoreRules::parse(rules_text);
    while (!paths.empty()) {
        auto end = paths.find('\n');
        std::string_view path = paths.substr(0, end);
        paths = end == std::string_view::npos ? std::string_view{} : paths.substr(end + 1);
        if (path.empty())
            continue;
        (void)rules.match(path, false);
        (void)rules.match(path, true);
        // The raw matcher on the same text, each way of treating "/".
        (void)project::wildmatch(rules_text.substr(0, rules_text.find('\n')), path, true);
        (void)project::wildmatch(rules_text.substr(0, rules_text.find('\n')), path, false);
    }
    return 0;
}
