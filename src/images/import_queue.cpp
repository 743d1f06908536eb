// The import queue: deliveries on the blocking pool check and store an image, the main thread
// queues the outcome for the window and tells its page.
#include <memory>
#include <system_error>

#include "images/import.h"
#include "platform/runtime.h"
#include "project/project.h"
#include "project/standalone_files.h"
#include "support/utf8.h"

namespace image_import {

namespace {

// Owns a stored draft until the main thread has taken the outcome over, so that a hand-off that
// never runs (the loop ended first) leaves no draft file behind.
class Handoff {
public:
    explicit Handoff(std::optional<fs::path> file) : file_(std::move(file)) {}
    Handoff(const Handoff &) = delete;
    Handoff &operator=(const Handoff &) = delete;
    // The error_code overload does not throw when the file is already gone or cannot be removed,
    // so the destructor stays quiet.
    ~Handoff() {
        if (file_) {
            std::error_code ignored;
            fs::remove(*file_, ignored);
        }
    }
    // After this call the destructor removes nothing; whoever calls it must drop an unwanted draft
    // through forget.
    void taken() { file_.reset(); }

private:
    std::optional<fs::path> file_;
};

// Each step returns its error at once, so nothing is stored unless the folder is available and the
// bytes pass the check. The name is built from the checked format as well as the offered name, and
// the draft is stored as a data URL.
Result<ImageDraft> check_and_store(shell::App &app, std::string_view label, std::string bytes,
                                   const fs::path &name_path, KnownDrafts &drafts) {
    auto folder = LX_TRY(directory(app));
    auto checked = LX_TRY(check(std::move(bytes)));
    const std::string name = offered_name(name_path, checked.format);
    const std::string data = data_url(checked.bytes, checked.format);
    checked.bytes.clear();
    return store(folder, label, name, data, drafts);
}

} // namespace

// The event carries only null; the page has to fetch the entries with take_image_imports. The
// queue lock ends with the if block, so it is no longer held when the event goes out.
void queue(shell::App &app, std::string_view label, Import import) {
    auto *state = app.try_state<ImageImports>();
    if (!state)
        return;
    if (auto queues = state->queues.lock()) {
        auto &list = (**queues)[std::string(label)];
        // A full list turns away errors as well as images, but an error has no draft to forget.
        if (list.size() >= QUEUE_LIMIT) {
            // The page has enough waiting; this image goes with its draft, and without an event.
            if (import.kind == Import::Kind::image)
                (void)forget(app, label, import.id);
            return;
        }
        list.push_back(std::move(import));
    }
    (void)app.emit_to(label, EVENT, support::Json(nullptr));
}

// A disabled source, a closed or non-editor window and missing state all end the delivery without
// a word to the page. Failures of the check or the store are queued as errors instead.
void deliver(shell::App &app, std::string label, std::string bytes, fs::path name_path, std::string source) {
    if (!require(source))
        return;
    if (!app.has_window(label) || !is_editor_window(label))
        return;
    auto *state = app.try_state<ImageImports>();
    if (!state)
        return;
    Result<ImageDraft> outcome = fail(std::string("image_import_read"));
    {
        // Held through the check and the store, so deliveries do this part one at a time and the
        // shared drafts are changed by one of them only. It is released before the hand-off is
        // posted.
        auto delivering = state->delivery.lock();
        if (!delivering)
            return;
        outcome = check_and_store(app, label, std::move(bytes), name_path, state->drafts);
    }
    // Stays empty for a failed outcome or when the path cannot be worked out; the hand-off then
    // has nothing to remove.
    std::optional<fs::path> file;
    if (outcome)
        if (auto folder = directory(app))
            if (auto path = cache_file(*folder, label, outcome->id))
                file = *path;
    // Handoff cannot be copied, so the closure shares it. If the closure is destroyed without
    // running, the last reference goes and the draft file with it.
    auto handoff = std::make_shared<Handoff>(std::move(file));
    app.post([&app, label = std::move(label), source = std::move(source), outcome = std::move(outcome),
              handoff]() mutable {
        handoff->taken();
        // The window may have closed between the test at the start of deliver and this turn of the
        // main thread, so it is looked up again and the draft forgotten.
        if (!app.has_window(label)) {
            if (outcome)
                (void)forget(app, label, outcome->id);
            return;
        }
        if (!outcome) {
            queue(app, label, Import::error(outcome.error()));
            return;
        }
        queue(app, label,
              Import{Import::Kind::image,
                     outcome->id,
                     std::move(outcome->name),
                     std::move(outcome->data),
                     std::move(source),
                     {}});
    });
}

// The bytes come without a file name, so Image.png is offered; check_and_store still passes the
// detected format to offered_name.
void spawn_bytes_delivery(shell::App &app, std::string label, std::string bytes, std::string source) {
    runtime::spawn_blocking([&app, hold = app.hold(), label = std::move(label), bytes = std::move(bytes),
                             source = std::move(source)]() mutable {
        deliver(app, std::move(label), std::move(bytes), "Image.png", std::move(source));
    });
}

// Files are read one after another in a single task, and a file that fails queues its own error
// without stopping the rest.
void import_paths(shell::App &app, std::string label, std::vector<fs::path> paths, std::string source) {
    if (!require(source))
        return;
    runtime::spawn_blocking([&app, hold = app.hold(), label = std::move(label), paths = std::move(paths),
                             source = std::move(source)] {
        std::size_t taken = 0;
        for (const auto &path : paths) {
            if (!is_image_path(path.string()))
                continue;
            // Counts paths with an image name, including those that then fail to read; other paths
            // use up nothing. The first one past QUEUE_LIMIT ends the loop.
            if (++taken > QUEUE_LIMIT)
                break;
            // A picture of a project some window holds is read beneath its folder.
            auto bytes = project::read_chosen(path, IMAGE_LIMIT);
            if (!bytes) {
                // The reason is chosen from the size on disk, not from the read error. If the size
                // cannot be had either, the error is the general read failure.
                std::error_code error;
                const auto size = fs::file_size(path, error);
                queue(app, label,
                      Import::error(!error && size > IMAGE_LIMIT ? "image_import_too_large"
                                                                 : "image_import_read"));
                continue;
            }
            // A name that is not UTF-8 is offered with its bad bytes replaced.
            deliver(app, label, std::move(*bytes), support::lossy_utf8(path.filename().string()), source);
        }
    });
}

// Hands over the window's whole list and removes its entry, so a second call gets an empty list
// until something new is queued. An unknown label is no error.
Result<std::vector<Import>> take_image_imports(shell::App &app, std::string_view label) {
    LX_TRY_VOID(context(app, label));
    prune_window(app, label, false);
    auto *state = app.try_state<ImageImports>();
    if (!state)
        return fail("image_import_read");
    auto queues = state->queues.lock();
    if (!queues)
        return fail("image_import_read");
    auto entry = (*queues)->find(label);
    if (entry == (*queues)->end())
        return std::vector<Import>{};
    // Extracting the node lets the list, with its image data, be moved out instead of copied.
    auto node = (*queues)->extract(entry);
    return std::move(node.mapped());
}

} // namespace image_import
