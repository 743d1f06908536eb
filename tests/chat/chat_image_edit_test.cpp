// The assistant's image edits: the request to a loopback image-edits API, proposals, applying them
// over a file or under a chosen name, the one-file commit, and the image side of a turn.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <fstream>

#include "chat/backend.h"
#include "chat/context.h"
#include "chat/images.h"
#include "chat/services.h"
#include "git/chat_git.h"
#include "git/git.h"
#include "images/image_fixtures.h"
#include "ipc/driver_session.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "support/base64.h"
#include "support/data_home.h"
#include "support/fake_cloud.h"
#include "support/temp_repo.h"

namespace chat_image_edit_test {

namespace fs = std::filesystem;
using support::Json;
using testing_support::Reply;

namespace {

const std::string KEY = "sk-image-0123456789";

std::string data_url(const char *type, const std::string &bytes) {
    return std::string("data:image/") + type + ";base64," + support::base64_encode(bytes);
}

// A 3x2 PNG with alpha, every pixel opaque but one at alpha 254.
std::string png_with_one_translucent_pixel() {
    // libvips has to be initialised before the first image call, and this check does that as well
    // as reporting a failure.
    EXPECT_TRUE(fixtures::vips_ready());
    VipsImage *black = nullptr, *opaque = nullptr, *rgba = nullptr;
    vips_black(&black, 3, 2, "bands", 3, nullptr);
    // The three black colour bands get a fourth band of 255, which makes every pixel opaque before
    // a single one is changed.
    vips_bandjoin_const1(black, &opaque, 255, nullptr);
    vips_cast_uchar(opaque, &rgba, nullptr);
    // One value for each of the four bands. An alpha of 254 is the smallest step below opaque, so
    // the test shows that even one such pixel makes the request ask for a transparent background.
    double ink[] = {0, 0, 0, 254};
    // Draws in place on the image itself: a filled rectangle of 1 by 1 pixel at column 1, row 1,
    // the middle of the bottom row.
    vips_draw_rect(rgba, ink, 4, 1, 1, 1, 1, "fill", TRUE, nullptr);
    void *buffer = nullptr;
    std::size_t length = 0;
    vips_pngsave_buffer(rgba, &buffer, &length, nullptr);
    // The bytes are copied into the string first, because the buffer was allocated by libvips and
    // is released on the next line.
    std::string bytes(static_cast<const char *>(buffer), length);
    g_free(buffer);
    for (auto *image : {black, opaque, rgba})
        g_object_unref(image);
    return bytes;
}

std::string edited_reply(const std::string &image) {
    return support::dump(
        Json{{"created", 1}, {"data", Json::array({Json{{"b64_json", support::base64_encode(image)}}})}});
}

// A signed-in account with an OpenAI key, the image-edits API on the fake cloud's loopback server,
// and the core's state on the headless shell with a window "main" showing `root`.
struct Edits {
    // The folder is declared before the data home that points at it, so it exists first and is
    // removed only after the data home has been put back.
    TempDir data;
    ScopedDataHome home{data.path()};
    testing_support::FakeCloud cloud;
    shell::HeadlessApp app;
    std::shared_ptr<project::Workspace> workspace = std::make_shared<project::Workspace>();
    chat::ActiveTurns turns;
    connection_profiles::Scope scope;

    // The steps build on each other: the account is signed in, the scope is read from that
    // account, and only then can the key be stored under the name that the scope yields.
    explicit Edits(const fs::path &root) {
        // The grant carries the context "ctx-1", the same value that edit passes along, so the
        // grant check accepts the turn.
        cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "opaque-token", "r",
                                 testing_support::FakeCloud::NOW + 3600, "ctx-1", std::nullopt});
        scope = connection_profiles::Scope::current("main").value();
        cloud.keychain.put(chat::key_service(), scope.key("openai"), KEY);
        // The last of the two durations is the limit for image edits; StallPastTheTimeLimit
        // shortens that one alone.
        chat::testing::set_hosted_endpoints(
            chat::HostedEndpoints{cloud.server.origin(), cloud.server.origin(),
                                  std::chrono::milliseconds(20'000), std::chrono::milliseconds(20'000)});
        // The commands find the workspace and the attached images through the app, so both are
        // registered before any of them runs.
        app.manage(workspace);
        app.manage(std::make_shared<chat_images::ChatImages>());
        shell::WindowConfig window;
        window.label = "main";
        app.create_window(window);
        workspace->lock("main")->set(root);
    }
    ~Edits() { chat::testing::set_hosted_endpoints(std::nullopt); }

