// Times the two image re-encodes of the assistant's image edits, as the core runs them:
//   lx_chat_image_result result STORED EDITED   store STORED for a window, then prepare_result with
//                                               EDITED: scaled to STORED's size, saved in its format
//   lx_chat_image_result model IMAGE SMALL      the model's view of IMAGE, an applied edit over
//                                               4,000,000 bytes in SMALL's place: scaled within
//                                               1400x1400, JPEG at quality 85
// Connection profiles are switched off in-process, so the window's scope is the empty one.
#include <cstdio>
#include <cstring>
#include <memory>

#include "chat/context.h"
#include "chat/images.h"
#include "context/build_info_testing.h"
#include "platform/shell_headless.h"
#include "project/project.h"

namespace {

int failed(const std::string &what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    const bool result = argc == 4 && std::strcmp(argv[1], "result") == 0;
    const bool model = argc == 4 && std::strcmp(argv[1], "model") == 0;
    if (!result && !model) {
        std::fprintf(stderr, "usage: lx_chat_image_result result STORED EDITED | model IMAGE SMALL\n");
        return 2;
    }
    build_info::testing::ScopedDisable profiles("integrations.connectionProfiles");
    shell::HeadlessApp app;
    app.manage(std::make_shared<project::Workspace>());
    app.manage(std::make_shared<chat_images::ChatImages>());
    shell::WindowConfig window;
    window.label = "main";
    if (auto made = app.create_window(window); !made)
        return failed(made.error());

    auto stored = project::bounded_read(argv[2], 64u << 20);
    if (!stored)
        return failed(stored.error());
    if (result) {
        auto edited = project::bounded_read(argv[3], 64u << 20);
        if (!edited)
            return failed(edited.error());
        auto attached =
            chat_images::insert(app, "main", std::nullopt, "image", chat_images::share(*stored), false);
        if (!attached)
            return failed(attached.error());
        auto proposal = chat_images::prepare_result(app, "main", attached->id, "Edit", *edited,
                                                    connection_profiles::Scope{});
        return proposal ? 0 : failed(proposal.error());
    }
    // An applied edit may leave an image larger than a stored one: it takes SMALL's place as apply
    // puts an edited image in place.
    auto small = project::bounded_read(argv[3], 64u << 20);
    if (!small)
        return failed(small.error());
    auto attached =
        chat_images::insert(app, "main", std::nullopt, "image", chat_images::share(*small), false);
    if (!attached)
        return failed(attached.error());
    {
        auto windows = app.state<chat_images::ChatImages>().windows.lock();
        auto &input = (**windows)["main"].inputs[attached->id];
        input.bytes = chat_images::share(*stored);
        input.digest = project::digest(*stored);
    }
    auto images = chat_images::vision(app, "main", {attached->id});
    return images ? 0 : failed(images.error());
}
