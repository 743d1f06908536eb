#pragma once
// Images brought into editor windows from the desktop: checked on the blocking pool, kept on disk
// as image drafts of their window, queued for the window's page, which takes them, reads them
// again and forgets them. Drafts nothing refers to any more are pruned.
//
// Lock order of ImageImports: `delivery` before `drafts`; `queues` before `drafts`. Nothing takes
// `drafts` and then another member, `queues` and `delivery` are never held together, and
// `focused` is always taken alone.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/clipboard.h"
#include "platform/imaging.h"
#include "platform/shell.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace image_import {

namespace fs = std::filesystem;

inline constexpr std::uint64_t IMAGE_LIMIT = 67'108'864;  // bytes of one image
inline constexpr std::uint64_t SVG_LIMIT = 2'097'152;     // bytes of one SVG
inline constexpr std::uint64_t SIDE_LIMIT = 32'768;       // pixels of either side
inline constexpr std::uint64_t AREA_LIMIT = 64'000'000;   // pixels of the whole image
inline constexpr std::uint64_t DRAFT_LIMIT = 100'663'296; // bytes of a draft file
inline constexpr std::size_t DATA_URL_LIMIT = 89'478'489; // base64 characters of a data URL
inline constexpr std::size_t STEM_LIMIT = 180;            // characters of an offered name's stem
inline constexpr std::size_t QUEUE_LIMIT = 32;            // imports waiting in one window
inline constexpr std::string_view DRAFT_PREFIX = "image-draft://";
inline constexpr std::string_view EVENT = "lanternix:image-imports";

// ---- Records

// One queued import: an accepted image (`kind` "image") or a refusal (`kind` "error").
struct Import {
    enum class Kind { image, error };
    Kind kind = Kind::image;
    std::string id;     // image: its draft
    std::string name;   // image: the file name offered for it
    std::string data;   // image: a data URL
    std::string source; // image: "windowDrop", "clipboard" or "dock"
    std::string reason; // error: the error code

    static Import error(std::string reason) { return Import{Kind::error, {}, {}, {}, {}, std::move(reason)}; }
};
void to_json(support::Json &json, const Import &import);

// A draft file and the reply of read_image_draft.
struct ImageDraft {
    std::string id;
    std::string name;
    std::string data;
};
void to_json(support::Json &json, const ImageDraft &draft);
// The object form (unknown keys skipped; a missing or repeated field refused) or an array of the
// three strings in order.
Result<ImageDraft> parse_draft(std::string_view text);

// ---- State

struct ImageImports {
    // Per window, the imports its page has not taken yet, in arrival order.
    support::Guarded<std::map<std::string, std::vector<Import>, std::less<>>> queues;
    // Per window, the draft ids this run created or read for it: pruning keeps their files.
    support::Guarded<std::map<std::string, std::set<std::string>, std::less<>>> drafts;
    // Held while one image is checked and stored, so that one image at a time is decoded.
    support::Guarded<std::monostate> delivery;
    // The last focused editor window, kept after it closes (readers check it still exists).
    support::Guarded<std::optional<std::string>> focused;
};

// ---- Gates

// "workspace.assetPreview.import.enabled" and "workspace.assetPreview.import.<name>" both on, else
// "image_import_disabled". Names: "enabled", "windowDrop", "clipboard", "dock".
Status require(std::string_view name);
// Windows that take images: `main`, and project, e-mail and detached-tab windows of enabled kinds.
bool is_editor_window(std::string_view label);
// The import is on, the label is an editor window's and that window exists.
Status context(shell::App &app, std::string_view label);

// ---- Formats

struct Format {
    std::string_view subtype;   // of the data URL: "png", "jpeg", "svg+xml", "x-icon" ...
    std::string_view extension; // "png", "jpg", "svg", "ico" ...
};
// The format by the bytes' signature; none for anything else, the empty buffer included.
std::optional<Format> format(std::string_view bytes);
// The decoder that reads a format found by `format`.
platform::imaging::Codec codec_of(const Format &format);
// The decoder for bytes whose signature test gave `found`: that format's, else TIFF or HEIF when
// their own loaders recognise the bytes, else none.
std::optional<platform::imaging::Codec> codec_for(std::string_view bytes, const std::optional<Format> &found);

struct DecodedImage {
    std::string bytes;
    std::string extension;
};
// An image data URL back to its bytes, checked against the subtype it declares:
// "image_import_invalid" or "image_import_too_large".
Result<DecodedImage> decode(std::string_view data_url);
std::string data_url(std::string_view bytes, const Format &format);

// Whether the path's extension (any letter case) is one the import takes from the desktop.
bool is_image_path(std::string_view path);
// Whether the open requests keep a file opened from the desktop: image files go to the image import
// (while it takes them from the Dock) and ".eml" files to their own import.
bool keeps_open_request(std::string_view path);

// ---- Checks of delivered bytes

struct CheckedImage {
    std::string bytes; // converted to PNG when the signature test did not know the format
    Format format;
};
// The delivered bytes against the limits and the decoder, header first and pixels only after the
// size passed: "image_import_invalid" or "image_import_too_large".
Result<CheckedImage> check(std::string bytes);
// The file name offered for an image delivered under `name_path`.
std::string offered_name(const fs::path &name_path, const Format &format);

// ---- Drafts on disk

