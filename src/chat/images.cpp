/*
 * Takes in images for a window's chat, checks them, and keeps them in one locked map keyed by
 * window label. A data URL, a project pick and a dropped file all end in insert, which checks type
 * and size, works out name, digest and branch, and only then locks the map to store the record. A
 * drop starts in handle_drop, which tests the position and passes the files to drop_paths on the
 * blocking pool; the page collects the stored results with chat_image_take. Before a pending image
 * is handed over, ensure_input compares its record with the window, account, project, branch and
 * file as they are now. Code that calls ensure_input copies the records out first and releases the
 * map, because ensure_input locks it itself.
 */
#include "chat/images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "context/build_info.h"
#include "ipc/args.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "project/held_files.h"
#include "project/project.h"
#include "project/standalone_files.h"
#include "support/base64.h"
#include "support/random.h"
#include "support/utf8.h"

namespace chat_images {

namespace imaging = platform::imaging;
using imaging::Codec;

namespace {

// Scopes compare field by field; a failed lookup counts as no scope.
std::optional<connection_profiles::Scope> current_scope(std::string_view window) {
    auto scope = connection_profiles::Scope::current(window);
    if (!scope)
        return std::nullopt;
    return std::move(*scope);
}

bool same_root(const std::optional<fs::path> &a, const std::optional<fs::path> &b) {
    // Two absent roots count as the same, so images stored without a project stay valid while the
    // window has none; one absent root never matches a present one.
    if (!a || !b)
        return !a && !b;
    return project::same_path(*a, *b);
}

bool recognised_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    // A dot in first place starts a name, not an extension: ".png" is not recognised, and
    // display_name turns it into ".png.png" for a PNG.
    if (dot == std::string_view::npos || dot == 0)
        return false;
    std::string extension(name.substr(dot + 1));
    // Only ASCII letters are lowered, so the bytes of other UTF-8 characters pass through
    // unchanged and the locale plays no part.
    for (auto &c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "webp";
}

// The first `count` characters (code points) of UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    // Each round steps over one lead byte and then its continuation bytes (10xxxxxx), so the cut
    // never falls inside a character: with a count of 1, "é.png" gives the two bytes of "é".
    for (std::size_t n = 0; at < text.size() && n < count; ++n) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            ++at;
    }
    return text.substr(0, at);
}

const char *extension_of(Codec codec) {
    return codec == Codec::Jpeg ? "jpg" : codec == Codec::Webp ? "webp" : "png";
}

} // namespace

// The map stays locked for as long as the returned lock lives. Callers that go on to read files or
// look up the workspace put it in an inner block so that it ends first. An app without ChatImages
// state gives the same error as a lock that could not be had.
Result<support::Guarded<WindowMap>::Lock> lock_windows(shell::App &app) {
    auto *images = app.try_state<ChatImages>();
    if (!images)
        return fail("chat_image_busy");
    auto held = images->windows.lock();
    if (!held)
        return fail("chat_image_busy");
    return std::move(*held);
}

// The text is const once shared, so a copy of an Input made under the lock can still be read after
// the lock is gone.
Bytes share(std::string bytes) {
    return std::make_shared<const std::string>(std::move(bytes));
}

Result<DropRect> read_drop_rect(const Json &value) {
    DropRect rect;
    // Runs parallel to NAMES, and its order is also the order of the array form, so the two lists
    // must change together. Only the shape is checked here; chat_image_drop_target tests that the
    // numbers are finite and in order.
    double *fields[] = {&rect.left, &rect.top, &rect.right, &rect.bottom};
    static constexpr std::string_view NAMES[] = {"left", "top", "right", "bottom"};
    if (value.is_array()) {
        if (value.size() != 4)
            return fail("invalid length " + std::to_string(value.size()) +
                        ", expected struct Rect with 4 elements");
        for (std::size_t i = 0; i < 4; ++i) {
            if (!value[i].is_number())
                return fail(ipc::invalid_type(value[i], "f64"));
            *fields[i] = value[i].get<double>();
        }
        return rect;
    }
    if (!value.is_object())
        return fail(ipc::invalid_type(value, "struct Rect"));
    // Fields are tried in the order of NAMES and the first bad one is reported: {"top": 1} fails
    // with "missing field `left`".
    for (std::size_t i = 0; i < 4; ++i) {
        auto it = value.find(NAMES[i]);
        if (it == value.end())
            return fail("missing field `" + std::string(NAMES[i]) + "`");
        if (!it->is_number())
            return fail(ipc::invalid_type(*it, "f64"));
        *fields[i] = it->get<double>();
    }
    return rect;
}

