// Notes in the user's private data folder that prove a record in a git folder the user's own
// (record_note.h).
#include "git/record_note.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "context/configuration.h"
#include "git/disk_identity.h"
#include "git/index.h"
#include "platform/app_paths.h"
#include "project/temporaries.h"
#include "support/digest.h"
#include "support/json.h"

namespace git {

namespace {
namespace record_note_detail {

constexpr std::string_view FOLDER = "git-records";
// Version 1 named the git folder by its device number, which a re-attach changes; version 2 by its
// file system's kept name, inode and generation. Both are read.
constexpr int VERSION = 2;
constexpr int DEVICE_VERSION = 1;
// A note names two digests, an index, three locks and a few tags: far less than this.
constexpr std::uint64_t NOTE_LIMIT = 16 * 1024;
constexpr std::size_t MOST_LOCKS = 8;
// A record refused, let go and found again refused for the same folder adds its tag each time; the
// latest are kept.
constexpr std::size_t MOST_TAGS = 8;
constexpr std::size_t TAG_LENGTH = 8;
// An index larger than this is not read for its entries' digest (git's own limit is far beyond
// any working tree a desktop holds; the switch then decides by the file alone).
constexpr std::uint64_t INDEX_READ_LIMIT = 1ull << 30;

const char *kind_name(RecordKind kind) {
    return kind == RecordKind::Switch ? "switch" : "import";
}

// The git folder as notes name it: its file system's name (disk_names), inode and generation.
struct Folder {
    std::string disk;
    std::uint64_t device = 0, inode = 0, generation = 0;
};

std::string note_name(RecordKind kind, const std::string &disk, std::uint64_t inode,
                      std::uint64_t generation) {
    return std::string(kind_name(kind)) + "-" + disk + "-" + std::to_string(inode) + "-" +
           std::to_string(generation) + ".json";
}

// The name of version 1, by device number.
std::string device_note_name(RecordKind kind, std::uint64_t device, std::uint64_t inode) {
    return std::string(kind_name(kind)) + "-" + std::to_string(device) + "-" + std::to_string(inode) +
           ".json";
}

bool hex_of(const support::Json &json, std::size_t length) {
    if (!json.is_string())
        return false;
    const auto &text = json.get_ref<const std::string &>();
    return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Not known yet (empty), or known.
bool hex_or_empty(const support::Json &json, std::size_t length) {
    return json.is_string() && (json.get_ref<const std::string &>().empty() || hex_of(json, length));
}

bool unsigned_numbers(const support::Json &json, std::size_t count) {
    if (!json.is_array() || json.size() != count)
        return false;
    return std::all_of(json.begin(), json.end(),
                       [](const support::Json &n) { return n.is_number_unsigned(); });
}

bool tag_form(const support::Json &json) {
    if (!json.is_string())
        return false;
    const auto &text = json.get_ref<const std::string &>();
    return text.size() == TAG_LENGTH &&
           text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
               std::string::npos;
}

// The opened git folder as notes name it, its best disk name first; none where it cannot be
// looked at.
std::optional<std::pair<Folder, std::vector<std::string>>> folder_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    auto names = disk_names(fd);
    if (names.empty())
        return std::nullopt;
    Folder folder{names.front(), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  generation_of(fd)};
    return std::pair(std::move(folder), std::move(names));
}

std::string user_name() {
    std::vector<char> buffer(4096);
    struct passwd entry {};
    struct passwd *found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name)
        return found->pw_name;
    return std::to_string(::geteuid());
}

// A notes folder that stands but cannot be used: nothing of a record can be noted or proven. It is
// named, with what to do: a folder left by a run under another account (`sudo`) is that account's.
std::string notes_refusal(const std::filesystem::path &path, const std::string &why) {
    return "Lanternix keeps its records of unfinished Git work in \"" + path.string() + "\", which " + why +
           ", so nothing was changed. Make it this user's own folder (for example `sudo chown -R " +
           user_name() + " \"" + path.string() + "\"`) and try again.";
}

// The notes folder, opened; made (0700) with the data folder when `make`, none where it is not
// there otherwise. Refused, named, unless it is the user's own folder; one the user left open to
// others is closed to them first (any note another account put there meanwhile is not the user's,
// and is passed over when read).
Result<std::optional<support::Descriptor>> open_notes(bool make) {
    auto data = platform::app_data_dir(context::IDENTIFIER);
    if (!data)
        return fail(data.error());
    const auto path = *data / FOLDER;
    if (make) {
        std::error_code error;
        std::filesystem::create_directories(*data, error);
        if (error)
            return fail(notes_refusal(path, "cannot be made (" + error.message() + ")"));
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(notes_refusal(path, "cannot be made (" + support::os_error(errno) + ")"));
    }
    support::Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ENOENT && !make)
            return std::optional<support::Descriptor>();
        return fail(notes_refusal(path, "cannot be opened (" + support::os_error(errno) + ")"));
    }
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0)
        return fail(notes_refusal(path, "cannot be opened (" + support::os_error(errno) + ")"));
    if (st.st_uid != ::geteuid())
        return fail(notes_refusal(path, "is not this user's folder"));
    if ((st.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0)
        return fail(
            notes_refusal(path, "cannot be closed to other accounts (" + support::os_error(errno) + ")"));
    return std::optional(std::move(folder));
}

