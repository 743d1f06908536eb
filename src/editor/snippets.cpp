// The snippet file form and the personal snippet library.
#include "editor/snippets.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
// toml++ compiled into this file (header-only): its shared library cost every process its loading
// and binding at start, for a reader only the snippet library calls.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "context/build_info.h"
#include "app/http.h"
#include "context/configuration.h"
#include "git/author.h"
#include "git/impl.h"
#include "platform/app_paths.h"
#include "platform/shell.h"
#include "platform/temp_folder.h"
#include "project/project.h"
#include "support/digest.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace snippets {

namespace {

constexpr std::string_view INVALID = "snippet_invalid";
constexpr std::string_view REPOSITORY_INVALID = "snippet_repository_invalid";
constexpr std::string_view DUPLICATE = "snippet_duplicate_name";
constexpr std::string_view DISABLED = "snippet_operation_disabled";
constexpr std::string_view DELIMITER = "+++";
constexpr std::string_view CHANGED_EVENT = "lanternix:snippets-changed";
// The commit identity when the library's configuration names none.
constexpr std::string_view FALLBACK_NAME = "Lanternix";
// The top-level domain "invalid" is reserved, so this can never be a real mailbox.
constexpr std::string_view FALLBACK_EMAIL = "snippets@lanternix.invalid";

// Returns the bare error type, which converts to a Result of any value type as well as to Status.
std::unexpected<std::string> fail_with(std::string_view code) {
    return fail(std::string(code));
}

// "+++" followed only by white space (which takes CR LF with it); leading white space does not count.
bool is_delimiter(std::string_view line) {
    return line.starts_with(DELIMITER) && support::trim_unicode(line.substr(DELIMITER.size())).empty();
}

// The parameter is unsigned so that bytes of multi-byte UTF-8 characters, 0x80 and up, do not turn
// negative and pass for control characters.
bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// A TOML string that reads back as `name`: a plain basic string when nothing needs escaping,
// otherwise a basic string with escapes.
std::string toml_string(std::string_view name) {
    std::string out = "\"";
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (is_control(c)) {
            static constexpr char HEX[] = "0123456789ABCDEF";
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Empty for a bare repository, which has no working folder. libgit2 ends the path with a slash,
// which is cut so that the last path component is the folder's name; a lone "/" is kept.
fs::path workdir_of(git_repository &repository) {
    const char *workdir = git_repository_workdir(&repository);
    if (!workdir)
        return {};
    std::string text = workdir;
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

Result<git::Repository> open_exactly(const fs::path &folder) {
    auto repository = git::open_handle(folder);
    if (!repository)
        return fail_with(REPOSITORY_INVALID);
    return repository;
}

// The repository's configured identity, or the fixed local one; a part that is not UTF-8 is
// replaced by the fixed one.
Result<git_author::Identity> author(git_repository &repository) {
    git_signature *raw = nullptr;
    // Any failure to read a configured identity leads to the fixed one. The fallback signature is
    // built and freed at once: only its failure matters, since the answer carries plain strings.
    if (git_signature_default(&raw, &repository) < 0) {
        git_signature *fallback = nullptr;
        if (git_signature_now(&fallback, std::string(FALLBACK_NAME).c_str(),
                              std::string(FALLBACK_EMAIL).c_str()) < 0)
            return fail(git::error_text());
        git_signature_free(fallback);
        return git_author::Identity{std::string(FALLBACK_NAME), std::string(FALLBACK_EMAIL)};
    }
    git_author::Signature signature(raw);
    git_author::Identity identity{signature->name ? signature->name : "",
                                  signature->email ? signature->email : ""};
    if (!support::is_utf8(identity.name))
        identity.name = FALLBACK_NAME;
    if (!support::is_utf8(identity.email))
        identity.email = FALLBACK_EMAIL;
    return identity;
}

// Tells load_snippet_library whether an import was left unfinished. It asks first because the
// repair needs feature gates that a plain load does not.
bool has_journal(git_repository &repository) {
    std::error_code ec;
    return fs::exists(git::git_folder(repository) / git::IMPORT_JOURNAL, ec);
}

Result<fs::path> working_folder(git_repository &repository) {
    fs::path folder = workdir_of(repository);
    if (folder.empty())
        return fail_with(REPOSITORY_INVALID);
    return folder;
}

// The caller must keep the returned lock in a local variable for the whole command; dropping it
// lets the next library command in.
Result<support::Guarded<bool>::Lock> take(SnippetLibrary &library) {
    auto lock = library.lock.lock();
    if (!lock)
        return fail_with(REPOSITORY_INVALID);
    // It serialises the library's work and guards no value: an exception from that work ends the
    // command and leaves the library usable.
    lock->spare();
    return std::move(*lock);
}

// Every key must be enabled; the first one that is off ends the command. Both commands call this
// before they take the lock or touch the disk.
Status gate(std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (!build_info::enabled(key))
            return fail_with(DISABLED);
    return {};
}

} // namespace

void to_json(nlohmann::ordered_json &json, const Snippet &snippet) {
    json = nlohmann::ordered_json{{"name", snippet.name}, {"text", snippet.text}};
}

Result<Snippet> snippet_from_json(const nlohmann::ordered_json &json) {
    auto text_of = [](const nlohmann::ordered_json &value) -> Result<std::string> {
        if (!value.is_string())
            return fail("invalid type: expected a string");
        return value.get<std::string>();
    };
    // The array form is positional, name first and then text, and takes exactly two elements.
    if (json.is_array()) {
        if (json.size() != 2)
            return fail("invalid length " + std::to_string(json.size()) + ", expected 2 values");
        auto name = LX_TRY(text_of(json[0]));
        auto text = LX_TRY(text_of(json[1]));
        return Snippet{std::move(name), std::move(text)};
    }
    if (!json.is_object())
        return fail("invalid type: expected struct Snippet");
    auto name = json.find("name");
    if (name == json.end())
        return fail("missing field `name`");
    // Both members are looked up before either type is checked, so an object with a numeric name
    // and no text reports the missing field, not the wrong type.
    auto text = json.find("text");
    if (text == json.end())
        return fail("missing field `text`");
    auto name_text = LX_TRY(text_of(*name));
    auto text_text = LX_TRY(text_of(*text));
    return Snippet{std::move(name_text), std::move(text_text)};
}

// ---- File form


std::string file_name(std::string_view name) {
    // Hashing gives a fixed length of 77 characters, 64 hex digits and the 13 of the suffix, and
    // keeps slashes or other special characters of the name out of the path.
    return support::sha256_hex(name) + ".html.snippet";
}

Status validate(const Snippet &snippet) {
    const auto &name = snippet.name;
    // White space is trimmed only for the emptiness test; the limit counts the bytes of the name
    // as given, so 67 three-byte characters, 201 bytes, are too many. The explicit length 3 is
    // needed because the set begins with NUL, which would otherwise end it.
    bool name_ok = !support::trim_unicode(name).empty() && name.size() <= NAME_LIMIT &&
                   name.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos;
    if (!name_ok || snippet.text.empty() || snippet.text.size() > TEXT_LIMIT)
        return fail_with(INVALID);
    return {};
}

Result<std::string> serialize(const Snippet &snippet) {
    LX_TRY_VOID(validate(snippet));
    std::string out;
    out.reserve(snippet.name.size() + snippet.text.size() + 24);
    out.append(DELIMITER).append("\nname = ").append(toml_string(snippet.name)).append("\n");
    out.append(DELIMITER).append("\n").append(snippet.text);
    // The front matter counts too: it adds 18 bytes to the name and its escapes, so with a plain
    // five-byte name the text can have at most 262,121 bytes although validate accepts 262,144.
    // Without this check, a file could be written that the capped read refuses.
    if (out.size() > TEXT_LIMIT)
        return fail_with(INVALID);
    return out;
}

Result<Snippet> parse(std::string_view text) {
    // Returns the line with its line feed and moves the position past it. A last line without a
    // line feed ends at the end of the text.
    auto next_line = [&](std::size_t &pos) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(pos, end - pos);
        pos = end;
        return line;
    };
    std::size_t pos = 0;
    if (text.empty() || !is_delimiter(next_line(pos)))
        return fail_with(INVALID);
    std::size_t front_start = pos;
    std::size_t front_end = 0;
    bool closed = false;
    // The first closing delimiter ends the front matter, so later "+++" lines belong to the text.
    // For a file of "+++", name = "A", "+++" and "hi", each line ended by one line feed, the front
    // matter is bytes 4 to 14 and the text starts at byte 19.
    while (pos < text.size()) {
        std::size_t line_start = pos;
        if (is_delimiter(next_line(pos))) {
            front_end = line_start;
            closed = true;
            break;
        }
    }
    if (!closed)
        return fail_with(INVALID);

    Snippet snippet;
    try {
        toml::table table = toml::parse(text.substr(front_start, front_end - front_start));
        // Exactly one key is allowed and it must be a string called name, so extra metadata makes
        // the file invalid instead of being lost at the next save.
        if (table.size() != 1)
            return fail_with(INVALID);
        auto *name = table.get_as<std::string>("name");
        if (!name)
            return fail_with(INVALID);
        snippet.name = name->get();
    } catch (const toml::parse_error &) {
        return fail_with(INVALID);
    }
    // Everything after the closing line is kept byte for byte. When nothing follows it the text is
    // empty, and validate refuses the snippet.
    snippet.text = std::string(text.substr(pos));
    LX_TRY_VOID(validate(snippet));
    return snippet;
}

Result<Snippet> parse_file(std::string_view bytes) {
    if (!support::is_utf8(bytes))
        return fail_with(INVALID);
    return parse(bytes);
}

Result<Snippet> read_snippet(const fs::path &path) {
    return parse_file(LX_TRY(project::bounded_read(path, TEXT_LIMIT)));
}

// ---- The personal library

Result<fs::path> root() {
    auto data = LX_TRY(platform::app_data_dir(context::IDENTIFIER));
    return data / "snippets";
}

Result<git::Repository> open_repository(const fs::path &folder, std::string_view url, bool allow_clone) {
    struct stat info {};
    // Anything already at this path is opened and never cloned over, so a plain file or a damaged
    // repository there gives an error instead of a new clone.
    if (::stat(folder.c_str(), &info) == 0)
        return open_exactly(folder);
    if (!allow_clone)
        return fail("snippet_clone_disabled");

    // The temporary clone needs a parent folder, because a rename is atomic only within one file
    // system. A bare relative name, the root folder and a path ending in a slash are refused.
    fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder || !folder.has_filename())
        return fail_with(REPOSITORY_INVALID);
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        return fail(ec.message());

    // Gone when the operation ends, whatever the outcome; after the rename nothing is left there.
    auto temporary = LX_TRY(platform::TempFolder::create(".snippets-", parent));

    git::ensure_libgit2();
    http::install_tls();
    // libgit2's trust store is loaded on the first network operation, here. A build without HTTPS
    // still clones local paths; an https clone then fails with libgit2's own error.
    (void)git::init_tls();
    {
        // Default options: a full checkout of the remote's default branch, no credentials, and
        // certificate checks left on (no callback overrides libgit2's verdict).
        auto clone = git::clone_handle(std::string(url), temporary.path());
        if (!clone)
            return fail("snippet_clone_failed");
        // A clone of an empty remote succeeds but its HEAD points to no commit. Looking HEAD up
        // here keeps such a clone from being installed as the library. The clone's handle closes
        // with this block, before its folder is moved.
        git_reference *head = nullptr;
        int rc = git_repository_head(&head, clone->get());
        git_reference_free(head);
        if (rc < 0)
            return fail_with(REPOSITORY_INVALID);
    }
    if (::rename(temporary.path().c_str(), folder.c_str()) != 0) {
        // Another process may have finished its clone first: use the folder that won.
        if (::stat(folder.c_str(), &info) != 0)
            return fail_with(REPOSITORY_INVALID);
    }
    // Opened afresh from the final path, since the clone's own handle belonged to the temporary
    // folder. This also covers the case where another process's folder won.
    return open_exactly(folder);
}

// Reads the files from the remote-tracking reference in the object database, not from the working
// folder, so snippets saved as local commits never change what counts as built in.
Result<std::map<std::string, Snippet>> defaults(git_repository &repository) {
    git_reference *raw = nullptr;
    if (git_reference_lookup(&raw, &repository, "refs/remotes/origin/HEAD") < 0 &&
        git_reference_lookup(&raw, &repository, "refs/remotes/origin/main") < 0)
        return fail_with(REPOSITORY_INVALID);
    git::Reference reference(raw);
    git_object *peeled = nullptr;
    // Peeling follows the symbolic origin/HEAD to its commit and on to that commit's top-level
    // tree, which is why the cast to a tree below is valid.
    if (git_reference_peel(&peeled, reference.get(), GIT_OBJECT_TREE) < 0)
        return fail_with(REPOSITORY_INVALID);
    git::Tree tree(reinterpret_cast<git_tree *>(peeled));

    std::map<std::string, Snippet> found;
    std::size_t count = git_tree_entrycount(tree.get());
    for (std::size_t i = 0; i < count; ++i) {
        // The entry and its name belong to the tree and are not freed here; the tree must outlive
        // them.
        const git_tree_entry *entry = git_tree_entry_byindex(tree.get(), i);
        std::string_view name = git_tree_entry_name(entry);
        if (!support::is_utf8(name) || !is_snippet_file(name))
            continue;
        auto mode = git_tree_entry_filemode(entry);
        // A symbolic link or folder with a snippet's file name fails the whole call; only other
        // names are skipped.
        if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE)
            return fail_with(REPOSITORY_INVALID);
        git_blob *raw_blob = nullptr;
        if (git_blob_lookup(&raw_blob, &repository, git_tree_entry_id(entry)) < 0)
            return fail_with(REPOSITORY_INVALID);
        git::Blob blob(raw_blob);
        // The size is checked before the content is parsed. The count is checked before adding, so
        // the 1,000th snippet is accepted and the 1,001st refused.
        if (git_blob_rawsize(blob.get()) > static_cast<git_object_size_t>(TEXT_LIMIT) ||
            found.size() >= SET_LIMIT)
            return fail_with(INVALID);
        std::string_view bytes(static_cast<const char *>(git_blob_rawcontent(blob.get())),
                               static_cast<std::size_t>(git_blob_rawsize(blob.get())));
        if (!support::is_utf8(bytes))
            return fail_with(INVALID);
        auto snippet = LX_TRY(parse(bytes));
        // The key is copied first because the snippet, name included, is moved in the same call.
        // Two files with different file names can hold the same snippet name; that is an error,
        // not a silent replacement.
        std::string key = snippet.name;
        if (!found.emplace(std::move(key), std::move(snippet)).second)
            return fail_with(DUPLICATE);
    }
    return found;
}