void to_json(support::Json &out, const Attachment &attachment) {
    out = support::Json::object();
    out["id"] = attachment.id;
    out["name"] = attachment.name;
    out["data"] = attachment.data;
}

// ---- Shared operations

Status require(std::string_view suffix) {
    // The suffix "enabled" gives the first general key again, so chat_image_take and
    // chat_image_forget need just the three general keys, while "attachments.project" adds a
    // fourth.
    const std::string key = "integrations.chat.assistant.imageEditing." + std::string(suffix);
    if (!build_info::enabled("integrations.chat.assistant.imageEditing.enabled") ||
        !build_info::enabled("integrations.chat.enabled") ||
        !build_info::enabled("integrations.chat.assistant.enabled") || !build_info::enabled(key))
        return fail("chat_image_disabled");
    return {};
}

Result<std::optional<fs::path>> workspace(shell::App &app, std::string_view window) {
    auto *projects = app.try_state<project::Workspace>();
    if (!projects)
        return fail("chat_workspace_changed");
    std::optional<fs::path> root;
    {
        // The root is copied to a variable outside this block, so the workspace entry is released
        // before the function goes on.
        auto entry = LX_TRY(projects->lock(window));
        root = entry.root();
    }
    // An empty optional returned further down is a success meaning "no project". Callers have to
    // tell it apart from an error, as chat_image_project does by refusing it.
    if (root)
        return root;
    if (build_info::enabled("integrations.chat.assistant.imageEditing.standalone"))
        return std::optional<fs::path>();
    return fail("chat_workspace_changed");
}

Result<std::string> data(std::string_view bytes) {
    // The type comes from the bytes, not from a name or a claimed type. The MIME name is "jpeg",
    // whereas extension_of writes "jpg".
    const auto codec = imaging::sniff(bytes);
    if (!codec)
        return fail("chat_image_type");
    const char *type = *codec == Codec::Webp ? "webp" : *codec == Codec::Jpeg ? "jpeg" : "png";
    return std::string("data:image/") + type + ";base64," + support::base64_encode(bytes);
}

namespace {

Result<Codec> decodable_type(std::string_view bytes) {
    // The size is tested first, so oversized input is refused before its content is looked at.
    if (bytes.size() > DECODE_LIMIT)
        return fail("chat_image_limit");
    const auto codec = imaging::sniff(bytes);
    if (!codec || (*codec != Codec::Png && *codec != Codec::Jpeg && *codec != Codec::Webp))
        return fail("chat_image_type");
    return *codec;
}

// A decoder that cannot be loaded says nothing about the image: the user is told which it is.
std::unexpected<std::string> refused(const std::string &error) {
    if (error == imaging::UNAVAILABLE)
        return fail(std::string(imaging::UNAVAILABLE));
    return fail("chat_image_type");
}

Status pixels_within(std::uint64_t width, std::uint64_t height) {
    // The side limit alone would let through 8192 x 8192 = 67,108,864 pixels, so the area is
    // limited too: 4000 x 4000 is exactly 16,000,000 and passes, 4001 x 4000 does not. A side of
    // zero makes the product zero and is refused.
    const std::uint64_t pixels = width * height;
    if (pixels == 0 || pixels > PIXEL_LIMIT)
        return fail("chat_image_limit");
    return {};
}

} // namespace

