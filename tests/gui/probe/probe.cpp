// A GTK module that the desktop test hands to the shipped executable through GTK_MODULES, GTK's own
// way of loading code into a program: nothing of the executable or its shell module changes. It
// drives the application as its page would, through the page bridge of the main window:
//   1. detach_workspace_tab: a worker thread creates a window, and destroys it again when its page
//      never reports ready (this probe keeps it from doing so);
//   2. choose_open_items: a task on the blocking pool opens a file dialog, which the probe cancels;
//   3. one command through each library the executable opens at its first call (zlib, ICU, expat,
//      libidn2, pugixml), in the project folder and against the S3 service the test names
//      (LX_PROBE_PROJECT, LX_PROBE_S3). Around each, it reads the slots the executable's stubs
//      jump through: before, every one still leads back to its stub (and so to the loader);
//      after, the bound ones lead into the library's file. /proc/self/maps tells whether the file
//      was mapped already (GTK and WebKit map zlib, expat, ICU and libidn2 for themselves);
//   4. editor_fonts: a task lists the fixed-pitch fonts, sorted with ICU's case mapping when there
//      is more than one to sort.
// Each outcome is one "probe: ..." line on standard output; at the end the probe asks the
// application to stop (SIGTERM), so a process that survived everything ends with status 0.
// It keeps every name of its own local (see the test's CMake rule): a module that exports nothing
// cannot change which copy of a function the application binds to.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

enum Stage { FIND_MAIN, DETACH, DIALOG, LIBRARIES, DONE };

struct Probe {
    Stage stage = FIND_MAIN;
    bool busy = false; // a script is running in the main window
    WebKitWebView *main = nullptr;
    WebKitWebView *detached = nullptr;
    bool detached_seen = false;
    bool dialog_seen = false;
    guint ticks = 0;
};
Probe probe;

void say(const char *what, const char *detail = "") {
    std::printf("probe: %s%s\n", what, detail);
    std::fflush(stdout);
}

// ---- The stubs of the libraries the executable opens at their first call. Each library has a
// table of jump slots in the executable ("lx_lazy_<name>_table"); slot i starts out leading to
// the stub's own entry "lx_lazy_<name>_entry_<i>", which calls the loader, and the loader stores the
// library's function in it.

// The executable's own symbols of the stubs (local and hidden, so read from its symbol table),
// at their addresses in this process.
std::vector<std::pair<std::string, std::uintptr_t>> stub_symbols() {
    std::vector<std::pair<std::string, std::uintptr_t>> out;
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    struct stat st {};
    void *map = ::fstat(fd, &st) == 0
                    ? ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                    : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED)
        return out;
    ElfW(Addr) base = 0; // the first object reported is the program itself
    dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t, void *data) {
            *static_cast<ElfW(Addr) *>(data) = info->dlpi_addr;
            return 1;
        },
        &base);
    const auto *file = static_cast<const char *>(map);
    const auto *header = reinterpret_cast<const Elf64_Ehdr *>(file);
    const auto *sections = reinterpret_cast<const Elf64_Shdr *>(file + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_SYMTAB)
            continue;
        const char *names = file + sections[sections[i].sh_link].sh_offset;
        const auto *symbols = reinterpret_cast<const Elf64_Sym *>(file + sections[i].sh_offset);
        for (std::size_t n = 0; n < sections[i].sh_size / sizeof(Elf64_Sym); ++n)
            if (std::strncmp(names + symbols[n].st_name, "lx_lazy_", 8) == 0 && symbols[n].st_value)
                out.emplace_back(names + symbols[n].st_name, base + symbols[n].st_value);
    }
    ::munmap(map, static_cast<std::size_t>(st.st_size));
    return out;
}

std::uintptr_t symbol(const std::string &name) {
    static const auto symbols = stub_symbols();
    for (const auto &[known, address] : symbols)
        if (known == name)
            return address;
    return 0;
}

// Where the slots of library `name` lead now: "none bound" while every one leads back to its
// stub, else "bound into <file>[ <file>...]"; "no stubs" when the executable has none of it.
std::string bindings(const std::string &name) {
    const auto table = symbol("lx_lazy_" + name + "_table");
    if (!table)
        return "no stubs";
    std::string files;
    for (std::size_t i = 0;; ++i) {
        const auto entry = symbol("lx_lazy_" + name + "_entry_" + std::to_string(i));
        if (!entry)
            break;
        void *target = __atomic_load_n(reinterpret_cast<void **>(table) + i, __ATOMIC_ACQUIRE);
        if (reinterpret_cast<std::uintptr_t>(target) == entry)
            continue;
        Dl_info info{};
        std::string file = ::dladdr(target, &info) && info.dli_fname ? info.dli_fname : "an unknown place";
        if (files.find(file) == std::string::npos)
            files += " " + file;
    }
    return files.empty() ? "none bound" : "bound into" + files;
}