    // Attaches bare bytes with no project file behind them. An edit of such an image cannot be
    // written back anywhere and ends as a proposal.
    std::string attach(const std::string &bytes, const char *name = "pasted") {
        return chat_images::insert(app, "main", std::nullopt, name, chat_images::share(bytes), false)
            .value()
            .id;
    }
    // Called again before each edit, it sets what the next request to the image-edits path will
    // receive.
    void answer(Reply reply) { cloud.server.script("POST", "/v1/images/edits", {std::move(reply)}); }
    Result<chat_images::ImageResult> edit(const std::string &id, std::string prompt = "Make it blue") {
        return chat_images::chat_image_edit(app, "main", turns, id, prompt, std::string("ctx-1"));
    }
    // On success this gives just "ok"; the codes are what the callers compare.
    std::string error(const std::string &id) {
        auto r = edit(id);
        return r ? "ok" : r.error();
    }
    // Requests are counted from the start of the test, and at() throws if the wanted one was never
    // sent.
    Json body(std::size_t i = 0) const { return Json::parse(cloud.server.requests().at(i).body); }
};

// Everything after the first comma is the base64 part: for "data:image/png;base64,AAAA" only
// "AAAA" is decoded.
std::string bytes_of(const std::string &url) {
    return support::base64_decode(url.substr(url.find(',') + 1)).value();
}

} // namespace

TEST(ChatImageEdit, DriverWithoutAccount) {
    TempProject project;
    DriverSession d;
    ok(d.call("open_project", {{"root", project.root().string()}}));
    const std::string id = ok(
        d.call("chat_image_memory", {{"name", "a"}, {"image", data_url("png", fixtures::png(2, 2))}}))["id"];
    // The grant context is null because nobody is signed in for this session.
    auto edit = [&](const std::string &image, const std::string &prompt) {
        return d.call("chat_image_edit", {{"id", image}, {"prompt", prompt}, {"grantContext", nullptr}});
    };
    EXPECT_EQ(err(edit(id, "   ")), "chat_image_request");
    // The prompt limit is 4,000 characters: 4,001 are refused here, while exactly 4,000 get past
    // this check two lines below.
    EXPECT_EQ(err(edit(id, std::string(4001, 'a'))), "chat_image_request");
    EXPECT_EQ(err(edit("unknown", "Make it blue")), "chat_image_missing");
    // With a valid prompt and a known image, the missing profile is what remains. The bad prompts
    // and the unknown image above were reported although the profile was missing then too, so
    // those checks come first.
    EXPECT_EQ(err(edit(id, std::string(4000, 'a'))), "lanternix_profile_required");
    EXPECT_EQ(err(d.call("chat_image_apply", {{"id", "unknown"}, {"confirmed", true}})),
              "chat_image_missing");
}

