// Which road answers a repository's status, and why (status_road.h).
#include "git/status_road.h"

#include <cstdio>
#include <cstdlib>

#include "git/config_view.h"
#include "git/index.h"
#include "git/stat_rules.h"
#include "git/status_engine.h"

namespace git {

namespace {

// Set to anything, every status tells its road on standard error.
constexpr const char *DEBUG_VARIABLE = "_LANTERNIX_DEBUG_GIT_STATUS";

void debug_log(const std::string &where, const StatusRoad &road) {
    // The variable is looked up at each call, and the text is built only where it is set, so an
    // ordinary status pays for one lookup.
    if (std::getenv(DEBUG_VARIABLE))
        std::fprintf(stderr, "lanternix: git status of %s: %s\n", where.c_str(), describe(road).c_str());
}

std::string workdir_of(git_repository &repository) {
    const char *workdir = git_repository_workdir(&repository);
    // A bare repository has no working directory and is named by its git folder instead.
    std::string where = workdir ? workdir : git_repository_path(&repository);
    // "/srv/tree/" becomes "/srv/tree", while a lone "/" stays, since cutting it would leave no
    // name.
    if (where.size() > 1 && where.ends_with('/'))
        where.pop_back();
    return where;
}

// The plain road: none where it declines (why in `declined`); an empty inner value where `root` has
// no ".git".
std::optional<std::optional<std::vector<StatusItem>>>
plain_road(const std::filesystem::path &root, std::optional<Plain> &plain, std::string &declined) {
    switch (open_plain(root, plain, Layouts::Any)) {
    case Opened::NoRepository:
        // The outer value is set and the inner one empty: a settled "no repository here", which
        // callers must keep apart from the nullopt of a declined road, after which libgit2 is
        // still tried.
        return std::optional<std::optional<std::vector<StatusItem>>>(std::in_place);
    case Opened::Declined:
        declined = "a layout or setting only libgit2 opens";
        return std::nullopt;
    case Opened::Plain:
        break;
    }
    auto items = plain_items(*plain, true, &declined);
    if (!items)
        return std::nullopt;
    strip_marks(*items);
    return std::optional<std::optional<std::vector<StatusItem>>>(std::move(items));
}

} // namespace

// The plain road returns early, without a reason. The others append theirs, so a forced libgit2
// status reads, for instance, "libgit2 (libgit2's road asked for), in pieces, no verdicts
// (core.ignorecase)".
std::string describe(const StatusRoad &road) {
    std::string text;
    switch (road.road) {
    case Road::Plain:
        return "plain";
    case Road::Engine:
        text = "engine";
        break;
    case Road::Libgit2:
        text = "libgit2";
        break;
    }
    if (!road.reason.empty())
        text += " (" + road.reason + ")";
    if (road.road == Road::Libgit2) {
        text += road.pieces ? ", in pieces" : ", whole (" + road.whole + ")";
        text += road.verdicts ? ", with verdicts" : ", no verdicts (" + road.no_verdicts + ")";
    }
    return text;
}

// The first setting that rules the engine out is returned as the reason; nullopt means that none
// of them does.
std::optional<std::string> engine_declines(const ConfigSource &config, bool linked) {
    if (!is_false(config.text("core.fsmonitor")))
        return "core.fsmonitor";
    // Unset passes, and so does exactly "sha1"; other text declines.
    if (auto format = config.text("extensions.objectformat"); format && *format != "sha1")
        return "object format";
    if (!StatRules::known(config))
        return "core.checkStat";
    // The setting counts against the engine only together with `linked`.
    if (linked && config.text("core.worktree"))
        return "core.worktree";
    return std::nullopt;
}

std::optional<std::string> verdicts_declined(const IndexData *compared, const ConfigSource &config) {
    // Has to come first: the next check reads through the pointer.
    if (!compared)
        return "an index our reader cannot read";
    // libgit2 reads past what such an index tells.
    if (compared->incomplete)
        return "an index extension that changes what its entries say";
    // libgit2 would look the names up without regard to case.
    if (config.flag("core.ignorecase", false))
        return "core.ignorecase";
    return std::nullopt;
}

std::optional<std::string> walked_whole(const git_status_options &options, const IndexData *index,
                                        const char *workdir) {
    // The pieces, which only look at the working tree's half, fit only a list of that half alone.
    constexpr unsigned PIECE_FLAGS = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_INCLUDE_IGNORED |
                                     GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                                     GIT_STATUS_OPT_RECURSE_IGNORED_DIRS | GIT_STATUS_OPT_NO_REFRESH |
                                     GIT_STATUS_OPT_INCLUDE_UNREADABLE |
                                     GIT_STATUS_OPT_INCLUDE_UNREADABLE_AS_UNTRACKED;
    if (!index)
        return "an index our reader cannot read";
    if (!workdir)
        return "no working tree";
    // A zeroed options struct is turned away here too, since libgit2's zero value for `show` means
    // both halves.
    if (options.show != GIT_STATUS_SHOW_WORKDIR_ONLY)
        return "HEAD's side listed by libgit2 too";
    // One bit outside the mask is enough: with rename detection asked for, the masked flags are
    // not 0 and the tree is walked whole.
    if (options.pathspec.count != 0 || (options.flags & ~PIECE_FLAGS) != 0)
        return "a path filter or options a piece does not answer";
    return std::nullopt;
}

// Gives the plain road's three outcomes unchanged, but drops the reason for declining.
std::optional<std::optional<std::vector<StatusItem>>> plain_status_items(const std::filesystem::path &root) {
    std::optional<Plain> plain;
    std::string declined;
    return plain_road(root, plain, declined);
}

Result<std::optional<RoadAnswer>> answer_status(const std::filesystem::path &root) {
    RoadAnswer answer;
    std::optional<Plain> plain;
    // A reason for declining goes straight into the answer's road, which the later roads are then
    // given to write to.
    if (auto items = plain_road(root, plain, answer.road.reason)) {
        if (!*items)
            return std::optional<RoadAnswer>{};
        answer.items = std::move(**items);
        answer.plain = std::move(plain);
        debug_log(root.string(), answer.road);
        return std::optional(std::move(answer));
    }
    auto repository = LX_TRY(optional_repository(root));
    if (!repository)
        return std::optional<RoadAnswer>{};
    // Must run before the next line, which moves the handle it reads through into the answer.
    answer.items = LX_TRY(status_items(**repository, StatusEngine::Automatic, &answer.road));
    answer.repository = std::move(*repository);
    return std::optional(std::move(answer));
}

Result<std::vector<StatusItem>> status_items(git_repository &repository, StatusEngine engine,
                                             StatusRoad *road) {
    ensure_libgit2();
    StatusRoad own;
    // Callers that pass no `road` get a local one, so the code below writes without null checks
    // and the debug line still has its reason.
    StatusRoad &taken = road ? *road : own;
    if (engine == StatusEngine::Automatic) {
        taken.road = Road::Engine;
        // An empty result means the engine declined: its reason stays in `taken` and is shown
        // beside the libgit2 road. An error ends the call here instead, with no second try through
        // libgit2.
        if (auto native = LX_TRY(native_status(repository, &taken.reason))) {
            debug_log(workdir_of(repository), taken);
            return std::move(*native);
        }
    } else {
        taken.reason = "libgit2's road asked for";
    }
    taken.road = Road::Libgit2;
    auto items = libgit2_status(repository, taken);
    // A failed status is not logged; its error goes back to the caller as it is.
    if (items)
        debug_log(workdir_of(repository), taken);
    return items;
}

} // namespace git
