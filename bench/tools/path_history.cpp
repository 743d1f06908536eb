// lx_path_history ROOT PATH OFFSET [READ_AHEAD]: prints the commit ids of one page of the changes of
// PATH along HEAD's history, one a line, as the library's record history reads them (21 at most,
// 10,000 commits walked at most). READ_AHEAD: "machine" (the default: helpers as the machine
// allows), "none", or a number of helper threads, which leave a busy machine as the machine's do
// ("!" after the number: they stay whatever the machine does) and start with the walk (or, with
// "@N", after its first N commits).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "git/history_walk.h"
#include "git/path_history.h"

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: lx_path_history ROOT PATH OFFSET [machine|none|HELPERS]\n");
        return 2;
    }
    const char *mode = argc == 5 ? argv[4] : "machine";
    auto offset = std::strtoull(argv[3], nullptr, 10);
    std::optional<git::PathHistory> history;
    if (std::strcmp(mode, "machine") == 0) {
        history = git::path_history_from_objects(argv[1], argv[2], offset, 20, 10'000);
    } else {
        git::ReadAhead ahead;
        if (std::strcmp(mode, "none") != 0) {
            char *end = nullptr;
            ahead.helpers = static_cast<unsigned>(std::strtoul(mode, &end, 10));
            ahead.governed = *end != '!';
            if (auto *at = std::strchr(mode, '@'))
                ahead.after = std::strtoull(at + 1, nullptr, 10);
        }
        history = git::path_history_from_objects(argv[1], argv[2], offset, 20, 10'000, ahead);
    }
    if (!history) {
        std::fprintf(stderr, "declined\n");
        return 1;
    }
    for (const auto &change : history->changes)
        std::printf("%s\n", change.commit.c_str());
    return 0;
}
