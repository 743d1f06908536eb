// The conversions git makes that libgit2 does not (unrun_filters.h).
#include "git/unrun_filters.h"

#include <git2.h>
#include <strings.h>

#include <string_view>

#include "git/config_view.h"
#include "git/impl.h"
#include "git/sparse_checkout.h"

namespace git {

namespace {

constexpr std::string_view NOT_RUN = ", a conversion not run here: use ";

// git converts nothing where the encoding is its own: "UTF-8" however it is spelled.
bool names_utf8(std::string_view encoding) {
    if (encoding.size() < 3 || ::strncasecmp(encoding.data(), "utf", 3) != 0)
        return false;
    encoding.remove_prefix(3);
    if (encoding.starts_with('-'))
        encoding.remove_prefix(1);
    return encoding == "8";
}

// Whether git runs something for the clean side (or, on a `checkout`, the smudge side) of the driver
// `name`, or refuses the file for want of it: a driver with neither command is passed over unless it
// is required.
bool driver_acts(const ConfigSource &config, const std::string &name, bool checkout) {
    for (const char *command : {checkout ? "smudge" : "clean", "process"})
        if (auto value = config.text(("filter." + name + "." + command).c_str()); value && !value->empty())
            return true;
    return config.flag(("filter." + name + ".required").c_str(), false);
}

} // namespace

Result<std::optional<std::string>> unrun_filter(git_repository &repository, const std::string &path,
                                                bool checkout) {
    const char *names[] = {"filter", "working-tree-encoding"};
    const char *values[2] = {nullptr, nullptr};
    LX_TRY_VOID(git(git_attr_get_many(values, &repository, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(), 2, names)));
    if (git_attr_value(values[0]) == GIT_ATTR_VALUE_STRING) {
        std::string driver = values[0];
        git_config *raw = nullptr;
        LX_TRY_VOID(git(git_repository_config_snapshot(&raw, &repository)));
        ConfigView config{Config(raw)};
        if (driver_acts(WorktreeLayered(config, worktree_settings(config, git_folder(repository))), driver,
                        checkout))
            return std::optional<std::string>("filter=" + driver);
    }
    switch (git_attr_value(values[1])) {
    case GIT_ATTR_VALUE_STRING:
        if (!*values[1] || names_utf8(values[1]))
            break;
        return std::optional<std::string>(std::string("working-tree-encoding=") + values[1]);
    // git refuses a file whose encoding is set without a name.
    case GIT_ATTR_VALUE_TRUE:
        return std::optional<std::string>("working-tree-encoding");
    // Unset ("-working-tree-encoding"), as unspecified: git converts nothing.
    default:
        break;
    }
    return std::optional<std::string>{};
}

std::string unrun_filter_refusal(std::string_view path, std::string_view attribute, std::string_view command) {
    return std::string(path) + " needs " + std::string(attribute) + std::string(NOT_RUN) + std::string(command);
}

bool is_unrun_filter_refusal(std::string_view error) {
    return error.find(NOT_RUN) != std::string_view::npos;
}

} // namespace git
