// lx_library_history ROOT PATH OFFSET: prints the commit ids of one page of a library record's
// history (the record's source at PATH), one a line, as
// `git log --format=%H --max-count=21 --skip=OFFSET -- PATH` does, so that hyperfine can time both.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "library/remote.h"

namespace lib = provider_drafts::library;

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: lx_library_history ROOT PATH OFFSET\n");
        return 2;
    }
    lib::Record record;
    record.path = argv[2];
    auto answer = lib::history(argv[1], record, std::strtoull(argv[3], nullptr, 10));
    if (!answer) {
        std::fprintf(stderr, "%s\n", answer.error().c_str());
        return 1;
    }
    for (const auto &entry : (*answer)["entries"])
        std::printf("%s\n", entry["commit"].get<std::string>().c_str());
    return 0;
}
