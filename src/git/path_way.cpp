#include "git/path_way.h"

#include <cstring>

namespace git {

namespace {

enum class Scan { Found, Absent, Damaged };

// Finds `name` in a tree object, every entry checked as libgit2 checks it when it parses the tree
// (an octal mode, a name of 1 to 65,535 bytes, a whole id), so that a tree libgit2 would refuse is
// refused here too.
Scan find_entry(std::string_view tree, std::string_view name, ObjectId &id, bool &is_tree) {
    Scan result = Scan::Absent;
    std::size_t at = 0;
    while (at < tree.size()) {
        std::uint32_t mode = 0;
        std::size_t digits = 0;
        for (; at < tree.size() && tree[at] >= '0' && tree[at] <= '7' && digits < 7; ++at, ++digits)
            mode = mode * 8 + static_cast<std::uint32_t>(tree[at] - '0');
        if (digits == 0 || at >= tree.size() || tree[at] != ' ')
            return Scan::Damaged;
        auto nul = tree.find('\0', ++at);
        if (nul == std::string_view::npos || nul == at || nul - at > 65'535 || tree.size() - (nul + 1) < 20)
            return Scan::Damaged;
        if (result == Scan::Absent && tree.substr(at, nul - at) == name) {
            std::memcpy(id.data(), tree.data() + nul + 1, 20);
            is_tree = (mode & 0170000) == 040000;
            result = Scan::Found;
        }
        at = nul + 21;
    }
    return result;
}

} // namespace

bool read_way(ObjectStore &store, std::span<const std::string_view> components, const ObjectId &root,
              const Way *beside, Way &way) {
    way.ids.assign(1, root);
    way.found = false;
    for (std::size_t k = 0; k < components.size(); ++k) {
        if (beside && beside->ids.size() > k && beside->ids[k] == way.ids[k]) {
            way.ids.assign(beside->ids.begin(), beside->ids.end());
            way.found = beside->found;
            return true;
        }
        auto tree = store.read(way.ids[k]);
        if (!tree || tree->type != ObjectType::Tree)
            return false;
        ObjectId id;
        bool is_tree = false;
        auto scan = find_entry(tree->data, components[k], id, is_tree);
        if (scan == Scan::Damaged)
            return false;
        // A component on the way that is not a folder ends it, as a file named like a folder does.
        if (scan == Scan::Absent || (!is_tree && k + 1 < components.size()))
            return true;
        way.ids.push_back(id);
    }
    way.found = true;
    return true;
}

} // namespace git
