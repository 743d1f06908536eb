// lx_merge_tags SOURCE DESTINATION FILE: converts the file's merge tags from one provider's dialect
// to another's and writes the result to standard output, as a whole process to time beside sed.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "templates/migration.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fputs("usage: lx_merge_tags SOURCE DESTINATION FILE\n", stderr);
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto converted = providers::migration::convert(text, argv[1], argv[2]);
    if (!converted) {
        std::fprintf(stderr, "%s\n", converted.error().c_str());
        return 1;
    }
    std::fwrite(converted->text.data(), 1, converted->text.size(), stdout);
    return 0;
}
