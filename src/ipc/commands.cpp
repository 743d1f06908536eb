/*
 * Opens the channel a call's argument names, and builds the table that maps command names to arms.
 * Groups fill the table through add, which keeps the first failure as the status and ignores later
 * additions. default_arms runs the groups once, on first use, and ends the process if that status
 * is a failure.
 */
#include "ipc/commands.h"

#include <cstdio>
#include <cstdlib>

namespace ipc {

Result<shell::Channel> Call::channel(std::string_view key) const {
    auto id = LX_TRY(args_.channel(key));
    return app_.channel(window_, id);
}

std::string Call::state_not_managed(std::string_view key) const {
    return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command_.name) +
           "`; it must be managed before the command is called";
}

Arms& Arms::add(std::string_view name, Arm arm) {
    if (!status_)
        return *this;
    // A second arm for a name does not replace the first, because emplace never overwrites an
    // entry.
    if (!find_command(name))
        status_ = fail("arm for `" + std::string(name) + "`, which is not a command");
    else if (!arm)
        status_ = fail("empty arm for `" + std::string(name) + "`");
    else if (!arms_.emplace(std::string(name), std::move(arm)).second)
        status_ = fail("second arm for `" + std::string(name) + "`");
    return *this;
}

// Map nodes do not move, so the pointer stays good while the table lives.
const Arm* Arms::find(std::string_view name) const {
    auto it = arms_.find(name);
    return it == arms_.end() ? nullptr : &it->second;
}

const Arms& default_arms() {
    static const Arms arms = [] {
        Arms all;
#define LX_GLUE_GROUP(group) register_##group##_arms(all);
#include "ipc/glue_groups.def"
#undef LX_GLUE_GROUP
        // A wrong table is a bug of this build, found by the first test that builds it.
        if (!all.status()) {
            std::fprintf(stderr, "lanternix: command arms: %s\n", all.status().error().c_str());
            std::abort();
        }
        return all;
    }();
    return arms;
}

} // namespace ipc
