#include "platform/vision.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>

#include "platform/module_loader.h"

namespace platform::vision {

namespace {

constexpr const char *MODULE = "lanternix-vision.so";
constexpr const char *ENTRY = "lanternix_vision_backend";

const Backend *backend() {
    return loaded_backend<Backend>(MODULE, ENTRY);
}

struct Tag {
    std::string_view data, tag;
};
constexpr Tag TAGS[] = {{"eng", "en-US"}, {"spa", "es-ES"}, {"fra", "fr-FR"}, {"deu", "de-DE"}};

// A started text reader; the module's handle closed with it.
struct Reader {
    const Backend *engine;
    void *handle;
    ~Reader() { engine->close_text(handle); }
};

// Idle readers by language set, the most recently returned last. A reader is taken out while it
// reads, so two calls never share one. The list is never destroyed: at exit `close_idle` closes its
// readers before the engine's own static caches go, and a reader returned after that is let go
// unclosed, since closing it would touch what the engine has already destroyed.
std::mutex &idle_mutex = *new std::mutex;
auto &idle = *new std::list<std::pair<std::string, std::unique_ptr<Reader>>>;
bool exiting = false;
std::once_flag close_at_exit;

void close_idle() {
    std::list<std::pair<std::string, std::unique_ptr<Reader>>> closing;
    {
        std::lock_guard lock(idle_mutex);
        exiting = true;
        closing.swap(idle);
    }
}

} // namespace

std::vector<std::string> text_languages() {
    const Backend *engine = backend();
    if (!engine)
        return {};
    std::vector<std::string> tags;
    for (const auto &file : engine->data_files())
        for (const auto &known : TAGS)
            if (file == known.data && std::find(tags.begin(), tags.end(), known.tag) == tags.end())
                tags.emplace_back(known.tag);
    return tags;
}

Result<std::vector<TextLine>> read_text(const imaging::Grey &image, const std::vector<std::string> &languages,
                                        std::size_t keep) {
    const Backend *engine = backend();
    if (!engine)
        return fail(std::string(UNAVAILABLE));
    std::string set;
    for (const auto &language : languages)
        for (const auto &known : TAGS)
            if (language == known.tag)
                set += (set.empty() ? "" : "+") + std::string(known.data);
    if (set.empty())
        return fail("No text reader for these languages");

    std::unique_ptr<Reader> reader;
    {
        std::lock_guard lock(idle_mutex);
        auto found =
            std::find_if(idle.begin(), idle.end(), [&](const auto &entry) { return entry.first == set; });
        if (found != idle.end()) {
            reader = std::move(found->second);
            idle.erase(found);
        }
    }
    if (!reader) {
        void *handle = engine->open_text(set);
        if (!handle)
            return fail("The text reader cannot start");
        reader.reset(new Reader{engine, handle});
        // Registered after the engine built its static caches on this first start, so that it runs
        // before they are destroyed.
        std::call_once(close_at_exit, [] { std::atexit(close_idle); });
    }
    auto lines = engine->read_text(reader->handle, image);
    std::unique_ptr<Reader> dropped;
    {
        std::lock_guard lock(idle_mutex);
        if (exiting) {
            (void)reader.release();
            return lines;
        }
        idle.emplace_back(set, std::move(reader));
        if (idle.size() > keep) {
            dropped = std::move(idle.front().second);
            idle.pop_front();
        }
    }
    return lines;
}

Result<std::vector<Code>> read_qr(const imaging::Grey &image, int limit) {
    const Backend *engine = backend();
    if (!engine)
        return fail(std::string(UNAVAILABLE));
    return engine->read_qr(image, limit);
}

std::string versions() {
    const Backend *engine = backend();
    return engine ? engine->versions() : std::string("unavailable");
}

} // namespace platform::vision
