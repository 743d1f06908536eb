// lx_walk DEST [--threads N]: lists the files of DEST that the ignore-aware walker keeps, one path a
// line, as `rg --files --hidden --no-require-git DEST` does, so that hyperfine can time the two
// side by side on the same tree.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "project/walk.h"

int main(int argc, char** argv) {
    project::WalkOptions options;
    options.hidden = true;
    options.dot_ignore = true;
    options.prune = {".git"};
    const char* root = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
            options.threads = static_cast<unsigned>(std::atoi(argv[++i]));
        else
            root = argv[i];
    }
    if (!root) {
        std::fprintf(stderr, "usage: lx_walk DEST [--threads N]\n");
        return 2;
    }
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    std::string prefix = std::string(root) + "/";
    auto status = project::walk(root, options, [&](const project::WalkEntry& e) {
        if (e.kind == project::WalkKind::File && e.error.empty()) {
            std::fwrite(prefix.data(), 1, prefix.size(), stdout);
            std::fwrite(e.path.data(), 1, e.path.size(), stdout);
            std::fputc('\n', stdout);
        }
        return project::WalkStep::Continue;
    });
    if (!status) {
        std::fprintf(stderr, "%s\n", status.error().c_str());
        return 1;
    }
    return 0;
}
