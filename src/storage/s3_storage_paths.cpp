// Project paths and object keys, the links that cover an item, and the work a storage session
// does on the project: checks, the push scan, local states, fetched writes and index updates.
#include <algorithm>
#include <utility>

#include "project/held_files.h"
#include "project/project.h"
#include "storage/s3_storage.h"
#include "support/text.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace s3_storage {
namespace {

constexpr std::string_view INVALID_PATH = "s3_invalid_path";
constexpr std::string_view INVALID_KEY = "s3_invalid_key";
constexpr std::string_view LOCAL_READ = "s3_local_read";
constexpr std::string_view LIMIT = "s3_limit";

// Keeps empty segments, so callers can refuse them: "a//b" gives "a", "" and "b", "a/" gives "a"
// and "", and an empty text gives one empty segment. The views point into the argument and must
// not outlive it.
std::vector<std::string_view> segments(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        auto slash = text.find('/', start);
        out.push_back(
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            return out;
        start = slash + 1;
    }
}

// Compared without regard to ASCII case, because on a case-insensitive file system ".GIT" opens
// the same folder as ".git".
bool reserved_name(std::string_view name) {
    return support::ascii_iequal(name, ".git") || support::ascii_iequal(name, ".lanternix");
}

// A file link without a recorded copy says nothing about its file, so it goes. A folder link may
// be empty and still mean something, so it stays.
void drop_empty_file_links(std::vector<Link> &links) {
    std::erase_if(links, [](const Link &l) { return l.kind == Kind::file && l.objects.empty(); });
}

// A failure of the project's file layer as this module's code: a project that is gone, moved or
// replaced says so; a link met on the way is a path this module refuses; anything else is `code`.
std::unexpected<std::string> local_failure(const std::string &error, std::string_view code) {
    if (error == project::ROOT_UNAVAILABLE)
        return fail(error);
    if (error == project::SYMBOLIC_LINK)
        return fail(std::string(INVALID_PATH));
    return fail(std::string(code));
}

// The key is left out on purpose: two links into the same bucket are one target even when their
// keys differ, which lets find_link and unlink_records treat overlapping links together.
bool same_target(const Link &a, const Link &b) {
    return a.connection == b.connection && a.bucket == b.bucket;
}

} // namespace

// Decodes characters instead of testing bytes. The range 0x80 to 0x9f also occurs as continuation
// bytes of ordinary text: "À" is stored as C3 80, and a byte test would refuse it.
bool control_character(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = support::next_char(text, pos);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            return true;
    }
    return false;
}

bool bidi_control(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = support::next_char(text, pos);
        // These are the Unicode marks, embeddings, overrides and isolates that steer text
        // direction. They are invisible and can make a name display in another order than it is
        // stored.
        if (c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
            (c >= 0x2066 && c <= 0x2069))
            return true;
    }
    return false;
}

Status valid_relative(std::string_view path) {
    // The empty path is the project root itself and is valid here. Callers that need a real item,
    // such as check_target for a file, refuse it themselves.
    if (path.empty())
        return {};
    // A backslash is a separator on some platforms, and a NUL would end the path early in C
    // interfaces, so neither may reach the file layer.
    if (path.front() == '/' || path.find('\\') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos)
        return fail(std::string(INVALID_PATH));
    // Each level is tested, so "sub/.git/config" is refused as well as ".git". Empty segments also
    // rule out "a//b" and a trailing slash.
    for (auto segment : segments(path))
        if (segment.empty() || segment == "." || segment == ".." || reserved_name(segment))
            return fail(std::string(INVALID_PATH));
    return {};
}

// Many callers drop the result and use this purely as a check, then go on with the relative path.
// Whatever the reason resolve fails, the caller sees one code.
Result<fs::path> local_path(const fs::path &root, std::string_view path) {
    LX_TRY_VOID(valid_relative(path));
    if (path.empty())
        return root;
    auto resolved = project::resolve(root, path);
    if (!resolved)
        return fail(std::string(INVALID_PATH));
    return std::move(*resolved);
}

Result<std::string> remote_key(std::string_view key, bool folder) {
    // Trailing slashes are taken off here and a single one is put back at the end, so a folder key
    // ends in exactly one slash: "docs" and "docs//" both give "docs/". An empty key, or one made
    // only of slashes, gives "" and stands for the whole bucket.
    if (folder) {
        while (!key.empty() && key.back() == '/')
            key.remove_suffix(1);
        if (key.empty())
            return std::string();
    }
    if (key.empty() || key.size() > s3_client::KEY_LIMIT || key.front() == '/' ||
        key.find('\\') != std::string_view::npos || control_character(key))
        return fail(std::string(INVALID_KEY));
    // A file key that ends in a slash fails here through its empty last segment, so the trailing
    // slash remains the mark of a folder key.
    for (auto segment : segments(key))
        if (segment.empty() || segment == "." || segment == "..")
            return fail(std::string(INVALID_KEY));
    std::string out(key);
    if (folder)
        out += '/';
    return out;
}

