// lx_library_records ROOT [--make N SIZE]: prints the beehiiv library records of the project at ROOT
// as compact JSON, one a line, as `jq -c . ROOT/.lanternix/beehiiv/*.json` does, so that hyperfine
// can time the two on the same files. With --make it first writes N records of about SIZE bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "project/project.h"
#include "library/library.h"

namespace lib = provider_drafts::library;

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lx_library_records ROOT [--make N SIZE]\n");
        return 2;
    }
    std::filesystem::path root = argv[1];
    if (argc == 5 && std::strcmp(argv[2], "--make") == 0) {
        int count = std::atoi(argv[3]);
        std::size_t size = std::size_t(std::atol(argv[4]));
        for (int i = 0; i < count; ++i) {
            char id[40];
            std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i + 1, i + 1);
            lib::Record r;
            r.id = id;
            r.connection = "55555555-5555-4555-8555-555555555555";
            r.publication = "pub_00000000-0000-4000-8000-000000000001";
            r.path = std::string("beehiiv/drafts/spring-") + id + ".html";
            r.name = "Spring";
            r.details = {{"id", "post_00000000-0000-4000-8000-000000000001"},
                         {"web_settings", {{"description", std::string(size, 'x')}}}};
            auto edit = lib::record_edit(root, r);
            if (!edit || !project::atomic_write(root / edit->path, edit->content, true))
                return 1;
        }
        return 0;
    }
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    auto records = lib::records(root);
    if (!records) {
        std::fprintf(stderr, "%s\n", records.error().c_str());
        return 1;
    }
    for (const auto &record : *records) {
        auto line = support::Json(record).dump();
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
    }
    return 0;
}
