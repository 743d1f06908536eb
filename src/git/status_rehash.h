#pragma once
// Files libgit2 hashes because their stat data no longer matches their entries (a copy made with
// `cp -a`, a restore from a backup, a sync tool): libgit2 keeps no memory of what it found clean,
// so every call would hash them all again, until some git command rewrites the index. Those found
// clean before are handed to libgit2 with the stat data they had then, as git's refresh records
// it, without a stat call of ours: libgit2 stats every file itself and hashes one that no longer
// has it. Where libgit2 then hashes more files than were left to it, a verdict no longer held (a
// file rewritten with its content kept, a copy made again in the same place), and the next call
// stats every file, replacing or forgetting each verdict that no longer holds. Where no filter can
// change a file's content on its way in, the files without a verdict are hashed first, on the
// blocking pool as git hashes them on its threads; and what libgit2 finds clean itself is
// remembered, as the engine remembers its own (clean_verdicts.h). The index file is never written.
// Private to the git module.
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/clean_verdicts.h"
#include "git/impl.h"
#include "git/index.h"

namespace git {

class ConfigSource;

class Rehashing {
public:
    // `index` is what libgit2 compares the working tree (`root`, with a trailing "/") with; it must
    // outlive this.
    Rehashing(const std::string &root, std::string git_dir, const IndexData &index,
              const ConfigSource &config, const std::string &common_dir);

    // Hands libgit2 the index with the stat data of the files known clean refreshed, where there
    // are any; the index it had is given back by `restore`.
    Status hand_over(git_repository &repository);
    void restore(git_repository &repository);

    // Remembers the files found clean: hashed here, or hashed by libgit2 and not among `items`,
    // libgit2's answer; `hashed` is how many files libgit2 hashed.
    void learn(const std::vector<StatusItem> &items, std::size_t hashed);

private:
    struct Hashed {
        std::size_t entry;
        StatKey key;
        struct stat st;
    };

    void refresh(std::size_t entry, const StatKey &stat);
    void hash(const std::string &root, const std::vector<Hashed> &files);

    std::string git_dir_;
    std::shared_ptr<const CleanVerdicts> known_;
    const IndexData &index_;
    std::optional<IndexData> refreshed_;
    std::vector<bool> fresh_;
    std::vector<Hashed> hashed_;       // left to libgit2 to hash
    std::vector<Hashed> found_;        // found clean
    std::vector<std::size_t> trusted_; // handed over from a verdict, not stat'ed
    std::vector<std::size_t> stale_;   // whose verdict no longer holds
    std::size_t may_hash_ = 0;         // others libgit2 may hash: stat data that no longer matches
    bool trusting_ = false;
    std::optional<std::string> basis_; // attribute_basis, as of the call
    bool dropped_ = false;             // verdicts reached under other attributes, left out
    Index before_;
    bool handed_ = false;
};

} // namespace git
