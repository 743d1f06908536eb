// Clean verdicts kept between status calls (clean_verdicts.h).
#include "git/clean_verdicts.h"

#include <mutex>

namespace git {

namespace {

constexpr std::size_t KEPT_REPOSITORIES = 16;

std::mutex kept_mutex;
std::unordered_map<std::string, std::shared_ptr<const CleanVerdicts>> &kept() {
    static auto *map = new std::unordered_map<std::string, std::shared_ptr<const CleanVerdicts>>();
    return *map;
}

bool older(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

} // namespace

StatKey key_of(const struct stat &st) {
    return {st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec,
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            st.st_mode,
            st.st_uid,
            st.st_gid};
}

bool lasting(const struct stat &st, const timespec &now) {
    return older(st.st_mtim, now) && older(st.st_ctim, now);
}

bool CleanVerdicts::clean(std::string_view path, const StatKey &stat, const ObjectId &id) const {
    auto it = clean_.find(path);
    return it != clean_.end() && it->second.stat == stat && it->second.id == id;
}

const StatKey *CleanVerdicts::seen(std::string_view path, const ObjectId &id) const {
    auto it = clean_.find(path);
    return it != clean_.end() && it->second.id == id ? &it->second.stat : nullptr;
}

void CleanVerdicts::forget(std::string_view path) {
    if (auto it = clean_.find(path); it != clean_.end())
        clean_.erase(it);
}

void CleanVerdicts::add(std::string path, const StatKey &stat, const ObjectId &id) {
    clean_.insert_or_assign(std::move(path), Clean{stat, id});
}

std::shared_ptr<const CleanVerdicts> remembered_verdicts(const std::string &git_dir) {
    std::lock_guard lock(kept_mutex);
    auto it = kept().find(git_dir);
    return it == kept().end() ? nullptr : it->second;
}

void remember_verdicts(const std::string &git_dir, std::shared_ptr<const CleanVerdicts> verdicts) {
    std::lock_guard lock(kept_mutex);
    if (kept().size() >= KEPT_REPOSITORIES && !kept().contains(git_dir))
        kept().clear();
    kept()[git_dir] = std::move(verdicts);
}

} // namespace git