TEST(ChatImageEdit, RequestWireAndReplies) {
    TempProject project;
    Edits e(project.root());
    const std::string translucent = e.attach(png_with_one_translucent_pixel());
    e.answer(Reply{200, edited_reply(fixtures::png(3, 2, 4))});
    ASSERT_TRUE(e.edit(translucent, " Make it blue ")) << e.error(translucent);
    const auto request = e.cloud.server.requests().at(0);
    EXPECT_EQ(testing_support::header(request, "Authorization"), "Bearer " + KEY);
    const Json body = e.body(0);
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"background", "images", "model", "n", "output_format", "prompt",
                                              "quality", "size"}));
    // Looks at the raw body, since the list of keys above comes from the parsed copy and says
    // nothing certain about the text that was sent.
    EXPECT_EQ(request.body.find("{\"background\""), 0u) << "keys are written in order";
    EXPECT_EQ(body["background"], "transparent");
    EXPECT_EQ(body["output_format"], "png");
    EXPECT_EQ(body["model"], "gpt-image-2.6-flare");
    EXPECT_EQ(body["n"], 1);
    EXPECT_EQ(body["quality"], "high");
    EXPECT_EQ(body["size"], "auto");
    // The picture is generated a second time and must give the same data URL, so the attached
    // bytes were sent as they were and not encoded again.
    EXPECT_EQ(body["images"],
              Json::array({Json{{"image_url", data_url("png", png_with_one_translucent_pixel())}}}));
    // The prompt is checked for being blank but is not trimmed here: the blanks around " Make it
    // blue " give two spaces after the colon and one before the line break.
    EXPECT_EQ(
        body["prompt"],
        "Edit the supplied image as requested:  Make it blue \nPreserve its composition, all unaffected "
        "details and its existing transparent or opaque background. Do not add text, watermarks, borders "
        "or a new canvas. Only perform the requested change.");

    // An opaque 600x400 JPEG: "opaque", "jpeg", and a 1024x1024 PNG reply comes back as a 600x400 JPEG.
    const std::string photo = e.attach(fixtures::encoded(600, 400, ".jpg"));
    e.answer(Reply{200, edited_reply(fixtures::png(1024, 1024))});
    auto proposal = e.edit(photo);
    ASSERT_TRUE(proposal) << proposal.error();
    EXPECT_EQ(e.body(1)["background"], "opaque");
    EXPECT_EQ(e.body(1)["output_format"], "jpeg");
    // The photo was attached without a file, so nothing has been written yet and the result asks
    // for a name to save under.
    EXPECT_FALSE(proposal->applied);
    EXPECT_TRUE(proposal->saveAs);
    EXPECT_TRUE(proposal->after.starts_with("data:image/jpeg;base64,"));
    auto after = chat_images::decode(bytes_of(proposal->after));
    ASSERT_TRUE(after);
    // The reply was a square PNG, but the proposal takes the format and size of the original, so
    // that an edit never changes what kind of file the user has.
    EXPECT_EQ(after->codec, platform::imaging::Codec::Jpeg);
    EXPECT_EQ(after->width, 600u);
    EXPECT_EQ(after->height, 400u);
    EXPECT_EQ(Json(*proposal)["attachment"]["id"], photo);

    // Two proposals are held now; a third is refused.
    e.answer(Reply{200, edited_reply(fixtures::png(2, 2))});
    EXPECT_EQ(e.error(photo), "chat_image_limit");

    struct Case {
        Reply reply;
        const char *error;
    };
    // Two proposals are still held during these cases, yet a 401 is reported as a rejected key and
    // not as the limit. The reply is therefore judged before the number of proposals is.
    for (const Case &k : {
             Case{Reply{401, "{}"}, "chat_image_key_rejected"},
             Case{Reply{403, "{}"}, "chat_image_access"},
             Case{Reply{429, "{}"}, "chat_rate_limit"},
             Case{Reply{500, "{}"}, "chat_image_unavailable"},
             Case{Reply{200, R"({"data":[]})"}, "chat_image_response"},
             Case{Reply{200, R"({"data":[{"b64_json":12}]})"}, "chat_image_response"},
             Case{Reply{200, R"({"data":[{"b64_json":"QQ"}]})"}, "chat_image_response"},
             Case{Reply{200, "not json"}, "chat_image_response"},
             Case{Reply{200, R"({"data":[{"b64_json":"R0lGODlh"}]})"}, "chat_image_type"},
             Case{Reply{200, std::string(32'000'001, ' ')}, "chat_image_limit"},
         }) {
        e.answer(k.reply);
        // The body is cut to 40 characters in the failure message, because one of the cases has a
        // body of more than 32 MB.
        EXPECT_EQ(e.error(translucent), k.error) << k.reply.status << " " << k.reply.body.substr(0, 40);
    }
}