// "image-drafts" in the application data folder; "image_import_read" when there is none.
Result<fs::path> directory(shell::App &app);
// folder/label/<id>.json for a label of ASCII letters, digits and "-" and an id that parses as a
// UUID (written canonically); "image_import_read" otherwise.
Result<fs::path> cache_file(const fs::path &folder, std::string_view label, std::string_view id);
Result<ImageDraft> read_cache(const fs::path &folder, std::string_view label, std::string_view id);
using KnownDrafts = support::Guarded<std::map<std::string, std::set<std::string>, std::less<>>>;
// A new draft with a fresh id, registered in `drafts` for the window before it is written.
Result<ImageDraft> store(const fs::path &folder, std::string_view label, std::string_view name,
                         std::string_view data, KnownDrafts &drafts);
// Deletes one draft (a missing file is success) and forgets its id for the window.
Status forget(shell::App &app, std::string_view label, std::string_view id);
// Copies the draft named by `reference` ("image-draft://" + id) from one window to another and
// answers the copy's reference.
Result<std::string> clone_draft(shell::App &app, std::string_view source, std::string_view target,
                                std::string_view reference);
// Deletes the window's drafts that neither its untitled recovery file, its detached-tab record
// nor (unless `forget_window`) this run refers to. Never fails.
void prune_window(shell::App &app, std::string_view label, bool forget_window);
// At exit: prunes every window the import state knows, forgetting each.
void cleanup(shell::App &app);

// ---- Queue and delivery

// Appends the record to the window's queue (at most QUEUE_LIMIT) and tells the window. Any thread.
void queue(shell::App &app, std::string_view label, Import import);
// Checks and stores one image for the window and hands the outcome to the main thread, which
// queues it. Runs on the blocking pool.
void deliver(shell::App &app, std::string label, std::string bytes, fs::path name_path, std::string source);
// Image bytes in hand (pasteboard, drop data): one delivery task named "Image.png".
void spawn_bytes_delivery(shell::App &app, std::string label, std::string bytes, std::string source);
// Image files (dropped or opened): one task reads and delivers the first QUEUE_LIMIT image paths
// in order; a file that cannot be read becomes an error record.
void import_paths(shell::App &app, std::string label, std::vector<fs::path> paths, std::string source);

// ---- The desktop

inline constexpr std::size_t PROMISE_LIMIT = 32; // promise receivers considered in one drop
// Promised file types (uniform type identifiers) that make a promise acceptable when none of its
// file names is an image path.
inline constexpr std::string_view PROMISED_TYPES[] = {
    "public.png",   "public.jpeg",      "public.tiff",        "public.heic",         "public.heif",
    "public.image", "public.svg-image", "com.compuserve.gif", "org.webmproject.webp"};

// A new editor window takes drops of image data besides files (when drops of images are on).
void register_drop_types(shell::App &app, std::string_view label);
// The bytes of the first image type, in the clipboard's order of image types, among `offered`.
std::optional<std::string> pasteboard_bytes(const std::vector<platform::clipboard::Data> &offered);
// An editor window gained the focus: opened images go to it while no editor window has the focus.
void focus(shell::App &app, std::string_view label);
// A drop on a window: image files, else image data on the drag, else promised image files.
void handle_drop(shell::App &app, const shell::WindowEvent &event);
// Receives the acceptable promises of a drop, each into a temporary folder of its own that goes
// when its files have been read, and delivers the received images to the window.
void receive_promises(shell::App &app, std::string_view label,
                      const std::vector<std::shared_ptr<platform::clipboard::PromiseReceiver>> &promises);
// Image files opened from the desktop (file URLs), to the focused editor window, else the last
// focused one, else `main` (created when missing), which is then brought forward.
void open_documents(shell::App &app, const std::vector<std::string> &urls);
// Image files opened for one particular window.
void open_documents_to(shell::App &app, std::string_view label, const std::vector<std::string> &urls);

// ---- Paste

// Main thread. The Paste action: an image on the clipboard goes to the window (`target`, else the
// focused editor window, else `main`, created when missing); otherwise the window pastes as usual.
// Without a target, a focused tools or terminal window pastes as usual and the clipboard is not read.
void paste_for(shell::App &app, std::optional<std::string> target);
// The command: checks the gates and the window, then pastes into it from the main loop.
Status paste_clipboard_image(shell::App &app, std::string_view label);

// ---- Saving a draft

struct SavedImage {
    std::string path;
    std::optional<std::string> relative; // inside the window's project, "/"-separated
    std::string data;
};
void to_json(support::Json &json, const SavedImage &saved);
// The project a save refers to: the window's, checked against `root`; none for a window without a
// project and no root; "image_import_save" when a window with a project sent no root.
Result<std::optional<fs::path>> save_project(shell::App &app, std::string_view window,
                                             const std::optional<std::string> &root);
// Writes the draft's image to the path chosen in the dialog and grants it to the window.
Result<SavedImage> save_to(shell::App &app, std::string_view window, std::string_view id,
                           const fs::path &chosen, const std::optional<std::string> &root,
                           const std::vector<std::string> &protected_paths);

// ---- Commands

Result<std::vector<Import>> take_image_imports(shell::App &app, std::string_view label);
Result<ImageDraft> read_image_draft(shell::App &app, std::string_view label, std::string_view id);
Status forget_image_draft(shell::App &app, std::string_view label, std::string_view id);
// Asks for a target in the save dialog and saves there; none when the user cancels.
Result<std::optional<SavedImage>> save_image_draft(shell::App &app, std::string_view window,
                                                   std::string_view id, std::string_view filename,
                                                   const std::optional<std::string> &root,
                                                   const std::vector<std::string> &protected_paths,
                                                   std::string_view locale);

} // namespace image_import