// Type and byte size are settled before the decoder runs, and the decoder gets the side and
// allocation limits. The pixel count is tested last because the dimensions come from its result.
Result<Decoded> decode(std::string_view bytes) {
    const Codec codec = LX_TRY(decodable_type(bytes));
    auto decoded = imaging::decode_picture(bytes, codec, {SIDE_LIMIT, ALLOCATION_LIMIT});
    if (!decoded)
        return refused(decoded.error());
    LX_TRY_VOID(pixels_within(decoded->width, decoded->height));
    return std::move(*decoded);
}

// Keep the steps and limits in line with decode: insert stores an image on this result alone, and
// a later edit relies on decode accepting the same bytes.
Result<Checked> check(std::string_view bytes) {
    const Codec codec = LX_TRY(decodable_type(bytes));
    auto header = imaging::check_picture(bytes, codec, {SIDE_LIMIT, ALLOCATION_LIMIT});
    if (!header)
        return refused(header.error());
    LX_TRY_VOID(pixels_within(header->width, header->height));
    return Checked{codec, static_cast<std::uint32_t>(header->width), static_cast<std::uint32_t>(header->height)};
}

std::string display_name(std::string_view name, Codec codec) {
    // The last component of the name read as a path: trailing separators and "." say nothing.
    std::string_view last;
    std::string_view rest = name;
    // Walks the components from the end and stops at the first that says something: "a/b.png/./"
    // yields "", then ".", then "b.png". Each round shortens rest, and a part without a slash
    // empties it, so the loop ends.
    while (!rest.empty()) {
        const auto slash = rest.rfind('/');
        std::string_view part = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
        if (part.empty() || part == ".")
            continue;
        last = part;
        break;
    }
    std::string out;
    // A name with nothing usable in it, such as "", "..", or bytes that are not UTF-8, becomes
    // "Image", and then "Image.png" for a PNG.
    if (last.empty() || last == ".." || !support::is_utf8(last))
        out = "Image";
    else
        out = std::string(first_characters(last, NAME_CHARACTERS));
    // Tested after the cut, so a long name that lost its extension gets one from the codec. A
    // recognised extension is kept even if the content has another format: "photo.png" holding a
    // JPEG stays "photo.png".
    if (!recognised_extension(out)) {
        out += '.';
        out += extension_of(codec);
    }
    return out;
}

Result<Attachment> attachment(const Input &input) {
    // The data URL is encoded afresh from the stored bytes on each call; input.bytes must not be
    // null.
    auto data = LX_TRY(chat_images::data(*input.bytes));
    return Attachment{input.id, input.name, std::move(data)};
}