struct Read {
    std::vector<std::string> records;
    NotedFacts facts;
};

// The note `name`, where it is a file of this user's of the writers' form for `kind`, parsed; none
// otherwise.
std::optional<support::Json> note_json(int notes, const std::string &name, RecordKind kind) {
    support::Descriptor file(
        ::openat(notes, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1 || (st.st_mode & 022) != 0)
        return std::nullopt;
    auto text = support::read_bounded(file.get(), static_cast<std::uint64_t>(st.st_size), NOTE_LIMIT);
    if (!text)
        return std::nullopt;
    auto parsed = support::parse_json(*text, {.refuse_duplicate_keys = true});
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto noted_kind = parsed->find("kind");
    if (noted_kind == parsed->end() || !noted_kind->is_string() ||
        noted_kind->get_ref<const std::string &>() != kind_name(kind))
        return std::nullopt;
    return std::move(*parsed);
}

// The fields both versions share.
std::optional<Read> read_facts(const support::Json &json, std::size_t fewest_records) {
    auto at = [&](const char *key) -> const support::Json * {
        auto found = json.find(key);
        return found == json.end() ? nullptr : &*found;
    };
    const auto *records = at("records"), *index = at("index"), *before = at("before"), *locks = at("locks");
    if (!records || !records->is_array() || records->size() < fewest_records || records->size() > 2 ||
        !index || !before || !before->is_string() || !locks || !locks->is_array() ||
        locks->size() > MOST_LOCKS)
        return std::nullopt;
    Read out;
    for (const auto &record : *records) {
        if (!hex_of(record, 64))
            return std::nullopt;
        out.records.push_back(record.get<std::string>());
    }
    if (!hex_or_empty(*before, 64))
        return std::nullopt;
    out.facts.before_entries = before->get<std::string>();
    if (!index->is_null()) {
        if (!index->is_object() || index->size() != 3 || !index->contains("file") ||
            !unsigned_numbers((*index)["file"], 2) || !index->contains("checksum") ||
            !hex_or_empty((*index)["checksum"], 40) || !index->contains("entries") ||
            !hex_or_empty((*index)["entries"], 64))
            return std::nullopt;
        const auto &entries = (*index)["entries"];
        out.facts.index = NotedFacts::Index{
            (*index)["file"][0].get<std::uint64_t>(), (*index)["file"][1].get<std::uint64_t>(),
            (*index)["checksum"].get<std::string>(), entries.get<std::string>()};
    }
    for (const auto &lock : *locks) {
        auto stamp = FileStamp::from_json(lock);
        if (!stamp)
            return std::nullopt;
        out.facts.locks.push_back(*stamp);
    }
    return out;
}

// A note of this user's, of the form the writers write, for the git folder `folder` under the disk
// name `disk`; none for anything else.
std::optional<Read> read_note(int notes, RecordKind kind, const Folder &folder, const std::string &disk) {
    auto json = note_json(notes, note_name(kind, disk, folder.inode, folder.generation), kind);
    if (!json)
        return std::nullopt;
    const auto version = json->find("version"), noted = json->find("folder"), tags = json->find("tags");
    if (version == json->end() || !version->is_number_unsigned() ||
        version->get<std::uint64_t>() != VERSION || noted == json->end() || !noted->is_object() ||
        noted->size() != 4 || tags == json->end() || !tags->is_array() || tags->size() > MOST_TAGS ||
        !std::all_of(tags->begin(), tags->end(), [](const support::Json &tag) { return tag_form(tag); }))
        return std::nullopt;
    const auto name = noted->find("disk"), inode = noted->find("inode"),
               generation = noted->find("generation"), device = noted->find("device");
    if (name == noted->end() || !name->is_string() || name->get_ref<const std::string &>() != disk ||
        inode == noted->end() || !inode->is_number_unsigned() ||
        inode->get<std::uint64_t>() != folder.inode || generation == noted->end() ||
        !generation->is_number_unsigned() || generation->get<std::uint64_t>() != folder.generation ||
        device == noted->end() || !device->is_number_unsigned())
        return std::nullopt;
    // A note that names no record yet (a record found here and not proven) proves nothing.
    auto out = read_facts(*json, 0);
    if (!out)
        return std::nullopt;
    out->facts.tags = tags->get<std::vector<std::string>>();
    out->facts.device = device->get<std::uint64_t>();
    out->facts.disk = kept_disk_name(disk) ? disk : std::string();
    return out;
}

// A note of version 1, by the git folder's device and inode as they are now.
std::optional<Read> read_device_note(int notes, RecordKind kind, const Folder &folder) {
    auto json = note_json(notes, device_note_name(kind, folder.device, folder.inode), kind);
    if (!json)
        return std::nullopt;
    const auto version = json->find("version"), noted = json->find("folder");
    if (version == json->end() || !version->is_number_unsigned() ||
        version->get<std::uint64_t>() != DEVICE_VERSION || noted == json->end() ||
        !unsigned_numbers(*noted, 2) || (*noted)[0].get<std::uint64_t>() != folder.device ||
        (*noted)[1].get<std::uint64_t>() != folder.inode)
        return std::nullopt;
    auto out = read_facts(*json, 1);
    if (out)
        out->facts.device = folder.device;
    return out;
}

// The names under which notes of `kind` for the folder may stand, version 2's for each disk name,
// then version 1's.
std::vector<std::string> note_names(RecordKind kind, const Folder &folder,
                                    const std::vector<std::string> &disks) {
    std::vector<std::string> names;
    for (const auto &disk : disks)
        names.push_back(note_name(kind, disk, folder.inode, folder.generation));
    names.push_back(device_note_name(kind, folder.device, folder.inode));
    return names;
}

// Writes `json` as the note `name`, in place of any before.
Status write_note(int notes, const std::string &name, const support::Json &json) {
    const std::string text = support::dump(json);
    auto temporary = LX_TRY(project::LiveTemporary::create(notes));
    auto written = [&]() -> Status {
        LX_TRY_VOID(support::write_all(temporary.file().get(), text));
        LX_TRY_VOID(temporary.file().close());
        if (::renameat(notes, temporary.name().c_str(), notes, name.c_str()) != 0)
            return fail(support::os_error(errno));
        return {};
    }();
    if (!written)
        ::unlinkat(notes, temporary.name().c_str(), 0);
    return written;
}

support::Json folder_json(const Folder &folder) {
    return support::Json{{"disk", folder.disk},
                         {"inode", folder.inode},
                         {"generation", folder.generation},
                         {"device", recorded_device(folder.device)}};
}

} // namespace record_note_detail
} // namespace

