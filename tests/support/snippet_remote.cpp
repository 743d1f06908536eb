/*
 * Builds bare repositories directly from libgit2 objects, with no work tree, and serves them over
 * HTTPS by starting git's CGI program once per request. make_bare_remote turns a flat list of
 * paths into nested trees under a single commit. GitHttpServer ties each repository's addresses to
 * a handler that hands the recorded request to http_backend and returns the parsed answer. The
 * handlers share one Impl, whose scratch folder holds the request and answer files. Repositories
 * must exist before the server is constructed, since the routes are set up once, there.
 */
#include "support/snippet_remote.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <git2.h>

#include "git/config_files.h"
#include "git/impl.h"
#include "support/fake_http_server.h"
#include "support/random.h"

extern char **environ;

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// libgit2 signals failure with a negative code and keeps the reason in a per-thread last error, so
// this must run right after the call it checks.
void check(int rc, const char *what) {
    if (rc < 0) {
        const git_error *e = git_error_last();
        throw std::runtime_error(std::string(what) + ": " + (e && e->message ? e->message : "?"));
    }
}

// A tree of the entries directly under `prefix`, folders built recursively.
git_oid build_tree(git_repository *repo, const std::vector<RemoteFile> &files, const std::string &prefix) {
    // Each level scans the whole list and keeps what starts with `prefix`, which must be empty or
    // end in a slash. For `a/b.md` the top level sees `a/b.md` and notes folder `a`; the call with
    // prefix `a/` sees `b.md` and stores the blob.
    git_treebuilder *builder = nullptr;
    check(git_treebuilder_new(&builder, repo, nullptr), "treebuilder");
    std::map<std::string, std::vector<RemoteFile>> folders;
    for (const auto &file : files) {
        if (!file.path.starts_with(prefix))
            continue;
        std::string rest = file.path.substr(prefix.size());
        auto slash = rest.find('/');
        if (slash != std::string::npos) {
            // Only the key matters: the map folds several files of one folder into one name, so
            // its subtree is built and inserted once.
            folders[rest.substr(0, slash)];
            continue;
        }
        git_oid blob;
        check(git_blob_create_from_buffer(&blob, repo, file.content.data(), file.content.size()), "blob");
        auto mode = file.mode ? git_filemode_t(file.mode) : GIT_FILEMODE_BLOB;
        check(git_treebuilder_insert(nullptr, builder, rest.c_str(), &blob, mode), "insert");
    }
    for (const auto &[name, unused] : folders) {
        // The subtree is written first because the parent's entry needs its id. The recursion ends
        // because each level uses up one folder of the path.
        git_oid sub = build_tree(repo, files, prefix + name + "/");
        check(git_treebuilder_insert(nullptr, builder, name.c_str(), &sub, GIT_FILEMODE_TREE), "insert tree");
    }
    git_oid tree;
    check(git_treebuilder_write(&tree, builder), "write tree");
    git_treebuilder_free(builder);
    return tree;
}

} // namespace

void make_bare_remote(const fs::path &folder, const std::vector<RemoteFile> &files) {
    git::ensure_libgit2();
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    options.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH;
    // HEAD names this branch whatever git's own default is. It must match the reference the commit
    // below creates, or a clone would find no commit behind HEAD.
    options.initial_head = "main";
    git_repository *repo = nullptr;
    check(git_repository_init_ext(&repo, folder.c_str(), &options), "init");
    if (!files.empty()) {
        git_oid tree_id = build_tree(repo, files, "");
        git_tree *tree = nullptr;
        check(git_tree_lookup(&tree, repo, &tree_id), "tree");
        git_signature *who = nullptr;
        check(git_signature_now(&who, "Maker", "maker@example.com"), "signature");
        git_oid commit;
        // The final 0 is the number of parents. A root commit fits only a branch that does not
        // exist yet: libgit2 refuses it when "main" already has a tip, so a second call with files
        // on the same folder throws.
        check(git_commit_create_v(&commit, repo, "refs/heads/main", who, who, nullptr, "Built-in snippets",
                                  tree, 0),
              "commit");
        git_signature_free(who);
        git_tree_free(tree);
    }
    git_repository_free(repo);
}

// The name goes between the quotes unescaped, so it must hold no quote, backslash or line break.
std::string snippet_file(std::string_view name, std::string_view text) {
    return "+++\nname = \"" + std::string(name) + "\"\n+++\n" + std::string(text);
}

