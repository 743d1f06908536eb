// What of an event may leave the machine: an allow-list at every level (a member not named there
// goes, and so does a container of the wrong kind or a leaf that is not a text, number or truth
// value), no messages, no paths beyond a file name, bounded lists. Applying it twice gives what applying it
// once gives.
#include <algorithm>
#include <array>
#include <string_view>

#include "maintenance/reporting.h"

namespace reporting {

namespace {

constexpr std::array<std::string_view, 10> EVENT_KEYS{"event_id",   "timestamp", "level",   "platform",
                                                      "sdk",        "exception", "threads", "stacktrace",
                                                      "debug_meta", "contexts"};
// "compiler" is the context under which the client describes the build toolchain.
constexpr std::array<std::string_view, 3> CONTEXT_NAMES{"os", "runtime", "compiler"};
constexpr std::array<std::string_view, 5> CONTEXT_KEYS{"type", "name", "version", "build", "kernel_version"};
constexpr std::array<std::string_view, 3> EXCEPTION_KEYS{"type", "value", "stacktrace"};
constexpr std::array<std::string_view, 4> THREAD_KEYS{"id", "current", "crashed", "stacktrace"};
constexpr std::array<std::string_view, 2> SDK_KEYS{"name", "version"};
constexpr std::array<std::string_view, 1> VALUES_KEYS{"values"};
constexpr std::array<std::string_view, 1> STACKTRACE_KEYS{"frames"};
constexpr std::array<std::string_view, 1> DEBUG_META_KEYS{"images"};
// What the client writes of a loaded image; "debug_file" is reduced to its name like "code_file".
constexpr std::array<std::string_view, 7> IMAGE_KEYS{"type",    "image_addr", "image_size", "code_file",
                                                     "code_id", "debug_id",   "debug_file"};
constexpr std::array<std::string_view, 10> FRAME_KEYS{
    "filename", "function", "module",     "symbol",      "lineno",
    "colno",    "in_app",   "image_addr", "symbol_addr", "instruction_addr"};

constexpr std::size_t MAX_EXCEPTIONS = 4;
constexpr std::size_t MAX_FRAMES = 100;
constexpr std::size_t MAX_TYPE = 64;
constexpr std::size_t MAX_NAME_CODE_POINTS = 512;
constexpr std::string_view EXCEPTION_VALUE = "Unhandled application error";
constexpr std::string_view ASSETS_PREFIX = "app:///assets/";

template <std::size_t N> bool listed(const std::array<std::string_view, N> &keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

template <std::size_t N> void keep_only(Json &object, const std::array<std::string_view, N> &keys) {
    for (auto it = object.begin(); it != object.end();) {
        if (!listed(keys, it.key()))
            it = object.erase(it);
        else
            ++it;
    }
}

// A leaf member may hold a text, a number or a truth value: a container there could carry
// anything, named nowhere.
bool leaf(const Json &value) {
    return value.is_string() || value.is_number() || value.is_boolean();
}

// Listed keys whose values pass `fits`; everything else goes.
template <std::size_t N, class Fits>
void keep_leaves(Json &object, const std::array<std::string_view, N> &keys, Fits fits) {
    for (auto it = object.begin(); it != object.end();) {
        if (!listed(keys, it.key()) || !fits(it.value()))
            it = object.erase(it);
        else
            ++it;
    }
}

// The member `key` of `parent` when it is an object, after keeping only `keys` in it; a member of
// any other kind goes, since nothing in it is named.
template <std::size_t N>
Json *object_member(Json &parent, std::string_view key, const std::array<std::string_view, N> &keys) {
    auto it = parent.find(std::string(key));
    if (it == parent.end())
        return nullptr;
    if (!it->is_object()) {
        parent.erase(it);
        return nullptr;
    }
    keep_only(*it, keys);
    return &*it;
}

// The list `key` of a container when it is an array; anything else in its place goes.
Json *object_list(Json *container, std::string_view key) {
    if (!container)
        return nullptr;
    auto it = container->find(std::string(key));
    if (it == container->end())
        return nullptr;
    if (!it->is_array()) {
        container->erase(it);
        return nullptr;
    }
    return &*it;
}

void drop_non_objects(Json &list) {
    for (auto it = list.begin(); it != list.end();)
        it = it->is_object() ? it + 1 : list.erase(it);
}

// A stack trace holds only its frames (cut and cleaned by scrub_frames).
void scrub_stacktrace(Json &parent) {
    if (Json *trace = object_member(parent, "stacktrace", STACKTRACE_KEYS))
        if (auto frames = trace->find("frames"); frames != trace->end() && !frames->is_array())
            trace->erase(frames);
}

bool plain_type(const Json &type) {
    if (!type.is_string())
        return false;
    const auto &text = type.get_ref<const std::string &>();
    return text.size() <= MAX_TYPE && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

// Whether a segment of the name climbs out of its folder: "..", with either slash as separator
// and "%2e" read as the dot it stands for, as a URL parser reads it.
bool climbs(std::string_view name) {
    std::size_t dots = 0;
    bool only_dots = true;
    for (std::size_t at = 0; at <= name.size(); ++at) {
        if (at == name.size() || name[at] == '/' || name[at] == '\\') {
            if (only_dots && dots == 2)
                return true;
            dots = 0;
            only_dots = true;
        } else if (name[at] == '.') {
            ++dots;
        } else if (name[at] == '%' && at + 2 < name.size() && name[at + 1] == '2' &&
                   (name[at + 2] == 'e' || name[at + 2] == 'E')) {
            ++dots;
            at += 2;
        } else {
            only_dots = false;
        }
    }
    return false;
}

// A frame's file or module: a bundled asset keeps its name under the assets folder, anything else
// (a path on the user's machine above all) only its last component.
std::string frame_file_name(const std::string &name) {
    if (name.size() >= 14 && name.starts_with(ASSETS_PREFIX) && name.find_first_of("#?") == std::string::npos &&
        !climbs(name))
        return name;
    return basename(name);
}

} // namespace

std::string basename(std::string_view text) {
    text = text.substr(0, text.find_first_of("?#"));
    if (auto slash = text.find_last_of("/\\"); slash != std::string_view::npos)
        text.remove_prefix(slash + 1);
    // Count code points by their lead bytes; a stray continuation byte counts with its lead.
    std::size_t points = 0, end = 0;
    for (; end < text.size(); ++end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && points++ == MAX_NAME_CODE_POINTS)
            break;
    }
    return std::string(text.substr(0, end));
}

void scrub_frames(Json &value) {
    if (value.is_array()) {
        for (auto &element : value)
            scrub_frames(element);
        return;
    }
    if (!value.is_object())
        return;
    if (auto it = value.find("frames"); it != value.end() && it->is_array()) {
        Json &frames = *it;
        if (frames.size() > MAX_FRAMES)
            frames.erase(frames.begin(), frames.begin() + std::ptrdiff_t(frames.size() - MAX_FRAMES));
        drop_non_objects(frames);
        for (auto &frame : frames) {
            keep_leaves(frame, FRAME_KEYS, leaf);
            for (const char *key : {"filename", "module"})
                if (auto name = frame.find(key); name != frame.end() && name->is_string())
                    *name = frame_file_name(name->get<std::string>());
        }
    }
    for (auto &[key, child] : value.items())
        scrub_frames(child);
}

std::optional<Json> scrub_event(Json event) {
    if (!event.is_object())
        return std::nullopt;
    keep_only(event, EVENT_KEYS);
    for (const char *key : {"event_id", "level", "platform"})
        if (auto it = event.find(key); it != event.end() && !it->is_string())
            event.erase(it);
    if (auto it = event.find("timestamp"); it != event.end() && !it->is_string() && !it->is_number())
        event.erase(it);
    if (Json *sdk = object_member(event, "sdk", SDK_KEYS))
        keep_leaves(*sdk, SDK_KEYS, [](const Json &value) { return value.is_string(); });

    if (auto contexts = event.find("contexts"); contexts != event.end()) {
        if (contexts->is_object()) {
            keep_only(*contexts, CONTEXT_NAMES);
            // A context is an object of texts; anything else in its place is named nowhere.
            for (auto it = contexts->begin(); it != contexts->end();) {
                if (!it->is_object()) {
                    it = contexts->erase(it);
                    continue;
                }
                keep_leaves(*it, CONTEXT_KEYS, [](const Json &value) { return value.is_string(); });
                ++it;
            }
        } else {
            event.erase(contexts);
        }
    }

    if (Json *values = object_list(object_member(event, "exception", VALUES_KEYS), "values")) {
        if (values->size() > MAX_EXCEPTIONS)
            values->erase(values->begin() + MAX_EXCEPTIONS, values->end());
        // An element that is neither an object nor null cannot carry the rewritten value and type:
        // it goes, so every element that remains is an object with both.
        for (auto it = values->begin(); it != values->end();) {
            if (!it->is_object() && !it->is_null()) {
                it = values->erase(it);
                continue;
            }
            if (it->is_object()) {
                keep_only(*it, EXCEPTION_KEYS);
                scrub_stacktrace(*it);
            }
            (*it)["value"] = EXCEPTION_VALUE;
            if (!plain_type(it->contains("type") ? (*it)["type"] : Json()))
                (*it)["type"] = "Error";
            ++it;
        }
    }

    if (Json *threads = object_list(object_member(event, "threads", VALUES_KEYS), "values")) {
        drop_non_objects(*threads);
        for (auto &thread : *threads) {
            keep_only(thread, THREAD_KEYS);
            for (const char *key : {"id", "current", "crashed"})
                if (auto it = thread.find(key); it != thread.end() && !leaf(*it))
                    thread.erase(it);
            scrub_stacktrace(thread);
        }
    }

    scrub_stacktrace(event);
    scrub_frames(event);

    if (Json *images = object_list(object_member(event, "debug_meta", DEBUG_META_KEYS), "images")) {
        drop_non_objects(*images);
        for (auto &image : *images) {
            keep_leaves(image, IMAGE_KEYS, leaf);
            for (const char *key : {"code_file", "debug_file"})
                if (auto it = image.find(key); it != image.end() && it->is_string())
                    *it = basename(it->get<std::string>());
        }
    }
    return event;
}

} // namespace reporting
