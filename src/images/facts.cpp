// The image facts store: what was learnt about an image, once per content, in memory and in one
// record file per image in the cache folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <tuple>
#include <vector>

#include "images/assets.h"
#include "project/project.h"
#include "support/utf8.h"

namespace image_assets {

namespace {

using support::Json;

bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::uint64_t json_size(const Json &value) {
    return support::dump(value).size();
}

// The object form (members in any order, others skipped, none missing or repeated) or the array
// of the three values in member order.
std::optional<Record> parse_record(std::string_view text) {
    support::RepeatedKeys repeats;
    auto json = support::parse_json(text, {.repeated_keys = &repeats});
    if (!json)
        return std::nullopt;
    Json version, fingerprint, facts;
    if (json->is_array()) {
        if (json->size() != 3)
            return std::nullopt;
        version = (*json)[0];
        fingerprint = (*json)[1];
        facts = (*json)[2];
    } else if (json->is_object()) {
        for (const auto &repeat : repeats)
            if (repeat.object.empty() &&
                (repeat.key == "version" || repeat.key == "fingerprint" || repeat.key == "facts"))
                return std::nullopt;
        if (!json->contains("version") || !json->contains("fingerprint") || !json->contains("facts"))
            return std::nullopt;
        version = (*json)["version"];
        fingerprint = (*json)["fingerprint"];
        facts = (*json)["facts"];
    } else {
        return std::nullopt;
    }
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() > UINT32_MAX ||
        !fingerprint.is_string() || !facts.is_object())
        return std::nullopt;
    return Record{static_cast<std::uint32_t>(version.get<std::uint64_t>()), fingerprint.get<std::string>(),
                  std::move(facts)};
}

} // namespace

std::string fact_key(std::string_view kind, const Json &settings) {
    return std::string(kind) + ":" + project::digest(support::dump(settings));
}

// ---- Memory tier

void Memory::put(const MemoryKey &key, Json value) {
    remove(key);
    const std::uint64_t size = json_size(value);
    bytes_ += size;
    entries_[key] = Entry{std::move(value), ++tick_, size};
    while (entries_.size() > MEMORY_ENTRIES || bytes_ > MEMORY_BYTES) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.used < oldest->second.used)
                oldest = it;
        remove(oldest->first);
    }
}

void Memory::remove(const MemoryKey &key) {
    auto found = entries_.find(key);
    if (found == entries_.end())
        return;
    bytes_ -= std::min(bytes_, found->second.size);
    entries_.erase(found);
}

const Json *Memory::find(const MemoryKey &key) const {
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second.value;
}

// ---- Records on disk

std::string record_text(const Record &record) {
    Json json = Json::object();
    json["version"] = record.version;
    json["fingerprint"] = record.fingerprint;
    json["facts"] = record.facts;
    return support::dump(json);
}

std::optional<Record> read_record(const fs::path &path, std::string_view fingerprint) {
    struct stat metadata {};
    if (::lstat(path.c_str(), &metadata) != 0 || !S_ISREG(metadata.st_mode) ||
        static_cast<std::uint64_t>(metadata.st_size) > RECORD_LIMIT)
        return std::nullopt;
    auto text = project::bounded_read(path, RECORD_LIMIT);
    if (!text)
        return std::nullopt;
    auto record = parse_record(*text);
    if (!record || record->version != 1 || record->fingerprint != fingerprint ||
        record->facts.size() > RECORD_FACTS)
        return std::nullopt;
    return record;
}