std::string git_in(const fs::path &folder, const std::string &args) {
    // `args` reaches the shell unchanged, so callers can quote and pipe in it; the folder's path
    // must hold no single quote. The exit status is not reported: a command that fails shows only
    // in what it printed.
    std::string command =
        "cd '" + folder.string() + "' && HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git " + args;
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    char buffer[4096];
    for (std::size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    if (pipe)
        pclose(pipe);
    return out;
}

std::string file_url(const fs::path &folder) {
    return "file://" + folder.string();
}

void clone_into(const std::string &url, const fs::path &folder) {
    git::ensure_libgit2();
    // Only the parent is made here; git_clone creates the folder itself and refuses one that
    // already has content.
    fs::create_directories(folder.parent_path());
    git_repository *repo = nullptr;
    check(git_clone(&repo, url.c_str(), folder.c_str(), nullptr), "clone");
    git_repository_free(repo);
}

void git_config_from(const fs::path &home) {
    git::ensure_libgit2();
    git::confine_user_configuration(home);
}

fs::path write_test_authority(const fs::path &folder) {
    fs::path file = folder / "test-authority.pem";
    // The stream is a temporary, closed at the end of this statement, so the file is complete when
    // its path is returned.
    std::ofstream(file) << test_authority_pem();
    return file;
}

namespace {

// One CGI run of git's smart-HTTP backend: the request body on standard input, the CGI answer
// (headers, blank line, body) read back from standard output.
Reply http_backend(const fs::path &projects, const fs::path &scratch, const RecordedRequest &request) {
    // All requests share the scratch folder; the random part keeps the files of overlapping ones
    // apart.
    std::string id = support::random_text(8);
    fs::path in = scratch / ("in-" + id), out = scratch / ("out-" + id);
    std::ofstream(in, std::ios::binary) << request.body;
    // This is the child's whole environment; nothing of the test's own is passed on. git joins
    // PATH_INFO to the project root: `/p` and `/lib/info/refs` give `/p/lib/info/refs`.
    // GIT_HTTP_EXPORT_ALL lets it serve repositories that lack the export marker file.
    std::vector<std::string> env = {"GIT_PROJECT_ROOT=" + projects.string(),
                                    "GIT_HTTP_EXPORT_ALL=1",
                                    "REQUEST_METHOD=" + request.method,
                                    "PATH_INFO=" + request.path,
                                    "QUERY_STRING=" + request.query,
                                    "CONTENT_LENGTH=" + std::to_string(request.body.size()),
                                    "HOME=" + scratch.string(),
                                    "PATH=/usr/bin:/bin",
                                    "GIT_CONFIG_NOSYSTEM=1"};
    if (auto type = header(request, "Content-Type"))
        env.push_back("CONTENT_TYPE=" + *type);
    // Carries the client's wish for a newer protocol version; without it git answers in the oldest
    // one.
    if (auto protocol = header(request, "Git-Protocol"))
        env.push_back("GIT_PROTOCOL=" + *protocol);
    // The pointers lead into the strings of `env`, so nothing may be added to it from here until
    // the spawn.
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = "/usr/lib/git-core/git-http-backend";
    char *argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files instead of pipes: neither side can block on the other, however large the pack.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The answer is complete only once the child has ended. If it could not be started, the answer
    // stays empty and becomes the 500 below.
    int status = 0;
    if (rc == 0)
        waitpid(pid, &status, 0);
    std::ifstream stream(out, std::ios::binary);
    std::string answer((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    fs::remove(in);
    fs::remove(out);

    Reply reply;
    reply.content_type = "";
    // The headers end at the first blank line, with either kind of line ending; `skip` is the
    // length of that separator, so the body starts right after it.
    auto end = answer.find("\r\n\r\n");
    std::size_t skip = 4;
    if (end == std::string::npos) {
        end = answer.find("\n\n");
        skip = 2;
    }
    if (end == std::string::npos)
        return Reply{500, "no CGI answer", "text/plain"};
    std::istringstream headers(answer.substr(0, end));
    for (std::string line; std::getline(headers, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        // Status is a CGI header, not an HTTP one, so it sets the code and is not passed on. From
        // `404 Not Found`, stoi takes 404 and stops at the space.
        if (name == "Status")
            reply.status = std::stoi(value);
        else if (name == "Content-Type")
            reply.content_type = value;
        else
            reply.headers.emplace_back(name, value);
    }
    reply.body = answer.substr(end + skip);
    return reply;
}

} // namespace

// The server comes last so that it is destroyed first, while the folders its handlers use still
// exist.
struct GitHttpServer::Impl {
    fs::path projects;
    TempDir scratch;
    FakeHttpServer server{FakeHttpServer::Scheme::https};
};

GitHttpServer::GitHttpServer(fs::path projects) : impl_(std::make_unique<Impl>()) {
    impl_->projects = std::move(projects);
    for (const auto &entry : fs::directory_iterator(impl_->projects)) {
        std::string base = "/" + entry.path().filename().string();
        auto serve = [impl = impl_.get()](const RecordedRequest &request) {
            return http_backend(impl->projects, impl->scratch.path(), request);
        };
        // A clone or fetch needs these two: the list of references, then the pack. A push would
        // post to git-receive-pack, which has no route.
        impl_->server.on("GET", base + "/info/refs", serve);
        impl_->server.on("POST", base + "/git-upload-pack", serve);
    }
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
GitHttpServer::~GitHttpServer() = default;

std::string GitHttpServer::url(const std::string &name) const {
    return impl_->server.origin() + "/" + name;
}

} // namespace testing_support
