// Times the attention analysis of a PNG snapshot as the preview's map computes it:
//   lx_attention FILE   read the PNG and answer its heat map (memory only)
#include <cstdio>

#include "editor/preview_attention.h"
#include "project/project.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lx_attention FILE\n");
        return 2;
    }
    auto png = project::bounded_read(argv[1], preview_attention::PNG_LIMIT);
    if (!png) {
        std::fprintf(stderr, "%s: %s\n", argv[1], png.error().c_str());
        return 1;
    }
    auto map = preview_attention::native::analyze(*png, "bench");
    if (!map) {
        std::fprintf(stderr, "%s: %s\n", argv[1], map.error().c_str());
        return 1;
    }
    return 0;
}