void touch(const fs::path &path) {
    // The modification time only, and never through a link.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

namespace {

// One record file of a listing: its name within the folder, size, modification time and place in
// the listing (which orders records of the same time).
struct Listed {
    std::string name;
    std::uint64_t size = 0;
    std::pair<std::int64_t, std::int64_t> modified;
    std::size_t order = 0;
};
bool older(const Listed &a, const Listed &b) {
    return std::tie(a.modified, a.order) < std::tie(b.modified, b.order);
}

// Calls `seen` for each record file of the listing (a name of 64 hexadecimal digits and ".json",
// read without following a link), with its name, size and modification time, in listing order.
// Nothing is kept between entries: the folder may hold tens of thousands.
template <class Seen> void each_record(DIR *listing, const Seen &seen) {
    ::rewinddir(listing);
    std::size_t order = 0;
    while (const dirent *entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.size() != 69 || !name.ends_with(".json") || !is_hex(name.substr(0, 64)))
            continue;
        struct stat metadata {};
        if (::fstatat(::dirfd(listing), entry->d_name, &metadata, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        seen(name, static_cast<std::uint64_t>(metadata.st_size),
             std::pair<std::int64_t, std::int64_t>{metadata.st_mtim.tv_sec, metadata.st_mtim.tv_nsec},
             order++);
    }
}

// Removes a file, or an empty folder, as std::filesystem::remove does.
bool remove_at(DIR *listing, const std::string &name) {
    if (::unlinkat(::dirfd(listing), name.c_str(), 0) == 0)
        return true;
    return (errno == EISDIR || errno == EPERM) &&
           ::unlinkat(::dirfd(listing), name.c_str(), AT_REMOVEDIR) == 0;
}

} // namespace

// The least recently used records go first, until the folder holds at most FOLDER_LIMIT bytes of
// them. Runs after every write, so its memory must not grow with the folder: one listing adds up
// the sizes, and only where they are over the limit does a second keep the fewest oldest records
// whose removal brings them under it. Where one of those cannot be removed, every record is
// listed and the next oldest go instead.
void evict(const fs::path &folder) {
    DIR *opened = ::opendir(folder.c_str());
    if (!opened)
        return;
    std::unique_ptr<DIR, int (*)(DIR *)> listing(opened, ::closedir);
    std::uint64_t total = 0;
    each_record(listing.get(),
                [&](std::string_view, std::uint64_t size, auto, std::size_t) { total += size; });
    if (total <= FOLDER_LIMIT)
        return;
    const std::uint64_t excess = total - FOLDER_LIMIT;
    // A heap whose top is the newest of the oldest records that together hold at least `excess`.
    std::vector<Listed> oldest;
    std::uint64_t held = 0;
    auto newer_first = [](const Listed &a, const Listed &b) { return older(a, b); };
    each_record(listing.get(), [&](std::string_view name, std::uint64_t size,
                                   std::pair<std::int64_t, std::int64_t> modified, std::size_t order) {
        Listed entry{std::string(name), size, modified, order};
        if (held >= excess && !older(entry, oldest.front()))
            return;
        oldest.push_back(std::move(entry));
        std::push_heap(oldest.begin(), oldest.end(), newer_first);
        held += size;
        while (!oldest.empty() && held - oldest.front().size >= excess) {
            held -= oldest.front().size;
            std::pop_heap(oldest.begin(), oldest.end(), newer_first);
            oldest.pop_back();
        }
    });
    std::sort(oldest.begin(), oldest.end(), older);
    bool stuck = false;
    for (const auto &entry : oldest) {
        if (total <= FOLDER_LIMIT)
            return;
        if (remove_at(listing.get(), entry.name))
            total -= std::min(total, entry.size);
        else
            stuck = true;
    }
    if (!stuck || total <= FOLDER_LIMIT)
        return;
    std::vector<Listed> all;
    each_record(listing.get(), [&](std::string_view name, std::uint64_t size,
                                   std::pair<std::int64_t, std::int64_t> modified, std::size_t order) {
        all.push_back(Listed{std::string(name), size, modified, order});
    });
    std::sort(all.begin(), all.end(), older);
    total = 0;
    for (const auto &entry : all)
        total += entry.size;
    for (const auto &entry : all) {
        if (total <= FOLDER_LIMIT)
            break;
        if (remove_at(listing.get(), entry.name))
            total -= std::min(total, entry.size);
    }
}

// ---- The store

Result<Json> Facts::get(const fs::path &folder, std::string_view fingerprint, std::string_view key,
                        bool persist, const Accept &accept, const Compute &compute) {
    if (fingerprint.size() != 64 || !is_hex(fingerprint) || key.size() > KEY_LIMIT)
        return fail("image_fact_key");

    std::shared_ptr<ImageLock> image_lock;
    {
        auto table = locks_.lock();
        if (!table)
            return fail("image_fact_lock");
        std::erase_if(**table, [](const auto &entry) { return entry.second.expired(); });
        auto found = (*table)->find(fingerprint);
        if (found != (*table)->end())
            image_lock = found->second.lock();
        if (!image_lock) {
            image_lock = std::make_shared<ImageLock>();
            (**table)[std::string(fingerprint)] = image_lock;
        }
    }
    auto held = image_lock->lock();
    if (!held)
        return fail("image_fact_lock");

    const fs::path record_path = folder / (std::string(fingerprint) + ".json");
    const MemoryKey memory_key{std::string(fingerprint), std::string(key)};

    {
        auto memory = memory_.lock();
        if (!memory)
            return fail("image_fact_lock");
        // A record deleted by hand takes its cached facts with it.
        std::error_code error;
        if (persist && !fs::is_regular_file(record_path, error))
            (*memory)->remove(memory_key);
        if (const Json *cached = (*memory)->find(memory_key)) {
            if (accept(*cached)) {
                Json value = *cached;
                (*memory)->put(memory_key, value);
                if (persist)
                    touch(record_path);
                return value;
            }
            (*memory)->remove(memory_key);
        }
    }

    std::optional<Record> record;
    if (persist) {
        record = read_record(record_path, fingerprint);
        if (record && record->facts.contains(std::string(key)) && accept(record->facts[std::string(key)])) {
            Json value = record->facts[std::string(key)];
            {
                auto memory = memory_.lock();
                if (!memory)
                    return fail("image_fact_lock");
                (*memory)->put(memory_key, value);
            }
            touch(record_path);
            return value;
        }
    }

    Json value = LX_TRY(compute());
    if (!accept(value) || json_size(value) > RECORD_LIMIT)
        return value;
    {
        auto memory = memory_.lock();
        if (!memory)
            return fail("image_fact_lock");
        (*memory)->put(memory_key, value);
    }
    if (persist) {
        Record updated = record ? std::move(*record) : Record{1, std::string(fingerprint), Json::object()};
        updated.facts[std::string(key)] = value;
        while (updated.facts.size() > RECORD_FACTS) {
            auto victim = updated.facts.begin();
            if (victim.key() == key)
                ++victim;
            updated.facts.erase(victim);
        }
        const std::string text = record_text(updated);
        if (text.size() <= RECORD_LIMIT) {
            std::error_code ignored;
            fs::create_directories(folder, ignored);
            if (project::atomic_write(record_path, text, true))
                evict(folder);
        }
    }
    return value;
}

Facts &facts() {
    static Facts store;
    return store;
}

} // namespace image_assets
