// What of an event may leave the machine: listed keys only, at every level we know, no messages,
// no paths beyond a file name, bounded lists. Applying it twice gives what applying it once gives.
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
constexpr std::array<std::string_view, 10> FRAME_KEYS{
    "filename", "function", "module",     "symbol",      "lineno",
    "colno",    "in_app",   "image_addr", "symbol_addr", "instruction_addr"};

constexpr std::size_t MAX_EXCEPTIONS = 4;
constexpr std::size_t MAX_FRAMES = 100;
constexpr std::size_t MAX_TYPE = 64;
constexpr std::size_t MAX_NAME_CODE_POINTS = 512;
constexpr std::string_view EXCEPTION_VALUE = "Unhandled application error";
constexpr std::string_view ASSETS_PREFIX = "app:///assets/";

template <std::size_t N> void keep_only(Json &object, const std::array<std::string_view, N> &keys) {
    for (auto it = object.begin(); it != object.end();) {
        if (std::find(keys.begin(), keys.end(), it.key()) == keys.end())
            it = object.erase(it);
        else
            ++it;
    }
}

bool plain_type(const Json &type) {
    if (!type.is_string())
        return false;
    const auto &text = type.get_ref<const std::string &>();
    return text.size() <= MAX_TYPE && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

std::string frame_file_name(const std::string &name) {
    if (name.size() >= 14 && name.starts_with(ASSETS_PREFIX) && name.find_first_of("#?") == std::string::npos)
        return name;
    return basename(name);
}

Json *array_at(Json &event, std::string_view pointer) {
    const Json::json_pointer at{std::string(pointer)};
    if (!event.contains(at))
        return nullptr;
    Json &value = event[at];
    return value.is_array() ? &value : nullptr;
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
        for (auto &frame : frames) {
            if (!frame.is_object())
                continue;
            keep_only(frame, FRAME_KEYS);
            if (auto name = frame.find("filename"); name != frame.end() && name->is_string())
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

    if (auto contexts = event.find("contexts"); contexts != event.end() && contexts->is_object()) {
        keep_only(*contexts, CONTEXT_NAMES);
        for (auto &[name, context] : contexts->items())
            if (context.is_object())
                keep_only(context, CONTEXT_KEYS);
    }

    if (Json *values = array_at(event, "/exception/values")) {
        if (values->size() > MAX_EXCEPTIONS)
            values->erase(values->begin() + MAX_EXCEPTIONS, values->end());
        // An element that is neither an object nor null cannot carry the rewritten value and type:
        // it goes, so every element that remains is an object with both.
        for (auto it = values->begin(); it != values->end();) {
            if (!it->is_object() && !it->is_null()) {
                it = values->erase(it);
                continue;
            }
            if (it->is_object())
                keep_only(*it, EXCEPTION_KEYS);
            (*it)["value"] = EXCEPTION_VALUE;
            if (!plain_type(it->contains("type") ? (*it)["type"] : Json()))
                (*it)["type"] = "Error";
            ++it;
        }
    }

    if (Json *threads = array_at(event, "/threads/values"))
        for (auto &thread : *threads)
            if (thread.is_object())
                keep_only(thread, THREAD_KEYS);

    scrub_frames(event);

    if (Json *images = array_at(event, "/debug_meta/images"))
        for (auto &image : *images) {
            if (!image.is_object())
                continue;
            for (const char *key : {"code_file", "debug_file"})
                if (auto it = image.find(key); it != image.end() && it->is_string())
                    *it = basename(it->get<std::string>());
        }
    return event;
}

} // namespace reporting