Result<Attachment> insert(shell::App &app, std::string_view window, std::optional<fs::path> source,
                          std::string_view name, Bytes bytes, bool queue) {
    // The pointer must not be null. This limit is lower than DECODE_LIMIT, so the check below is
    // never given more than 4,000,000 bytes from here.
    if (bytes->size() > STORED_LIMIT)
        return fail("chat_image_limit");
    // Only the size and format are kept: the pixels are decoded again when an edit needs them.
    const Checked decoded = LX_TRY(check(*bytes));
    const std::string shown = display_name(name, decoded.codec);
    const std::optional<fs::path> root = LX_TRY(workspace(app, window));
    const std::optional<connection_profiles::Scope> scope = current_scope(window);

    // The repository lookup, the digest and the data URL need no lock: done first, so that a drop
    // on the event thread never waits behind them.
    Input input;
    input.name = shown;
    input.digest = project::digest(*bytes);
    input.source = source;
    input.root = root;
    // Without a source there is no branch to remember, and ensure_input returns before comparing
    // one.
    if (source)
        input.git_head = git_head(*source);
    input.scope = scope;
    input.bytes = bytes;
    input.width = decoded.width;
    input.height = decoded.height;
    input.codec = decoded.codec;
    const std::string url = LX_TRY(chat_images::data(*bytes));

    auto windows = LX_TRY(lock_windows(app));
    // Creates the window's entry on its first image. The lock taken above is held until the
    // function returns, so the limits are tested and the image stored in one step.
    WindowImages &entry = (*windows)[std::string(window)];
    // Images of another project or account go; their ids stay in pending and proposals, where
    // later lookups skip them.
    std::erase_if(entry.inputs, [&](const auto &item) {
        return !same_root(item.second.root, root) || item.second.scope != scope;
    });
    std::string id;
    // A file that is already stored keeps its id: picking or dropping it again replaces the record
    // and uses no further slot. An image without a source gets a new id each time, even for equal
    // bytes.
    if (source) {
        for (const auto &[key, stored] : entry.inputs)
            if (stored.source && project::same_path(*stored.source, *source) &&
                same_root(stored.root, root)) {
                id = key;
                break;
            }
    }
    if (id.empty())
        id = support::uuid_v4();
    // The new image is counted first and the record it replaces is skipped, so a replacement is
    // not counted twice. With four images of 1,500,000 bytes, replacing one by 3,000,000 gives 3
    // others and 7,500,000 bytes in total, which fits; a fifth image would find 4 others and be
    // refused.
    std::size_t others = 0, total = bytes->size();
    for (const auto &[key, stored] : entry.inputs) {
        if (key == id)
            continue;
        ++others;
        total += stored.bytes->size();
    }
    // A refusal here leaves an earlier version of the same file stored as it was, but the images
    // removed above for another project or account stay removed.
    if (others > IMAGES_PER_WINDOW - 1 || total > WINDOW_BYTES_LIMIT)
        return fail("chat_image_limit");
    input.id = id;
    entry.inputs[id] = std::move(input);
    // A file dropped twice before the page asks is queued once, since both drops share an id.
    if (queue && std::find(entry.pending.begin(), entry.pending.end(), id) == entry.pending.end())
        entry.pending.push_back(id);
    return Attachment{id, shown, url};
}

Result<SourceRead> read_source(const fs::path &path, std::uint64_t limit,
                               const std::optional<fs::path> &root) {
    const auto refused = [] { return fail("chat_image_read"); };
    // Refuses a path with a component that is exactly ".git", before anything is opened; ".github"
    // passes.
    for (const auto &part : path)
        if (part == ".git")
            return refused();
    // The test uses the normalised path, so ".." cannot make an outside file look like a project
    // file: with root /p, "/p/../q/a.png" becomes "/q/a.png" and falls to the stricter rule below.
    if (const fs::path normal = path.lexically_normal();
        root && path.is_absolute() && project::path_within(normal, *root)) {
        // A project file is read through the folder the window holds, so a folder of the project
        // swapped for a link cannot hand over a file from elsewhere as the project's.
        auto read = [&]() -> Result<SourceRead> {
            // Inside the lambda LX_TRY returns from the lambda only, so both failures reach the
            // test after it, which passes on the project's own refusals and turns the others into
            // "chat_image_read".
            auto place =
                LX_TRY(project::project_file_place(*root, normal.lexically_relative(*root).generic_string()));
            auto bytes = LX_TRY(project::read_placed(place, limit));
            return SourceRead{std::move(place), std::move(bytes)};
        }();
        if (!read && !project::held_refusal(read.error()))
            return refused();
        return read;
    }
    if (!path.is_absolute())
        return refused();
    // The path given must be the canonical one already (no link, no ".."), and the file is read in
    // the folder opened to check it.
    auto place = project::place_among({}, path);
    if (!place || !project::same_path(place->path, path))
        return refused();
    auto bytes = project::read_placed(*place, limit);
    if (!bytes)
        return refused();
    return SourceRead{std::move(*place), std::move(*bytes)};
}

Result<std::string> read_path(const fs::path &path, std::uint64_t limit,
                              const std::optional<fs::path> &root) {
    return LX_TRY(read_source(path, limit, root)).bytes;
}