Result<std::map<std::string, std::pair<std::string, Snippet>>> working(git_repository &repository) {
    fs::path folder = LX_TRY(working_folder(repository));
    std::map<std::string, std::pair<std::string, Snippet>> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return fail(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return fail(ec.message());
        std::string name = it->path().filename().string();
        if (!support::is_utf8(name) || !is_snippet_file(name))
            continue;
        // The status is that of the entry itself, so a link named like a snippet is refused and
        // never followed out of the library.
        auto status = it->symlink_status(ec);
        if (ec)
            return fail(ec.message());
        if (!fs::is_regular_file(status) || found.size() >= SET_LIMIT)
            return fail_with(REPOSITORY_INVALID);
        auto snippet = LX_TRY(read_snippet(it->path()));
        std::string key = snippet.name;
        if (!found.emplace(std::move(key), std::pair{std::move(name), std::move(snippet)}).second)
            return fail_with(DUPLICATE);
    }
    // When advancing fails, the iterator becomes the end iterator and the loop simply stops.
    // Without this check a partial listing would pass for a complete one.
    if (ec)
        return fail(ec.message());
    return found;
}

Result<std::vector<Snippet>> list(git_repository &repository, bool builtins, bool personal) {
    // Loaded even when built-ins are not wanted, because the comparison below needs them to tell
    // cloned files from personal ones.
    auto built_in = LX_TRY(defaults(repository));
    std::map<std::string, Snippet> result;
    if (builtins)
        result = built_in;
    if (personal) {
        for (auto &[name, entry] : LX_TRY(working(repository))) {
            // A working file equal to its built-in is just the cloned copy. With built-ins A=1 and
            // B=2 and a folder of A=1, B=9 and C=3, the personal snippets are B=9 and C=3; with
            // built-ins switched on, the answer is A=1, B=9 and C=3.
            auto untouched = built_in.find(name);
            if (untouched != built_in.end() && untouched->second == entry.second)
                continue;
            result.insert_or_assign(name, std::move(entry.second));
        }
    }
    std::vector<Snippet> out;
    out.reserve(result.size());
    for (auto &[name, snippet] : result)
        out.push_back(std::move(snippet));
    return out;
}

