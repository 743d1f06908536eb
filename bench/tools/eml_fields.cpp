// lx_eml_fields ROAD FILE: reads the message in FILE by one road and writes its answer to standard
// output as the interface receives it, as a whole process to time beside another reader. ROAD is
// "headers" (the `email_headers` command), "source" (`parse_eml_source`) or "file" (the message
// opened from the desktop). A refusal is written as its error text.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "editor/eml.h"
#include "support/json.h"

#include "tool_main.h"

namespace {

// As the command answers: the value moved into its JSON, as the command road moves it.
template <class T> std::string answer(Result<T> read) {
    return read ? support::dump(support::Json(std::move(*read)))
                : support::dump(support::Json{{"error", read.error()}});
}

} // namespace

int main(int argc, char **argv) {
    const std::string_view road = argc == 3 ? argv[1] : "";
    if (road != "headers" && road != "source" && road != "file") {
        std::fputs("usage: lx_eml_fields headers|source|file FILE\n", stderr);
        return 2;
    }
    if (road == "file") {
        bench_tool::print(support::dump(support::Json(eml::read_email(argv[2], true))));
        return 0;
    }
    std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
    std::string source(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(source.data(), static_cast<std::streamsize>(source.size()));
    bench_tool::print(road == "headers" ? answer(eml::email_headers(source))
                                        : answer(eml::parse_eml_source(source, "bench")));
    return 0;
}