bool under(std::string_view path, std::string_view prefix) {
    if (prefix.empty() || path == prefix)
        return true;
    // The slash test keeps whole segments apart: "docs" covers "docs/a" but not "docs2/a".
    return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

// Maps an object key back to a project path. With a folder link from "site" to "www/", the object
// "www/css/a.css" lands on "site/css/a.css". A file link accepts only its own key.
Result<std::string> download_path(std::string_view link_path, std::string_view link_key, bool folder,
                                  std::string_view object_key) {
    if (!folder) {
        if (object_key != link_key || link_path.empty())
            return fail(std::string(INVALID_PATH));
        LX_TRY_VOID(valid_relative(link_path));
        return std::string(link_path);
    }
    if (!object_key.starts_with(link_key))
        return fail(std::string(INVALID_PATH));
    std::string_view rest = object_key.substr(link_key.size());
    // Keys ending in a slash stand for folders: with the same link, "www/css/" gives "site/css"
    // and "www/" gives "site" itself.
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    // The link key already carries its slash, so what is left of "www//a" is "/a", which would not
    // be a relative path.
    if (rest.starts_with('/'))
        return fail(std::string(INVALID_PATH));
    if (!rest.empty())
        for (auto segment : segments(rest))
            if (segment == "." || segment == "..")
                return fail(std::string(INVALID_PATH));
    std::string out;
    if (link_path.empty())
        out = rest;
    else if (rest.empty())
        out = link_path;
    else
        out = std::string(link_path) + "/" + std::string(rest);
    // Object names come from the remote side, so the joined path has to pass the project's own
    // rules. A key with a ".git" segment or a backslash in it is refused here.
    LX_TRY_VOID(valid_relative(out));
    return out;
}

std::string_view content_type(std::string_view path) {
    auto dot = path.rfind('.');
    // Without a dot the whole path is taken as the extension, and a dot in a folder name gives
    // something like "b/readme". Such values normally match no entry and end in the general binary
    // type.
    std::string extension = support::ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
    static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"md", "text/plain; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"mjml", "text/plain; charset=utf-8"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"pdf", "application/pdf"},
    };
    for (auto [ext, type] : TYPES)
        if (ext == extension)
            return type;
    return "application/octet-stream";
}

Result<std::optional<std::string>> digest_file(const fs::path &root, std::string_view path) {
    auto type = project::item_type(root, path);
    if (!type)
        return local_failure(type.error(), LOCAL_READ);
    // A missing file is a result and not an error: the empty optional lets callers compare "was
    // not there" like any other state. A folder or a link at the path is an error.
    if (*type == project::ItemType::missing)
        return std::optional<std::string>();
    if (*type != project::ItemType::file)
        return fail(std::string(INVALID_PATH));
    auto bytes = LX_TRY(project::read_file(root, path, FILE_LIMIT));
    return std::optional<std::string>(project::digest(bytes));
}

// Builds a link for exactly this item, even if only a folder above it is linked. The result is a
// fresh value with the item's own key and its recorded copies, so changing it does not change the
// index.
std::optional<Link> find_link(const std::vector<Link> &links, std::string_view path, Kind kind) {
    std::vector<const Link *> candidates;
    for (const auto &link : links) {
        if (link.path == path && link.kind == kind) {
            candidates.push_back(&link);
            continue;
        }
        if (link.kind != Kind::folder || !under(path, link.path))
            continue;
        // A folder link above the item counts only if it recorded a copy for it: that very file,
        // or something beneath the folder asked for. Lying under a linked folder is not enough.
        bool matching = std::ranges::any_of(link.objects, [&](const Copy &c) {
            return kind == Kind::file ? c.path == path && !c.directory : under(c.path, path);
        });
        if (matching)
            candidates.push_back(&link);
    }
    if (candidates.empty())
        return std::nullopt;
    // The longest link path comes first, so the nearest link wins over one further up. The sort is
    // stable, so among equals the order of the index decides.
    std::ranges::stable_sort(candidates, std::greater<>{}, [](const Link *l) { return l->path.size(); });
    const Link &best = *candidates.front();

    std::string key;
    if (best.path == path) {
        key = best.key;
    } else if (kind == Kind::folder) {
        // The key is the link's key plus the rest of the path: with "site" linked to "www/", the
        // folder "site/css" gets "www/css/".
        std::string_view rest;
        if (best.path.empty())
            rest = path;
        else if (path.size() > best.path.size() && path.starts_with(best.path) &&
                 path[best.path.size()] == '/')
            rest = path.substr(best.path.size() + 1);
        else
            return std::nullopt;
        key = best.key + std::string(rest) + "/";
    } else {
        // The key of a file is taken from its recorded copy and not built from the link, so it is
        // the one that was actually recorded.
        auto copy = std::ranges::find_if(best.objects, [&](const Copy &c) { return c.path == path; });
        if (copy == best.objects.end())
            return std::nullopt;
        key = copy->key;
    }

    Link out{std::string(path), kind, best.connection, best.bucket, std::move(key), {}};
    // Copies of the item may be spread over several overlapping links, so they are gathered from
    // every link with the same connection and bucket, not only from the best one.
    for (const auto &link : links) {
        if (!same_target(link, best))
            continue;
        for (const auto &c : link.objects)
            if (kind == Kind::folder ? under(c.path, path) : c.path == path && !c.directory)
                out.objects.push_back(c);
    }
    return out;
}