bool mapped(const char *file) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(file) != std::string::npos)
            return true;
    return false;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string command(const char *name, const std::string &args) {
    return std::string("try { const r = await window.lanternix.invoke('") + name + "', " + args +
           "); return 'ok ' + JSON.stringify(r ?? null); } catch (e) { return 'err ' + e; }";
}

struct Step {
    std::string label;
    const char *stubs = nullptr; // the library's name in the stub tables, watched around the command
    const char *file = nullptr;  // the library's file name as mapped
    std::string script;
};

// One command per library, each the first of the program to call into it; a second row shows
// the library's judgement where the first answer alone would not.
std::vector<Step> library_steps() {
    const char *project = std::getenv("LX_PROBE_PROJECT");
    const char *s3 = std::getenv("LX_PROBE_S3");
    const std::string root = "{root: " + quoted(project ? project : "") + "}";
    const std::string in_root = "{root: " + quoted(project ? project : "") + ", ";
    const std::string config =
        "{id: 'sent', name: 'Loopback', provider: 'compatible', endpoint: " + quoted(s3 ? s3 : "") +
        ", region: 'us-east-1', pathStyle: true, bucket: 'site', publicUrl: null,"
        " urlKind: 'signed'}";
    return {
        {"open_project", nullptr, nullptr, command("open_project", root)},
        // A fresh repository's objects are loose files, inflated by the status.
        {"zlib", "z", "/libz.so.1", command("git_status", root)},
        // A snippet name of white space alone (U+3000) is refused, as only ICU's tables tell.
        {"icu", "icuuc", "/libicuuc.so.", command("project_snippets", root)},
        {"expat", "expat", "/libexpat.so.1", command("screenshot_asset", in_root + "path: 'picture.svg'}")},
        {"expat refusal", nullptr, nullptr, command("screenshot_asset", in_root + "path: 'doctype.svg'}")},
        // A host name in Unicode that parses is not the gallery's; one that libidn2 refuses does not
        // parse at all.
        {"libidn2", "idn2", "/libidn2.so.0",
         command("cloud_open_gallery", "{url: 'https://b\\u00fccher.example/screenshots/0123456789'}")},
        {"libidn2 refusal", nullptr, nullptr,
         command("cloud_open_gallery", "{url: 'https://xn--a.example/screenshots/0123456789'}")},
        // Connecting lists the bucket once, strictly parsed, before the connection is saved.
        {"pugixml", "pugixml", "/libpugixml.so.1",
         command("s3_storage", "{action: {kind: 'connect', config: " + config +
                                   ", credentials: {accessKey: 'AKPROBE', secretKey: 'probe-secret'}}}")},
    };
}

WebKitWebView *view_in(GtkWidget *widget) {
    if (WEBKIT_IS_WEB_VIEW(widget))
        return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    WebKitWebView *found = nullptr;
    GList *children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList *child = children; child && !found; child = child->next)
        found = view_in(GTK_WIDGET(child->data));
    g_list_free(children);
    return found;
}

// Runs an async function body in a page; `done` gets the string it returns (or the failure).
void run(WebKitWebView *view, const char *body, void (*done)(const char *)) {
    webkit_web_view_call_async_javascript_function(
        view, body, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            auto done = reinterpret_cast<void (*)(const char *)>(data);
            GError *error = nullptr;
            JSCValue *value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                char buffer[512];
                std::snprintf(buffer, sizeof buffer, "script failed: %s", error ? error->message : "no value");
                if (error)
                    g_error_free(error);
                done(buffer);
                return;
            }
            char *text = jsc_value_to_string(value);
            done(text);
            g_free(text);
            g_object_unref(value);
        },
        reinterpret_cast<gpointer>(done));
}

// The body of a script that invokes one command and returns "ok <reply>" or "err <message>".
constexpr const char *BRIDGE_READY = "return typeof window.lanternix === 'object' ? 'yes' : 'no';";
constexpr const char *DETACH_SCRIPT =
    "try { const r = await window.lanternix.invoke('detach_workspace_tab', "
    "{ root: null, request: { kind: 'settings' } }); return 'ok ' + JSON.stringify(r ?? null); }"
    " catch (e) { return 'err ' + e; }";
