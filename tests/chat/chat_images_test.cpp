// The images of a window's chat: the image check, storing with its limits, the commands through
// the driver, drops on the headless shell and what a project switch or a closed window leaves.
#include <gtest/gtest.h>
#include <zlib.h>

#include "chat/images.h"
#include "images/image_fixtures.h"
#include "ipc/driver_session.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "support/base64.h"
#include "support/fake_cloud.h"
#include "support/random.h"
#include "support/temp_project.h"

namespace chat_images_test {

namespace fs = std::filesystem;
using support::Json;

namespace {

// The media type is written as given and isn't checked against the bytes, so a test can label a
// GIF as a PNG and see which of the two the code believes.
std::string data_url(const char *type, const std::string &bytes) {
    return std::string("data:image/") + type + ";base64," + support::base64_encode(bytes);
}

// A valid PNG of exactly `size` bytes: a 1x1 image with a private chunk of filler before IEND.
std::string png_of_size(std::size_t size) {
    // `size` must be at least this picture's length plus 12, because the filler length below is an
    // unsigned subtraction and would wrap round to a huge number.
    std::string png = fixtures::png(1, 1);
    // The 12 bytes are what a PNG chunk costs besides its data: four for the length, four for the
    // type and four for the checksum.
    const std::size_t filler = size - png.size() - 12;
    std::string chunk;
    // PNG numbers are big-endian, so the highest byte goes first. The length counts the filler
    // alone, without the type name or the checksum.
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk += static_cast<char>((filler >> shift) & 0xff);
    // The case of the letters carries meaning in PNG: the small `p` marks the chunk as one a
    // decoder may skip, the small `r` as private. A capital first letter would make decoders that
    // don't know the chunk reject the picture.
    std::string body = "prVt" + std::string(filler, 'x');
    // A chunk's checksum covers its type and data but not its length, which is why `body` is built
    // apart from `chunk`.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()));
    chunk += body;
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk += static_cast<char>((crc >> shift) & 0xff);
    // IEND carries no data and so takes exactly the last 12 bytes. Inserting before them keeps it
    // the final chunk, as the format demands.
    png.insert(png.size() - 12, chunk);
    EXPECT_EQ(png.size(), size);
    return png;
}

// The core's managed state on the headless shell, a window "main" showing `root`, and no account.
struct Chat {
    testing_support::FakeCloud cloud;
    shell::HeadlessApp app;
    std::shared_ptr<project::Workspace> workspace = std::make_shared<project::Workspace>();