void unlink_records(std::vector<Link> &links, std::string_view path, Kind kind) {
    // The lookup fixes the connection and bucket to act on. It returns a separate value, so it
    // stays usable while the links are moved out below.
    auto found = find_link(links, path, kind);
    if (!found)
        return;
    auto inside = [&](std::string_view p) { return kind == Kind::file ? p == path : under(p, path); };
    std::vector<Link> kept;
    for (auto &link : links) {
        // Links into another bucket or through another connection are kept whole, even where they
        // cover the same path.
        if (!same_target(link, *found)) {
            kept.push_back(std::move(link));
            continue;
        }
        // A link at the item, or beneath a folder being unlinked, goes with all of its copies.
        if (link.path == path || (kind == Kind::folder && under(link.path, path)))
            continue;
        if (link.objects.empty()) {
            if (link.kind == Kind::folder)
                kept.push_back(std::move(link));
            continue;
        }
        // A link above the item loses only the copies inside it: unlinking the file "site/a" from
        // a folder link with "site/a" and "site/b" leaves the link with "site/b". A folder link
        // survives losing its last copy, while a file link does not.
        auto removed = std::erase_if(link.objects, [&](const Copy &c) { return inside(c.path); });
        if (removed == 0 || !link.objects.empty() || link.kind == Kind::folder)
            kept.push_back(std::move(link));
    }
    links = std::move(kept);
}

// --- session checks and project operations ---

Status Session::check() const {
    LX_TRY_VOID(validity());
    LX_TRY_VOID(require(std::nullopt, config.provider));
    // A session without a root, as used for browsing, has no project to check and is done here.
    if (!root)
        return {};
    // The window lock is held until this returns, so the selection cannot change between the
    // comparison and the check of the folder.
    auto window = LX_TRY(workspace->lock(label));
    if (!support::is_utf8(root->native()))
        return fail(std::string(INVALID_PATH));
    if (!project::selected_for(*window, *root))
        return fail("s3_project_changed");
    // The window still names the root, but the folder there may no longer be the one it opened.
    return project::root_available(*root);
}

Status Session::project(const std::function<Status(const fs::path &)> &operation) const {
    LX_TRY_VOID(check());
    // check() takes the same lock and has let go of it by now, so the selection may have changed
    // in between and is looked up again. The lock then covers the whole operation, which must
    // therefore not call check() or project() itself.
    auto window = LX_TRY(workspace->lock(label));
    auto selected = project::selected_for(*window, root);
    if (!selected)
        return fail("s3_project_changed");
    return operation(*selected);
}

Result<Index> Session::index() const {
    return project_value<Index>([&](const fs::path &r) { return read_index(folder, scope, r); });
}

