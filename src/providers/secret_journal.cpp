#include "providers/secret_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "context/configuration.h"
#include "platform/app_paths.h"
#include "platform/keychain.h"
#include "project/temporaries.h"
#include "support/json.h"
#include "support/random.h"

namespace providers::secret_journal {

namespace {

namespace fs = std::filesystem;
using support::Descriptor;

constexpr std::string_view FOLDER = "secret-journal";
constexpr std::string_view SUFFIX = ".json";
// A note names one service and one account: far less than this.
constexpr std::uint64_t NOTE_LIMIT = 4096;
// A start settles at most this many notes, each held open meanwhile: a journal filled by something
// else does not hold it up. A killed run leaves one.
constexpr std::size_t SWEEP_LIMIT = 64;

struct Noted {
    std::string service;
    std::string account;
};

bool note_name(std::string_view name) {
    return name.size() == 36 + SUFFIX.size() && name.ends_with(SUFFIX) &&
           support::is_uuid(name.substr(0, 36));
}

Result<Noted> noted(std::string_view text) {
    auto json = support::parse_json(text);
    if (!json || !json->is_object() || json->size() != 2)
        return fail("not a note");
    auto service = json->find("service");
    auto account = json->find("account");
    if (service == json->end() || account == json->end() || !service->is_string() || !account->is_string())
        return fail("not a note");
    return Noted{service->get<std::string>(), account->get<std::string>()};
}

Status system_error() {
    return fail(support::os_error(errno));
}

} // namespace

Result<Note> Note::take(std::string_view service, std::string_view account) {
    auto data = platform::app_data_dir(context::IDENTIFIER);
    if (!data)
        return fail("storage_unavailable");
    const fs::path path = *data / FOLDER;
    std::error_code error;
    fs::create_directories(path, error);
    if (error)
        return fail(error.message());
    Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return fail(support::os_error(errno));
    const std::string text =
        support::dump(support::Json{{"service", std::string(service)}, {"account", std::string(account)}});

    auto temporary = LX_TRY(project::LiveTemporary::create(folder.get()));
    const std::string name = support::uuid_v4() + std::string(SUFFIX);
    Descriptor file = std::move(temporary.file());
    // Locked before it takes its name: a start never finds it unlocked while this runs. Where the
    // file system has no locks, a start cannot lock it either and passes it over.
    (void)::flock(file.get(), LOCK_EX);
    auto written = [&]() -> Status {
        LX_TRY_VOID(support::write_all(file.get(), text));
        LX_TRY_VOID(support::flush(file.get()));
        if (::renameat(folder.get(), temporary.name().c_str(), folder.get(), name.c_str()) != 0)
            return system_error();
        // The note reaches the device before the item changes.
        return support::flush(folder.get());
    }();
    if (!written) {
        ::unlinkat(folder.get(), temporary.name().c_str(), 0);
        ::unlinkat(folder.get(), name.c_str(), 0);
        return fail(written.error());
    }
    return Note(std::move(folder), std::move(file), name);
}

void Note::settle() {
    if (name_.empty())
        return;
    ::unlinkat(folder_.get(), name_.c_str(), 0);
    name_.clear();
    file_ = Descriptor();
}

void Note::settle_if_gone(const platform::keychain::Result<void> &removed) {
    if (removed || removed.error().code == platform::keychain::Error::Code::not_found)
        settle();
}

void sweep(const fs::path &data, std::string_view service, const Named &named) {
    Descriptor folder(::open((data / FOLDER).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return;
    auto names = support::folder_names(folder.get());
    if (!names)
        return;
    // Every note is read and its account looked up before anything is removed: one record that
    // cannot be read holds every removal up. The notes stay locked meanwhile.
    struct Settled {
        Descriptor file;
        std::string name;
        std::string account;
        bool named;
    };
    std::vector<Settled> settled;
    for (const auto &name : *names) {
        if (!note_name(name))
            continue;
        if (settled.size() == SWEEP_LIMIT)
            break;
        Descriptor file(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat info {};
        if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid())
            continue;
        // A connect or a disconnect under way, in this process or another copy, holds its note.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Settled while this looked: its change is done.
        if (::fstat(file.get(), &info) != 0 || info.st_nlink == 0)
            continue;
        auto text = support::read_bounded(file.get(), static_cast<std::uint64_t>(info.st_size), NOTE_LIMIT);
        if (!text)
            continue;
        auto note = noted(*text);
        if (!note || note->service != service)
            continue;
        auto is_named = named(note->account);
        if (!is_named)
            return;
        settled.push_back({std::move(file), name, std::move(note->account), *is_named});
    }
    for (const auto &note : settled) {
        if (!note.named) {
            auto removed = platform::keychain::remove(service, note.account);
            // The keychain would answer the next note no better: they wait for the next start.
            if (!removed && removed.error().code != platform::keychain::Error::Code::not_found)
                return;
        }
        ::unlinkat(folder.get(), note.name.c_str(), 0);
    }
}

} // namespace providers::secret_journal
