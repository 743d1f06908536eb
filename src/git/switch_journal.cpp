// The journal of a branch switch, and the finish or undo of one a killed process left
// (switch_journal.h).
#include "git/switch_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "git/disk_identity.h"
#include "git/head_ref.h"
#include "git/impl.h"
#include "git/lock_refusal.h"
#include "git/sparse_checkout.h"
#include "project/held_files.h"
#include "project/removal.h"
#include "project/temporaries.h"
#include "support/base64.h"
#include "support/digest.h"
#include "support/json.h"
#include "support/random.h"

namespace git {

namespace {
namespace lx_git_switch_journal {

// A journal names every path of one switch: large for a switch of a very large tree, never more.
constexpr std::uint64_t JOURNAL_LIMIT = 256u << 20;

// Version 3 notes the commits HEAD and the branch named as the switch began, and the disks'
// kept names; a record of version 2 is read, and refused where those would decide.
constexpr int VERSION = 3;
constexpr int VERSION_WITHOUT_COMMITS = 2;
// The project folder's and the git folder's.
constexpr std::size_t MOST_DISKS = 2;
constexpr std::size_t TAG_LENGTH = 8;
constexpr std::size_t NAME_RANDOM_LENGTH = 10;
constexpr std::string_view ALPHANUMERIC = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// No name git keeps in a tree is longer, and no link target a system makes.
constexpr std::size_t PATH_BYTES = 1u << 16;

// How deep and how wide a walk for a killed switch's files goes: as the project's own sweep.
constexpr int TAGGED_DEPTH = 32;
constexpr std::size_t TAGGED_BUDGET = 200'000;

// How much a comparison of an item set aside with what stands at its path reads at most.
constexpr std::size_t SAME_ITEMS = 100'000;
constexpr int SAME_DEPTH = 64;

support::Json identity_json(const Identity &id) {
    return support::Json::array({recorded_device(id.device), id.inode});
}

bool unsigned_numbers(const support::Json &json, std::size_t count) {
    if (!json.is_array() || json.size() != count)
        return false;
    for (const auto &n : json)
        if (!n.is_number_unsigned())
            return false;
    return true;
}

std::optional<Identity> identity_from(const support::Json &json) {
    if (!unsigned_numbers(json, 2))
        return std::nullopt;
    return Identity{json[0].get<std::uint64_t>(), json[1].get<std::uint64_t>()};
}

// A size or a time of the system: not negative, a nanosecond count below a second.
std::optional<std::array<std::int64_t, 3>> three_from(const support::Json &json) {
    if (!unsigned_numbers(json, 3))
        return std::nullopt;
    std::array<std::int64_t, 3> out{};
    for (std::size_t k = 0; k < 3; ++k) {
        auto n = json[k].get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        out[k] = static_cast<std::int64_t>(n);
    }
    if (out[2] >= 1'000'000'000)
        return std::nullopt;
    return out;
}

const support::Json *member(const support::Json &object, const char *key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Paths and names are bytes: base64 keeps them whole in JSON, whatever they hold.
std::optional<std::string> bytes_from(const support::Json &object, const char *key) {
    const auto *found = member(object, key);
    if (!found || !found->is_string())
        return std::nullopt;
    auto bytes = support::base64_decode(found->get_ref<const std::string &>());
    if (!bytes || bytes->size() > PATH_BYTES)
        return std::nullopt;
    return bytes;
}

bool equal_folding(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k])))
            return false;
    return true;
}

// A path as git keeps one in a tree: relative, "/"-separated, each component a plain name (not
// empty, ".", "..", nor git's own folder in any case), no NUL.
bool plain_path(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return false;
    for (std::size_t start = 0;;) {
        auto slash = path.find('/', start);
        auto part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || equal_folding(part, ".git"))
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

// `folder` ("" for the project folder) is `path`'s own folder or one above it.
bool on_the_way(std::string_view folder, std::string_view path) {
    std::string_view above = split_path(path).first;
    return folder.empty() ||
           (above.starts_with(folder) && (above.size() == folder.size() || above[folder.size()] == '/'));
}

// A name of the switch's own, as switch_file_name makes it for `tag`.
bool own_name(std::string_view name, std::string_view tag) {
    const std::size_t fixed = SWITCH_NAME_PREFIX.size() + tag.size() + 1;
    return name.size() == fixed + NAME_RANDOM_LENGTH && name.starts_with(SWITCH_NAME_PREFIX) &&
           name.substr(SWITCH_NAME_PREFIX.size(), tag.size()) == tag && name[fixed - 1] == '-' &&
           name.substr(fixed).find_first_not_of(ALPHANUMERIC) == std::string_view::npos;
}

bool lower_hex(std::string_view text, std::size_t length) {
    return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A reference's full name of valid form, below `prefix` and longer than it.
bool reference_name(const std::string &name, std::string_view prefix) {
    if (name.size() <= prefix.size() || !name.starts_with(prefix) || name.find('\0') != std::string::npos)
        return false;
    ensure_libgit2();
    int valid = 0;
    return git_reference_name_is_valid(&valid, name.c_str()) == 0 && valid;
}

std::string first_line(const std::string &file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The start time of process `pid` in clock ticks since boot (field 22 of its stat file); empty when
// it does not run.
std::string start_time(std::int64_t pid) {
    std::string stat = first_line("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size())
        return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int k = 3; k <= 22 && fields >> field; ++k)
        if (k == 22)
            return field;
    return {};
}

std::mutex running_lock;
std::set<std::pair<std::uint64_t, std::uint64_t>> running;

Identity folder_identity(const GitFolder &folder) {
    struct stat st {};
    if (::fstat(folder.fd(), &st) != 0)
        return {};
    return Identity::of(st);
}

std::optional<Identity> identity_at(int folder, const std::string &name, struct stat *out = nullptr) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    if (out)
        *out = st;
    return Identity::of(st);
}

bool empty_folder(int parent, const std::string &name) {
    support::Descriptor inner(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.valid())
        return false;
    auto names = support::folder_names(inner.get());
    return names && names->empty();
}

// Moves `from` to `to` in the folder, never over anything.
bool rename_free(int folder, const std::string &from, const std::string &to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: the name is looked at first, which is what it can do.
    struct stat st {};
    if (::fstatat(folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return false;
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0;
}

// Whether the regular files `a` (in folder `fa`) and `b` (in `fb`) hold the same bytes.
bool same_bytes(int fa, const std::string &a, int fb, const std::string &b) {
    support::Descriptor one(
        ::openat(fa, a.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    support::Descriptor two(
        ::openat(fb, b.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!one.valid() || !two.valid())
        return false;
    std::string x(1 << 16, '\0'), y(1 << 16, '\0');
    while (true) {
        ssize_t n = ::read(one.get(), x.data(), x.size());
        if (n < 0)
            return false;
        std::size_t got = 0;
        while (got < static_cast<std::size_t>(n)) {
            ssize_t m = ::read(two.get(), y.data() + got, static_cast<std::size_t>(n) - got);
            if (m <= 0)
                return false;
            got += static_cast<std::size_t>(m);
        }
        if (std::memcmp(x.data(), y.data(), got) != 0)
            return false;
        if (n == 0) {
            char extra;
            return ::read(two.get(), &extra, 1) == 0;
        }
    }
}

std::optional<std::string> link_target(int folder, const std::string &name) {
    std::string target(PATH_BYTES, '\0');
    ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size())
        return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// Whether the item `a` in the folder `fa` is already all there at `b` in `fb`: a regular file of the
// same bytes and executable bit, a link to the same target, or a folder each of whose items is so
// in the other (which may hold more). Removing `a` then loses nothing.
bool same_item(int fa, const std::string &a, int fb, const std::string &b, int depth, std::size_t &budget) {
    if (budget == 0 || depth > SAME_DEPTH)
        return false;
    --budget;
    struct stat sa {
    }, sb{};
    if (::fstatat(fa, a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(fb, b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode))
        return sa.st_size == sb.st_size && ((sa.st_mode & 0111) != 0) == ((sb.st_mode & 0111) != 0) &&
               same_bytes(fa, a, fb, b);
    if (S_ISLNK(sa.st_mode) && S_ISLNK(sb.st_mode)) {
        auto one = link_target(fa, a), two = link_target(fb, b);
        return one && two && *one == *two;
    }
    if (!S_ISDIR(sa.st_mode) || !S_ISDIR(sb.st_mode))
        return false;
    support::Descriptor da(::openat(fa, a.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    support::Descriptor db(::openat(fb, b.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!da.valid() || !db.valid())
        return false;
    auto names = support::folder_names(da.get());
    if (!names)
        return false;
    for (const auto &name : *names)
        if (!same_item(da.get(), name, db.get(), name, depth + 1, budget))
            return false;
    return true;
}

// What the switch placed at a step's path stands there still, as the item `name` of the opened
// `folder`: the file it wrote (by identity, size and modification time), the link it made, the empty
// folder of a gitlink.
bool placed_at(const JournalStep &step, int folder, const std::string &name, const struct stat &st) {
    if (!step.temp.empty())
        return Identity::of(st) == step.temp_id && S_ISREG(st.st_mode) && st.st_size == step.temp_size &&
               st.st_mtim.tv_sec == step.temp_modified_s && st.st_mtim.tv_nsec == step.temp_modified_ns;
    if (step.link && S_ISLNK(st.st_mode))
        return link_target(folder, name) == step.link;
    return step.folder && S_ISDIR(st.st_mode) && empty_folder(folder, name);
}

// The tag of a switch's steps, from a name of its own among them; a new one where none holds one.
std::string steps_tag(const std::vector<JournalStep> &steps) {
    for (const auto &step : steps)
        for (const std::string *own : {&step.aside, &step.temp})
            if (own->size() > SWITCH_NAME_PREFIX.size() + TAG_LENGTH && own->starts_with(SWITCH_NAME_PREFIX))
                return own->substr(SWITCH_NAME_PREFIX.size(), TAG_LENGTH);
    return support::random_text(TAG_LENGTH);
}

// Removals of a switch's items, through folders named as its own files are.
TreeRemovals removals_of(WorkingTree &tree, const std::vector<JournalStep> &steps) {
    return TreeRemovals(tree, [tag = steps_tag(steps)] { return switch_file_name(tag); });
}

} // namespace lx_git_switch_journal
} // namespace

std::string journal_text(const SwitchJournal &journal) {
    using lx_git_switch_journal::VERSION, lx_git_switch_journal::identity_json;
    support::Json json = support::Json::object();
    json["version"] = VERSION;
    json["pid"] = journal.pid;
    json["started"] = journal.started;
    json["boot"] = journal.boot;
    json["tag"] = journal.tag;
    json["head"] = support::base64_encode(journal.head);
    json["branch"] = support::base64_encode(journal.branch);
    json["commit"] = journal.commit.value_or(std::string());
    json["target"] = journal.target;
    auto disks = support::Json::array();
    for (const auto &[device, name] : journal.disks)
        disks.push_back(support::Json::array({recorded_device(device), name}));
    json["disks"] = std::move(disks);
    json["index"] = journal.index_sum;
    json["lock"] = journal.lock.to_json();
    json["head_lock"] = journal.head_lock.to_json();
    json["prepared"] = journal.prepared;
    json["index_writing"] = journal.index_writing;
    auto steps = support::Json::array();
    for (const auto &step : journal.steps) {
        support::Json item = support::Json::object();
        item["path"] = support::base64_encode(step.path);
        item["aside"] = support::base64_encode(step.aside);
        item["standing"] = identity_json(step.standing);
        item["standing_folder"] = step.standing_folder;
        item["temp_folder"] = support::base64_encode(step.temp_folder);
        item["temp"] = support::base64_encode(step.temp);
        item["temp_id"] = identity_json(step.temp_id);
        item["temp_stat"] =
            support::Json::array({step.temp_size, step.temp_modified_s, step.temp_modified_ns});
        item["link"] = step.link ? support::Json(support::base64_encode(*step.link)) : support::Json(nullptr);
        item["folder"] = step.folder;
        steps.push_back(std::move(item));
    }
    json["steps"] = std::move(steps);
    auto made = support::Json::array();
    for (const auto &folder : journal.made)
        made.push_back(support::base64_encode(folder));
    json["made"] = std::move(made);
    return support::dump(json);
}

std::optional<SwitchJournal> parse_switch_journal(std::string_view text) {
    using lx_git_switch_journal::ALPHANUMERIC, lx_git_switch_journal::MOST_DISKS,
        lx_git_switch_journal::TAG_LENGTH, lx_git_switch_journal::VERSION,
        lx_git_switch_journal::VERSION_WITHOUT_COMMITS, lx_git_switch_journal::bytes_from,
        lx_git_switch_journal::identity_from, lx_git_switch_journal::lower_hex, lx_git_switch_journal::member,
        lx_git_switch_journal::on_the_way, lx_git_switch_journal::own_name, lx_git_switch_journal::plain_path,
        lx_git_switch_journal::reference_name, lx_git_switch_journal::three_from;
    auto parsed = support::parse_json(text, {.refuse_duplicate_keys = true});
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const auto &json = *parsed;
    const auto *version = member(json, "version"), *pid = member(json, "pid"),
               *started = member(json, "started"), *boot = member(json, "boot"), *tag = member(json, "tag"),
               *index = member(json, "index"), *prepared = member(json, "prepared"),
               *index_writing = member(json, "index_writing"), *steps = member(json, "steps"),
               *made = member(json, "made"), *lock = member(json, "lock"),
               *head_lock = member(json, "head_lock");
    const bool with_commits =
        version && version->is_number_unsigned() && version->get<std::uint64_t>() == VERSION;
    if (!version || !version->is_number_unsigned() ||
        (!with_commits && version->get<std::uint64_t>() != VERSION_WITHOUT_COMMITS) || !pid ||
        !pid->is_number_unsigned() || !started || !started->is_string() || !boot || !boot->is_string() ||
        !tag || !tag->is_string() || !index || !index->is_string() || !prepared || !prepared->is_boolean() ||
        !index_writing || !index_writing->is_boolean() || !steps || !steps->is_array() || !made ||
        !made->is_array() || !lock || !head_lock)
        return std::nullopt;
    SwitchJournal journal;
    // A process id the system can give; its start time in clock ticks; the boot's id.
    const auto process = pid->get<std::uint64_t>();
    if (process == 0 || process > static_cast<std::uint64_t>(INT32_MAX))
        return std::nullopt;
    journal.pid = static_cast<std::int64_t>(process);
    journal.started = started->get<std::string>();
    journal.boot = boot->get<std::string>();
    if (journal.started.size() > 20 || journal.started.find_first_not_of("0123456789") != std::string::npos ||
        journal.boot.size() > 64 || journal.boot.find('\0') != std::string::npos)
        return std::nullopt;
    // A tag names files to remove: the form the switch writes, never one that matches more.
    journal.tag = tag->get<std::string>();
    if (journal.tag.size() != TAG_LENGTH || journal.tag.find_first_not_of(ALPHANUMERIC) != std::string::npos)
        return std::nullopt;
    journal.index_sum = index->get<std::string>();
    if (!journal.index_sum.empty() && !lower_hex(journal.index_sum, 40))
        return std::nullopt;
    journal.prepared = prepared->get<bool>();
    journal.index_writing = index_writing->get<bool>();
    auto head = bytes_from(json, "head"), branch = bytes_from(json, "branch");
    auto lock_stamp = FileStamp::from_json(*lock), head_lock_stamp = FileStamp::from_json(*head_lock);
    if (!head || !branch || !lock_stamp || !head_lock_stamp)
        return std::nullopt;
    // HEAD as it stood: a reference, or a commit's id; the branch: a full branch name.
    if (!lower_hex(*head, 40) && !reference_name(*head, "refs/"))
        return std::nullopt;
    if (!reference_name(*branch, "refs/heads/"))
        return std::nullopt;
    journal.head = std::move(*head);
    journal.branch = std::move(*branch);
    if (with_commits) {
        const auto *commit = member(json, "commit"), *target = member(json, "target"),
                   *disks = member(json, "disks");
        if (!commit || !commit->is_string() || !target || !target->is_string() || !disks ||
            !disks->is_array() || disks->size() > MOST_DISKS)
            return std::nullopt;
        // HEAD's commit (none on a branch without one) and the branch's: ids, nothing else.
        journal.commit = commit->get<std::string>();
        journal.target = target->get<std::string>();
        if ((!journal.commit->empty() && !lower_hex(*journal.commit, 40)) || !lower_hex(journal.target, 40))
            return std::nullopt;
        for (const auto &disk : *disks) {
            if (!disk.is_array() || disk.size() != 2 || !disk[0].is_number_unsigned() ||
                !disk[1].is_string() || !kept_disk_name(disk[1].get_ref<const std::string &>()))
                return std::nullopt;
            journal.disks.emplace_back(disk[0].get<std::uint64_t>(), disk[1].get<std::string>());
        }
    }
    journal.lock = *lock_stamp;
    journal.head_lock = *head_lock_stamp;
    for (const auto &item : *steps) {
        if (!item.is_object())
            return std::nullopt;
        JournalStep step;
        auto path = bytes_from(item, "path"), aside = bytes_from(item, "aside");
        auto temp_folder = bytes_from(item, "temp_folder"), temp = bytes_from(item, "temp");
        const auto *standing = member(item, "standing"), *temp_id = member(item, "temp_id"),
                   *temp_stat = member(item, "temp_stat"), *standing_folder = member(item, "standing_folder"),
                   *folder = member(item, "folder"), *link = member(item, "link");
        auto standing_id = standing ? identity_from(*standing) : std::nullopt;
        auto temp_identity = temp_id ? identity_from(*temp_id) : std::nullopt;
        auto temp_numbers = temp_stat ? three_from(*temp_stat) : std::nullopt;
        if (!path || !aside || !temp_folder || !temp || !standing_id || !temp_identity || !temp_numbers ||
            !standing_folder || !standing_folder->is_boolean() || !folder || !folder->is_boolean() || !link ||
            !(link->is_null() || link->is_string()))
            return std::nullopt;
        // Confined: the path plain and relative; what went aside and the file written single names of
        // the switch's own beside it, the latter's folder one on the way to it.
        if (!plain_path(*path) || (!aside->empty() && !own_name(*aside, journal.tag)) ||
            (!temp->empty() && !own_name(*temp, journal.tag)) ||
            (temp->empty()
                 ? !temp_folder->empty()
                 : (!temp_folder->empty() && !plain_path(*temp_folder)) || !on_the_way(*temp_folder, *path)))
            return std::nullopt;
        step.path = std::move(*path);
        step.aside = std::move(*aside);
        step.standing = *standing_id;
        step.standing_folder = standing_folder->get<bool>();
        step.temp_folder = std::move(*temp_folder);
        step.temp = std::move(*temp);
        step.temp_id = *temp_identity;
        step.temp_size = (*temp_numbers)[0];
        step.temp_modified_s = (*temp_numbers)[1];
        step.temp_modified_ns = (*temp_numbers)[2];
        step.folder = folder->get<bool>();
        if (!link->is_null()) {
            auto target = bytes_from(item, "link");
            if (!target || target->empty() || target->find('\0') != std::string::npos)
                return std::nullopt;
            step.link = std::move(*target);
        }
        journal.steps.push_back(std::move(step));
    }
    // Each folder made lies on the way to a path of the switch.
    std::set<std::string_view> ways;
    for (const auto &step : journal.steps)
        for (auto above = split_path(step.path).first; !above.empty(); above = split_path(above).first)
            if (!ways.insert(above).second)
                break;
    for (const auto &folder : *made) {
        if (!folder.is_string())
            return std::nullopt;
        auto bytes = support::base64_decode(folder.get_ref<const std::string &>());
        if (!bytes || !plain_path(*bytes) || !ways.contains(*bytes))
            return std::nullopt;
        journal.made.push_back(std::move(*bytes));
    }
    return journal;
}

std::string switch_file_name(std::string_view tag) {
    using lx_git_switch_journal::NAME_RANDOM_LENGTH;
    return std::string(SWITCH_NAME_PREFIX) + std::string(tag) + "-" +
           support::random_text(NAME_RANDOM_LENGTH);
}

SwitchJournal journal_of_this_process() {
    using lx_git_switch_journal::TAG_LENGTH, lx_git_switch_journal::first_line,
        lx_git_switch_journal::start_time;
    SwitchJournal journal;
    journal.tag = support::random_text(TAG_LENGTH);
    journal.pid = ::getpid();
    journal.started = start_time(journal.pid);
    journal.boot = first_line("/proc/sys/kernel/random/boot_id");
    return journal;
}

bool journal_owner_runs(const SwitchJournal &journal) {
    using lx_git_switch_journal::first_line, lx_git_switch_journal::start_time;
    if (journal.boot != first_line("/proc/sys/kernel/random/boot_id"))
        return false;
    std::string started = start_time(journal.pid);
    return !started.empty() && started == journal.started;
}

Status write_journal(const GitFolder &folder, const SwitchJournal &journal, RecordNote &note) {
    std::string text = journal_text(journal);
    // The note first: a journal on disk is always one the note names.
    LX_TRY_VOID(note.name(text));
    auto temporary = LX_TRY(project::LiveTemporary::create(folder.fd()));
    auto written = [&]() -> Status {
        LX_TRY_VOID(support::write_all(temporary.file().get(), text));
        LX_TRY_VOID(temporary.file().close());
        if (::renameat(folder.fd(), temporary.name().c_str(), folder.fd(),
                       std::string(SWITCH_JOURNAL).c_str()) != 0)
            return fail(support::os_error(errno));
        return {};
    }();
    if (!written)
        ::unlinkat(folder.fd(), temporary.name().c_str(), 0);
    return written;
}

void remove_journal(const GitFolder &folder) {
    ::unlinkat(folder.fd(), std::string(SWITCH_JOURNAL).c_str(), 0);
}

namespace {
namespace lx_git_switch_journal {

// The trailing checksum of the index file `name` in the folder; empty where there is none.
std::string file_checksum(const GitFolder &folder, const char *name) {
    support::Descriptor file(::openat(folder.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 20)
        return {};
    char sum[20];
    if (::pread(file.get(), sum, sizeof sum, st.st_size - 20) != 20)
        return {};
    return support::hex(std::string_view(sum, sizeof sum));
}

} // namespace lx_git_switch_journal
} // namespace

std::string index_checksum(const GitFolder &folder) {
    using lx_git_switch_journal::file_checksum;
    return file_checksum(folder, "index");
}

RunningSwitch::RunningSwitch(const GitFolder &folder)
    : folder_(lx_git_switch_journal::folder_identity(folder)) {
    using lx_git_switch_journal::running, lx_git_switch_journal::running_lock;
    std::lock_guard guard(running_lock);
    running.insert({folder_.device, folder_.inode});
}

RunningSwitch::~RunningSwitch() {
    using lx_git_switch_journal::running, lx_git_switch_journal::running_lock;
    std::lock_guard guard(running_lock);
    running.erase({folder_.device, folder_.inode});
}

std::vector<std::string> undo_steps(WorkingTree &tree, const std::vector<JournalStep> &steps,
                                    const std::vector<std::string> &made) {
    using lx_git_switch_journal::SAME_ITEMS, lx_git_switch_journal::identity_at,
        lx_git_switch_journal::placed_at, lx_git_switch_journal::removals_of,
        lx_git_switch_journal::rename_free, lx_git_switch_journal::same_item;
    using project::Removal;
    std::vector<std::string> left;
    std::set<std::string, std::less<>> made_set(made.begin(), made.end());
    auto removals = removals_of(tree, steps);
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        auto [above, leaf] = split_path(step->path);
        std::string name(leaf);
        auto folder = tree.folder(above);
        if (!folder) {
            // Nothing the switch wrote can stand where its folder is gone; what went aside went
            // with that folder only where the folder itself went aside, which its own step puts back.
            if (!step->aside.empty())
                left.push_back(step->path);
            continue;
        }
        struct stat st {};
        auto now = identity_at(*folder, name, &st);
        if (now && placed_at(*step, *folder, name, st)) {
            // Removed only where it is still what the switch placed, wherever the name's folder is
            // one others may write.
            const JournalStep &placed = *step;
            project::NotedItem noted{now->device, now->inode,
                                     [&placed](int in, const std::string &item, const struct stat &at) {
                                         return placed_at(placed, in, item, at);
                                     }};
            auto removed = removals.remove(above, name, noted, false);
            if (!removed || *removed != Removal::Removed) {
                left.push_back(step->path);
                continue;
            }
            if (S_ISDIR(st.st_mode))
                tree.forget(step->path);
            now.reset();
        }
        if (step->aside.empty())
            continue;
        auto aside = identity_at(*folder, step->aside);
        if (!aside || *aside != step->standing) {
            // Never moved, or gone: left as it is. Only where the path does not hold it is it lost.
            if (!now || *now != step->standing)
                left.push_back(step->path);
            continue;
        }
        // A folder the switch made for a file below it stands where the item comes back.
        if (now && S_ISDIR(st.st_mode) && made_set.contains(step->path) && removals.remove_empty(step->path))
            now.reset();
        if (!now && rename_free(*folder, step->aside, name)) {
            // Moved by its name: what came back must be what went aside, or it goes back where it
            // was found.
            if (identity_at(*folder, name) != std::optional(step->standing)) {
                (void)rename_free(*folder, name, step->aside);
                left.push_back(step->path);
                continue;
            }
            if (step->standing_folder)
                tree.forget(step->path);
            continue;
        }
        // Something else took the path since (git put the file back from its index): where it is
        // what went aside, byte for byte, nothing is lost by letting the copy aside go.
        std::size_t budget = SAME_ITEMS;
        if (identity_at(*folder, name) && same_item(*folder, step->aside, *folder, name, 0, budget)) {
            auto removed = removals.remove(above, step->aside, noted_item(step->standing));
            if (removed && *removed == Removal::Removed)
                continue;
        }
        left.push_back(step->path);
    }
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder)
        (void)removals.remove_empty(*folder);
    for (const auto &step : steps)
        if (!step.temp.empty())
            (void)removals.remove(step.temp_folder, step.temp, noted_item(step.temp_id));
    return left;
}

std::vector<std::string> finish_steps(WorkingTree &tree, const std::vector<JournalStep> &steps) {
    using lx_git_switch_journal::identity_at, lx_git_switch_journal::removals_of;
    using project::Removal;
    std::vector<std::string> left;
    std::set<std::string> emptied;
    auto removals = removals_of(tree, steps);
    for (const auto &step : steps) {
        if (step.aside.empty())
            continue;
        auto [above, leaf] = split_path(step.path);
        auto folder = tree.folder(above);
        if (!folder)
            continue; // inside a folder that went aside whole, and goes with it
        // Only what went aside goes: another item found at its name (put there by whoever can
        // write the folder) stays, and is named.
        auto removed = removals.remove(above, step.aside, noted_item(step.standing));
        if (!removed || *removed == Removal::Other) {
            left.push_back("\"" + step.path + "\" (set aside as \"" + step.aside + "\"" +
                           (removed ? std::string(", another item took that name") : ": " + removed.error()) +
                           ")");
            continue;
        }
        if (!identity_at(*folder, std::string(leaf)) && !above.empty())
            emptied.insert(std::string(above));
    }
    // git removes the folders a removal empties, up to the project folder, deepest first; a
    // gitlink's folder, which the switch keeps or makes, stays.
    std::set<std::string, std::less<>> kept;
    for (const auto &step : steps)
        kept.insert(step.path);
    for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) {
        for (std::string_view folder = *it; !folder.empty() && !kept.contains(folder);
             folder = split_path(folder).first)
            if (!removals.remove_empty(folder))
                break;
    }
    return left;
}

std::string finish_left_text(const std::vector<std::string> &left) {
    std::string text = "The branch switch is done, but what it set aside at ";
    for (std::size_t k = 0; k < left.size() && k < 5; ++k)
        text += (k ? ", " : "") + left[k];
    if (left.size() > 5)
        text += " and " + std::to_string(left.size() - 5) + " more";
    return text + " was left as it stands: `git status` lists it.";
}

std::string left_text(const std::vector<std::string> &left) {
    std::string text = "The working tree could not be put back at ";
    for (std::size_t k = 0; k < left.size() && k < 5; ++k)
        text += (k ? ", \"" : "\"") + left[k] + "\"";
    if (left.size() > 5)
        text += " and " + std::to_string(left.size() - 5) + " more";
    return text + ": `git status` lists what is left.";
}

namespace {
namespace lx_git_switch_journal {

// The git folder and the common one (the references) as the recovery opened them: HEAD and the
// branches are read there, never by the repository's path, which may reach another folder by then.
struct Folders {
    const GitFolder &git;
    const GitFolder &common;
};

// Where HEAD stands, as a journal names it: the reference it points at, or a commit's id.
Result<std::string> head_now(const Folders &folders) {
    return LX_TRY(read_head(folders.git)).text();
}

// The commit a reference ("HEAD", a branch) names now, as its id; "" where it names none.
Result<std::string> commit_now(const Folders &folders, const std::string &reference) {
    auto id = reference == "HEAD" ? LX_TRY(head_commit(folders.git, folders.common))
                                  : LX_TRY(read_reference(folders.common, reference));
    return id ? oid_text(*id) : std::string();
}

// The short form of a reference for a reflog line: a branch's name, any other name whole.
std::string_view shown_name(std::string_view name) {
    constexpr std::string_view heads = "refs/heads/";
    return name.size() > heads.size() && name.starts_with(heads) ? name.substr(heads.size()) : name;
}

// Whether the lock file `name` of the git folder is `stamp`, the switch's own: as it was made, or
// (`written`, where given) the same file since filled with just that, as the switch's own write
// into it (HEAD's new content, before the rename that ends it) leaves it.
bool own_lock(const GitFolder &folder, const char *name, const FileStamp &stamp,
              std::optional<std::string_view> written = std::nullopt) {
    struct stat st {};
    if (::fstatat(folder.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_dev) != stamp.device ||
        static_cast<std::uint64_t>(st.st_ino) != stamp.inode)
        return false;
    if (stamp.same_file(st))
        return true;
    if (!written)
        return false;
    auto bytes = folder.read(name, written->size());
    return bytes && *bytes && **bytes == *written;
}

// Whether the file `name` of the git folder is the index the switch noted: the same file with the
// same checksum, or (before the file was noted, or after a git refreshed it) the same entries.
bool noted_index_at(const GitFolder &folder, const char *name, const NotedFacts::Index &index) {
    struct stat st {};
    if (::fstatat(folder.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (!index.checksum.empty() && static_cast<std::uint64_t>(st.st_dev) == index.device &&
        static_cast<std::uint64_t>(st.st_ino) == index.inode && file_checksum(folder, name) == index.checksum)
        return true;
    return !index.entries.empty() && index_entries_digest(folder, name) == index.entries;
}

// The digest of the index HEAD's tree makes (an index reset to HEAD, as `git reset --hard` leaves
// it); none where it cannot be read.
std::optional<std::string> head_tree_digest(git_repository &repository, const Folders &folders) {
    EntriesDigest digest;
    auto commit_id = head_commit(folders.git, folders.common);
    if (!commit_id)
        return std::nullopt;
    const auto &head = *commit_id;
    if (!head)
        return digest.finish();
    auto commit = load_commit(repository, *head);
    git_index *raw = nullptr;
    if (!commit || git_index_new(&raw) != 0)
        return std::nullopt;
    Index index(raw);
    if (git_index_read_tree(index.get(), commit->tree.get()) != 0)
        return std::nullopt;
    for (std::size_t k = 0, n = git_index_entrycount(index.get()); k < n; ++k) {
        const git_index_entry *entry = git_index_get_byindex(index.get(), k);
        digest.add(entry->mode, git_index_entry_stage(entry),
                   std::string_view(reinterpret_cast<const char *>(entry->id.id), GIT_OID_RAWSZ),
                   entry->path);
    }
    return digest.finish();
}

// The journal as it stands, read through one opening of it, which is held while the journal is
// acted on; none where there is no journal.
struct Record {
    support::Descriptor file;
    std::string text;
};

Result<std::optional<Record>> open_record(const GitFolder &folder) {
    support::Descriptor file(::openat(folder.fd(), std::string(SWITCH_JOURNAL).c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT)
            return std::optional<Record>();
        return fail(errno == ELOOP ? std::string(project::SYMBOLIC_LINK) : support::os_error(errno));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return fail(support::os_error(errno));
    if (!S_ISREG(st.st_mode))
        return fail("File does not exist");
    auto text =
        LX_TRY(support::read_bounded(file.get(), static_cast<std::uint64_t>(st.st_size), JOURNAL_LIMIT));
    return std::optional(Record{std::move(file), std::move(text)});
}

// Removes the journal where its name still is the file read.
void remove_record(const GitFolder &folder, const Record &record) {
    struct stat opened {
    }, named{};
    const std::string name(SWITCH_JOURNAL);
    if (::fstat(record.file.get(), &opened) == 0 &&
        ::fstatat(folder.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        Identity::of(opened) == Identity::of(named))
        ::unlinkat(folder.fd(), name.c_str(), 0);
}

// What a refusal says of how to end a switch it does not end: once the user has looked and let go
// of the record, Lanternix removes the switch's own files at its next step, and git's own switch
// puts the working tree on the branch.
std::string way_out(const std::string &shown, const SwitchJournal *journal = nullptr) {
    std::string text =
        " Review the working tree with `git status`, then remove \"" + shown + "\" and try again";
    if (!journal)
        return text + ".";
    const std::string branch(shown_name(journal->branch));
    return text + ": Lanternix then removes the switch's own files (\"" + std::string(SWITCH_NAME_PREFIX) +
           journal->tag + "-…\"), and `git switch " + command_word(branch) +
           "` puts the working tree and the index on \"" + branch +
           "\" (where it names files in the way, `git switch -f " + command_word(branch) +
           "` does, giving up their uncommitted changes).";
}

// A record this data folder has no note of: written by another copy of Lanternix (another
// installation, another data folder), by another account, or brought with a copy of the
// repository. Only the copy that wrote it can tell what its switch did, and ends it at its next
// step there.
std::string unproven_text(const std::string &shown, const SwitchJournal &journal) {
    auto notes = notes_folder();
    const std::string here = notes ? " (\"" + notes->parent_path().string() + "\")" : std::string();
    return "The record of an unfinished branch switch (\"" + shown +
           "\") was not written from this data folder" + here +
           ": another copy of Lanternix, another account or a copy of this repository wrote it, so "
           "nothing is done from it here. The copy of Lanternix that started the switch ends it at its "
           "next switch, stage or commit in this project." +
           way_out(shown, &journal);
}

// Someone went on from the state the killed switch left: ending it now would undo or finish over
// their work.
std::string changed_since(const std::string &what, const std::string &shown, const SwitchJournal &journal) {
    return what + " after the branch switch that \"" + shown +
           "\" records was interrupted: Lanternix does not end it over that." + way_out(shown, &journal);
}

// The identities a record noted, read through the device numbers their file systems carry now.
void renumber(SwitchJournal &journal, NotedFacts &facts, const DeviceMap &now) {
    journal.lock.device = now(journal.lock.device);
    journal.head_lock.device = now(journal.head_lock.device);
    for (auto &step : journal.steps) {
        step.standing.device = now(step.standing.device);
        step.temp_id.device = now(step.temp_id.device);
    }
    if (facts.index)
        facts.index->device = now(facts.index->device);
    for (auto &lock : facts.locks)
        lock.device = now(lock.device);
}

// git's locks on HEAD and on the index, held while a killed switch is ended, as git's own writers
// hold them: the killed switch's own (as the record and its note name them) are taken over; any
// other, a git at work or one that stopped, refuses, named, before anything changes.
struct Held {
    IndexLock index;
    GitLock head;
};

Result<Held> take_locks(const GitFolder &folder, const SwitchJournal &journal, const NotedFacts &facts) {
    const std::string written_head = "ref: " + journal.branch + "\n";
    auto stands = [&](const char *name) {
        struct stat st {};
        return ::fstatat(folder.fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    const bool head_own = own_lock(folder, "HEAD.lock", journal.head_lock, written_head);
    const bool index_own = own_lock(folder, "index.lock", journal.lock) ||
                           (facts.index && noted_index_at(folder, "index.lock", *facts.index));
    std::vector<std::string> others;
    for (auto [name, own] : {std::pair("HEAD.lock", head_own), std::pair("index.lock", index_own)})
        if (!own && stands(name))
            others.push_back((folder.shown() / name).string());
    if (!others.empty())
        return fail(files_locked(others));
    if (head_own)
        ::unlinkat(folder.fd(), "HEAD.lock", 0);
    if (index_own) {
        ::unlinkat(folder.fd(), "index.lock", 0);
        // libgit2's lock on the index's lock, while the switch wrote the index into its own lock.
        if (journal.index_writing)
            ::unlinkat(folder.fd(), "index.lock.lock", 0);
    }
    // Both beneath the opened git folder, HEAD's as git takes it (the switch writes HEAD itself).
    auto index = LX_TRY(IndexLock::take(folder));
    auto head = GitLock::take(folder, "HEAD");
    if (!head)
        return fail(head.error() == support::os_error(EEXIST)
                        ? files_locked({(folder.shown() / "HEAD.lock").string()})
                        : head.error());
    return Held{std::move(index), std::move(*head)};
}

enum class Way { Undo, MoveOn, Finish };

// How the killed switch ends, from what only it wrote and what git keeps, read under git's locks:
// HEAD and the commits it and the branch name, and the index.
Result<Way> way_to_end(git_repository &repository, const Folders &folders, const SwitchJournal &journal,
                       const NotedFacts &facts, const std::string &shown) {
    const GitFolder &folder = folders.git;
    const std::string now = LX_TRY(head_now(folders));
    const std::string head_commit = LX_TRY(commit_now(folders, "HEAD"));
    const std::string branch(shown_name(journal.branch));
    auto entries = [&] { return index_entries_digest(folder, "index"); };
    if (now == journal.branch) {
        // HEAD moved on: the switch had put its index in place first.
        if (head_commit != journal.target)
            return fail(changed_since("A commit was made on \"" + branch + "\"", shown, journal));
        if ((facts.index && noted_index_at(folder, "index", *facts.index)) ||
            entries() == head_tree_digest(repository, folders))
            return Way::Finish;
    } else if (now != journal.head) {
        return fail(changed_since("HEAD moved", shown, journal));
    } else if (head_commit != *journal.commit) {
        const std::string head(shown_name(journal.head));
        return fail(changed_since("A commit was made on \"" + head + "\"", shown, journal));
    } else if (facts.index && noted_index_at(folder, "index", *facts.index)) {
        // Its index in place (a git may have refreshed it since): HEAD goes where the index is.
        if (LX_TRY(commit_now(folders, journal.branch)) != journal.target)
            return fail(changed_since("A commit was made on \"" + branch + "\"", shown, journal));
        return Way::MoveOn;
    } else {
        // The index it found (the very file, or its entries after a git refreshed it), or HEAD's
        // tree (a git reset it): the files it wrote go back to HEAD's side.
        auto found = entries();
        if (index_checksum(folder) == journal.index_sum ||
            (found && ((!facts.before_entries.empty() && *found == facts.before_entries) ||
                       found == head_tree_digest(repository, folders))))
            return Way::Undo;
    }
    return fail(changed_since("The index changed", shown, journal));
}

// Removes, from the folder and those below it, the files and links of the switch's own form
// (switch_file_name) with one of `tags` that are this user's: what switches whose records are gone
// left. Each is looked at beneath its folder without following a link and removed as
// project::remove_noted removes what it looked at. A folder of that form stays: its name proves
// nothing, since whoever may write the folder around it can give any folder of the user's that name
// (a folder the switch set aside goes only as the record names it, by its identity); a file or a
// link given that name is one they could remove themselves. Never enters a link, the git folder or
// a repository of its own.
void remove_tagged(int folder, const std::vector<std::string> &tags, int depth, std::size_t &budget) {
    auto names = support::folder_names(folder);
    if (!names)
        return;
    for (const auto &name : *names) {
        if (budget == 0)
            return;
        --budget;
        struct stat st {};
        if (name == ".git" || ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const auto own = std::find_if(tags.begin(), tags.end(),
                                      [&](const std::string &tag) { return own_name(name, tag); });
        if (own != tags.end()) {
            if (!S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
                (void)project::remove_noted(folder, name, {st.st_dev, st.st_ino, {}},
                                            [&own] { return switch_file_name(*own); });
        } else if (S_ISDIR(st.st_mode) && depth > 0) {
            support::Descriptor inner(
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat nested {};
            if (inner.valid() && ::fstatat(inner.get(), ".git", &nested, AT_SYMLINK_NOFOLLOW) != 0 &&
                errno == ENOENT)
                remove_tagged(inner.get(), tags, depth - 1, budget);
        }
    }
}

void sweep_tags(WorkingTree &tree, const std::vector<std::string> &tags) {
    if (tags.empty())
        return;
    if (auto top = tree.folder("")) {
        std::size_t budget = TAGGED_BUDGET;
        remove_tagged(*top, tags, TAGGED_DEPTH, budget);
    }
}

Result<bool> recover(git_repository &repository, const std::filesystem::path &root, WorkingTree *opened,
                     const GitFolder *opened_folder) {
    auto folder = LX_TRY(opened_folder ? opened_folder->duplicate() : GitFolder::open(repository, root));
    const std::string shown = (folder.shown() / std::string(SWITCH_JOURNAL)).string();
    auto read = open_record(folder);
    if (!read)
        return fail("The record of an unfinished branch switch (\"" + shown +
                    "\") cannot be read: " + read.error() + "." + way_out(shown));
    std::optional<WorkingTree> own_tree;
    auto tree = [&]() -> Result<WorkingTree *> {
        if (opened)
            return opened;
        if (!own_tree)
            own_tree.emplace(LX_TRY(WorkingTree::open(root)));
        return &*own_tree;
    };
    if (!*read) {
        // No record: a note of one is stale (a switch killed before its record, a record the user let
        // go), and the files of switches whose records the user let go are no one's.
        auto tags = drop_note(RecordKind::Switch, folder);
        if (auto working = tags && !tags->empty() ? tree() : Result<WorkingTree *>(nullptr);
            working && *working)
            sweep_tags(**working, *tags);
        return false;
    }
    Record &record = **read;
    auto journal = parse_switch_journal(record.text);
    if (!journal)
        return fail("The record of an unfinished branch switch (\"" + shown + "\") cannot be read." +
                    way_out(shown));
    {
        std::lock_guard guard(running_lock);
        auto id = folder_identity(folder);
        if (running.contains({id.device, id.inode}))
            return fail("Another branch switch is in progress in this repository");
    }
    if (journal->pid != ::getpid() && journal_owner_runs(*journal))
        return fail("Another branch switch is in progress in this repository (process " +
                    std::to_string(journal->pid) + ")");
    // One ending at a time, whichever process of the user's finds the record.
    if (::flock(record.file.get(), LOCK_EX | LOCK_NB) != 0)
        return fail("Another branch switch is in progress in this repository");
    // Only what this user's own switch wrote is acted on: a record written from another data folder,
    // by another account or brought in with a copy of the repository changes nothing.
    auto facts = LX_TRY(proven(RecordKind::Switch, folder, record.text));
    if (!facts) {
        remember_unproven(RecordKind::Switch, folder, journal->tag);
        return fail(unproven_text(shown, *journal));
    }
    if (!journal->commit) {
        // An earlier version's record names HEAD's branch, not its commit: whether a commit was made
        // since cannot be told.
        remember_unproven(RecordKind::Switch, folder, journal->tag);
        return fail(
            "The record of an unfinished branch switch (\"" + shown +
            "\") was written by an earlier version of Lanternix, which did not note HEAD's commit: whether "
            "anything was committed since cannot be told, so nothing is done from it." +
            way_out(shown, &*journal));
    }
    WorkingTree &working = *LX_TRY(tree());
    // Identities as the system numbers them now: the disk may have been attached again since.
    {
        auto top = LX_TRY(working.folder(""));
        auto noted = journal->disks;
        if (!facts->disk.empty())
            noted.emplace_back(facts->device, facts->disk);
        renumber(*journal, *facts, DeviceMap(noted, {top.get(), folder.fd()}));
    }

    // HEAD and the branches as the git folders opened beneath the working tree's opening hold them.
    auto common = LX_TRY(GitFolder::open_common(repository, working.opening()));
    const Folders folders{folder, common};
    // Decided first from what stands (a refusal then changes nothing, the killed switch's locks
    // included), then again under git's locks, which keep every git from changing what it reads.
    auto way = way_to_end(repository, folders, *journal, *facts, shown);
    if (!way) {
        remember_unproven(RecordKind::Switch, folder, journal->tag);
        return fail(way.error());
    }
    std::optional<Held> held;
    if (auto taken = take_locks(folder, *journal, *facts); !taken) {
        remember_unproven(RecordKind::Switch, folder, journal->tag);
        return fail(taken.error());
    } else {
        held.emplace(std::move(*taken));
    }
    if (auto again = way_to_end(repository, folders, *journal, *facts, shown); !again || *again != *way) {
        remember_unproven(RecordKind::Switch, folder, journal->tag);
        return fail(again ? changed_since("Git changed the repository", shown, *journal) : again.error());
    }
    std::vector<std::string> left;
    if (*way == Way::Undo) {
        left = undo_steps(working, journal->steps, journal->made);
        if (!left.empty())
            return fail(left_text(left) + " The record of the interrupted switch is \"" + shown +
                        "\": once the working tree is as it should be, remove it and try again.");
    } else {
        if (*way == Way::MoveOn) {
            // HEAD written as the switch writes it: its log line, then its lock renamed over it.
            std::optional<git_oid> from, to;
            if (!journal->commit->empty())
                from = LX_TRY(parse_oid(*journal->commit));
            to = LX_TRY(parse_oid(journal->target));
            const std::string message = "checkout: moving from " + std::string(shown_name(journal->head)) +
                                        " to " + std::string(shown_name(journal->branch));
            LX_TRY_VOID(point_head(repository, folder, held->head, journal->branch, from, to, message));
            LX_TRY_VOID(head_names(folder, journal->branch));
        }
        left = finish_steps(working, journal->steps);
    }
    held.reset(); // git's locks let go
    remove_record(folder, record);
    // The switch's own tagged files (those it was preparing are named by their tag alone), and any
    // of switches whose records the user let go before.
    auto tags = drop_note(RecordKind::Switch, folder).value_or(std::vector<std::string>());
    if (std::find(tags.begin(), tags.end(), journal->tag) == tags.end())
        tags.push_back(journal->tag);
    sweep_tags(working, tags);
    // Another item found where the switch set one aside stays, named: nothing of the switch's is
    // left to act on, and its record is gone.
    if (!left.empty())
        return fail(finish_left_text(left));
    return true;
}

} // namespace lx_git_switch_journal
} // namespace

Result<bool> recover_switch(git_repository &repository, const std::filesystem::path &root) {
    using lx_git_switch_journal::recover;
    return recover(repository, root, nullptr, nullptr);
}

Result<bool> recover_switch(git_repository &repository, const std::filesystem::path &root, WorkingTree &tree,
                            const GitFolder &folder) {
    using lx_git_switch_journal::recover;
    return recover(repository, root, &tree, &folder);
}

Result<std::optional<std::string>> unfinished_switch_tag(const fs::path &root) {
    using lx_git_switch_journal::open_record;
    auto repo = LX_TRY(repository(root));
    auto folder = LX_TRY(GitFolder::open(*repo, root));
    auto record = LX_TRY(open_record(folder));
    if (!record)
        return std::optional<std::string>();
    auto journal = parse_switch_journal(record->text);
    if (!journal)
        return fail("The record of an unfinished branch switch cannot be read");
    return std::optional(journal->tag);
}

} // namespace git