// The helpers above, by a short name.
namespace note_files = record_note_detail;

support::Json FileStamp::to_json() const {
    return support::Json::array({recorded_device(device), inode, changed_s, changed_ns});
}

std::optional<FileStamp> FileStamp::from_json(const support::Json &json) {
    if (!note_files::unsigned_numbers(json, 4))
        return std::nullopt;
    auto s = json[2].get<std::uint64_t>(), ns = json[3].get<std::uint64_t>();
    if (s > static_cast<std::uint64_t>(INT64_MAX) || ns >= 1'000'000'000)
        return std::nullopt;
    return FileStamp{json[0].get<std::uint64_t>(), json[1].get<std::uint64_t>(), static_cast<std::int64_t>(s),
                     static_cast<std::int64_t>(ns)};
}

FileStamp FileStamp::of(const struct stat &st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

bool FileStamp::same_file(const struct stat &st) const {
    FileStamp now = of(st);
    if (now.device != device || now.inode != inode)
        return false;
    return (changed_s == 0 && changed_ns == 0) ||
           (now.changed_s == changed_s && now.changed_ns == changed_ns);
}

Result<std::filesystem::path> notes_folder() {
    auto data = platform::app_data_dir(context::IDENTIFIER);
    if (!data)
        return fail(data.error());
    return *data / note_files::FOLDER;
}

Result<RecordNote> RecordNote::begin(RecordKind kind, const GitFolder &folder) {
    auto found = note_files::folder_of(folder.fd());
    if (!found)
        return fail(support::os_error(errno));
    auto notes = std::move(*LX_TRY(note_files::open_notes(true)));
    // Held shared until the note ends: a sweep (which takes it alone) waits for no writer and never
    // removes a note a writer is about to name its record in.
    if (::flock(notes.get(), LOCK_SH) != 0)
        return fail(support::os_error(errno));
    auto &[git_folder, disks] = *found;
    RecordNote note(std::move(notes),
                    note_files::note_name(kind, git_folder.disk, git_folder.inode, git_folder.generation),
                    kind, git_folder.disk, git_folder.inode, git_folder.generation);
    note.device_ = git_folder.device;
    return note;
}

Status RecordNote::name(std::string_view text) {
    records_.push_back(support::sha256_hex(text));
    if (records_.size() > 2)
        records_.erase(records_.begin(), records_.end() - 2);
    return save();
}

Status RecordNote::save() {
    if (file_.empty())
        return fail("The record's note has ended");
    support::Json json = support::Json::object();
    json["version"] = note_files::VERSION;
    json["kind"] = note_files::kind_name(kind_);
    json["folder"] = note_files::folder_json({disk_, device_, inode_, generation_});
    json["records"] = records_;
    if (facts_.index)
        json["index"] = support::Json{
            {"file", support::Json::array({recorded_device(facts_.index->device), facts_.index->inode})},
            {"checksum", facts_.index->checksum},
            {"entries", facts_.index->entries}};
    else
        json["index"] = nullptr;
    json["before"] = facts_.before_entries;
    auto locks = support::Json::array();
    for (const auto &lock : facts_.locks)
        locks.push_back(lock.to_json());
    json["locks"] = std::move(locks);
    auto tags = facts_.tags;
    if (tags.size() > note_files::MOST_TAGS)
        tags.erase(tags.begin(), tags.end() - static_cast<std::ptrdiff_t>(note_files::MOST_TAGS));
    json["tags"] = tags;
    return note_files::write_note(folder_.get(), file_, json);
}

void RecordNote::end() {
    if (file_.empty())
        return;
    ::unlinkat(folder_.get(), file_.c_str(), 0);
    file_.clear();
    folder_ = support::Descriptor();
}

Result<std::optional<NotedFacts>> proven(RecordKind kind, const GitFolder &folder, std::string_view text) {
    auto found = note_files::folder_of(folder.fd());
    if (!found)
        return std::optional<NotedFacts>();
    auto notes = LX_TRY(note_files::open_notes(false));
    if (!notes)
        return std::optional<NotedFacts>();
    const auto &[git_folder, disks] = *found;
    const std::string digest = support::sha256_hex(text);
    auto names_it = [&](const std::optional<note_files::Read> &note) {
        return note && std::find(note->records.begin(), note->records.end(), digest) != note->records.end();
    };
    // Every name the file system has now: a note written where the kernel gave another (a newer
    // kernel's UUID, an older one's f_fsid) is found as long as one is the same.
    for (const auto &disk : disks) {
        auto note = note_files::read_note(notes->get(), kind, git_folder, disk);
        if (names_it(note))
            return std::optional(std::move(note->facts));
    }
    auto note = note_files::read_device_note(notes->get(), kind, git_folder);
    if (names_it(note))
        return std::optional(std::move(note->facts));
    return std::optional<NotedFacts>();
}

std::optional<std::vector<std::string>> drop_note(RecordKind kind, const GitFolder &folder) {
    auto found = note_files::folder_of(folder.fd());
    if (!found)
        return std::nullopt;
    auto notes = note_files::open_notes(false);
    if (!notes || !*notes)
        return std::nullopt;
    std::optional<std::vector<std::string>> tags;
    const int fd = (*notes)->get();
    const auto &[git_folder, disks] = *found;
    bool alone = false;
    for (const auto &name : note_files::note_names(kind, git_folder, disks)) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Only the user's own file of the note's name goes, and only while no writer holds the notes.
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        if (!alone && ::flock(fd, LOCK_EX | LOCK_NB) != 0)
            return tags;
        alone = true;
        if (!tags)
            tags.emplace();
        for (const auto &disk : disks)
            if (name == note_files::note_name(kind, disk, git_folder.inode, git_folder.generation))
                if (auto note = note_files::read_note(fd, kind, git_folder, disk))
                    for (auto &tag : note->facts.tags)
                        if (std::find(tags->begin(), tags->end(), tag) == tags->end())
                            tags->push_back(std::move(tag));
        ::unlinkat(fd, name.c_str(), 0);
    }
    return tags;
}

void remember_unproven(RecordKind kind, const GitFolder &folder, std::string_view tag) {
    auto found = note_files::folder_of(folder.fd());
    auto notes = note_files::open_notes(true);
    if (!found || !notes || !*notes || ::flock((*notes)->get(), LOCK_EX | LOCK_NB) != 0)
        return;
    const int fd = (*notes)->get();
    const auto &[git_folder, disks] = *found;
    const std::string name =
        note_files::note_name(kind, git_folder.disk, git_folder.inode, git_folder.generation);
    // The note there stays what it is (a record it names may come back, proven), the tag added.
    support::Json json;
    if (auto note = note_files::read_note(fd, kind, git_folder, git_folder.disk)) {
        if (tag.empty() ||
            std::find(note->facts.tags.begin(), note->facts.tags.end(), tag) != note->facts.tags.end())
            return;
        json = note_files::note_json(fd, name, kind).value_or(support::Json());
    } else {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return; // something else of that name: left as it is
        json = support::Json{{"version", note_files::VERSION},
                             {"kind", note_files::kind_name(kind)},
                             {"folder", note_files::folder_json(git_folder)},
                             {"records", support::Json::array()},
                             {"index", nullptr},
                             {"before", ""},
                             {"locks", support::Json::array()},
                             {"tags", support::Json::array()}};
    }
    if (!json.is_object())
        return;
    auto &tags = json["tags"];
    if (!tag.empty())
        tags.push_back(std::string(tag));
    while (tags.size() > note_files::MOST_TAGS)
        tags.erase(tags.begin());
    (void)note_files::write_note(fd, name, json);
}

std::optional<std::string> index_entries_digest(const GitFolder &folder, std::string_view name) {
    auto read = [&](const std::string &file) -> std::optional<std::optional<std::string>> {
        support::Descriptor fd(
            ::openat(folder.fd(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.valid())
            return errno == ENOENT ? std::optional(std::optional<std::string>()) : std::nullopt;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        auto bytes = support::read_bounded(fd.get(), static_cast<std::uint64_t>(st.st_size),
                                           note_files::INDEX_READ_LIMIT);
        if (!bytes)
            return std::nullopt;
        return std::optional(std::move(*bytes));
    };
    auto bytes = read(std::string(name));
    if (!bytes)
        return std::nullopt;
    std::optional<IndexData> index;
    if (!*bytes) {
        index.emplace(); // no index file: an empty index
    } else {
        index = parse_index(**bytes, std::nullopt, [&](const ObjectId &id) -> std::optional<IndexData> {
            std::string shared =
                "sharedindex." +
                support::hex(std::string_view(reinterpret_cast<const char *>(id.data()), id.size()));
            auto part = read(shared);
            if (!part || !*part)
                return std::nullopt;
            return parse_index(**part);
        });
    }
    if (!index || index->incomplete)
        return std::nullopt;
    EntriesDigest digest;
    for (const auto &entry : index->entries)
        digest.add(entry.mode, entry.stage(),
                   std::string_view(reinterpret_cast<const char *>(entry.id.data()), entry.id.size()),
                   entry.path);
    return digest.finish();
}

void EntriesDigest::add(std::uint32_t mode, int stage, std::string_view id, std::string_view path) {
    stream_.update(std::to_string(mode) + " " + std::to_string(stage) + " " + support::hex(id) + " ");
    stream_.update(path);
    stream_.update(std::string_view("\0", 1));
}

std::string EntriesDigest::finish() {
    return support::hex(stream_.finish());
}

} // namespace git
