// libgit2 1.5.1 (Debian 12's) loses pcre2's match data, with the heap frames pcre2 keeps in it, each
// time a setting's name does not match the pattern it is iterating with: about 20 KB per name. It
// iterates so on every repository it opens with extensions, over "url.*.insteadOf" on every fetch,
// and over .gitmodules on every status, diff and checkout of a project with submodules, so a long
// session grows without end. Every one of its pattern iterations reaches one of the exported
// functions below through the PLT, so the definitions here take their place in every program linked
// with the core (the core's link options export them, and the openers refuse every repository where
// libgit2 does not reach them): the same iteration around libgit2's own plain iterators, the
// pattern compiled and matched by pcre2 as libgit2 does it, in byte mode and with pcre2's own
// character tables, so that no locale the desktop sets changes which names match. (Fixed upstream
// in later libgit2.)
#include "git/config_matching.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <dlfcn.h>
#include <git2.h>
#include <git2/sys/config.h>
#include <pcre2.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace {
namespace lx_git_config_matching {

// A compiled pattern, or none for a null one (every name matches), with the match data of its
// matches, freed with it.
class Pattern {
public:
    explicit Pattern(const char *text) {
        if (!text)
            return;
        int code = 0;
        PCRE2_SIZE offset = 0;
        compiled_ = ::pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, 0, &code,
                                    &offset, nullptr);
        if (!compiled_) {
            PCRE2_UCHAR message[256];
            if (::pcre2_get_error_message(code, message, sizeof message) < 0)
                std::snprintf(reinterpret_cast<char *>(message), sizeof message, "invalid pattern");
            git_error_set_str(GIT_ERROR_REGEX, reinterpret_cast<const char *>(message));
            failed_ = true;
            return;
        }
        data_ = ::pcre2_match_data_create(1, nullptr);
        if (!data_) {
            git_error_set_oom();
            failed_ = true;
        }
    }
    ~Pattern() {
        ::pcre2_match_data_free(data_);
        ::pcre2_code_free(compiled_);
    }
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;

    bool failed() const { return failed_; }
    // A failure of the match itself (a limit reached) counts as no match, as it does for libgit2.
    bool matches(const char *name) const {
        if (!compiled_)
            return true;
        return ::pcre2_match(compiled_, reinterpret_cast<PCRE2_SPTR>(name), std::strlen(name), 0, 0, data_,
                             nullptr) >= 0;
    }

private:
    pcre2_code *compiled_ = nullptr;
    pcre2_match_data *data_ = nullptr;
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
// `inner` in every case. A pattern that does not compile answers `refused`, libgit2's code for it
// where the iteration is made.
int filtered(git_config_iterator **out, git_config_iterator *inner, const char *regexp, bool by_value,
             int refused) {
    if (!regexp) {
        *out = inner;
        return 0;
    }
    auto *it = new Filtered(inner, regexp, by_value);
    if (it->pattern.failed()) {
        it->parent.free(&it->parent);
        return refused;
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

} // namespace lx_git_config_matching
} // namespace

extern "C" {

int git_config_iterator_glob_new(git_config_iterator **out, const git_config *config, const char *regexp) {
    using lx_git_config_matching::filtered;
    git_config_iterator *inner = nullptr;
    if (int rc = git_config_iterator_new(&inner, config); rc < 0)
        return rc;
    return filtered(out, inner, regexp, false, -1);
}

// Values are matched here; the name, and its spelling rules, are libgit2's own iteration's.
int git_config_multivar_iterator_new(git_config_iterator **out, const git_config *config, const char *name,
                                     const char *regexp) {
    using lx_git_config_matching::MultivarIteratorNew, lx_git_config_matching::filtered,
        lx_git_config_matching::libgit2_own;
    static const auto own = libgit2_own<MultivarIteratorNew>("git_config_multivar_iterator_new");
    if (!own) {
        git_error_set_str(GIT_ERROR_INVALID, "libgit2's multivar iterator is missing");
        return -1;
    }
    git_config_iterator *inner = nullptr;
    if (int rc = own(&inner, config, name, nullptr); rc < 0)
        return rc;
    return filtered(out, inner, regexp, true, GIT_EINVALIDSPEC);
}

int git_config_get_multivar_foreach(const git_config *config, const char *name, const char *regexp,
                                    git_config_foreach_cb callback, void *payload) {
    using lx_git_config_matching::stopped_by_callback;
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
    using lx_git_config_matching::Pattern, lx_git_config_matching::stopped_by_callback;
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
    using lx_git_config_matching::Pattern, lx_git_config_matching::stopped_by_callback;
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

namespace {
namespace lx_git_config_matching {
std::once_flag checked;
bool in_place = false;

} // namespace lx_git_config_matching
} // namespace

void check_config_matching() {
    using lx_git_config_matching::checked, lx_git_config_matching::in_place;
    std::call_once(checked, [] {
        in_place = config_matching_in_place();
        if (!in_place)
            std::fprintf(stderr, "%s\n", CONFIG_MATCHING_MISSING);
    });
}

Status config_matching_required() {
    using lx_git_config_matching::in_place;
    check_config_matching();
    if (!in_place)
        return fail(CONFIG_MATCHING_MISSING);
    return {};
}

} // namespace git

// The width is this file's own choice, not one for the files after it in a batch.
#undef PCRE2_CODE_UNIT_WIDTH