// Runs the cheap tests first and reads the file last. The caller must not hold the window map,
// which is locked here for a short lookup and released before the workspace, Git and file work.
Status ensure_input(shell::App &app, std::string_view window, const Input &input) {
    if (!app.has_window(window))
        return fail("chat_workspace_changed");
    if (current_scope(window) != input.scope)
        return fail("lanternix_profile_changed");
    {
        auto windows = LX_TRY(lock_windows(app));
        auto entry = windows->find(std::string(window));
        if (entry == windows->end())
            return fail("chat_image_missing");
        auto stored = entry->second.inputs.find(input.id);
        // The id alone is not enough: insert may have stored newer bytes under the same id since
        // the caller made its copy.
        if (stored == entry->second.inputs.end() || stored->second.digest != input.digest)
            return fail("chat_image_missing");
    }
    const auto root = LX_TRY(workspace(app, window));
    if (!same_root(root, input.root))
        return fail("chat_workspace_changed");
    // An image that came as a data URL has no file behind it, so the tests so far are all it
    // needs.
    if (!input.source)
        return {};
    if (git_head(*input.source) != input.git_head)
        return fail("chat_image_changed");
    // This limit is above READ_LIMIT so that a file that has grown is still recognised as changed:
    // one that went from 3 MB to 10 MB is read, its digest differs and the answer is
    // "chat_image_changed", not a read error.
    auto bytes = LX_TRY(read_path(*input.source, REREAD_LIMIT, input.root));
    if (project::digest(bytes) != input.digest)
        return fail("chat_image_changed");
    return {};
}

// ---- Commands

Result<Json> chat_image_take(shell::App &app, std::string_view window) {
    LX_TRY_VOID(require("enabled"));
    std::vector<std::string> taken;
    std::vector<Input> copies;
    {
        auto windows = LX_TRY(lock_windows(app));
        WindowImages &entry = (*windows)[std::string(window)];
        taken = entry.pending;
        // Ids whose image is gone are passed over here but stay in taken, so the clean-up at the
        // end drops them from pending too.
        for (const auto &id : taken)
            if (auto it = entry.inputs.find(id); it != entry.inputs.end())
                copies.push_back(it->second);
    }
    // The reply is built before pending is cleared, so that a failure loses no image the page has
    // not seen: the same ids are offered again by the next call.
    Json reply = Json::array();
    for (const auto &input : copies) {
        // An image that is no longer valid is left out of the reply without failing the call. Its
        // id still leaves pending, so it is not offered again.
        if (!ensure_input(app, window, input))
            continue;
        reply.push_back(LX_TRY(attachment(input)));
    }
    // The map was unlocked in between, so the entry is looked up again, and with find, which does
    // not recreate it for a window that has closed. Only the ids in taken go; a new image queued
    // meanwhile waits for the next call.
    auto windows = LX_TRY(lock_windows(app));
    if (auto entry = windows->find(std::string(window)); entry != windows->end())
        std::erase_if(entry->second.pending, [&](const std::string &id) {
            return std::find(taken.begin(), taken.end(), id) != taken.end();
        });
    return reply;
}

Status chat_image_forget(shell::App &app, std::string_view window, const std::vector<std::string> &ids) {
    LX_TRY_VOID(require("enabled"));
    auto windows = LX_TRY(lock_windows(app));
    auto entry = windows->find(std::string(window));
    if (entry == windows->end())
        return {};
    WindowImages &images = entry->second;
    // One list serves for images and proposals alike. Unknown ids do nothing, and ids beyond the
    // first 16 are left as they are.
    for (std::size_t i = 0; i < ids.size() && i < FORGET_LIMIT; ++i) {
        images.inputs.erase(ids[i]);
        images.proposals.erase(ids[i]);
        std::erase(images.pending, ids[i]);
    }
    return {};
}