TEST(ChatImageEdit, StallPastTheTimeLimit) {
    TempProject project;
    Edits e(project.root());
    // Has to follow the fixture's constructor, which sets its own limits. Only the image limit
    // drops to 300 ms; the chat limit stays at 20 seconds, longer than the five second stall, so
    // it cannot be what ends the call.
    chat::testing::set_hosted_endpoints(
        chat::HostedEndpoints{e.cloud.server.origin(), e.cloud.server.origin(),
                              std::chrono::milliseconds(20'000), std::chrono::milliseconds(300)});
    const std::string id = e.attach(fixtures::png(2, 2));
    Reply stall{200, edited_reply(fixtures::png(2, 2))};
    stall.delay = std::chrono::milliseconds(5'000);
    e.answer(stall);
    EXPECT_EQ(e.error(id), "chat_image_timeout");
}

TEST(ChatImageEdit, AppliedAndCommittedInTheRepository) {
    TempRepo repo;
    // A commit needs an author, so the repository gets its own name and address and does not
    // depend on the machine's settings.
    repo.git({"config", "user.name", "Tester"});
    repo.git({"config", "user.email", "tester@example.com"});
    repo.commit("first", {{"img/photo.jpg", fixtures::encoded(60, 40, ".jpg")},
                          {"staged.txt", "one\n"},
                          {"unstaged.txt", "one\n"}});
    // Leaves one change staged and one unstaged. The commit of the edited image must neither
    // include them nor alter their state.
    repo.write("staged.txt", "two\n");
    repo.git({"add", "staged.txt"});
    repo.write("unstaged.txt", "two\n");
    Edits e(repo.root());
    ASSERT_TRUE(chat_git::save_chat_git_settings(e.app, true));
    // Taken before the edit and compared afterwards, which catches a staged change that was swept
    // into the commit as well as one that lost its staging.
    const std::string status = repo.git({"status", "--porcelain"});

    // Attached by its path in the project, so the edit is applied to the file at once. The photo
    // is attached afresh for each edit, because the file has changed on disk in between.
    auto attach_photo = [&] {
        return chat_images::chat_image_project(e.app, "main", repo.root().string(), "img/photo.jpg")
            .value()
            .id;
    };
    e.answer(Reply{200, edited_reply(fixtures::png(120, 80))});
    const std::string parent = repo.head();
    auto applied = e.edit(attach_photo());
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(applied->applied);
    ASSERT_TRUE(applied->commit) << applied->warning.value_or("");
    EXPECT_EQ(applied->warning, std::nullopt);
    EXPECT_EQ(*applied->commit, repo.head());
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Edit photo.jpg: Make it blue\n");
    // The staged text file is missing from this list, so the commit was built for one file and not
    // from the whole index.
    EXPECT_EQ(repo.git({"diff", "--name-only", parent, repo.head()}), "img/photo.jpg\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), status);
    // The file on disk holds exactly the bytes shown to the user as the result.
    EXPECT_EQ(project::digest(repo.read("img/photo.jpg")), project::digest(bytes_of(applied->after)));

    // In the middle of a rebase the file is still written, but nothing is committed.
    fs::create_directories(repo.root() / ".git" / "rebase-merge");
    e.answer(Reply{200, edited_reply(fixtures::png(30, 20))});
    applied = e.edit(attach_photo(), "Now red\nand more");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(applied->applied);
    EXPECT_EQ(applied->warning, "Finish the current Git operation first");
    EXPECT_EQ(applied->commit, std::nullopt);
    // Ends the pretend rebase, and the next line restores the photo that was written but not
    // committed, so the following edit starts from a repository without leftovers.
    fs::remove_all(repo.root() / ".git" / "rebase-merge");
    repo.git({"checkout", "--", "img/photo.jpg"});

    // The repository's index cannot be written after the branch moved: the commit id still comes back.
    std::ofstream(repo.root() / ".git" / "index.lock") << "";
    e.answer(Reply{200, edited_reply(fixtures::encoded(60, 40, ".png", 3, true))});
    applied = e.edit(attach_photo(), "Grey");
    // Removed before any check can leave the test, and before the next git commands, which would
    // refuse to run while the lock exists.
    fs::remove(repo.root() / ".git" / "index.lock");
    ASSERT_TRUE(applied) << applied.error();
    ASSERT_TRUE(applied->commit) << applied->warning.value_or("no warning");
    EXPECT_EQ(*applied->commit, repo.head());
    EXPECT_TRUE(applied->warning && !applied->warning->empty());

    // An index libgit2 can never write (a sparse one): the file is written, nothing is committed,
    // so the index is not left behind a branch that moved, and the warning says how to turn it off.
    repo.git({"reset", "-q", "--hard"});
    repo.git({"sparse-checkout", "set", "--cone", "img", "--sparse-index"});
    const std::string before = repo.head();
    // The raw bytes of the index are kept, so that even a rewrite with the same meaning would be
    // noticed below.
    const std::string index = repo.read(".git/index");
    e.answer(Reply{200, edited_reply(fixtures::png(40, 30))});
    applied = e.edit(attach_photo(), "Smaller");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(applied->applied);
    EXPECT_EQ(applied->commit, std::nullopt);
    EXPECT_EQ(applied->warning, git::SPARSE_INDEX_UNWRITABLE);
    EXPECT_EQ(repo.head(), before);
    EXPECT_EQ(repo.read(".git/index"), index);
}

TEST(ChatImageEdit, AnImageWithoutAFile) {
    TempProject project;
    Edits e(project.root());
    const std::string id = e.attach(fixtures::encoded(4, 4, ".webp[lossless]"));
    e.answer(Reply{200, edited_reply(fixtures::png(4, 4))});
    auto proposal = e.edit(id);
    ASSERT_TRUE(proposal) << proposal.error();
    EXPECT_TRUE(proposal->saveAs);
    // Without confirmation the call stops before asking for a file name, which the empty list of
    // dialogs on the next check shows.
    EXPECT_EQ(chat_images::chat_image_apply(e.app, "main", proposal->id, false).error(),
              "chat_image_confirmation");
    EXPECT_TRUE(e.app.headless_dialogs().shown().empty());
    // Cancelled: null, and the proposal stays.
    EXPECT_EQ(chat_images::chat_image_apply(e.app, "main", proposal->id, true).value(), Json());
    // The image is a WebP, so a name ending in .png is refused. The proposal survives this, and
    // the next attempt with .webp uses it.
    e.app.headless_dialogs().queue_save_file(project.root() / "out.png");
    EXPECT_EQ(chat_images::chat_image_apply(e.app, "main", proposal->id, true).error(), "chat_image_type");
    e.app.headless_dialogs().queue_save_file(project.root() / "out.webp");
    auto saved = chat_images::chat_image_apply(e.app, "main", proposal->id, true);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["applied"], true);
    EXPECT_EQ((*saved)["path"], (project.root() / "out.webp").string());
    EXPECT_EQ(project.read("out.webp"), bytes_of((*saved)["after"]));
    // A proposal can be applied once. After the successful save it is gone, unlike after the
    // cancelled dialog or the wrong extension.
    EXPECT_EQ(chat_images::chat_image_apply(e.app, "main", proposal->id, true).error(), "chat_image_missing");
}

TEST(ChatImageEdit, TheTurnsSide) {
    // Whole words count, so "makeover" is not "make". A question about how to do something, a
    // negation with either kind of apostrophe, or a message with no editing verb does not ask for
    // an edit, and Spanish requests are understood too.
    for (auto [message, wanted] : std::initializer_list<std::pair<const char *, bool>>{
             {"makeover ideas?", false},
             {"Can you explain how to recolor this?", false},
             {"cambia el fondo a azul", true},
             {"Make the background blue", true},
             {"please CROP it", true},
             {"Please don't change the logo, just describe it", false},
             {"Don\u2019t touch it", false},
             {"the photo", false},
         })
        EXPECT_EQ(chat_images::requested_edit(message), wanted) << message;

    // The earlier request has to appear among the user's own messages to be carried over to a
    // reply such as "yes".
    const std::vector<std::string> users{"Make the logo red", "yes"};
    EXPECT_EQ(chat_images::carried_request("yes", std::string("Make the logo red"), users),
              "Make the logo red");
    EXPECT_EQ(chat_images::carried_request("No thanks", std::string("Make the logo red"), users),
              std::nullopt);
    EXPECT_EQ(chat_images::carried_request("SOLO una pregunta", std::string("Make the logo red"), users),
              std::nullopt);
    // "nope" does not count as the word "no", so the request is still carried.
    EXPECT_EQ(chat_images::carried_request("nope, go on", std::string("Make the logo red"), users),
              "Make the logo red");
    // No user message says "green", so a request that the user never made is dropped even after a
    // "yes".
    EXPECT_EQ(chat_images::carried_request("yes", std::string("Make the logo green"), users), std::nullopt);

    const std::vector<std::string> ids{"a"};
    EXPECT_EQ(chat_images::edit_action(Json{{"id", "b"}, {"prompt", "Blue"}}, ids, "Make it blue").error(),
              "chat_image_request");
    EXPECT_EQ(chat_images::edit_action(Json{{"id", "a"}, {"prompt", " \n"}}, ids, "Make it blue").error(),
              "chat_image_request");
    EXPECT_EQ(
        chat_images::edit_action(Json{{"id", "a"}, {"prompt", std::string(4001, 'x')}}, ids, "Make it blue")
            .error(),
        "chat_image_request");
    // The id and the prompt are fine here. The user's own message asks only for a description, and
    // that alone blocks the edit.
    EXPECT_EQ(chat_images::edit_action(Json{{"id", "a"}, {"prompt", "Blue"}}, ids, "describe it").error(),
              "chat_image_not_requested");
    EXPECT_EQ(chat_images::edit_action(Json{{"id", "a"}, {"prompt", " Blue "}}, ids, "Make it blue").value(),
              (Json{{"id", "a"}, {"prompt", "Blue"}}));

    // An edit applied earlier made the image larger than the model takes as it is.
    TempProject project;
    Edits e(project.root());
    const std::string id = e.attach(fixtures::png(4, 4));
    const std::string big = fixtures::encoded(2000, 1000, ".png", 3, true);
    // The rest of the test means nothing unless the picture is over the size that can be sent
    // unchanged.
    ASSERT_GT(big.size(), 4'000'000u);
    {
        // The inner block gives the lock back before vision runs, which needs the same state.
        auto windows = e.app.state<chat_images::ChatImages>().windows.lock();
        auto &input = (**windows)["main"].inputs[id];
        // Bytes and digest are replaced together, because the digest is reported below as the hash
        // of the source image.
        input.bytes = chat_images::share(big);
        input.digest = project::digest(big);
    }
    auto images = chat_images::vision(e.app, "main", {id});
    ASSERT_TRUE(images) << images.error();
    ASSERT_EQ(images->size(), 1u);
    const auto &image = images->front();
    EXPECT_EQ(image.label, "Attached image pasted.png (" + id + ")");
    // The hash belongs to the full image and not to the smaller JPEG that is sent, so it can still
    // be matched with the attachment.
    EXPECT_EQ(image.sourceHash, project::digest(big));
    ASSERT_TRUE(image.data.starts_with("data:image/jpeg;base64,"));
    auto sent = chat_images::decode(bytes_of(image.data));
    ASSERT_TRUE(sent);
    // The longer side is brought down to 1,400 and the shape is kept: 2000 x 1000 times 0.7 gives
    // 1400 x 700.
    EXPECT_EQ(sent->width, 1400u);
    EXPECT_EQ(sent->height, 700u);
    EXPECT_EQ(chat_images::vision(e.app, "main", {id, id}).error(), "chat_image_request");
    // None of these five ids exists, yet the limit is what gets reported, so the number of images
    // is checked before they are looked up.
    EXPECT_EQ(chat_images::vision(e.app, "main", {"1", "2", "3", "4", "5"}).error(), "chat_image_limit");
}

} // namespace chat_image_edit_test
