// lx_spell FILE [LANGUAGE]: checks the UTF-8 text of FILE through platform::spell (hunspell, default
// en_US) in pieces of at most 16,384 UTF-16 code units, as the editor sends them, dictionary load
// included, and prints the number of misspelled words, so that hyperfine can time it beside
// `hunspell -l -d en_US FILE`.
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "platform/spell.h"

namespace {

// The length of `text` in UTF-16 code units up to byte `end`.
std::size_t units(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            n += c >= 0xF0 ? 2 : 1;
    return n;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: lx_spell FILE [LANGUAGE]\n");
        return 2;
    }
    std::string language = argc == 3 ? argv[2] : "en_US";
    std::ifstream in(argv[1], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto &checker = platform::spell::shared();
    auto tag = checker.unique_tag();
    std::size_t misspelled = 0;
    for (std::size_t start = 0; start < text.size();) {
        // Pieces end at a line break, as an editor's view of a long source would, within the cap.
        std::size_t end = start, last_break = start;
        std::size_t count = 0;
        while (end < text.size()) {
            std::size_t next = end + 1;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80)
                ++next;
            count += units(std::string_view(text).substr(end, next - end));
            if (count > 16'384)
                break;
            if (text[end] == '\n')
                last_break = next;
            end = next;
        }
        if (end < text.size() && last_break > start)
            end = last_break;
        std::promise<std::size_t> done;
        auto answer = done.get_future();
        checker.request_checking(
            text.substr(start, end - start), language, tag,
            [&done](std::optional<std::vector<platform::spell::CheckingResult>> results) {
                done.set_value(results ? results->size() : 0);
            });
        misspelled += answer.get();
        start = end;
    }
    std::printf("%zu\n", misspelled);
    return 0;
}