Status Session::record(const Review &review, const Copy &copy) const {
    // Taken before the window lock inside project() and held across reading and saving the index.
    auto store = LX_TRY(take_store());
    return project([&](const fs::path &r) -> Status {
        auto index = LX_TRY(read_index(folder, scope, r));
        // The path is removed from every link, whatever its target, so an item has one recorded
        // copy at a time: the one added below.
        for (auto &link : index.links)
            std::erase_if(link.objects, [&](const Copy &c) { return c.path == copy.path; });
        auto link = std::ranges::find_if(index.links, [&](const Link &l) { return l.path == review.path; });
        if (link != index.links.end()) {
            // A link that now points elsewhere must not keep its old copies, since they describe
            // objects of the former target.
            if (link->connection != review.connection || link->bucket != review.bucket ||
                link->key != review.key)
                link->objects.clear();
            link->connection = review.connection;
            link->bucket = review.bucket;
            link->key = review.key;
            link->kind = review.kind;
            link->objects.push_back(copy);
        } else {
            index.links.push_back(
                Link{review.path, review.kind, review.connection, review.bucket, review.key, {copy}});
        }
        // Taking the path out of the other links may have emptied a file link, for example when
        // "a.txt" had its own and is now recorded under a folder. It is dropped before the count,
        // so it does not use up the limit.
        drop_empty_file_links(index.links);
        // The reader refuses an index with more links than this for good, so it is never written.
        if (index.links.size() > LINK_LIMIT)
            return fail(std::string(LIMIT));
        return persist_index(folder, r, index);
    });
}

Status Session::check_target(std::string_view path, Kind kind) const {
    return project([&](const fs::path &r) -> Status {
        LX_TRY(local_path(r, path));
        // The empty path is the project root, which can only be meant as a folder.
        if (kind == Kind::file && path.empty())
            return fail(std::string(INVALID_PATH));
        return {};
    });
}

// Every item is reached beneath the held root by its project-relative path, never by a joined
// path name: a folder swapped for a link, or a project moved or replaced, while the scan or a
// transfer runs cannot make it read or write outside the project.
Result<std::vector<Entry>> Session::scan_push(std::string_view path, Kind kind, std::string_view key) const {
    return project_value<std::vector<Entry>>([&](const fs::path &r) -> Result<std::vector<Entry>> {
        using project::ItemType;
        LX_TRY(local_path(r, path));
        auto target = project::item_type(r, path);
        if (!target)
            return local_failure(target.error(), LOCAL_READ);
        // Unlike in digest_file, a missing item is a failure here, since there is nothing to push.
        if (*target == ItemType::missing)
            return fail(std::string(LOCAL_READ));
        if (*target == ItemType::link || (kind == Kind::folder && *target != ItemType::folder) ||
            (kind == Kind::file && *target == ItemType::folder))
            return fail(std::string(INVALID_PATH));
        std::string normalised = LX_TRY(remote_key(key, kind == Kind::folder));

        // Pairs of a path and its key still to visit. An explicit stack replaces recursion, so
        // deep folders cannot exhaust the call stack.
        std::vector<std::pair<std::string, std::string>> stack{{std::string(path), normalised}};
        std::vector<Entry> entries;
        std::uint64_t total = 0;
        while (!stack.empty()) {
            auto [p, k] = std::move(stack.back());
            stack.pop_back();
            LX_TRY(local_path(r, p));
            // The type is read again when an item is taken off the stack, because it may have
            // changed since its folder was listed.
            auto item = project::item_type(r, p);
            if (!item)
                return local_failure(item.error(), LOCAL_READ);
            if (*item == ItemType::folder) {
                auto listed = project::folder_items(r, p);
                if (!listed)
                    return local_failure(listed.error(), LOCAL_READ);
                std::ranges::sort(*listed);
                bool pushed = false;
                // Pushed in reverse because the last one pushed is visited first: with children
                // "a" and "b", "a" and everything beneath it come before "b". The entries thus
                // come out in the same order for the same tree.
                for (auto child = listed->rbegin(); child != listed->rend(); ++child) {
                    const auto &[name, type] = *child;
                    if (!support::is_utf8(name))
                        return fail(std::string(INVALID_PATH));
                    // Reserved names and links inside a folder are passed over, whereas a link
                    // named as the target itself was refused above.
                    if (reserved_name(name) || type == ItemType::link)
                        continue;
                    std::string child_path = p.empty() ? name : p + "/" + name;
                    std::string child_key = k + name + (type == ItemType::folder ? "/" : "");
                    stack.emplace_back(std::move(child_path), std::move(child_key));
                    pushed = true;
                }
                // A folder that contributes no children gets an entry of its own, or it would
                // vanish from the push. With an empty key there is no name to store it under, so
                // an empty project pushed to the top of a bucket ends in "s3_empty".
                if (!pushed && !k.empty())
                    entries.push_back(Entry{p, k, true, 0, "directory", std::nullopt, std::string()});
            } else if (*item == ItemType::file) {
                auto bytes = project::read_file(r, p, FILE_LIMIT);
                if (!bytes) {
                    if (bytes.error() == project::ROOT_UNAVAILABLE)
                        return fail(bytes.error());
                    return fail(std::string(LIMIT));
                }
                total += bytes->size();
                if (total > PLAN_BYTES_LIMIT)
                    return fail(std::string(LIMIT));
                // Size and digest are taken before the bytes are moved into the entry. All three
                // come from one read, so they describe the same content even if the file changes
                // later.
                std::uint64_t size = bytes->size();
                std::string digest = project::digest(*bytes);
                entries.push_back(
                    Entry{p, k, false, size, std::move(digest), std::nullopt, std::move(*bytes)});
            }
            // Items still waiting count too, so a folder with too many children stops the scan
            // before their contents are read.
            if (entries.size() + stack.size() > PLAN_ENTRY_LIMIT)
                return fail(std::string(LIMIT));
        }
        if (entries.empty())
            return fail("s3_empty");
        return entries;
    });
}

