// The journal of a branch switch, and the finish or undo of one a killed process left
// (switch_journal.h).
#include "git/switch_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "git/impl.h"
#include "project/temporaries.h"
#include "support/base64.h"
#include "support/digest.h"
#include "support/json.h"
#include "support/random.h"

namespace git {

namespace {

// A journal names every path of one switch: large for a switch of a very large tree, never more.
constexpr std::uint64_t JOURNAL_LIMIT = 256u << 20;

constexpr std::size_t TAG_LENGTH = 8;

// How deep and how wide a walk for a killed switch's files goes: as the project's own sweep.
constexpr int TAGGED_DEPTH = 32;
constexpr std::size_t TAGGED_BUDGET = 200'000;

// Removes, from the folder and those below it, the regular files whose names begin `prefix`: the
// files a switch killed while it prepared them left, which its journal names by their tag alone.
// Never enters a link nor the git folder; what cannot be read is left.
void remove_tagged(int folder, const std::string &prefix, int depth, std::size_t &budget) {
    auto names = support::folder_names(folder);
    if (!names)
        return;
    for (const auto &name : *names) {
        if (budget == 0)
            return;
        --budget;
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) && name.starts_with(prefix)) {
            ::unlinkat(folder, name.c_str(), 0);
        } else if (S_ISDIR(st.st_mode) && depth > 0 && name != ".git") {
            support::Descriptor inner(
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner.valid())
                remove_tagged(inner.get(), prefix, depth - 1, budget);
        }
    }
}

support::Json identity_json(const Identity &id) {
    return support::Json::array({id.device, id.inode});
}

std::optional<Identity> identity_from(const support::Json &json) {
    if (!json.is_array() || json.size() != 2 || !json[0].is_number_unsigned() ||
        !json[1].is_number_unsigned())
        return std::nullopt;
    return Identity{json[0].get<std::uint64_t>(), json[1].get<std::uint64_t>()};
}

// Paths and names are bytes: base64 keeps them whole in JSON, whatever they hold.
std::optional<std::string> bytes_from(const support::Json &object, const char *key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return support::base64_decode(found->get<std::string>());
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
    if (close == std::string::npos)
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

} // namespace

std::string journal_text(const SwitchJournal &journal) {
    support::Json json = support::Json::object();
    json["version"] = 1;
    json["pid"] = journal.pid;
    json["started"] = journal.started;
    json["boot"] = journal.boot;
    json["tag"] = journal.tag;
    json["head"] = support::base64_encode(journal.head);
    json["branch"] = support::base64_encode(journal.branch);
    json["index"] = journal.index_sum;
    json["lock"] = identity_json(journal.lock);
    json["head_lock"] = identity_json(journal.head_lock);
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
    auto parsed = support::parse_json(text, {.refuse_duplicate_keys = true});
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const auto &json = *parsed;
    auto number = [&](const char *key) { return json.contains(key) && json[key].is_number_integer(); };
    auto text_of = [&](const char *key) { return json.contains(key) && json[key].is_string(); };
    if (!number("version") || json["version"] != 1 || !number("pid") || !text_of("started") ||
        !text_of("boot") || !text_of("tag") || !text_of("index") || !json.contains("prepared") ||
        !json["prepared"].is_boolean() || !json.contains("index_writing") ||
        !json["index_writing"].is_boolean() || !json.contains("steps") || !json["steps"].is_array() ||
        !json.contains("made") || !json["made"].is_array() || !json.contains("lock") ||
        !json.contains("head_lock"))
        return std::nullopt;
    SwitchJournal journal;
    journal.pid = json["pid"].get<std::int64_t>();
    journal.started = json["started"].get<std::string>();
    journal.boot = json["boot"].get<std::string>();
    journal.tag = json["tag"].get<std::string>();
    // A tag names files to remove: the form the switch writes, never one that matches more.
    if (journal.tag.size() != TAG_LENGTH ||
        journal.tag.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") !=
            std::string::npos)
        return std::nullopt;
    journal.index_sum = json["index"].get<std::string>();
    journal.prepared = json["prepared"].get<bool>();
    journal.index_writing = json["index_writing"].get<bool>();
    auto head = bytes_from(json, "head"), branch = bytes_from(json, "branch");
    auto lock = identity_from(json["lock"]), head_lock = identity_from(json["head_lock"]);
    if (!head || !branch || !lock || !head_lock)
        return std::nullopt;
    journal.head_lock = *head_lock;
    journal.head = std::move(*head);
    journal.branch = std::move(*branch);
    journal.lock = *lock;
    for (const auto &item : json["steps"]) {
        if (!item.is_object())
            return std::nullopt;
        JournalStep step;
        auto path = bytes_from(item, "path"), aside = bytes_from(item, "aside");
        auto temp_folder = bytes_from(item, "temp_folder"), temp = bytes_from(item, "temp");
        auto standing = item.contains("standing") ? identity_from(item["standing"]) : std::nullopt;
        auto temp_id = item.contains("temp_id") ? identity_from(item["temp_id"]) : std::nullopt;
        if (!path || path->empty() || !aside || !temp_folder || !temp || !standing || !temp_id ||
            !item.contains("standing_folder") || !item["standing_folder"].is_boolean() ||
            !item.contains("folder") || !item["folder"].is_boolean() || !item.contains("link"))
            return std::nullopt;
        step.path = std::move(*path);
        step.aside = std::move(*aside);
        step.standing = *standing;
        step.standing_folder = item["standing_folder"].get<bool>();
        step.temp_folder = std::move(*temp_folder);
        step.temp = std::move(*temp);
        step.temp_id = *temp_id;
        step.folder = item["folder"].get<bool>();
        if (!item["link"].is_null()) {
            auto link = bytes_from(item, "link");
            if (!link)
                return std::nullopt;
            step.link = std::move(*link);
        }
        journal.steps.push_back(std::move(step));
    }
    for (const auto &folder : json["made"]) {
        if (!folder.is_string())
            return std::nullopt;
        auto bytes = support::base64_decode(folder.get<std::string>());
        if (!bytes || bytes->empty())
            return std::nullopt;
        journal.made.push_back(std::move(*bytes));
    }
    return journal;
}

