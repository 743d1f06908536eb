// hunspell behind platform::spell, built as the module "lanternix-spell.so" that the spell checker
// loads with its first dictionary, so that roles which never check spelling never map it.
#include <hunspell/hunspell.hxx>

#include "platform/spell_module.h"

namespace {

Hunspell *of(void *dictionary) {
    return static_cast<Hunspell *>(dictionary);
}

constexpr platform::spell::Engine ENGINE{
    [](const char *aff, const char *dic) -> void * { return new Hunspell(aff, dic); },
    [](void *dictionary) { delete of(dictionary); },
    [](void *dictionary) { return std::string(of(dictionary)->get_dict_encoding()); },
    [](void *dictionary, const std::string &word) { return of(dictionary)->spell(word); },
    [](void *dictionary, const std::string &word) { return of(dictionary)->suggest(word); },
};

} // namespace

extern "C" __attribute__((visibility("default"))) const platform::spell::Engine *lanternix_spell_engine() {
    return &ENGINE;
}
