// libgit2 1.5.1 (Debian 12's) loses pcre2's match data, with the heap frames pcre2 keeps in it, each
// time a setting's name does not match the pattern it is iterating with: about 20 KB per name. It
// iterates so on every repository it opens with extensions, and over .gitmodules on every status,
// diff and checkout of a project with submodules, so a long session grows without end. Both of its
// pattern iterations reach one of these two exported functions through the PLT, so the definitions
// here take their place in every program linked with the core: the same iteration, with a POSIX
// pattern compiled and freed per call. (Fixed upstream in later libgit2.)
#include "git/config_matching.h"

#include <dlfcn.h>
#include <git2.h>
#include <git2/sys/config.h>
#include <regex.h>

#include <string>

namespace {

// A compiled pattern, or none for a null one (every name matches).
class Pattern {
public:
    explicit Pattern(const char *text) {
        if (!text)
            return;
        int rc = ::regcomp(&compiled_, text, REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char message[256];
            ::regerror(rc, &compiled_, message, sizeof message);
            git_error_set_str(GIT_ERROR_REGEX, message);
            failed_ = true;
            return;
        }
        held_ = true;
    }
    ~Pattern() {
        if (held_)
            ::regfree(&compiled_);
    }
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;

    bool failed() const { return failed_; }
    bool matches(const char *name) const { return !held_ || ::regexec(&compiled_, name, 0, nullptr, 0) == 0; }

private:
    regex_t compiled_{};
    bool held_ = false;
    bool failed_ = false;
};

// libgit2's rule for a callback that stops the iteration: the code is the answer, and an error is
// set when the callback left none.
int stopped_by_callback(int code, const char *action) {
    const git_error *error = git_error_last();
    if (!error || !error->message)
        git_error_set_str(error ? error->klass : GIT_ERROR_CALLBACK,
                          (std::string(action) + " callback returned " + std::to_string(code)).c_str());
    return code;
}

} // namespace

extern "C" {

int git_config_foreach_match(const git_config *config, const char *regexp, git_config_foreach_cb callback,
                             void *payload) {
    Pattern pattern(regexp);
    if (pattern.failed())
        return -1;
    git_config_iterator *iterator = nullptr;
    if (int rc = git_config_iterator_new(&iterator, config); rc < 0)
        return rc;
    git_config_entry *entry = nullptr;
    int error = 0;
    while ((error = git_config_next(&entry, iterator)) == 0) {
        if (!pattern.matches(entry->name))
            continue;
        if ((error = callback(entry, payload)) != 0) {
            stopped_by_callback(error, "git_config_foreach_match");
            break;
        }
    }
    git_config_iterator_free(iterator);
    return error == GIT_ITEROVER ? 0 : error;
}

int git_config_backend_foreach_match(git_config_backend *backend, const char *regexp,
                                     git_config_foreach_cb callback, void *payload) {
    if (!backend || !callback) {
        git_error_set_str(GIT_ERROR_INVALID, "invalid argument");
        return -1;
    }
    Pattern pattern(regexp);
    if (pattern.failed())
        return -1;
    git_config_iterator *iterator = nullptr;
    if (backend->iterator(&iterator, backend) < 0)
        return -1;
    git_config_entry *entry = nullptr;
    int error = 0;
    while (iterator->next(&entry, iterator) >= 0) {
        if (!pattern.matches(entry->name))
            continue;
        if ((error = callback(entry, payload)) != 0) {
            stopped_by_callback(error, "git_config_backend_foreach_match");
            break;
        }
    }
    iterator->free(iterator);
    return error;
}

} // extern "C"

namespace git {

bool config_matching_in_place() {
    return ::dlsym(RTLD_DEFAULT, "git_config_foreach_match") == reinterpret_cast<void *>(&git_config_foreach_match) &&
           ::dlsym(RTLD_DEFAULT, "git_config_backend_foreach_match") ==
               reinterpret_cast<void *>(&git_config_backend_foreach_match);
}

} // namespace git