std::string switch_file_name(std::string_view tag) {
    return std::string(SWITCH_NAME_PREFIX) + std::string(tag) + "-" + support::random_text(10);
}

SwitchJournal journal_of_this_process() {
    SwitchJournal journal;
    journal.tag = support::random_text(TAG_LENGTH);
    journal.pid = ::getpid();
    journal.started = start_time(journal.pid);
    journal.boot = first_line("/proc/sys/kernel/random/boot_id");
    return journal;
}

bool journal_owner_runs(const SwitchJournal &journal) {
    if (journal.boot != first_line("/proc/sys/kernel/random/boot_id"))
        return false;
    std::string started = start_time(journal.pid);
    return !started.empty() && started == journal.started;
}

Status write_journal(const GitFolder &folder, const SwitchJournal &journal) {
    std::string text = journal_text(journal);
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

std::string index_checksum(const GitFolder &folder) {
    support::Descriptor file(::openat(folder.fd(), "index", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 20)
        return {};
    char sum[20];
    if (::pread(file.get(), sum, sizeof sum, st.st_size - 20) != 20)
        return {};
    return support::hex(std::string_view(sum, sizeof sum));
}

RunningSwitch::RunningSwitch(const GitFolder &folder) : folder_(folder_identity(folder)) {
    std::lock_guard guard(running_lock);
    running.insert({folder_.device, folder_.inode});
}

RunningSwitch::~RunningSwitch() {
    std::lock_guard guard(running_lock);
    running.erase({folder_.device, folder_.inode});
}

std::vector<std::string> undo_steps(WorkingTree &tree, const std::vector<JournalStep> &steps,
                                    const std::vector<std::string> &made) {
    std::vector<std::string> left;
    std::set<std::string, std::less<>> made_set(made.begin(), made.end());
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
        bool placed = false;
        if (now) {
            if (!step->temp.empty())
                placed = *now == step->temp_id;
            else if (step->link && S_ISLNK(st.st_mode))
                placed = tree.read_link(step->path).value_or(std::string()) == *step->link;
            else if (step->folder && S_ISDIR(st.st_mode))
                placed = empty_folder(*folder, name);
            if (placed) {
                int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
                if (::unlinkat(*folder, name.c_str(), flags) != 0) {
                    left.push_back(step->path);
                    continue;
                }
                if (flags)
                    tree.forget(step->path);
                now.reset();
            }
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
        if (now && S_ISDIR(st.st_mode) && made_set.contains(step->path) && empty_folder(*folder, name) &&
            ::unlinkat(*folder, name.c_str(), AT_REMOVEDIR) == 0)
            tree.forget(step->path);
        if (!rename_free(*folder, step->aside, name)) {
            left.push_back(step->path);
            continue;
        }
        if (step->standing_folder)
            tree.forget(step->path);
    }
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
        auto [above, leaf] = split_path(*folder);
        auto parent = tree.folder(above);
        if (parent && empty_folder(*parent, std::string(leaf)) &&
            ::unlinkat(*parent, std::string(leaf).c_str(), AT_REMOVEDIR) == 0)
            tree.forget(*folder);
    }
    for (const auto &step : steps) {
        if (step.temp.empty())
            continue;
        auto folder = tree.folder(step.temp_folder);
        if (folder && identity_at(*folder, step.temp) == std::optional(step.temp_id))
            ::unlinkat(*folder, step.temp.c_str(), 0);
    }
    return left;
}

void finish_steps(WorkingTree &tree, const std::vector<JournalStep> &steps) {
    std::set<std::string> emptied;
    for (const auto &step : steps) {
        if (step.aside.empty())
            continue;
        auto [above, leaf] = split_path(step.path);
        auto folder = tree.folder(above);
        if (!folder)
            continue; // inside a folder that went aside whole, and goes with it
        struct stat st {};
        if (identity_at(*folder, step.aside, &st) != std::optional(step.standing))
            continue;
        if (S_ISDIR(st.st_mode))
            (void)remove_tree(*folder, step.aside);
        else
            ::unlinkat(*folder, step.aside.c_str(), 0);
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
             folder = split_path(folder).first) {
            auto [above, leaf] = split_path(folder);
            auto parent = tree.folder(above);
            if (!parent || !empty_folder(*parent, std::string(leaf)) ||
                ::unlinkat(*parent, std::string(leaf).c_str(), AT_REMOVEDIR) != 0)
                break;
            tree.forget(folder);
        }
    }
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

// HEAD pointed at `branch`, where it still stands where the journal found it.
Status move_head_on(git_repository &repository, const SwitchJournal &journal) {
    git_reference *raw = nullptr;
    LX_TRY_VOID(git(git_reference_lookup(&raw, &repository, "HEAD")));
    Reference head(raw);
    std::string now;
    if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC)
        now = git_reference_symbolic_target(head.get());
    else if (const git_oid *id = git_reference_target(head.get()))
        now = oid_text(*id);
    if (now == journal.branch || now != journal.head)
        return {};
    git_transaction *raw_transaction = nullptr;
    LX_TRY_VOID(git(git_transaction_new(&raw_transaction, &repository)));
    Transaction transaction(raw_transaction);
    LX_TRY_VOID(git(git_transaction_lock_ref(transaction.get(), "HEAD")));
    std::string shown = journal.head.starts_with("refs/heads/") ? journal.head.substr(11) : journal.head;
    std::string message = "checkout: moving from " + shown + " to " + journal.branch.substr(11);
    LX_TRY_VOID(git(git_transaction_set_symbolic_target(transaction.get(), "HEAD", journal.branch.c_str(),
                                                        nullptr, message.c_str())));
    return git(git_transaction_commit(transaction.get()));
}

} // namespace