// Reports what is at the path now: empty for nothing, "directory" for a folder, the digest for a
// file. The caller must pass the same `seen` for all the paths that belong together, or "A.txt"
// and "a.txt" are not recognised as a clash.
Result<std::optional<std::string>> Session::local_state(std::string_view path, bool folder,
                                                        std::set<std::string> &seen) const {
    using State = std::optional<std::string>;
    return project_value<State>([&](const fs::path &r) -> Result<State> {
        LX_TRY(local_path(r, path));
        if (!folder) {
            // Two objects landing on one file of a case-insensitive file system.
            if (!seen.insert(support::unicode_lower(path)).second)
                return fail(std::string(INVALID_PATH));
            return digest_file(r, path);
        }
        auto type = project::item_type(r, path);
        if (!type)
            return local_failure(type.error(), LOCAL_READ);
        if (*type == project::ItemType::missing)
            return State();
        if (*type != project::ItemType::folder)
            return fail(std::string(INVALID_PATH));
        return State("directory");
    });
}

Status Session::verify_local(const Entry &entry) const {
    return project([&](const fs::path &r) -> Status {
        LX_TRY(local_path(r, entry.path));
        if (entry.directory) {
            auto type = project::item_type(r, entry.path);
            // A project that is gone keeps its own code. Other failures to look at the folder
            // count as a change.
            if (!type && type.error() == project::ROOT_UNAVAILABLE)
                return fail(type.error());
            if (!type || *type != project::ItemType::folder)
                return fail("s3_local_changed");
            return {};
        }
        // An entry without a local digest expects no file, so one that has appeared since counts
        // as a change, just like edited or deleted content.
        if (LX_TRY(digest_file(r, entry.path)) != entry.local)
            return fail("s3_local_changed");
        return {};
    });
}

Status Session::write_local(const Entry &entry, std::string_view bytes) const {
    return project([&](const fs::path &r) -> Status {
        LX_TRY(local_path(r, entry.path));
        if (entry.directory) {
            auto type = project::item_type(r, entry.path);
            if (!type)
                return local_failure(type.error(), "s3_local_write");
            // A folder that is already there is accepted, so writing the same entry twice does no
            // harm. Any other item in its place is a change.
            if (*type != project::ItemType::missing && *type != project::ItemType::folder)
                return fail("s3_local_changed");
            if (auto made = project::make_folders(r, entry.path); !made)
                return local_failure(made.error(), "s3_local_write");
            return {};
        }
        // Compared under the same window lock as the write below, so a file edited since its state
        // was recorded is refused instead of overwritten.
        if (LX_TRY(digest_file(r, entry.path)) != entry.local)
            return fail("s3_local_changed");
        // The last argument tells the file layer whether a file was there when the state was
        // recorded, which the comparison above has just confirmed.
        if (auto written = project::write_file(r, entry.path, bytes, entry.local.has_value()); !written)
            return local_failure(written.error(), "s3_local_write");
        return {};
    });
}

Status Session::forget_key(const Review &review, const Entry &entry) const {
    return project([&](const fs::path &r) -> Status {
        auto index = LX_TRY(read_index(folder, scope, r));
        // Matches by key and not by path, in all links of that connection and bucket, so no link
        // goes on recording a copy under this key. The links themselves stay, even when emptied.
        for (auto &link : index.links)
            if (link.connection == review.connection && link.bucket == review.bucket)
                std::erase_if(link.objects, [&](const Copy &c) { return c.key == entry.key; });
        return persist_index(folder, r, index);
    });
}

Status Session::unlink_path(const Review &review) const {
    return project([&](const fs::path &r) -> Status {
        auto index = LX_TRY(read_index(folder, scope, r));
        unlink_records(index.links, review.path, review.kind);
        // unlink_records leaves links to other targets untouched, so file links without copies
        // among those are removed only by this step.
        drop_empty_file_links(index.links);
        return persist_index(folder, r, index);
    });
}

} // namespace s3_storage
