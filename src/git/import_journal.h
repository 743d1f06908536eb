#pragma once
// The journal of an unfinished import commit ("lanternix-import.json" in the git folder): the new
// commit, its paths, a blob holding each file's content before the import and what the index held
// for each path. Written by commit_selected before any working file changes, read by repair_import.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace git {

inline constexpr size_t MAX_EDITS = 24;

struct ImportJournal {
    std::string commit;
    std::vector<std::string> paths;
    // One item per path; none (null) for a file the import creates / a path the index lacked.
    // The whole list is absent in journals of the older form.
    std::optional<std::vector<std::optional<std::string>>> previous;
    std::optional<std::vector<std::optional<std::string>>> staged;
};

// Compact JSON text, keys in the order commit, paths, previous, staged.
std::string journal_text(const ImportJournal &journal);
// "Git import journal is invalid" for anything but the expected form and lengths.
Result<ImportJournal> parse_journal(std::string_view text);

} // namespace git
