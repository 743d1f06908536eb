#pragma once
// The journal of keychain items that saved connections (template connections, S3 connections) are
// about to change: one note per change, in the application data folder whose records name the
// items. A connect notes its item before it writes it and settles the note once its record is
// saved; a disconnect notes it before its record goes and settles it once the item is deleted. The
// keyring is the user's and one service serves every data folder, so the start removes an item only
// where a note of its own data folder names it and no record does: a run killed between the two
// leaves nothing behind, and an item that another data folder, or a run before the journal, made is
// never touched.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/keychain.h"
#include "support/fd_io.h"
#include "support/result.h"

namespace providers::secret_journal {

class Note {
public:
    // Written atomically in the application data folder and flushed before the item changes, and
    // locked for the life of this object, so that no start (of this process or of another copy)
    // takes a change under way for one a killed run left. The write's error.
    static Result<Note> take(std::string_view service, std::string_view account);
    Note(Note &&) noexcept = default;
    Note &operator=(Note &&) = delete;
    // Dropped unsettled, the note stays for the next start to settle.
    ~Note() = default;

    // The item and the records agree again: the note goes.
    void settle();
    // After the item's deletion: settled when the item is gone (deleted, or never there).
    void settle_if_gone(const platform::keychain::Result<void> &removed);

private:
    Note(support::Descriptor folder, support::Descriptor file, std::string name)
        : folder_(std::move(folder)), file_(std::move(file)), name_(std::move(name)) {}
    support::Descriptor folder_;
    support::Descriptor file_; // holds the lock
    std::string name_;
};

// Whether a record of the data folder names `account`; an error when a record cannot be read.
using Named = std::function<Result<bool>(std::string_view account)>;

// At start: every note of `service` in the journal of `data` that nothing holds is settled: its
// item is deleted first unless `named` finds a record that names it. An error of `named` for any
// note leaves every note and item as it is; an error of the keychain leaves the notes not yet
// settled and their items for the next start. Blocks on the keychain: never on the main thread.
void sweep(const std::filesystem::path &data, std::string_view service, const Named &named);

} // namespace providers::secret_journal