Result<Attachment> chat_image_memory(shell::App &app, std::string_view window, std::string_view name,
                                     std::string_view image) {
    LX_TRY_VOID(require("attachments.external"));
    const auto comma = image.find(',');
    if (comma == std::string_view::npos)
        return fail("chat_image_type");
    const std::string_view header = image.substr(0, comma);
    // The header must match one of the three exactly, so extra parameters or other letter case are
    // refused. It does not decide the format: JPEG bytes under a PNG header are stored as JPEG,
    // because insert goes by the content.
    if (header != "data:image/png;base64" && header != "data:image/jpeg;base64" &&
        header != "data:image/webp;base64")
        return fail("chat_image_type");
    const std::string_view text = image.substr(comma + 1);
    // A stored image of 4,000,000 bytes encodes to 5,333,336 characters and fits. Text at the
    // limit decodes to about 4,200,000 bytes, so insert still applies its own limit.
    if (text.size() > DATA_URL_LIMIT)
        return fail("chat_image_limit");
    auto bytes = support::base64_decode_padded(text);
    if (!bytes)
        return fail("chat_image_type");
    // Not queued, since the page gets the attachment as the answer to this call; pending is for
    // drops.
    return insert(app, window, std::nullopt, name, share(std::move(*bytes)), false);
}

Result<Attachment> chat_image_project(shell::App &app, std::string_view window, std::string_view root,
                                      std::string_view path) {
    LX_TRY_VOID(require("attachments.project"));
    const auto current = LX_TRY(workspace(app, window));
    // The page names the root it believes it is showing, so a pick made before the window changed
    // project is refused. A window without a project cannot pick at all.
    if (!current || !project::same_path(*current, fs::path(root)))
        return fail("chat_workspace_changed");
    // Checked by the path rules, then read beneath the folder the window holds: a path that passes
    // them names no link, so the root joined with it is the file's canonical path.
    const fs::path file = LX_TRY(project::resolve(*current, path));
    auto bytes = LX_TRY(read_path(file, READ_LIMIT, current));
    return insert(app, window, file, path, share(std::move(bytes)), false);
}

Status chat_image_drop_target(shell::App &app, std::string_view window, std::string_view session,
                              const std::optional<DropRect> &rect) {
    LX_TRY_VOID(require("attachments.external"));
    if (session.size() > SESSION_LIMIT)
        return fail("chat_image_request");
    auto windows = LX_TRY(lock_windows(app));
    WindowImages &entry = (*windows)[std::string(window)];
    if (!rect) {
        // Only the session that holds the area can withdraw it. If A registers, then B, a late
        // withdrawal from A leaves B's area in place.
        if (entry.drop_session == session)
            entry.drop_session.reset();
        return {};
    }
    const DropRect &r = *rect;
    // The finite tests are needed besides the order tests, because comparisons with NaN are false
    // and would let it through. Nothing is stored before this point, so a refused rectangle leaves
    // the earlier one in force.
    if (!std::isfinite(r.left) || !std::isfinite(r.top) || !std::isfinite(r.right) ||
        !std::isfinite(r.bottom) || r.right <= r.left || r.bottom <= r.top)
        return fail("chat_image_request");
    entry.drop_session = std::string(session);
    entry.drop_rect = r;
    return {};
}

// ---- Hooks

