// Which attributes of a path ask for a conversion only git makes.
#include "git/unrun_filters.h"

#include <algorithm>
#include <cctype>

#include "git/config_view.h"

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
bool driver_runs(const ConfigSource &config, const std::string &name) {
    const std::string key = "filter." + name + ".";
    return config.text((key + "clean").c_str()) || config.text((key + "process").c_str()) ||
           config.flag((key + "required").c_str(), false);
}

} // namespace

Result<std::optional<std::string>> unrun_filter(git_repository &repository, const std::string &path) {
    const char *names[] = {"filter", "working-tree-encoding"};
    const char *values[2] = {};
    LX_TRY_VOID(
        git(git_attr_get_many(values, &repository, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(), 2, names)));
    if (git_attr_value(values[0]) == GIT_ATTR_VALUE_STRING) {
        git_config *raw = nullptr;
        LX_TRY_VOID(git(git_repository_config_snapshot(&raw, &repository)));
        if (driver_runs(ConfigView(Config(raw)), values[0]))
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

std::string unrun_filter_refusal(std::string_view path, std::string_view attribute,
                                 std::string_view command) {
    return std::string(path) + " needs " + std::string(attribute) + std::string(NOT_RUN) +
           std::string(command);
}

bool is_unrun_filter_refusal(std::string_view error) {
    return error.find(NOT_RUN) != std::string_view::npos;
}

} // namespace git
