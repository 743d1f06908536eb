// Reading a repository's configuration and what it says about filters, for the code that works
// beside libgit2 on our own index reader.
#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "git/config_view.h"
#include "git/worktree_layer.h"

namespace git {

namespace fs = std::filesystem;

// config_ is declared before worktree_layered_ and so is filled first. The test must read config_,
// since the parameter has been moved from by then; a null configuration counts as not layered.
ConfigView::ConfigView(Config config)
    : config_(std::move(config)), worktree_layered_(config_ && holds_worktree_layer(*config_)) {}

bool ConfigView::flag(const char *name, bool otherwise) const {
    int value = otherwise;
    if (git_config_get_bool(&value, config_.get(), name) < 0) {
        // Set again after a failure, so the answer does not depend on what the failed call left in
        // `value`.
        value = otherwise;
        git_error_clear();
    }
    return value;
}

std::optional<ConfigView> config_snapshot(git_repository &repository) {
    git_config *raw = nullptr;
    if (git_repository_config_snapshot(&raw, &repository) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return ConfigView(Config(raw));
}

std::optional<std::string> ConfigView::text(const char *name) const {
    git_config_entry *entry = nullptr;
    if (git_config_get_entry(&entry, config_.get(), name) < 0 || !entry) {
        git_error_clear();
        return std::nullopt;
    }
    // The text is copied before the entry is freed, because the entry owns it.
    std::string value = entry->value ? entry->value : "";
    git_config_entry_free(entry);
    return value;
}

// The buffer starts out initialised, so it can be disposed of after a failure too, and the path
// has its own copy by then.
std::optional<fs::path> ConfigView::path(const char *name) const {
    git_buf buf = GIT_BUF_INIT;
    std::optional<fs::path> path;
    if (git_config_get_path(&buf, config_.get(), name) == 0)
        path = fs::path(buf.ptr);
    git_buf_dispose(&buf);
    git_error_clear();
    return path;
}

// Being set is what counts: an empty value in the worktree's settings still hides the one below.
std::optional<std::string> WorktreeLayered::text(const char *name) const {
    if (worktree_)
        if (auto value = worktree_->text(name))
            return value;
    return base_.text(name);
}

// A worktree value that is not a boolean falls back to the base's answer, not straight to
// `otherwise`: with "maybe" over "true", the result is true.
bool WorktreeLayered::flag(const char *name, bool otherwise) const {
    bool below = base_.flag(name, otherwise);
    return worktree_ && worktree_->text(name) ? worktree_->flag(name, below) : below;
}

// Unlike flag, this does not fall back: a path set for the worktree but unusable answers none,
// even where the base has a good one.
std::optional<fs::path> WorktreeLayered::path(const char *name) const {
    if (worktree_ && worktree_->text(name))
        return worktree_->path(name);
    return base_.path(name);
}

std::optional<fs::path> WorktreeLayered::user_file(const char *name) const {
    return base_.user_file(name);
}

// Other words are not false: "input" for core.autocrlf makes filters_possible answer yes.
bool is_false(const std::optional<std::string> &value) {
    if (!value)
        return true;
    std::string v;
    // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
    for (char c : *value)
        v.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return v == "false" || v == "no" || v == "off" || v == "0" || v.empty();
}

// The search path may list several folders and only the first is used, so "/a:/b" gives "/a/" plus
// the name. The file need not exist; callers look for themselves.
std::optional<fs::path> ConfigView::user_file(const char *name) const {
    git_buf buf = GIT_BUF_INIT;
    std::optional<fs::path> path;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, &buf) == 0 && buf.ptr && *buf.ptr) {
        std::string_view first(buf.ptr);
        first = first.substr(0, first.find(GIT_PATH_LIST_SEPARATOR));
        // `first` points into the buffer, so the path must be built before the buffer is disposed
        // of.
        path = fs::path(first) / name;
    }
    git_buf_dispose(&buf);
    git_error_clear();
    return path;
}

// A yes means only that a filter may apply. A configured attributes file counts without being
// opened, and a file whose existence cannot be determined counts as absent, since the error code
// form of exists does not throw.
bool filters_possible(const ConfigSource &config, const IndexData &index, const fs::path &git_dir) {
    if (!is_false(config.text("core.autocrlf")) || config.text("core.attributesfile"))
        return true;
    std::error_code ec;
    if (fs::exists(git_dir / "info" / "attributes", ec))
        return true;
    if (auto global = config.user_file("attributes"); global && fs::exists(*global, ec))
        return true;
    return index.has_attributes;
}

bool patch_form_configured(const ConfigSource &config) {
    // Set at all, whatever the value: libgit2 maps some values differently from git (or not at
    // all), and its road answers as it does for the staged patch.
    for (const char *name : {"core.abbrev", "diff.noprefix", "diff.mnemonicprefix", "diff.srcprefix",
                             "diff.dstprefix"})
        if (config.text(name))
            return true;
    return false;
}

// lstat does not follow links, so a ".gitattributes" that is a link counts even when its target is
// gone.
bool attributes_along(const fs::path &workdir, std::string_view path) {
    struct stat st {};
    if (::lstat((workdir / ".gitattributes").c_str(), &st) == 0)
        return true;
    // Each slash ends one folder on the way: for "a/b/c.txt" this looks in "a" and then "a/b", the
    // root having been tried above.
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
        if (::lstat((workdir / path.substr(0, slash) / ".gitattributes").c_str(), &st) == 0)
            return true;
    return false;
}

} // namespace git