bool handle_drop(shell::App &app, const shell::WindowEvent &event) {
    if (event.kind != shell::WindowEvent::Kind::DragDrop || event.drag != shell::DragDropKind::Drop)
        return false;
    if (!app.has_window(event.label))
        return false;
    double scale = app.scale_factor(event.label).value_or(1.0);
    // The position is divided by this further down, so a scale that is zero, negative or not
    // finite is replaced by 1.
    if (!std::isfinite(scale) || scale <= 0)
        scale = 1.0;
    if (!require("attachments.external"))
        return false;
    {
        auto *images = app.try_state<ChatImages>();
        if (!images)
            return false;
        auto windows = images->windows.lock();
        if (!windows)
            return false;
        auto entry = (*windows)->find(event.label);
        if (entry == (*windows)->end() || !entry->second.drop_session)
            return false;
        const DropRect &r = entry->second.drop_rect;
        // The stored rectangle is in logical units: a drop at x = 300 with a scale of 1.5 is
        // compared as 200.
        const double x = event.position.x / scale, y = event.position.y / scale;
        // Comparisons with NaN are false: a position that is not a number is outside.
        if (!(r.left <= x && x <= r.right && r.top <= y && y <= r.bottom))
            return false;
    }
    // Taken when the drop arrives and after the map is unlocked. Both are passed on as results,
    // errors included, so that drop_paths can compare them with what it finds later.
    auto root = workspace(app, event.label);
    auto scope = connection_profiles::Scope::current(event.label);
    // The event is only a reference, so its label and paths are copied into the task. The lambda
    // is mutable because it moves its captures on to drop_paths.
    runtime::spawn_blocking([&app, hold = app.hold(), window = event.label, paths = event.paths,
                             root = std::move(root), scope = std::move(scope)]() mutable {
        drop_paths(app, std::move(window), std::move(paths), std::move(root), std::move(scope));
    });
    // The drop is claimed before any file has been read; later failures reach the page through
    // EVENT, not through this return value.
    return true;
}

void forget_window(shell::App &app, std::string_view label) {
    auto *images = app.try_state<ChatImages>();
    if (!images)
        return;
    if (auto windows = images->windows.lock())
        (*windows)->erase(std::string(label));
}

void drop_paths(shell::App &app, std::string window, std::vector<fs::path> paths,
                Result<std::optional<fs::path>> root, Result<connection_profiles::Scope> scope) {
    // The lambda gathers every early return into one outcome, so the event is sent after a refusal
    // as well as after success.
    auto read_all = [&]() -> Status {
        if (paths.empty() || paths.size() > DROP_FILES_LIMIT)
            return fail("chat_image_type");
        for (const auto &path : paths) {
            std::error_code error;
            // Links are resolved here because read_source accepts outside the project only a path
            // that is already canonical. The form with an error code reports a missing file
            // without throwing.
            const fs::path canonical = fs::canonical(path, error);
            if (error)
                return fail("chat_image_read");
            // If the root lookup failed, the file is read as one outside a project; insert then
            // looks the workspace up again and returns its error.
            auto bytes = LX_TRY(read_path(canonical, READ_LIMIT, root.value_or(std::nullopt)));
            // The name comes from the path as dropped, not the resolved one: a link "photo.png" to
            // "0012.png" is shown as "photo.png".
            const std::string file = path.filename().string();
            const std::string name = support::is_utf8(file) ? file : "Image.png";
            // The window must still show the project and account it had when the files arrived.
            auto now_root = workspace(app, window);
            auto now_scope = connection_profiles::Scope::current(window);
            // Two results are the same if both hold equal values or both failed with the same
            // error; a lookup that went from failure to success, or back, counts as a change. It
            // is repeated for each file, since reading takes time.
            const bool same_workspace = now_root.has_value() == root.has_value() &&
                                        (!root || same_root(*now_root, *root)) &&
                                        (root || now_root.error() == root.error());
            const bool same_scope = now_scope.has_value() == scope.has_value() &&
                                    (!scope || *now_scope == *scope) &&
                                    (scope || now_scope.error() == scope.error());
            if (!same_workspace || !same_scope)
                return fail("chat_workspace_changed");
            // Files stored before a later one fails stay stored and pending, so the page can still
            // take them although the event carries an error.
            LX_TRY(insert(app, window, canonical, name, share(std::move(bytes)), true));
        }
        return {};
    };
    const Status outcome = read_all();
    const Json payload = outcome ? Json() : Json(outcome.error());
    (void)app.emit_all(EVENT, payload);
}

} // namespace chat_images
