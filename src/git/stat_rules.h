#pragma once
// Which stat data git compares to decide whether a file may have changed since its index entry
// was written (git's match_stat_data): core.trustCtime, and core.checkStat. "minimal" (in any
// letter case; any other value is git's default) leaves out the sub-second part of the times, the
// change time altogether, the owner and the inode, keeping the whole-second modification time and
// the size. The racy rule is not among them: it stays in whole seconds either way.
#include <strings.h>

#include "git/config_view.h"

namespace git {

struct StatRules {
    bool trust_ctime = true;
    bool minimal = false;

    static StatRules of(const ConfigSource &config) {
        auto check = config.text("core.checkstat");
        return {config.flag("core.trustctime", true), check && ::strcasecmp(check->c_str(), "minimal") == 0};
    }
    // Whether core.checkStat holds a value git reads; git refuses the configuration otherwise.
    static bool known(const ConfigSource &config) {
        auto check = config.text("core.checkstat");
        return !check || ::strcasecmp(check->c_str(), "minimal") == 0 ||
               ::strcasecmp(check->c_str(), "default") == 0;
    }
    // Whether the change time is compared at all, and the fields beside the size and the
    // whole-second modification time.
    bool ctime() const { return trust_ctime && !minimal; }
    bool full() const { return !minimal; }
};

} // namespace git
