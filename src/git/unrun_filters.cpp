// Which attributes of a path ask for a conversion only git makes.
#include "git/unrun_filters.h"

#include <algorithm>
#include <cctype>

#include "git/impl.h"

namespace git {

namespace {

constexpr std::string_view NOT_RUN = ", a conversion not run here: use ";

bool same_encoding(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Whether git runs the filter driver `name`: it does where a clean or process command is configured,
// and fails where the driver is required but has neither. A driver named nowhere leaves the file as
// it is, as libgit2 does.
Result<bool> driver_runs(git_config &config, const std::string &name) {
    for (const char *key : {"clean", "process"}) {
        git_config_entry *raw = nullptr;
        int rc = git_config_get_entry(&raw, &config, ("filter." + name + "." + key).c_str());
        std::unique_ptr<git_config_entry, Deleter<git_config_entry_free>> entry(raw);
        if (rc == GIT_ENOTFOUND) {
            git_error_clear();
            continue;
        }
        LX_TRY_VOID(git(rc));
        return true;
    }
    int required = 0;
    int rc = git_config_get_bool(&required, &config, ("filter." + name + ".required").c_str());
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return false;
    }
    LX_TRY_VOID(git(rc));
    return required != 0;
}

} // namespace

Result<std::optional<std::string>> unrun_filter(git_repository &repository, const std::string &path) {
    const char *names[] = {"filter", "working-tree-encoding"};
    const char *values[2] = {};
    LX_TRY_VOID(git(git_attr_get_many(values, &repository, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(), 2,
                                      names)));
    if (git_attr_value(values[0]) == GIT_ATTR_VALUE_STRING) {
        git_config *raw = nullptr;
        LX_TRY_VOID(git(git_repository_config_snapshot(&raw, &repository)));
        Config config(raw);
        if (LX_TRY(driver_runs(*config, values[0])))
            return std::string("filter=") + values[0];
    }
    // git takes "utf-8" and "utf8" for the encoding it stores, and refuses a bare true or false.
    switch (git_attr_value(values[1])) {
    case GIT_ATTR_VALUE_UNSPECIFIED:
        break;
    case GIT_ATTR_VALUE_STRING:
        if (same_encoding(values[1], "utf-8") || same_encoding(values[1], "utf8") || !*values[1])
            break;
        return std::string("working-tree-encoding=") + values[1];
    case GIT_ATTR_VALUE_TRUE:
        return std::string("working-tree-encoding");
    case GIT_ATTR_VALUE_FALSE:
        return std::string("-working-tree-encoding");
    }
    return std::nullopt;
}

std::string unrun_filter_refusal(std::string_view path, std::string_view attribute, std::string_view command) {
    return std::string(path) + " needs " + std::string(attribute) + std::string(NOT_RUN) + std::string(command);
}

bool is_unrun_filter_refusal(std::string_view error) {
    return error.find(NOT_RUN) != std::string_view::npos;
}

} // namespace git
