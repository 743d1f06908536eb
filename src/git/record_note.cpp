// Notes in the user's private data folder that prove a record in a git folder the user's own
// (record_note.h).
#include "git/record_note.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "context/configuration.h"
#include "git/index.h"
#include "platform/app_paths.h"
#include "project/temporaries.h"
#include "support/digest.h"
#include "support/json.h"

namespace git {

namespace {
namespace record_note_detail {

constexpr std::string_view FOLDER = "git-records";
constexpr int VERSION = 1;
// A note names two digests, an index and three locks: far less than this.
constexpr std::uint64_t NOTE_LIMIT = 16 * 1024;
constexpr std::size_t MOST_LOCKS = 8;
// An index larger than this is not read for its entries' digest (git's own limit is far beyond
// any working tree a desktop holds; the switch then decides by the file alone).
constexpr std::uint64_t INDEX_READ_LIMIT = 1ull << 30;

const char *kind_name(RecordKind kind) {
    return kind == RecordKind::Switch ? "switch" : "import";
}

std::string note_name(RecordKind kind, std::uint64_t device, std::uint64_t inode) {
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

// The identity of an opened folder.
std::optional<std::pair<std::uint64_t, std::uint64_t>> identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return std::pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

// The notes folder, opened; made (0700) with the data folder when `make`. Refused unless it is the
// user's own folder; one the user left open to others is closed to them first (any note another
// account put there meanwhile is not the user's, and is passed over when read).
Result<support::Descriptor> open_notes(bool make) {
    auto data = platform::app_data_dir(context::IDENTIFIER);
    if (!data)
        return fail(data.error());
    const auto path = *data / FOLDER;
    if (make) {
        std::error_code error;
        std::filesystem::create_directories(*data, error);
        if (error)
            return fail(error.message());
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(support::os_error(errno));
    }
    support::Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return fail(support::os_error(errno));
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0)
        return fail(support::os_error(errno));
    if (st.st_uid != ::geteuid())
        return fail("\"" + path.string() + "\" is not this user's folder");
    if ((st.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0)
        return fail(support::os_error(errno));
    return folder;
}

struct Read {
    std::vector<std::string> records;
    NotedFacts facts;
};

// A note of this user's, of the form the writers write, for the git folder (`device`, `inode`);
// none for anything else.
std::optional<Read> read_note(int notes, const std::string &name, RecordKind kind, std::uint64_t device,
                              std::uint64_t inode) {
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
    const auto &json = *parsed;
    auto at = [&](const char *key) -> const support::Json * {
        auto found = json.find(key);
        return found == json.end() ? nullptr : &*found;
    };
    const auto *version = at("version"), *noted_kind = at("kind"), *folder = at("folder"),
               *records = at("records"), *index = at("index"), *before = at("before"), *locks = at("locks");
    if (!version || !version->is_number_unsigned() || version->get<std::uint64_t>() != VERSION ||
        !noted_kind || !noted_kind->is_string() ||
        noted_kind->get_ref<const std::string &>() != kind_name(kind) || !folder ||
        !unsigned_numbers(*folder, 2) || (*folder)[0].get<std::uint64_t>() != device ||
        (*folder)[1].get<std::uint64_t>() != inode || !records || !records->is_array() || records->empty() ||
        records->size() > 2 || !index || !before || !before->is_string() || !locks || !locks->is_array() ||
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

} // namespace record_note_detail
} // namespace

// The helpers above, by a short name.
namespace note_files = record_note_detail;

support::Json FileStamp::to_json() const {
    return support::Json::array({device, inode, changed_s, changed_ns});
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
    auto id = note_files::identity_of(folder.fd());
    if (!id)
        return fail(support::os_error(errno));
    auto notes = LX_TRY(note_files::open_notes(true));
    // Held shared until the note ends: a sweep (which takes it alone) waits for no writer and never
    // removes a note a writer is about to name its record in.
    if (::flock(notes.get(), LOCK_SH) != 0)
        return fail(support::os_error(errno));
    return RecordNote(std::move(notes), note_files::note_name(kind, id->first, id->second), kind, id->first,
                      id->second);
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
    json["folder"] = support::Json::array({device_, inode_});
    json["records"] = records_;
    if (facts_.index)
        json["index"] =
            support::Json{{"file", support::Json::array({facts_.index->device, facts_.index->inode})},
                          {"checksum", facts_.index->checksum},
                          {"entries", facts_.index->entries}};
    else
        json["index"] = nullptr;
    json["before"] = facts_.before_entries;
    auto locks = support::Json::array();
    for (const auto &lock : facts_.locks)
        locks.push_back(lock.to_json());
    json["locks"] = std::move(locks);
    const std::string text = support::dump(json);

    auto temporary = LX_TRY(project::LiveTemporary::create(folder_.get()));
    auto written = [&]() -> Status {
        LX_TRY_VOID(support::write_all(temporary.file().get(), text));
        LX_TRY_VOID(temporary.file().close());
        if (::renameat(folder_.get(), temporary.name().c_str(), folder_.get(), file_.c_str()) != 0)
            return fail(support::os_error(errno));
        return {};
    }();
    if (!written)
        ::unlinkat(folder_.get(), temporary.name().c_str(), 0);
    return written;
}

void RecordNote::end() {
    if (file_.empty())
        return;
    ::unlinkat(folder_.get(), file_.c_str(), 0);
    file_.clear();
    folder_ = support::Descriptor();
}

std::optional<NotedFacts> proven(RecordKind kind, const GitFolder &folder, std::string_view text) {
    auto id = note_files::identity_of(folder.fd());
    if (!id)
        return std::nullopt;
    auto notes = note_files::open_notes(false);
    if (!notes)
        return std::nullopt;
    auto note = note_files::read_note(notes->get(), note_files::note_name(kind, id->first, id->second), kind,
                                      id->first, id->second);
    if (!note)
        return std::nullopt;
    const std::string digest = support::sha256_hex(text);
    if (std::find(note->records.begin(), note->records.end(), digest) == note->records.end())
        return std::nullopt;
    return std::move(note->facts);
}

void drop_note(RecordKind kind, const GitFolder &folder) {
    auto id = note_files::identity_of(folder.fd());
    if (!id)
        return;
    auto notes = note_files::open_notes(false);
    if (!notes)
        return;
    const std::string name = note_files::note_name(kind, id->first, id->second);
    struct stat st {};
    if (::fstatat(notes->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    // Only the user's own file of the note's name goes, and only while no writer holds the notes.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || ::flock(notes->get(), LOCK_EX | LOCK_NB) != 0)
        return;
    ::unlinkat(notes->get(), name.c_str(), 0);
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