Status save(git_repository &repository, const Snippet &snippet) {
    auto bytes = LX_TRY(serialize(snippet));
    // The whole working folder is read first, so one unreadable or duplicate snippet file stops
    // the save before anything is written.
    auto tree = LX_TRY(working(repository));
    std::string target;
    bool existing = false;
    if (auto found = tree.find(snippet.name); found != tree.end()) {
        const auto &[file, current] = found->second;
        if (current == snippet) {
            unsigned int flags = 0;
            // Zero flags mean that the file matches both the index and the last commit. Equal text
            // that was never committed goes on to be committed.
            if (git_status_file(&flags, &repository, file.c_str()) == 0 && flags == 0)
                return {};
        }
        // The file that already holds this name is reused, even when a cloned file is not named by
        // the hash. A second file for the same name would make the next read of the folder fail as
        // a duplicate.
        target = file;
        existing = true;
    } else {
        target = file_name(snippet.name);
    }
    fs::path folder = LX_TRY(working_folder(repository));
    std::optional<std::string> expected;
    // An existing file is sent with the revision read just now, a new one with none, so the edit
    // carries the state it was based on.
    if (existing)
        expected = LX_TRY(project::read(folder, target)).revision;
    auto identity = LX_TRY(author(repository));
    LX_TRY_VOID(git::commit_selected(repository, folder, "Save snippet " + snippet.name, identity.name,
                                     identity.email, {git::Edit{target, std::move(bytes), expected}}, false));
    return {};
}