    // Both states are managed before the window exists and before a command runs. The root is set
    // under the label "main", the same label that `store` and `stored` use.
    explicit Chat(const fs::path &root) {
        app.manage(workspace);
        app.manage(std::make_shared<chat_images::ChatImages>());
        shell::WindowConfig window;
        window.label = "main";
        app.create_window(window);
        workspace->lock("main")->set(root);
    }
    Result<chat_images::Attachment> store(const std::string &bytes, std::string name = "a.png") {
        return chat_images::insert(app, "main", std::nullopt, name, chat_images::share(bytes), false);
    }
    // Gives 0 both for a window without an entry and for one whose entry is empty; a test that
    // must tell them apart looks in the map itself. The lock is released on return, so the next
    // command can take it.
    std::size_t stored() {
        auto windows = app.state<chat_images::ChatImages>().windows.lock();
        auto entry = (*windows)->find("main");
        return entry == (*windows)->end() ? 0 : entry->second.inputs.size();
    }
    // The drop task's announcement, waiting for it on the main thread.
    std::optional<Json> dropped() {
        // The result has three meanings: no value when no event came, a JSON null when the drop
        // was stored, and a string with the error code when it was refused. A missing event
        // therefore can't pass for a success in a comparison with `Json()`.
        const bool seen = app.pump_until([&] { return !app.events_named(chat_images::EVENT).empty(); });
        if (!seen)
            return std::nullopt;
        auto event = app.events_named(chat_images::EVENT).front().payload;
        // Without clearing, the next call would find this event still in the list and return at
        // once with the old outcome.
        app.clear_events();
        return event;
    }
};

// Folds success and failure into one string, so that a single comparison covers both and a failed
// test prints what happened instead.
std::string error_of(const Result<chat_images::Attachment> &result) {
    return result ? "stored " + result->name : result.error();
}

} // namespace

TEST(ChatImages, CommandsThroughTheDriver) {
    TempProject project;
    TempProject other;
    // The file has no extension, so the "photo.jpg" expected further down can only come from its
    // content.
    project.write("img/photo", fixtures::encoded(3, 2, ".jpg"));
    const std::string png = data_url("png", fixtures::png(2, 2));
    DriverSession d;
    ok(d.call("open_project", {{"root", project.root().string()}}));
    EXPECT_EQ(ok(d.call("chat_image_take", Json::object())), Json::array());

    const Json shot = ok(d.call("chat_image_memory", {{"name", "shot"}, {"image", png}}));
    const std::string id = shot.value("id", "");
    // In the 8-4-4-4-12 layout the version digit sits at index 14 (8 + 1 + 4 + 1). The UUID check
    // comes first so that an empty id is never indexed.
    EXPECT_TRUE(support::is_uuid(id) && id[14] == '4') << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(shot, (Json{{"id", id}, {"name", "shot.png"}, {"data", png}}));
    // PNG bytes labelled as JPEG are accepted and come back labelled as PNG: the content decides
    // the type. The name keeps its own extension, even though that one disagrees too.
    const Json mislabelled = ok(
        d.call("chat_image_memory", {{"name", "x.JPG"}, {"image", data_url("jpeg", fixtures::png(2, 2))}}));
    EXPECT_EQ(mislabelled["name"], "x.JPG");
    EXPECT_EQ(mislabelled["data"], png);
    // In order: an honest GIF, a GIF posing as a PNG, a media type in capitals, a URL without its
    // comma and data, and base64 one character short. `substr(22)` drops "data:image/png;base64,",
    // which is 22 characters long. None of these takes up a place, as the count to four below
    // relies on.
    for (const std::string &refused :
         {data_url("gif", fixtures::encoded(2, 2, ".gif")), data_url("png", fixtures::encoded(2, 2, ".gif")),
          "data:image/PNG;base64," + png.substr(22), std::string("data:image/png;base64"),
          png.substr(0, png.size() - 1)})
        EXPECT_EQ(err(d.call("chat_image_memory", {{"name", "g"}, {"image", refused}})), "chat_image_type");

    const Json args{{"root", project.root().string()}, {"path", "img/photo"}};
    const Json photo = ok(d.call("chat_image_project", args));
    EXPECT_EQ(photo["name"], "photo.jpg");
    // Adding the same project file again returns the stored image with its old id and uses no
    // further place. The window thus holds three images here: shot, x.JPG and the photo.
    EXPECT_EQ(ok(d.call("chat_image_project", args))["id"], photo["id"]);
    ok(d.call("chat_image_memory", {{"name", "four"}, {"image", png}}));
    // The fourth image fills the window, so the fifth is refused until one is forgotten.
    EXPECT_EQ(err(d.call("chat_image_memory", {{"name", "five"}, {"image", png}})), "chat_image_limit");
    // An unknown id is passed over without an error and doesn't keep the ids after it from being
    // forgotten.
    EXPECT_EQ(ok(d.call("chat_image_forget", {{"ids", Json::array({"not-stored", id})}})), Json());
    EXPECT_EQ(ok(d.call("chat_image_memory", {{"name", "five"}, {"image", png}}))["name"], "five.png");
    // The root sent by the page must be the project the window shows now. This one differs, and
    // that is reported rather than the missing file.
    EXPECT_EQ(err(d.call("chat_image_project", {{"root", other.root().string()}, {"path", "img/photo"}})),
              "chat_workspace_changed");

    // Left and right are both 5, so the area has no width and is refused.
    const Json flat{{"left", 5}, {"top", 0}, {"right", 5}, {"bottom", 9}};
    EXPECT_EQ(err(d.call("chat_image_drop_target", {{"session", "s"}, {"rect", flat}})),
              "chat_image_request");
    // This call and the next differ only in the length of the session name: 80 characters pass, 81
    // don't. The rectangle is given as an array here, read in the order left, top, right, bottom.
    EXPECT_EQ(
        err(d.call("chat_image_drop_target", {{"session", std::string(81, 's')}, {"rect", {0, 0, 9, 9}}})),
        "chat_image_request");
    EXPECT_EQ(
        ok(d.call("chat_image_drop_target", {{"session", std::string(80, 's')}, {"rect", {0, 0, 9, 9}}})),
        Json());
    // Leaving out the rectangle is a valid request, the one that clears an area.
    EXPECT_EQ(ok(d.call("chat_image_drop_target", {{"session", "s"}})), Json());
    EXPECT_EQ(err(d.call("chat_image_drop_target", {{"session", "s"}, {"rect", {{"left", 1}}}})),
              "invalid args `rect` for command `chat_image_drop_target`: missing field `top`");
}

TEST(ChatImages, ForgetFreesARoomAndTakesOnlyTheFirstSixteen) {
    TempProject project;
    Chat c(project.root());
    const std::string png = fixtures::png(2, 2);
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(c.store(png).value().id);
    EXPECT_EQ(error_of(c.store(png)), "chat_image_limit");
    // Unknown ids count towards the sixteen as well, so these fill the whole allowance and the
    // real id behind them is never looked at.
    std::vector<std::string> forget(16, "unknown");
    forget.push_back(ids[0]); // the seventeenth is ignored
    ASSERT_TRUE(chat_images::chat_image_forget(c.app, "main", forget));
    EXPECT_EQ(c.stored(), 4u);
    // With two ids within the allowance both go, and the store that was refused above now
    // succeeds.
    ASSERT_TRUE(chat_images::chat_image_forget(c.app, "main", {ids[0], ids[1]}));
    EXPECT_EQ(c.stored(), 2u);
    EXPECT_TRUE(c.store(png));
}

TEST(ChatImages, DecodingLimitsAndOrientation) {
    TempProject project;
    Chat c(project.root());
    // EXIF orientation 6 turns a 30x20 picture upright at 20x30.
    auto turned = chat_images::decode(fixtures::encoded(30, 20, ".jpg", 3, false, 6));
    ASSERT_TRUE(turned) << turned.error();
    EXPECT_EQ(turned->width, 20u);
    EXPECT_EQ(turned->height, 30u);

    struct Case {
        int width, height;
        const char *outcome;
    };
    // Two separate limits with different errors. 8192 x 1953 is 15,998,976 pixels and passes,
    // while 8192 x 1954 is 16,007,168 and is over the pixel limit. A side of 8193 is refused as a
    // type, however few pixels the picture has.
    for (const Case &k : {Case{8192, 1953, "ok"}, Case{8192, 1954, "chat_image_limit"},
                          Case{8193, 1, "chat_image_type"}, Case{1, 8193, "chat_image_type"}}) {
        auto decoded = chat_images::decode(fixtures::png(k.width, k.height, 1));
        EXPECT_EQ(decoded ? std::string("ok") : decoded.error(), k.outcome) << k.width << "x" << k.height;
    }
    EXPECT_EQ(chat_images::decode(fixtures::encoded(2, 2, ".gif")).error(), "chat_image_type");
    // The signature and the header chunk take the first 33 bytes, so 40 bytes still state a size
    // and a format but hold no usable picture data.
    EXPECT_EQ(chat_images::decode(fixtures::png(2, 2).substr(0, 40)).error(), "chat_image_type");
    // The bytes are no image at all, yet the answer is the limit and not the type: the length is
    // judged before the content.
    EXPECT_EQ(chat_images::decode(std::string(20'000'001, 'x')).error(), "chat_image_limit");
}

// Storing keeps no pixels: its check must refuse what the full decode refuses, a file cut short
// near its end included (which libvips' pool of workers may let through), and give the same
// upright size. JPEG sides the decoder's shrink does and
// does not divide, a progressive one and a turned one.
TEST(ChatImages, TheStoringCheckRefusesWhatTheDecodeRefuses) {
    TempProject project;
    Chat c(project.root());
    struct Case {
        int width, height;
        const char *suffix;
        int orientation;
    };
    // 64 x 48 divides evenly by 8, while 36 x 20 and 31 x 17 leave remainders, where rounding
    // could make the two sizes differ. The turned 40 x 24 shows whether both report the upright
    // size.
    for (const Case &k : {Case{64, 48, ".jpg[Q=90]", 0}, Case{36, 20, ".jpg[Q=90,interlace]", 0},
                          Case{31, 17, ".jpg[Q=90]", 0}, Case{2, 2, ".jpg", 0}, Case{40, 24, ".jpg", 6},
                          Case{24, 16, ".png", 0}, Case{16, 8, ".webp", 0}}) {
        const std::string whole = fixtures::encoded(k.width, k.height, k.suffix, 3, true, k.orientation);
        const std::string at = std::to_string(k.width) + "x" + std::to_string(k.height) + k.suffix;
        auto checked = chat_images::check(whole);
        auto decoded = chat_images::decode(whole);
        // Has to stop the test, since the lines below read both results.
        ASSERT_TRUE(checked && decoded) << at;
        EXPECT_EQ(checked->width, decoded->width) << at;
        EXPECT_EQ(checked->height, decoded->height) << at;
        EXPECT_EQ(checked->codec, decoded->codec) << at;
        // The cuts below are for JPEG only; the PNG and WebP cases end with the comparison of size
        // and codec.
        if (!std::string_view(k.suffix).starts_with(".jpg"))
            continue;
        // Cut in the coded data, near its end and in the middle.
        for (std::size_t kept : {whole.size() - 24, whole.size() * 3 / 4, whole.size() / 2}) {
            const std::string cut = whole.substr(0, kept);
            auto refused = chat_images::check(cut);
            EXPECT_EQ(refused ? std::string("ok") : refused.error(), "chat_image_type") << at << " " << kept;
            EXPECT_EQ(error_of(c.store(cut, "cut.jpg")), "chat_image_type") << at << " " << kept;
        }
    }
    // A refused store leaves nothing behind, and `check` by itself doesn't store.
    EXPECT_EQ(c.stored(), 0u);
}

// The decode behind the model's view and the image edits refuses a JPEG cut near its end on every
// try, as the storing check does (libvips' pool of workers let one through now and then).
TEST(ChatImages, TheDecodeRefusesACutJpegEveryTime) {
    const std::string whole = fixtures::encoded(64, 48, ".jpg[Q=90]", 3, true);
    ASSERT_TRUE(chat_images::decode(whole));
    // Losing 2 bytes takes just the end marker that closes a JPEG, with the coded data still
    // whole; losing 24 goes further into the file.
    for (std::size_t lost : {2, 24}) {
        const std::string cut = whole.substr(0, whole.size() - lost);
        int accepted = 0;
        // A single try would prove little, because the outcome could depend on how the threads
        // were timed. The accepted runs are added up so that a failure shows how often it
        // happened.
        for (int run = 0; run < 50; ++run)
            accepted += chat_images::decode(cut).has_value();
        EXPECT_EQ(accepted, 0) << "without its last " << lost << " bytes";
    }
}

TEST(ChatImages, WindowTotalsAndNames) {
    TempProject project;
    Chat c(project.root());
    const std::string big = png_of_size(2'500'000);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(c.store(big)) << i;
    // The three images total 7,500,000 bytes, and 600,000 more would make 8,100,000. The next line
    // brings the total to exactly 8,000,000, which is allowed, and also shows that the refused
    // image wasn't counted.
    EXPECT_EQ(error_of(c.store(png_of_size(600'000))), "chat_image_limit");
    EXPECT_EQ(error_of(c.store(png_of_size(500'000))), "stored a.png");
    EXPECT_EQ(error_of(c.store(png_of_size(4'000'001))), "chat_image_limit");

    using imaging = platform::imaging::Codec;
    struct Case {
        std::string name;
        imaging codec;
        std::string shown;
    };
    const std::string long_name(300, 'n');
    // An image extension is kept in either case of letters, even when the codec differs; other
    // names get the codec's. Only the last part of a path counts, and a name with nothing usable
    // left becomes "Image". The stem is cut to 180 characters, not bytes: 179 letters and one
    // two-byte é fit, and the second é is dropped.
    for (const Case &k : {
             Case{"shot", imaging::Png, "shot.png"},
             Case{"photo", imaging::Jpeg, "photo.jpg"},
             Case{"pic", imaging::Webp, "pic.webp"},
             Case{"x.JPG", imaging::Png, "x.JPG"},
             Case{"folder/inner.webp", imaging::Png, "inner.webp"},
             Case{"archive.tar", imaging::Png, "archive.tar.png"},
             Case{".png", imaging::Png, ".png.png"},
             Case{"", imaging::Png, "Image.png"},
             Case{"a/..", imaging::Jpeg, "Image.jpg"},
             Case{long_name, imaging::Png, std::string(180, 'n') + ".png"},
             Case{std::string(179, 'n') + "\xc3\xa9\xc3\xa9.png", imaging::Png,
                  std::string(179, 'n') + "\xc3\xa9.png"},
         })
        EXPECT_EQ(chat_images::display_name(k.name, k.codec), k.shown) << k.name;
}

TEST(ChatImages, ProjectSwitchPurgesAndClosedWindowsAreForgotten) {
    TempProject first, second;
    Chat c(first.root());
    ASSERT_TRUE(c.store(fixtures::png(2, 2)));
    ASSERT_TRUE(c.store(fixtures::png(2, 2)));
    // The two images stored for the first project must not survive the switch. After one more
    // store the count is 1 and not 3.
    c.workspace->lock("main")->set(second.root());
    ASSERT_TRUE(c.store(fixtures::png(2, 2)));
    EXPECT_EQ(c.stored(), 1u);
    chat_images::forget_window(c.app, "main");
    auto windows = c.app.state<chat_images::ChatImages>().windows.lock();
    // Looks in the map because `stored` would give 0 for an emptied entry too; here the entry
    // itself must be gone.
    EXPECT_FALSE((*windows)->contains("main"));
}

TEST(ChatImages, ReadPathRefusals) {
    TempDir dir;
    const fs::path file = dir.write("ok.png", fixtures::png(1, 1));
    dir.write(".git/x.png", fixtures::png(1, 1));
    dir.mkdir("folder");
    // The link points back to its own folder, so `link/ok.png` reaches the very file that is
    // accepted directly. What gets it refused is the link on the way.
    dir.symlink("link", dir.path());
    EXPECT_TRUE(chat_images::read_path(file, 100'000));
    // `folder/../ok.png` also names the good file but is refused for its "..", and a relative path
    // is refused as well. Every reason gives the same error code.
    for (const fs::path &path : {dir / ".git/x.png", dir / "folder", dir / "link/ok.png",
                                 dir / "folder/../ok.png", fs::path("ok.png"), dir / "missing.png"})
        EXPECT_EQ(chat_images::read_path(path, 100'000).error(), "chat_image_read") << path;
    // A "." in the path does no harm, unlike "..".
    EXPECT_EQ(chat_images::read_path(dir.path() / "." / "ok.png", 100'000).value(), fixtures::png(1, 1));
    // The second argument is the largest size in bytes, and even the smallest PNG is longer than
    // 10. Too large a file gives the same error as an unreadable one.
    EXPECT_EQ(chat_images::read_path(file, 10).error(), "chat_image_read");
}

TEST(ChatImages, DropsOnTheHeadlessShell) {
    TempProject project;
    Chat c(project.root());
    // At scale 2 physical and logical positions differ, so a drop position used without conversion
    // would miss the area.
    c.app.set_monitors({shell::Monitor{"m", {0, 0}, {3000, 2000}, {0, 0, 3000, 2000}, 2.0}});
    const fs::path a = project.write("a.png", fixtures::png(2, 2));
    const fs::path b = project.write("b.jpg", fixtures::encoded(2, 2, ".jpg"));
    using shell::DragDropKind;

    // Without a registered area nothing is taken.
    shell::WindowEvent drop;
    drop.label = "main";
    drop.kind = shell::WindowEvent::Kind::DragDrop;
    drop.drag = DragDropKind::Drop;
    drop.paths = {a};
    drop.position = {400, 300};
    EXPECT_FALSE(chat_images::handle_drop(c.app, drop));
    EXPECT_EQ(c.stored(), 0u);

    ASSERT_TRUE(
        chat_images::chat_image_drop_target(c.app, "main", "s1", chat_images::DropRect{200, 150, 260, 190}));
    // Another session's clearing leaves the area in place.
    ASSERT_TRUE(chat_images::chat_image_drop_target(c.app, "main", "s2", std::nullopt));
    // The position is inside the area, but only the drop itself is taken, not the hovering before
    // it.
    drop.drag = DragDropKind::Over;
    EXPECT_FALSE(chat_images::handle_drop(c.app, drop));
    drop.drag = DragDropKind::Drop;
    drop.position = {399, 300}; // (199.5, 150) is outside
    EXPECT_FALSE(chat_images::handle_drop(c.app, drop));

    // Physical (400, 300) at scale 2 is (200, 150): the area's corner, which belongs to it.
    drop.position = {400, 300};
    drop.paths = {a, b};
    // True only says that the drop was claimed. Reading and storing go on in a task, and their
    // outcome arrives with the event that `dropped` waits for.
    EXPECT_TRUE(chat_images::handle_drop(c.app, drop));
    EXPECT_EQ(c.dropped(), Json());
    auto taken = chat_images::chat_image_take(c.app, "main");
    ASSERT_TRUE(taken) << taken.error();
    ASSERT_EQ(taken->size(), 2u);
    EXPECT_EQ((*taken)[0]["name"], "a.png");
    EXPECT_EQ((*taken)[1]["name"], "b.jpg");
    // Dropped images are handed out once, in the order of the paths; a second take finds none.
    EXPECT_EQ(chat_images::chat_image_take(c.app, "main").value(), Json::array());

    // Taking hands the images over but leaves them stored, so they must be forgotten by id to free
    // their places.
    ASSERT_TRUE(chat_images::chat_image_forget(
        c.app, "main", {(*taken)[0]["id"].get<std::string>(), (*taken)[1]["id"].get<std::string>()}));
    // Five paths are refused as a whole even though the window is empty: none of them is stored,
    // and the error is the type, not the limit. The drop still counts as claimed.
    drop.paths = {a, a, a, a, a};
    EXPECT_TRUE(chat_images::handle_drop(c.app, drop));
    EXPECT_EQ(c.dropped(), Json("chat_image_type"));
    EXPECT_EQ(c.stored(), 0u);

    project.mkdir("folder");
    project.write(".git/x.png", fixtures::png(1, 1));
    for (const fs::path &refused : {project / "folder", project / ".git/x.png"}) {
        drop.paths = {refused};
        EXPECT_TRUE(chat_images::handle_drop(c.app, drop));
        EXPECT_EQ(c.dropped(), Json("chat_image_read")) << refused;
    }

    // A dropped file that changes on disk before the page takes it is left out without a word.
    drop.paths = {a};
    EXPECT_TRUE(chat_images::handle_drop(c.app, drop));
    // Waiting here makes sure the 2x2 picture has been read before the file is overwritten;
    // otherwise the task might read the 3x3 one and there would be no change to notice.
    EXPECT_EQ(c.dropped(), Json());
    project.write("a.png", fixtures::png(3, 3));
    EXPECT_EQ(chat_images::chat_image_take(c.app, "main").value(), Json::array());

    // Clearing by the registering session takes the area away.
    ASSERT_TRUE(chat_images::chat_image_drop_target(c.app, "main", "s1", std::nullopt));
    EXPECT_FALSE(chat_images::handle_drop(c.app, drop));
}

TEST(ChatImages, DataUrlsTakeOnlyCanonicalBase64) {
    struct Case {
        const char *text;
        std::optional<std::string> bytes;
    };
    // `QR==` has the right length, but R is 17 (010001) and its low four bits, which belong to no
    // byte, aren't zero. `QUJ=` fails likewise, as J is 9 (001001) with its low two bits set.
    // Accepting them would give one image several spellings. Empty text is valid and decodes to no
    // bytes, which isn't the same as a refusal.
    for (const Case &k : {Case{"", ""}, Case{"QUJD", "ABC"}, Case{"QQ==", "A"}, Case{"QUI=", "AB"},
                          Case{"QQ", std::nullopt}, Case{"QQ=", std::nullopt}, Case{"QR==", std::nullopt},
                          Case{"QUJ=", std::nullopt}, Case{"Q===", std::nullopt}, Case{"QU=D", std::nullopt},
                          Case{"QQ==QUJD", std::nullopt}, Case{"QU-D", std::nullopt}})
        EXPECT_EQ(support::base64_decode_padded(k.text), k.bytes) << k.text;
}

// Data URLs carry images of megabytes through the encoder: every tail length, both alphabets, and
// a round trip of all byte values.
TEST(ChatImages, DataUrlBase64OfEveryTailLength) {
    struct Case {
        std::string bytes, padded, url;
    };
    // The last case is made of the six-bit values 62, 63, 62, 63, the two digits in which the
    // alphabets differ.
    for (const Case &k : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"},
                          Case{"foo", "Zm9v", "Zm9v"}, Case{"foob", "Zm9vYg==", "Zm9vYg"},
                          Case{"fooba", "Zm9vYmE=", "Zm9vYmE"}, Case{"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                          Case{"\xfb\xff\xbf", "+/+/", "-_-_"}}) {
        EXPECT_EQ(support::base64_encode(k.bytes), k.padded) << k.bytes;
        EXPECT_EQ(support::base64url_encode(k.bytes), k.url) << k.bytes;
    }
    std::string all;
    // 7 shares no factor with 256, so the products run through every byte value. The 769 bytes
    // leave a tail of one, which makes the round trip cover padding too.
    for (int i = 0; i < 256 * 3 + 1; ++i)
        all += static_cast<char>(i * 7);
    EXPECT_EQ(support::base64_decode_padded(support::base64_encode(all)), all);
}

} // namespace chat_images_test