constexpr const char *FONTS_SCRIPT =
    "try { const r = await window.lanternix.invoke('editor_fonts', {});"
    " return 'ok ' + (Array.isArray(r) ? r.length + ' fonts' : JSON.stringify(r)); }"
    " catch (e) { return 'err ' + e; }";
constexpr const char *DIALOG_SCRIPT =
    "try { const r = await window.lanternix.invoke('choose_open_items', { root: null, locale: 'en' });"
    " return 'ok ' + JSON.stringify(r ?? null); } catch (e) { return 'err ' + e; }";

void finish() {
    probe.stage = DONE;
    say("done");
    ::kill(::getpid(), SIGTERM);
}

// The library steps, one after the other, then the fonts (which may call ICU too).
struct Libraries {
    std::vector<Step> steps;
    std::size_t at = 0;
    std::string before;
};
Libraries libraries;

void fonts() {
    run(probe.main, FONTS_SCRIPT, [](const char *answer) {
        probe.busy = false;
        say("fonts: ", answer);
        finish();
    });
}

void next_library_step() {
    if (libraries.at == libraries.steps.size()) {
        fonts();
        return;
    }
    const Step &step = libraries.steps[libraries.at];
    if (step.stubs)
        libraries.before = bindings(step.stubs) +
                           (mapped(step.file) ? ", the file mapped already" : ", the file not mapped");
    run(probe.main, step.script.c_str(), [](const char *answer) {
        const Step &step = libraries.steps[libraries.at++];
        const std::string label = step.label + ": ";
        say(label.c_str(), answer);
        if (step.stubs)
            say(label.c_str(), ("before: " + libraries.before + "; after: " + bindings(step.stubs)).c_str());
        next_library_step();
    });
}

gboolean tick(gpointer) {
    if (probe.stage == DONE)
        return G_SOURCE_REMOVE;
    if (++probe.ticks > 1200) { // two minutes: the test reports what is missing
        say("gave up");
        finish();
        return G_SOURCE_REMOVE;
    }
    GList *windows = gtk_window_list_toplevels();
    WebKitWebView *other = nullptr;
    GtkWidget *dialog = nullptr;
    for (GList *item = windows; item; item = item->next) {
        auto *window = GTK_WIDGET(item->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(window))
            dialog = window;
        WebKitWebView *view = view_in(window);
        if (!view)
            continue;
        if (!probe.main && probe.stage == FIND_MAIN && gtk_widget_get_visible(window))
            probe.main = view;
        else if (view != probe.main)
            other = view;
    }
    g_list_free(windows);

    if (probe.stage == FIND_MAIN && probe.main && !probe.busy) {
        probe.busy = true;
        run(probe.main, BRIDGE_READY, [](const char *answer) {
            probe.busy = false;
            if (std::strcmp(answer, "yes") != 0)
                return;
            say("main window ready");
            // The start itself calls through these two (the page's compressed assets, the
            // session's digests).
            for (const char *name : {"brotlidec", "crypto"})
                say((std::string("start: ") + name + ": ").c_str(), bindings(name).c_str());
            probe.stage = DETACH;
            probe.busy = true;
            run(probe.main, DETACH_SCRIPT, [](const char *answer) {
                probe.busy = false;
                say("detach: ", answer);
                probe.stage = DIALOG;
                probe.busy = true;
                run(probe.main, DIALOG_SCRIPT, [](const char *answer) {
                    say("dialog: ", answer);
                    // The dialog asked for no project: only now does the window open one.
                    probe.stage = LIBRARIES;
                    libraries.steps = library_steps();
                    next_library_step();
                });
            });
        });
    }
    if (probe.stage == DETACH && other && !probe.detached_seen) {
        probe.detached_seen = true;
        probe.detached = other;
        say("window created");
    }
    // The worker destroys the window before it answers, so this may first be seen at a later stage.
    if (probe.detached_seen && !other && probe.detached) {
        probe.detached = nullptr;
        say("window destroyed");
    }
    if (probe.stage == DIALOG && dialog && !probe.dialog_seen) {
        probe.dialog_seen = true;
        say("dialog shown");
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void gtk_module_init(gint *, gchar ***) {
    g_timeout_add(100, tick, nullptr);
}
