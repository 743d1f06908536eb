#include "git/path_way.h"

#include <cstring>

namespace git {

namespace {

enum class Scan { Found, Absent, Damaged };

// Finds `name` in a tree object, every entry checked as libgit2 checks it when it parses the tree
// (an octal mode, a name of 1 to 65,535 bytes, a whole id), so that a tree libgit2 would refuse is
// refused here too.
Scan find_entry(std::string_view tree, std::string_view name, ObjectId &id, bool &is_tree) {
    // Every commit of a busy folder's history reads its hundreds of entries: one pass over the
    // bytes, the name compared only where its length matches.
    Scan result = Scan::Absent;
    const char *at = tree.data();
    const char *end = at + tree.size();
    while (at < end) {
        std::uint32_t mode = 0;
        const char *digits = at;
        for (const char *limit = end - at > 7 ? at + 7 : end; at < limit; ++at) {
            auto digit = static_cast<unsigned char>(*at - '0');
            if (digit > 7)
                break;
            mode = mode * 8 + digit;
        }
        if (at == digits || at >= end || *at != ' ')
            return Scan::Damaged;
        const char *start = ++at;
        auto *nul = static_cast<const char *>(std::memchr(start, '\0', static_cast<std::size_t>(end - start)));
        if (!nul || nul == start || nul - start > 65'535 || end - (nul + 1) < 20)
            return Scan::Damaged;
        auto length = static_cast<std::size_t>(nul - start);
        if (result == Scan::Absent && length == name.size() && std::memcmp(start, name.data(), length) == 0) {
            std::memcpy(id.data(), nul + 1, 20);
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