Status migrate(git_repository &repository, const std::vector<Snippet> &legacy) {
    if (legacy.size() > SET_LIMIT)
        return fail_with(INVALID);
    // The whole list is checked before the first save, so an invalid entry does not leave the
    // library half migrated.
    for (const auto &snippet : legacy)
        LX_TRY_VOID(validate(snippet));
    auto built_in = LX_TRY(defaults(repository));
    for (const auto &snippet : legacy) {
        // Read again in each round because the previous save may have changed the folder. If a
        // name occurs twice in the list, the first entry wins unless it equals the built-in.
        auto tree = LX_TRY(working(repository));
        auto current = tree.find(snippet.name);
        if (current == tree.end()) {
            LX_TRY_VOID(save(repository, snippet));
            continue;
        }
        // A file still equal to its built-in holds nothing of the user's, so the legacy text may
        // replace it. Repeating the migration is harmless: saved entries now differ from the
        // built-in, and equal ones need no commit.
        auto untouched = built_in.find(snippet.name);
        if (untouched != built_in.end() && untouched->second == current->second.second)
            LX_TRY_VOID(save(repository, snippet));
        // Otherwise the library's own version wins.
    }
    return {};
}

Result<std::vector<Snippet>> load_snippet_library(SnippetLibrary &library, const std::vector<Snippet> &legacy,
                                                  std::string_view url) {
    LX_TRY_VOID(gate({"editor.snippets.repository.enabled"}));
    // Migrating legacy snippets makes commits, so it needs the editing gates; a load without them
    // asks only for the repository gate.
    if (!legacy.empty())
        LX_TRY_VOID(gate({"editor.snippets.personal", "workspace.editing"}));
    auto lock = LX_TRY(take(library));
    auto folder = LX_TRY(root());
    auto repository =
        LX_TRY(open_repository(folder, url, build_info::enabled("editor.snippets.repository.clone")));
    bool personal = build_info::enabled("editor.snippets.personal");
    // An interrupted import must be repaired before the working folder is read, or half-written
    // files could be taken for snippets. The repair writes, so a build without personal snippets
    // or editing stops here.
    if (has_journal(*repository)) {
        if (!personal || !build_info::enabled("workspace.editing"))
            return fail("snippet_recovery_required");
        auto work = LX_TRY(working_folder(*repository));
        LX_TRY_VOID(git::repair_import(*repository, work));
    }
    // Migration comes before the listing so that the answer already includes the snippets just
    // taken over.
    LX_TRY_VOID(migrate(*repository, legacy));
    return list(*repository, build_info::enabled("editor.snippets.builtIn"), personal);
}

Result<std::vector<Snippet>> save_snippet(shell::App &app, SnippetLibrary &library, const Snippet &snippet,
                                          std::string_view url) {
    LX_TRY_VOID(
        gate({"editor.snippets.repository.enabled", "editor.snippets.personal", "workspace.editing"}));
    auto lock = LX_TRY(take(library));
    auto folder = LX_TRY(root());
    auto repository =
        LX_TRY(open_repository(folder, url, build_info::enabled("editor.snippets.repository.clone")));
    auto work = LX_TRY(working_folder(*repository));
    // Called without looking for a journal first, since the gates above already allow writing, and
    // done before save so that the new commit does not build on an unfinished import.
    LX_TRY_VOID(git::repair_import(*repository, work));
    LX_TRY_VOID(save(*repository, snippet));
    // Listed after the save and still under the lock, so the answer includes the new snippet and
    // no other library command can come between. The event follows only when the listing worked,
    // and failing to send it does not fail the command.
    auto listed = LX_TRY(list(*repository, build_info::enabled("editor.snippets.builtIn"), true));
    (void)app.emit_all(CHANGED_EVENT, nullptr);
    return listed;
}

} // namespace snippets
