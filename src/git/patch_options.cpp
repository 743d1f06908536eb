#include "git/patch_options.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "git/impl.h"

namespace git {

namespace {

bool same_text(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

std::optional<int> unmapped_abbrev(std::string_view value) {
    // For "auto" git reckons the length from the number of objects, never below 7, which is what a
    // repository of up to some sixteen thousand objects gets; a larger one may see more digits.
    if (same_text(value, "auto"))
        return 7;
    for (std::string_view no : {"false", "no", "off", ""})
        if (same_text(value, no))
            return GIT_OID_HEXSZ;
    return std::nullopt;
}

git_diff_options patch_options(git_config &config) {
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    git_config_entry *raw = nullptr;
    if (git_config_get_entry(&raw, &config, "core.abbrev") != 0) {
        git_error_clear(); // an unset value is no error of the patch
        return options;
    }
    std::unique_ptr<git_config_entry, Deleter<git_config_entry_free>> entry(raw);
    // A name without "=" has no value at all, which git refuses as libgit2 does: its error stands.
    if (entry->value)
        if (auto length = unmapped_abbrev(entry->value))
            options.id_abbrev = static_cast<uint16_t>(*length);
    return options;
}

git_diff_options patch_options(git_repository &repository) {
    git_config *raw = nullptr;
    if (git_repository_config_snapshot(&raw, &repository) != 0) {
        git_error_clear(); // libgit2 meets the same fault, and names it, when it prints
        return GIT_DIFF_OPTIONS_INIT;
    }
    Config config(raw);
    return patch_options(*config);
}

} // namespace git
