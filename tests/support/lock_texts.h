#pragma once
// The refusals a git writer gives where git's lock files stand in its way, spelled out as the user
// reads them: one file (the index's, or another), or several named at once.
#include <filesystem>
#include <string>
#include <vector>

namespace lock_texts {

inline std::string index_locked(const std::string &lock) {
    return "The index is locked by another Git program, or by one that stopped before it finished. If no "
           "other Git program is running, remove \"" +
           lock +
           "\" and try again. / El índice está bloqueado por otro programa de Git, o por uno que se detuvo "
           "antes de terminar. Si no hay otro programa de Git en marcha, elimina \"" +
           lock + "\" y vuelve a intentarlo.";
}

inline std::string file_locked(const std::string &lock) {
    return "A Git file is locked by another Git program, or by one that stopped before it finished. If no "
           "other Git program is running, remove \"" +
           lock +
           "\" and try again. / Un archivo de Git está bloqueado por otro programa de Git, o por uno que se "
           "detuvo antes de terminar. Si no hay otro programa de Git en marcha, elimina \"" +
           lock + "\" y vuelve a intentarlo.";
}

// The refusal naming `locks` in the order given: one alone as above.
inline std::string files_locked(const std::vector<std::filesystem::path> &locks) {
    if (locks.size() == 1)
        return locks.front().filename() == "index.lock" ? index_locked(locks.front().string())
                                                        : file_locked(locks.front().string());
    auto listed = [&](const std::string &conjunction) {
        std::string out;
        for (size_t i = 0; i < locks.size(); ++i)
            out += (i == 0                  ? ""
                    : i + 1 == locks.size() ? conjunction
                                            : ", ") +
                   ("\"" + locks[i].string() + "\"");
        return out;
    };
    return "Git files are locked by another Git program, or by one that stopped before it finished. If no "
           "other Git program is running, remove " +
           listed(" and ") +
           " and try again. / Hay archivos de Git bloqueados por otro programa de Git, o por uno que se "
           "detuvo antes de terminar. Si no hay otro programa de Git en marcha, elimina " +
           listed(" y ") + " y vuelve a intentarlo.";
}

} // namespace lock_texts
