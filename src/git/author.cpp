// The author identity kept in the repository's git configuration.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "context/build_info.h"
#include "git/author.h"
#include "git/fault.h"
#include "git/git_folder.h"
#include "git/impl.h"
#include "project/project.h"
#include "project/temporaries.h"
#include "support/fd_io.h"
#include "support/utf8.h"

namespace git_author {

namespace fs = std::filesystem;
using git::Config;

void to_json(nlohmann::ordered_json &json, const Identity &identity) {
    json = nlohmann::ordered_json{{"name", identity.name}, {"email", identity.email}};
}

void SignatureFree::operator()(git_signature *signature) const noexcept {
    git_signature_free(signature);
}

namespace {

// A set, readable, UTF-8 value; anything else reads as "".
std::string config_text(git_config *config, const char *key) {
    git_buf value = GIT_BUF_INIT;
    std::string text;
    if (git_config_get_string_buf(&value, config, key) == 0 && support::is_utf8({value.ptr, value.size}))
        text.assign(value.ptr, value.size);
    git_buf_dispose(&value);
    git_error_clear();
    return text;
}

bool worktree_config_enabled(git_config *config) {
    int enabled = 0;
    bool on = git_config_get_bool(&enabled, config, "extensions.worktreeconfig") == 0 && enabled;
    git_error_clear();
    return on;
}

fs::path worktree_config_path(git_repository &repo) {
    return git::git_folder(repo) / "config.worktree";
}

// libgit2 1.5 has no worktree configuration level, so with "extensions.worktreeconfig" on, the
// worktree file is read here on top of what the repository's configuration answers; otherwise a
// saved identity would not be read back.
Identity read_identity(git_repository &repo, git_config *config) {
    Identity identity{config_text(config, "user.name"), config_text(config, "user.email")};
    if (!worktree_config_enabled(config))
        return identity;
    std::error_code ec;
    fs::path file = worktree_config_path(repo);
    if (!fs::is_regular_file(fs::symlink_status(file, ec)))
        return identity;
    git_config *raw = nullptr;
    if (git_config_open_ondisk(&raw, file.c_str()) < 0) {
        git_error_clear();
        return identity;
    }
    Config worktree(raw);
    if (auto name = config_text(worktree.get(), "user.name"); !name.empty())
        identity.name = std::move(name);
    if (auto email = config_text(worktree.get(), "user.email"); !email.empty())
        identity.email = std::move(email);
    return identity;
}

Result<Config> repository_config(git_repository &repo) {
    git::ensure_libgit2();
    git_config *raw = nullptr;
    int rc = git_repository_config(&raw, &repo);
    Config config(raw);
    if (rc < 0)
        return fail(git::full_error_text(rc));
    return config;
}

// Code points below U+0020 and from U+007F to U+009F (in UTF-8, 0x7F or 0xC2 0x80..0x9F).
bool has_control_character(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return true;
        }
    }
    return false;
}

// The target's content: "" when it does not exist; only a regular file (not a link) is read, and
// only in the folder the save holds open.
Result<std::string> read_target(const git::GitFolder &folder, const std::string &target) {
    auto content = folder.read(target, CONFIG_LIMIT);
    if (!content)
        return fail("git_author_config");
    return std::move(*content).value_or(std::string());
}

// A temporary file in the held folder that is removed, through that folder, whatever happens.
struct TemporaryFile {
    const git::GitFolder &folder;
    std::optional<project::LiveTemporary> live;
    ~TemporaryFile() {
        if (live)
            (void)folder.remove(live->name());
    }
};

// libgit2 refuses to set a key that an included file also sets, and would follow the copy's
// includes from the temporary file's place. The copy it edits therefore holds every include
// section under a name of ours, as plain text it neither follows nor changes, and the edited text
// gets the names back: the keys land in the repository's own file and the includes stay as they
// were. Sections that already carry the prefix are held too, so giving the names back is exact.
constexpr std::string_view HELD = "lanternix-held-";

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// Applies `edit` to the text after the "[" of every line that opens a section.
template <class F> std::string each_section_header(std::string_view text, F &&edit) {
    std::string out;
    out.reserve(text.size() + 64);
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        size_t lead = line.find_first_not_of(" \t");
        if (lead != std::string_view::npos && line[lead] == '[') {
            out.append(line.substr(0, lead + 1));
            edit(out, line.substr(lead + 1));
        } else {
            out.append(line);
        }
    }
    return out;
}

std::string hold_includes(std::string_view text) {
    return each_section_header(text, [](std::string &out, std::string_view rest) {
        if (starts_with_ascii_nocase(rest, "include") || rest.starts_with(HELD))
            out.append(HELD);
        out.append(rest);
    });
}

std::string release_includes(std::string_view text) {
    return each_section_header(text, [](std::string &out, std::string_view rest) {
        if (rest.starts_with(HELD))
            rest.remove_prefix(HELD.size());
        out.append(rest);
    });
}

