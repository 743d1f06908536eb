#pragma once
// The images of a window's chat: up to four PNG, JPEG or WebP images per window, sent by the page
// as data URLs, picked from the project or dropped onto the chat's drop area, each checked,
// named and remembered with what tells later whether it is still the same image (digest, project
// root, connection scope, file and branch). Image edits the assistant proposes are kept beside
// them until applied or forgotten.
//
// Lock order: the workspace entry (project::Workspace) and the connection scope are looked up
// before ChatImages is locked, never while it is held; ChatImages is held only for map lookups and
// updates, never across decoding, file reads or Git work.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cloud/connection_profiles.h"
#include "platform/imaging.h"
#include "project/standalone_files.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

struct git_repository;

namespace shell {
class App;
struct WindowEvent;
} // namespace shell
namespace chat {
struct ActiveTurns;
}
namespace chat_context {
struct AssistantImage;
}

namespace chat_images {

namespace fs = std::filesystem;
using support::Json;

inline constexpr std::size_t STORED_LIMIT = 4'000'000;   // bytes of one stored image
inline constexpr std::size_t DECODE_LIMIT = 20'000'000;  // bytes given to the image check
inline constexpr std::size_t DATA_URL_LIMIT = 5'600'000; // Base64 text of a data URL
inline constexpr std::uint32_t SIDE_LIMIT = 8192;        // decoder limit per side
inline constexpr std::uint64_t ALLOCATION_LIMIT = 134'217'728;
inline constexpr std::uint64_t PIXEL_LIMIT = 16'000'000;
inline constexpr std::size_t IMAGES_PER_WINDOW = 4;
inline constexpr std::size_t WINDOW_BYTES_LIMIT = 8'000'000;
inline constexpr std::size_t READ_LIMIT = 4'000'000;    // a project pick or a dropped file
inline constexpr std::size_t REREAD_LIMIT = 20'000'000; // the validity check's re-read
inline constexpr std::size_t NAME_CHARACTERS = 180;
inline constexpr std::size_t SESSION_LIMIT = 80;
inline constexpr std::size_t FORGET_LIMIT = 16;
inline constexpr std::size_t DROP_FILES_LIMIT = 4;
inline constexpr std::string_view EVENT = "lanternix:chat-images";

// The encoded bytes of an image, shared by every copy of the records that hold them.
using Bytes = std::shared_ptr<const std::string>;
Bytes share(std::string bytes);

// The drop area in logical window coordinates. Stored ones are finite with right > left and
// bottom > top.
struct DropRect {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};
// An object with the four keys (others ignored) or an array of four numbers; the error describes
// the argument ("missing field `left`").
Result<DropRect> read_drop_rect(const Json &value);

struct Input {
    std::string id;
    std::string name;               // at most 180 characters, ending in an image extension
    std::string digest;             // project::digest of bytes
    std::optional<fs::path> source; // canonical path of the file it was read from
    std::optional<fs::path> root;   // the window's project root when stored
    std::optional<std::string> git_head;
    std::optional<connection_profiles::Scope> scope;
    Bytes bytes;
    // What the image check found when it was stored; the bytes never change, so neither do these.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    platform::imaging::Codec codec = platform::imaging::Codec::Png;
};

struct Proposal {
    std::string id;
    Input input; // the stored image as it was when the edit started
    std::string prompt;
    std::optional<std::string> git_head;
    std::optional<connection_profiles::Scope> scope;
    Bytes edited; // in the stored image's format and pixel size
};

struct WindowImages {
    std::vector<std::string> pending; // stored by drops, not yet handed to the page
    std::optional<std::string> drop_session;
    DropRect drop_rect;
    std::unordered_map<std::string, Input> inputs;
    std::unordered_map<std::string, Proposal> proposals;
};

// Per window label; empty at start-up, an entry goes with its window.
struct ChatImages {
    support::Guarded<std::unordered_map<std::string, WindowImages>> windows;
};

// The page's view of an image: {"id", "name", "data"}.
struct Attachment {
    std::string id;
    std::string name;
    std::string data; // data URL
};
void to_json(support::Json &out, const Attachment &attachment);

// Decoded pixels, upright, with their size and format.
using Decoded = platform::imaging::Picture;

// Where a file sits in a Git repository: its path relative to the work folder, the open repository
// and the full name of the branch HEAD points at.
struct GitPoint {
    std::string relative;
    std::shared_ptr<git_repository> repository;
    std::string head;
};

// ---- Shared operations

using WindowMap = std::unordered_map<std::string, WindowImages>;
// The windows' image memory, locked: "chat_image_busy" when a holder failed while holding it.
Result<support::Guarded<WindowMap>::Lock> lock_windows(shell::App &app);

// The three general image-editing keys and "integrations.chat.assistant.imageEditing." + suffix:
// "chat_image_disabled".
Status require(std::string_view suffix);
// The window's project root; none for a window without a project when standalone editing is on,
// else "chat_workspace_changed"; the workspace's own errors.
Result<std::optional<fs::path>> workspace(shell::App &app, std::string_view window);
// "data:image/<png|jpeg|webp>;base64,..." by the content, or "chat_image_type".
Result<std::string> data(std::string_view bytes);
// The image check: "chat_image_limit" / "chat_image_type".
Result<Decoded> decode(std::string_view bytes);
// The image check without keeping the pixels: refuses what decode refuses, with the same errors.
struct Checked {
    platform::imaging::Codec codec = platform::imaging::Codec::Png;
    std::uint32_t width = 0; // upright
    std::uint32_t height = 0;
};
Result<Checked> check(std::string_view bytes);
// Stores an image for the window: its attachment, or an error code.
Result<Attachment> insert(shell::App &app, std::string_view window, std::optional<fs::path> source,
                          std::string_view name, Bytes bytes, bool queue);
Result<Attachment> attachment(const Input &input);
// Whether a stored image is still what it was: window, scope, memory, root, branch and file.
Status ensure_input(shell::App &app, std::string_view window, const Input &input);
// An absolute, canonical, regular file outside ".git", at most `limit` bytes: "chat_image_read". A
// file inside `root` (the window's project) is read beneath the folder the window holds, never
// through a link: the project's link error or "Project folder is unavailable" then say why not.
Result<std::string> read_path(const fs::path &path, std::uint64_t limit,
                              const std::optional<fs::path> &root = std::nullopt);
// A file read as `read_path` reads it, with the place it was read from: its folder opened once,
// beneath the project folder inside `root`, so the file written back is the file that was compared.
struct SourceRead {
    project::SavePlace place;
    std::string bytes;
};
Result<SourceRead> read_source(const fs::path &path, std::uint64_t limit,
                               const std::optional<fs::path> &root = std::nullopt);
// Where `path` sits in the repository found from its folder up: none without one (or outside its
// work folder, or with HEAD not on a branch); the refusal of a repository no handle may be had on
// (git::open_handle).
Result<std::optional<GitPoint>> git_point(const fs::path &path);
// The branch `git_point` gives for `path`; none for none and for a refusal alike.
std::optional<std::string> git_head(const fs::path &path);
// The display name a stored image gets for `name` and its format.
std::string display_name(std::string_view name, platform::imaging::Codec codec);

// ---- Commands (synchronous, on the calling window)

Result<Json> chat_image_take(shell::App &app, std::string_view window);
Status chat_image_forget(shell::App &app, std::string_view window, const std::vector<std::string> &ids);
Result<Attachment> chat_image_memory(shell::App &app, std::string_view window, std::string_view name,
                                     std::string_view image);
Result<Attachment> chat_image_project(shell::App &app, std::string_view window, std::string_view root,
                                      std::string_view path);
Status chat_image_drop_target(shell::App &app, std::string_view window, std::string_view session,
                              const std::optional<DropRect> &rect);

// ---- Hooks of the application's event handling

// Takes a file drop released inside the window's chat drop area: the files are read on the
// blocking pool and the outcome announced with EVENT. False sends the drop on to other handlers.
bool handle_drop(shell::App &app, const shell::WindowEvent &event);
// The destroyed window's images, proposals and drop area go.
void forget_window(shell::App &app, std::string_view label);

// The drop task: reads 1 to 4 dropped files, stores each as a pending drop, then emits EVENT with
// null or the first error code. `root` and `scope` are what the window had when the drop arrived.
void drop_paths(shell::App &app, std::string window, std::vector<fs::path> paths,
                Result<std::optional<fs::path>> root, Result<connection_profiles::Scope> scope);

// ---- Image edits by the assistant

inline constexpr std::size_t PROMPT_LIMIT = 4000;
inline constexpr std::size_t PROPOSALS_PER_WINDOW = 2;
inline constexpr std::size_t EDITED_LIMIT = 20'000'000;
inline constexpr std::size_t MODEL_IMAGE_LIMIT = 4'000'000;
inline constexpr std::uint32_t MODEL_SIDE = 1400;
inline constexpr std::size_t REPLY_LIMIT = 32'000'000;
inline constexpr std::size_t B64_LIMIT = 28'000'000;
inline constexpr std::size_t COMMIT_LINE_CHARACTERS = 120;
inline constexpr std::string_view EDIT_MODEL = "gpt-image-2.6-flare";

// The reply of an edit or an apply: {"id", "name", "path", "before", "after", "applied", "saveAs",
// "attachment", "warning", "commit"}.
struct ImageResult {
    std::string id;
    std::string name;
    std::optional<std::string> path;
    std::string before;
    std::string after;
    bool applied = false;
    bool saveAs = false;
    Attachment attachment;
    std::optional<std::string> warning;
    std::optional<std::string> commit;
};
void to_json(support::Json &out, const ImageResult &result);

// Whether the user's message asks for a change to an image (English and Spanish).
bool requested_edit(std::string_view message);
// The image request a turn carries: the request itself when it asks for an edit, else the earlier
// request the page sent back, kept only while it asks for an edit, is one of the conversation's
// user messages and the new request does not turn it down.
std::optional<std::string> carried_request(std::string_view request,
                                           const std::optional<std::string> &earlier,
                                           const std::vector<std::string> &user_messages);
// The answer's imageEdit checked: {"id", "prompt"} or "chat_image_request" /
// "chat_image_not_requested" / "chat_image_disabled".
Result<Json> edit_action(const Json &value, const std::vector<std::string> &ids, std::string_view message);
// The turn's images as the model sees them.
Result<std::vector<chat_context::AssistantImage>> vision(shell::App &app, std::string_view window,
                                                         const std::vector<std::string> &ids);
Result<Input> get_input(shell::App &app, std::string_view window, std::string_view id);
Result<ImageResult> prepare_result(shell::App &app, std::string_view window, std::string_view id,
                                   std::string_view prompt, std::string_view bytes,
                                   std::optional<connection_profiles::Scope> scope);
Status check_proposal(shell::App &app, std::string_view window, const Proposal &proposal);
Result<ImageResult> apply(shell::App &app, std::string_view window, const Proposal &proposal, bool confirmed,
                          const std::optional<fs::path> &location);
Result<ImageResult> result(const Proposal &proposal, const Input &input, bool applied,
                           std::optional<std::string> warning, std::optional<std::string> commit);
bool recoverable(const fs::path &path, std::string_view bytes);
// The new commit's id; none when nothing was committed. A commit that landed although the
// repository's own index could not be updated still answers its id, with the index's failure in
// `index_warning`.
Result<std::optional<std::string>> commit_image(const fs::path &path, std::string_view bytes,
                                                std::string_view message,
                                                std::optional<std::string> *index_warning = nullptr);

// The body of the image-edit request for an image: keys sorted, the prompt wrapped.
Result<std::string> edit_request_body(const Input &input, const Decoded &decoded, std::string_view prompt);
// The edited image's bytes from a successful reply body: "chat_image_response".
Result<std::string> read_edit_reply(std::string_view body);

// The two commands.
Result<ImageResult> chat_image_edit(shell::App &app, std::string_view window, chat::ActiveTurns &turns,
                                    std::string_view id, std::string_view prompt,
                                    const std::optional<std::string> &grant_context);
// The result, or null when the save dialog was cancelled.
Result<Json> chat_image_apply(shell::App &app, std::string_view window, std::string_view id, bool confirmed);

} // namespace chat_images
