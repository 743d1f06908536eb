// The records writers leave in a repository's git folder, read from arbitrary bytes: a branch
// switch's journal (of either form read) and an import's journal. Whatever the switch's reader
// takes of the form written now, it takes back the same when written again, so a record is acted on
// only as it reads; the earlier form (no commits) is read, and never acted on or written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "git/import_journal.h"
#include "git/switch_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    if (auto journal = git::parse_switch_journal(input); journal && journal->commit) {
        const std::string written = git::journal_text(*journal);
        auto again = git::parse_switch_journal(written);
        if (!again || git::journal_text(*again) != written)
            std::abort();
    }
    if (auto journal = git::parse_journal(input))
        (void)git::journal_text(*journal);
    return 0;
}