// The first content with the two keys set by libgit2 in a private copy, so every other line of
// the file stays as it was. The copy lies in the held folder, and libgit2 is handed a path that
// names that folder itself, so its own lock and rename of the copy stay there too.
Result<std::string> edited_copy(const git::GitFolder &folder, const std::string &original,
                                const std::string &name, const std::string &email, TemporaryFile &temporary) {
    const std::string first = hold_includes(original);
    auto made = project::LiveTemporary::create(folder.fd());
    if (!made)
        return fail("git_author_config");
    temporary.live.emplace(std::move(*made));
    support::Descriptor file = std::move(temporary.live->file());
    if (!support::write_all(file.get(), first) || !file.close())
        return fail("git_author_config");

    git_config *raw = nullptr;
    int rc = git_config_open_ondisk(&raw, (folder.handle_path() / temporary.live->name()).c_str());
    Config copy(raw);
    if (rc < 0 || git_config_set_string(copy.get(), "user.name", name.c_str()) < 0 ||
        git_config_set_string(copy.get(), "user.email", email.c_str()) < 0) {
        git_error_clear();
        return fail("git_author_config");
    }
    copy.reset();
    auto edited = folder.read(temporary.live->name(), CONFIG_LIMIT);
    if (!edited || !*edited)
        return fail("git_author_config");
    return release_includes(**edited);
}

Status gates() {
    if (!build_info::enabled("git.enabled") || !build_info::enabled("git.identitySettings"))
        return fail("git_author_disabled");
    return {};
}

// The window's project root and its repository, found under its project lock; the lock is released
// before any configuration work.
struct WindowRepository {
    fs::path root;
    std::optional<git::Repository> repository;
};
Result<WindowRepository> window_repository(project::Workspace &workspace, std::string_view window,
                                           const std::optional<std::string> &root) {
    auto guard = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected_for(guard.root(), root));
    auto repository = LX_TRY(git::optional_repository(selected));
    return WindowRepository{std::move(selected), std::move(repository)};
}

} // namespace

Result<Identity> identity(git_repository &repo) {
    auto config = LX_TRY(repository_config(repo));
    return read_identity(repo, config.get());
}

Result<Signature> signature(git_repository &repo, std::string_view name, std::string_view email,
                            bool repository_identity) {
    git::ensure_libgit2();
    git_signature *raw = nullptr;
    int rc;
    if (repository_identity) {
        auto config = LX_TRY(repository_config(repo));
        Identity configured = read_identity(repo, config.get());
        rc = configured.name.empty() || configured.email.empty()
                 ? git_signature_default(&raw, &repo) // libgit2 names what is missing
                 : git_signature_now(&raw, configured.name.c_str(), configured.email.c_str());
    } else {
        rc = git_signature_now(&raw, std::string(git::trim(name)).c_str(),
                               std::string(git::trim(email)).c_str());
    }
    Signature made(raw);
    if (rc < 0)
        return fail(git::full_error_text(rc));
    return made;
}

Result<Identity> save(git_repository &repo, const fs::path &root, std::string_view name_text,
                      std::string_view email_text) {
    git::ensure_libgit2();
    std::string name(git::trim(name_text)), email(git::trim(email_text));
    if (name.size() > NAME_LIMIT || email.size() > EMAIL_LIMIT || has_control_character(name) ||
        has_control_character(email))
        return fail("git_author_invalid");
    {
        git_signature *raw = nullptr;
        int rc = git_signature_now(&raw, name.c_str(), email.c_str());
        Signature probe(raw);
        git_error_clear();
        if (rc < 0)
            return fail("git_author_invalid");
    }

    auto config = repository_config(repo);
    if (!config)
        return fail("git_author_config");
    const bool worktree = worktree_config_enabled(config->get());
    config->reset();
    // The lock, both reads, the copy, the rename and the lock's removal all happen in this one
    // opened folder: a ".git" swapped for a link meanwhile takes none of them elsewhere.
    auto folder = worktree ? git::GitFolder::open(repo, root) : git::GitFolder::open_common(repo, root);
    if (!folder)
        return fail("git_author_config");
    const std::string target = worktree ? "config.worktree" : "config";

    auto lock = git::GitLock::take(*folder, target);
    if (!lock)
        return fail("git_author_locked");
    auto first = LX_TRY(read_target(*folder, target));
    TemporaryFile temporary{*folder, {}};
    auto edited = LX_TRY(edited_copy(*folder, first, name, email, temporary));
    LX_TRY_VOID(git::fault("author-compare"));
    // A writer that ignores git's lock is caught here instead of being overwritten.
    if (LX_TRY(read_target(*folder, target)) != first)
        return fail("git_author_changed");
    if (!folder->write(target, edited, true))
        return fail("git_author_config");
    return Identity{std::move(name), std::move(email)};
}

Result<std::optional<Identity>> git_author_identity(project::Workspace &workspace, std::string_view window,
                                                    const std::optional<std::string> &root) {
    LX_TRY_VOID(gates());
    auto found = LX_TRY(window_repository(workspace, window, root));
    if (!found.repository)
        return std::optional<Identity>{};
    return std::optional(LX_TRY(identity(**found.repository)));
}

Result<Identity> save_git_author_identity(project::Workspace &workspace, std::string_view window,
                                          const std::optional<std::string> &root, std::string_view name,
                                          std::string_view email) {
    LX_TRY_VOID(gates());
    auto found = LX_TRY(window_repository(workspace, window, root));
    if (!found.repository)
        return fail("git_author_no_repository");
    return save(**found.repository, found.root, name, email);
}

} // namespace git_author
