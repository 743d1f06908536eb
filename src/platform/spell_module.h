#pragma once
// Between platform::spell and the module that holds hunspell ("lanternix-spell.so"): one loaded
// dictionary behind an opaque handle. Only the wrapper and the module include this.
#include <string>
#include <vector>

namespace platform::spell {

struct Engine {
    // The dictionary of the ".aff" and ".dic" pair; never null.
    void *(*open)(const char *aff, const char *dic);
    void (*close)(void *dictionary);
    // The character set its words are written in ("UTF-8", "ISO8859-1", ...; empty when unstated).
    std::string (*encoding)(void *dictionary);
    // Words in the dictionary's character set.
    bool (*spell)(void *dictionary, const std::string &word);
    std::vector<std::string> (*suggest)(void *dictionary, const std::string &word);
};

} // namespace platform::spell
