// What the working tree holds of a sparse index's folders. git answers a status without expanding
// a folder entry: the files it stands for are marked skip-worktree, and only a file that is back in
// the working tree has its mark cleared and is compared. So only the folders the working tree
// holds are read, and of them only the names it holds, however many files the trees name, and the
// ignore and attribute files git reads from the index where the working tree lacks them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>

#include "git/sparse_index.h"
#include "git/status_engine.h"

namespace git {

namespace {

class PresentFiles {
public:
    PresentFiles(const TreeLoader &load, const std::string &root, const AttributeSources &sources)
        : load_(load), root_(root), sources_(sources) {}

    // The files of `tree` whose names the working folder `prefix` ("a/b/") holds, and the folders it
    // holds, in the tree's order, which is the index's.
    Status folder(const std::string &prefix, const ObjectId &tree, int depth) {
        if (depth > 4096)
            return fail("tree nesting too deep");
        // Without its "/", which would follow a link standing in the folder's place.
        std::string at = root_ + "/" + prefix.substr(0, prefix.size() - 1);
        int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return {}; // gone meanwhile, or not a folder: nothing of it to compare
        struct Close {
            int fd;
            ~Close() { ::close(fd); }
        } close{fd};
        auto items = LX_TRY(load_(tree));
        if (items.size() > budget_)
            return fail(SPARSE_TOO_LARGE);
        budget_ -= items.size();
        for (const auto &item : items) {
            struct stat st {};
            bool found = ::fstatat(fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (item.folder()) {
                if (found && S_ISDIR(st.st_mode))
                    LX_TRY_VOID(folder(prefix + item.name + "/", item.id, depth + 1));
            } else if (found || item.name == ".gitignore" ||
                       (item.name == ".gitattributes" && sources_.from_index(prefix + item.name))) {
                add(prefix + item.name, item);
            }
        }
        return {};
    }

    void add(std::string path, const TreeItem &item) {
        IndexEntry entry;
        entry.mode = item.mode;
        entry.id = item.id;
        entry.flags = 0x4000;    // extended flags follow
        entry.extended = 0x4000; // skip-worktree, as git expands the folder
        entry.path = paths_->emplace_back(std::move(path));
        entries.push_back(entry);
    }

    std::vector<IndexEntry> entries;
    std::shared_ptr<std::deque<std::string>> paths_ = std::make_shared<std::deque<std::string>>();

private:
    const TreeLoader &load_;
    const std::string &root_;
    const AttributeSources &sources_;
    std::size_t budget_ = SPARSE_LIMIT;
};

} // namespace

Result<IndexData> present_files(const IndexData &index, const TreeLoader &load, const std::string &root,
                                const AttributeSources &sources) {
    PresentFiles present(load, root, sources);
    present.entries.reserve(index.entries.size());
    for (const auto &entry : index.entries) {
        if (!sparse_folder(entry)) {
            present.entries.push_back(entry);
            continue;
        }
        // Every path below the folder sorts right after its entry, so the files found there take
        // its place in the index's order.
        LX_TRY_VOID(present.folder(std::string(entry.path), entry.id, 0));
    }
    IndexData out;
    out.version = index.version;
    out.entries = std::move(present.entries);
    out.incomplete = index.incomplete;
    out.file_mtime = index.file_mtime;
    out.split = index.split;
    for (const auto &entry : out.entries)
        out.has_attributes =
            out.has_attributes || entry.path == ".gitattributes" || entry.path.ends_with("/.gitattributes");
    struct Both {
        std::shared_ptr<const void> read, present;
    };
    out.storage = std::make_shared<const Both>(Both{index.storage, std::move(present.paths_)});
    return out;
}

} // namespace git