Status recover_switch(git_repository &repository, const std::filesystem::path &root) {
    auto tree = LX_TRY(WorkingTree::open(root));
    return recover_switch(repository, root, tree);
}

Status recover_switch(git_repository &repository, const std::filesystem::path &root, WorkingTree &tree) {
    auto folder = LX_TRY(GitFolder::open(repository, root));
    auto text = folder.read(SWITCH_JOURNAL, JOURNAL_LIMIT);
    std::string shown = (folder.shown() / std::string(SWITCH_JOURNAL)).string();
    if (!text)
        return fail("The record of an unfinished branch switch (\"" + shown +
                    "\") cannot be read: " + text.error());
    if (!*text)
        return {};
    auto journal = parse_switch_journal(**text);
    if (!journal)
        return fail("The record of an unfinished branch switch (\"" + shown +
                    "\") cannot be read. `git status` shows what it left; remove the record to go on.");
    {
        std::lock_guard guard(running_lock);
        auto id = folder_identity(folder);
        if (running.contains({id.device, id.inode}))
            return fail("Another branch switch is in progress in this repository");
    }
    if (journal->pid != ::getpid() && journal_owner_runs(*journal))
        return fail("Another branch switch is in progress in this repository (process " +
                    std::to_string(journal->pid) + ")");

    // HEAD's lock, held by the switch from its start, goes whatever the index tells.
    if (identity_at(folder.fd(), "HEAD.lock") == std::optional(journal->head_lock))
        ::unlinkat(folder.fd(), "HEAD.lock", 0);
    auto lock = identity_at(folder.fd(), "index.lock");
    bool committed = !lock && index_checksum(folder) != journal->index_sum;
    if (!committed) {
        auto left = undo_steps(tree, journal->steps, journal->made);
        if (!left.empty())
            return fail(left_text(left));
        // A switch killed while it prepared its files named none of them yet but by its tag.
        if (!journal->prepared) {
            auto top = tree.folder("");
            std::size_t budget = TAGGED_BUDGET;
            if (top)
                remove_tagged(*top, std::string(SWITCH_NAME_PREFIX) + journal->tag + "-", TAGGED_DEPTH,
                              budget);
        }
        if (lock && (*lock == journal->lock || journal->index_writing))
            ::unlinkat(folder.fd(), "index.lock", 0);
        if (journal->index_writing)
            ::unlinkat(folder.fd(), "index.lock.lock", 0);
        remove_journal(folder);
        return {};
    }
    LX_TRY_VOID(move_head_on(repository, *journal));
    finish_steps(tree, journal->steps);
    remove_journal(folder);
    return {};
}

} // namespace git
