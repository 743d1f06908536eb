// libgit2 1.5.1 (Debian 12's) loses pcre2's match data, with the heap frames pcre2 keeps in it, each
// time a setting's name does not match the pattern it is iterating with: about 20 KB per name. It
// iterates so on every repository it opens with extensions, and over .gitmodules on every status,
// diff and checkout of a project with submodules, so a long session grows without end. Every one of
// its pattern iterations reaches one of the exported functions below through the PLT, so the
// definitions here take their place in every program linked with the core: the same iteration,
// with a POSIX pattern compiled and freed per call, around libgit2's own plain iterators. (Fixed
// upstream in later libgit2.)
#include "git/config_matching.h"

#include <dlfcn.h>
#include <git2.h>
#include <git2/sys/config.h>
#include <regex.h>

#include <cstring>
#include <string>
#include <utility>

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

// An iterator over the entries another iterator gives whose name (or value) matches a pattern.
struct Filtered {
    git_config_iterator parent{}; // first: libgit2 hands this address to next and free
    git_config_iterator *inner = nullptr;
    Pattern pattern;
    bool by_value = false;

    Filtered(git_config_iterator *inner, const char *regexp, bool by_value)
        : inner(inner), pattern(regexp), by_value(by_value) {
        parent.next = [](git_config_entry **entry, git_config_iterator *self) {
            auto &it = *reinterpret_cast<Filtered *>(self);
            int error = 0;
            while ((error = it.inner->next(entry, it.inner)) == 0) {
                const char *text = it.by_value ? (*entry)->value : (*entry)->name;
                if (text && it.pattern.matches(text))
                    return 0;
            }
            return error;
        };
        parent.free = [](git_config_iterator *self) {
            auto *it = reinterpret_cast<Filtered *>(self);
            git_config_iterator_free(it->inner);
            delete it;
        };
    }
};

// `inner` as it is for no pattern, else its entries whose name (or value) matches `regexp`; takes
// `inner` in every case.
int filtered(git_config_iterator **out, git_config_iterator *inner, const char *regexp, bool by_value) {
    if (!regexp) {
        *out = inner;
        return 0;
    }
    auto *it = new Filtered(inner, regexp, by_value);
    if (it->pattern.failed()) {
        it->parent.free(&it->parent);
        return -1;
    }
    *out = &it->parent;
    return 0;
}

// libgit2's own definition of `name`, which the ones here stand in front of.
template <typename Function>
Function libgit2_own(const char *name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using MultivarIteratorNew = int (*)(git_config_iterator **, const git_config *, const char *, const char *);

} // namespace

extern "C" {

int git_config_iterator_glob_new(git_config_iterator **out, const git_config *config, const char *regexp) {
    git_config_iterator *inner = nullptr;
    if (int rc = git_config_iterator_new(&inner, config); rc < 0)
        return rc;
    return filtered(out, inner, regexp, false);
}

// Values are matched here; the name, and its spelling rules, are libgit2's own iteration's.
int git_config_multivar_iterator_new(git_config_iterator **out, const git_config *config, const char *name,
                                     const char *regexp) {
    static const auto own = libgit2_own<MultivarIteratorNew>("git_config_multivar_iterator_new");
    if (!own) {
        git_error_set_str(GIT_ERROR_INVALID, "libgit2's multivar iterator is missing");
        return -1;
    }
    git_config_iterator *inner = nullptr;
    if (int rc = own(&inner, config, name, nullptr); rc < 0)
        return rc;
    return filtered(out, inner, regexp, true);
}

int git_config_get_multivar_foreach(const git_config *config, const char *name, const char *regexp,
                                    git_config_foreach_cb callback, void *payload) {
    git_config_iterator *iterator = nullptr;
    if (int rc = git_config_multivar_iterator_new(&iterator, config, name, regexp); rc < 0)
        return rc;
    git_config_entry *entry = nullptr;
    int error = 0, found = 0;
    while ((error = git_config_next(&entry, iterator)) == 0) {
        found = 1;
        if ((error = callback(entry, payload)) != 0) {
            stopped_by_callback(error, "git_config_get_multivar_foreach");
            break;
        }
    }
    git_config_iterator_free(iterator);
    if (error == GIT_ITEROVER)
        error = 0;
    // As libgit2 answers a name with no value at all.
    if (found == 0 && error == 0) {
        git_error_set_str(GIT_ERROR_CONFIG, (std::string("config value '") + name + "' was not found").c_str());
        return GIT_ENOTFOUND;
    }
    return error;
}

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
    const std::pair<const char *, void *> ours[] = {
        {"git_config_foreach_match", reinterpret_cast<void *>(&git_config_foreach_match)},
        {"git_config_backend_foreach_match", reinterpret_cast<void *>(&git_config_backend_foreach_match)},
        {"git_config_iterator_glob_new", reinterpret_cast<void *>(&git_config_iterator_glob_new)},
        {"git_config_multivar_iterator_new", reinterpret_cast<void *>(&git_config_multivar_iterator_new)},
        {"git_config_get_multivar_foreach", reinterpret_cast<void *>(&git_config_get_multivar_foreach)},
    };
    for (const auto &[name, address] : ours)
        if (::dlsym(RTLD_DEFAULT, name) != address)
            return false;
    return true;
}

} // namespace git
