// Text recognition and QR detection: real readers on images the tests make (text drawn by libvips,
// codes made by zxing-cpp's writer), fake readers for the limits, the shared facts and the permits,
// and the exact records of images that cannot be assessed.
#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <future>
#include <thread>

#include "context/build_info_testing.h"
#include "context/configuration.h"
#include "images/assets.h"
#include "images/image_fixtures.h"
#include "images/ocr.h"
#include "images/qr.h"
#include "support/child_process.h"
#include "support/digest.h"
#include "support/fake_http_server.h"
#include "support/open_project.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"
#include "test_net.h"

using support::Json;
using namespace std::chrono_literals;

namespace {

// A white image with black text drawn by libvips. The text is drawn by the vips program: pango and
// fontconfig keep caches for the life of a process that draws, which the leak check would report
// as this test's.
std::string text_png(int width, int height, const char *text, int top) {
    // The helper answers a check and not a status, so a libvips that did not start shows up here
    // as a failed expectation rather than as a puzzling error further down.
    EXPECT_TRUE(fixtures::vips_ready());
    // libvips may open a file lazily and read its pixels only when the PNG is saved, so this
    // folder has to live until the end of the function.
    TempDir scratch;
    auto drawn = scratch / "ink.png";
    // 16 points at 300 dpi come to about 67 pixels (16 / 72 * 300), which gives the reader large
    // letters to work with.
    testing_support::ChildProcess vips("/usr/bin/vips", {"/usr/bin/vips", "text", drawn.string(), text, "--dpi",
                                                         "300", "--font", "DejaVu Sans 16"});
    auto exit = vips.wait(std::chrono::seconds(120));
    // An empty `exit` means that the program had not finished after 120 seconds. A signal or a
    // nonzero code prints what it wrote to its error stream.
    EXPECT_TRUE(exit && !exit->signalled && exit->code == 0) << (exit ? exit->err : std::string("still running"));
    VipsImage *ink = vips_image_new_from_file(drawn.c_str(), nullptr);
    EXPECT_NE(ink, nullptr) << vips_error_buffer();
    VipsImage *page = nullptr, *placed = nullptr, *inverted = nullptr;
    // `vips text` gives a mask with bright letters on zero, and the border added here is zero as
    // well. Inverting after the embedding therefore makes the whole page white and the letters
    // black; the other order would leave a black frame around a white patch.
    EXPECT_EQ(vips_embed(ink, &placed, 60, top, width, height, nullptr), 0);
    EXPECT_EQ(vips_invert(placed, &inverted, nullptr), 0);
    EXPECT_EQ(vips_cast_uchar(inverted, &page, nullptr), 0);
    void *buffer = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(vips_pngsave_buffer(page, &buffer, &length, nullptr), 0);
    // The length is passed because PNG bytes contain zeros. The save call allocated the buffer and
    // left it to the caller, so it is copied before `g_free`.
    std::string bytes(static_cast<const char *>(buffer), length);
    g_free(buffer);
    // Each later image holds its own reference to the one it was made from, so these four can be
    // released in any order once the PNG has been written.
    for (VipsImage *image : {ink, placed, inverted, page})
        g_object_unref(image);
    return bytes;
}

// A PNG of a QR code holding `payload`, with a quiet zone.
std::string qr_png(const std::string &payload, int side = 240) {
    EXPECT_TRUE(fixtures::vips_ready());
    ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
    // The margin counts modules of the code, not pixels; four is the quiet zone that the QR
    // standard asks for.
    writer.setMargin(4);
    // The bit matrix becomes one byte per pixel, 0 for dark and 255 for light, which is what a
    // one-band 8-bit image takes without further conversion. The copying constructor below leaves
    // the image independent of `matrix`.
    auto matrix = ZXing::ToMatrix<std::uint8_t>(writer.encode(payload, side, side));
    VipsImage *image = vips_image_new_from_memory_copy(matrix.data(), matrix.size(), matrix.width(),
                                                       matrix.height(), 1, VIPS_FORMAT_UCHAR);
    void *buffer = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(vips_pngsave_buffer(image, &buffer, &length, nullptr), 0);
    std::string bytes(static_cast<const char *>(buffer), length);
    g_free(buffer);
    g_object_unref(image);
    return bytes;
}

// A PNG with an animation control chunk after its header.
std::string animated_png() {
    std::string apng = fixtures::png(4, 4);
    // The explicit 12 keeps the zero bytes; without it the string would end after the four letters
    // of the chunk type. The data after the type holds two big-endian numbers, 2 frames and 0
    // plays.
    const std::string actl("acTL\0\0\0\x02\0\0\0\0", 12);
    // A PNG checksum covers the type and the data but not the length field, so it is taken before
    // the length is put in front.
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(actl.data()), 12));
    // The length field counts only the data: 12 bytes less the 4 of the type leaves 8.
    std::string chunk("\0\0\0\x08", 4);
    chunk += actl;
    // PNG stores numbers with the highest byte first, so the shifts go 24, 16, 8, 0.
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk += static_cast<char>(crc >> shift & 0xff);
    // Offset 33 is the end of the header chunk: 8 bytes of signature, then 4 of length, 4 of type,
    // 13 of data and 4 of checksum. An animation control chunk counts only when it stands before
    // the image data.
    apng.insert(33, chunk);
    return apng;
}

// A reader that answers what the test gives it, counts its runs and how many overlap.
struct FakeEngine : image_ocr::vision::Engine {
    std::vector<image_ocr::vision::Observation> observations;
    // Called in the middle of each run when set. Tests use it to stretch a run or to change the
    // project while one is under way.
    std::function<void()> during;
    // Atomic because several analyses may be in the reader at the same time. `active` goes up and
    // down, while `most` keeps the highest value that `active` reached.
    std::atomic<int> runs{0}, active{0}, most{0};
    // Requested languages are matched against this list, and `defaults` applies when none of them
    // matches.
    std::vector<std::string> supported() const override { return {"en-US", "fr-FR", "es-ES"}; }
    std::vector<std::string> defaults() const override { return {"en-US"}; }
    Result<std::vector<image_ocr::vision::Observation>> recognize(const std::string &,
                                                                  const std::vector<std::string> &) override {
        ++runs;
        const int now = ++active;
        int seen = most.load();
        // Raises `most` to `now` unless another thread has already stored as much. A failed
        // exchange reloads `seen`, so with `now` at 2 and a stored 3 the loop ends and the 3
        // stays.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The hook runs between the two changes of `active`, so the time it takes counts as
        // overlap.
        if (during)
            during();
        --active;
        return observations;
    }
};

// Stands in for the QR reader and answers with the codes a test has set. Its counter is a plain
// int, since the test that installs it makes its calls one after another.
struct FakeDetector : image_qr::vision::Detector {
    std::vector<image_qr::Code> codes;
    int runs = 0;
    Result<std::vector<image_qr::Code>> detect(const std::string &, int limit) override {
        ++runs;
        // The caller asks for one code more than the 32 it accepts. That is how it can tell a full
        // image from one with too many without having all of them read.
        EXPECT_EQ(limit, 33);
        return codes;
    }
};

// Common ground for both suites: an open project for the window "main" and a cache folder of its
// own. The members are built in order of declaration, so `cache` has to precede the variable that
// points to it, and `open` has to precede `root`.
struct Analysis : ::testing::Test {
    TempDir cache;
    ScopedEnv cache_home{"XDG_CACHE_HOME", cache.path().c_str()};
    OpenProject open;
    std::string root = *open.root();
    // Runs once the members exist, so the cache variable already points to the temporary folder
    // when the image assets are reset.
    void SetUp() override { image_assets::testing::reset(); }

    Result<image_ocr::Recognition> recognize(const std::string &path,
                                             std::vector<std::string> languages = {"en"},
                                             std::optional<std::string> run = std::nullopt) {
        return image_ocr::recognize(open.workspace, "main", root, "local", path, languages, run);
    }
    Result<image_qr::Scan> inspect(const std::string &path) {
        return image_qr::inspect(open.workspace, "main", root, "local", path, std::nullopt);
    }
};

// Two empty types, so that the text tests and the QR tests report as separate suites while using
// the same set-up.
struct TextRecognition : Analysis {};
struct QrDetection : Analysis {};

// One text per line, for the message of a failed expectation.
std::string region_texts(const image_ocr::Recognition &record) {
    std::string all;
    for (const auto &region : record.regions)
        all += region.text + "\n";
    return all;
}

TEST_F(TextRecognition, ReadsTextNearTheTop) {
    // The page is twice as high as it is wide and the text starts 120 pixels down, about 5% of the
    // height. A box measured from the wrong edge would therefore be far off.
    const std::string png = text_png(1200, 2400, "HELLO 2025", 120);
    open.files.write("img/hello.png", png);
    auto record = recognize("img/hello.png").value();
    EXPECT_EQ(record.status, "ok") << support::dump(Json(record));
    EXPECT_EQ(record.fingerprint, support::sha256_hex(png));
    EXPECT_EQ(record.width, 1200u);
    EXPECT_EQ(record.height, 2400u);
    bool found = false;
    for (const auto &region : record.regions)
        if (region.text.find("HELLO") != std::string::npos && region.text.find("2025") != std::string::npos) {
            // Both words must come in one region. Further regions are tolerated, since a real
            // reader may report more than the text that was drawn.
            found = true;
            EXPECT_GT(region.confidence, 0);
            EXPECT_LE(region.confidence, 1);
            // `y` grows upwards from the bottom edge, so text near the top has a large value.
            // Measured from the top it would be below 0.1 here and the check would fail.
            EXPECT_GT(region.box.y, 0.5);
        }
    EXPECT_TRUE(found) << region_texts(record);

    // Kept on disk as a fact under the image's fingerprint.
    const auto record_file =
        cache.path() / context::IDENTIFIER / "image-facts-v1" / (*record.fingerprint + ".json");
    // Stops the test here, because the parsing below has no use without the file.
    ASSERT_TRUE(std::filesystem::exists(record_file));
    const auto stored = Json::parse(cache.read((record_file.lexically_relative(cache.path())).string()));
    EXPECT_EQ(stored["version"], 1);
    bool ocr_fact = false;
    // Only the start of the key is checked; the rest may differ with the settings of the reader.
    for (const auto &[key, value] : stored["facts"].items())
        ocr_fact = ocr_fact || key.starts_with("ocr-v3:");
    EXPECT_TRUE(ocr_fact);
}

TEST_F(TextRecognition, RecordsOfImagesThatCannotBeAssessed) {
    open.files.write("img/anim.png", animated_png());
    // The image is built a second time, which works because the same input gives the same bytes
    // and so the same fingerprint.
    const std::string fingerprint = support::sha256_hex(animated_png());
    // The whole text is compared, so the order of the fields counts too. The animated image was
    // read and has a fingerprint but no size; the two sources below were never read, and their
    // records leave the fingerprint out altogether.
    EXPECT_EQ(support::dump(Json(recognize("img/anim.png").value())),
              R"({"status":"unassessed","reason":"ocrAnimated","fingerprint":")" + fingerprint +
                  R"(","width":0,"height":0,"regions":[]})");
    EXPECT_EQ(support::dump(Json(recognize("../x.png").value())),
              R"({"status":"unassessed","reason":"ocrSource","width":0,"height":0,"regions":[]})");
    auto remote = image_ocr::recognize(open.workspace, "main", root, "remote", "http://127.0.0.1:9/a.png", {},
                                       std::nullopt);
    EXPECT_EQ(support::dump(Json(remote.value())),
              R"({"status":"unassessed","reason":"ocrSource","width":0,"height":0,"regions":[]})");
}

TEST_F(TextRecognition, RequestErrors) {
    open.files.write("img/a.png", fixtures::png(8, 8));
    // `root` is part of each case because the last one fails on the project and not on the
    // languages. The file itself exists and is a valid PNG, so no error can come from there.
    struct Case {
        std::vector<std::string> languages;
        std::optional<std::string> run;
        std::string root, error;
    };
    for (const auto &c : std::initializer_list<Case>{
             {std::vector<std::string>(9, "en"), std::nullopt, root, "Invalid recognition languages"},
             {{"en_US"}, std::nullopt, root, "Invalid recognition languages"},
             {{std::string(65, 'e')}, std::nullopt, root, "Invalid recognition languages"},
             {{"en"}, std::nullopt, "/elsewhere", "The active project changed"},
         }) {
        auto answered =
            image_ocr::recognize(open.workspace, "main", c.root, "local", "img/a.png", c.languages, c.run);
        EXPECT_EQ(answered.error(), c.error) << c.error;
    }
    // An identifier of 81 characters is refused as an error of the request, not turned into a
    // record with a reason.
    EXPECT_EQ(image_ocr::recognize(open.workspace, "main", root, "remote", "https://img.example.net/a.png",
                                   {}, std::string(81, 'r'))
                  .error(),
              "Invalid image run identifier");
    EXPECT_EQ(image_ocr::recognize(open.workspace, "stranger", root, "local", "img/a.png", {}, std::nullopt)
                  .error(),
              "Open a project first");
    // Placed last because the switch stays off until the end of the test; set earlier, it could
    // hide the errors checked above.
    build_info::testing::ScopedDisable off("email.checks.images.ocr.vision");
    EXPECT_EQ(recognize("img/a.png").error(), "Image text recognition is disabled in this build");
}

// Each limit is tried at its last accepted value and one step beyond. Going over gives up the
// whole record: the reason is "ocrLimit" and no region is kept, not even those that would have
// fitted.
TEST_F(TextRecognition, LimitsOfTheReader) {
    FakeEngine engine;
    image_ocr::testing::ScopedEngine installed(engine);
    auto observation = [](std::size_t bytes) {
        return image_ocr::vision::Observation{std::string(bytes, 't'), 0.5f, {0.1, 0.1, 0.2, 0.2}};
    };
    struct Case {
        const char *what;
        std::vector<image_ocr::vision::Observation> observations;
        std::string status;
    };
    std::vector<image_ocr::vision::Observation> many(1'024, observation(1));
    std::vector<image_ocr::vision::Observation> too_many(1'025, observation(1));
    // Eight texts of 8,192 bytes make exactly 65,536. Each is within the limit for one text, so
    // the extra byte below breaks only the limit on the sum.
    std::vector<image_ocr::vision::Observation> total(8, observation(8'192));
    std::vector<image_ocr::vision::Observation> over_total = total;
    over_total.push_back(observation(1));
    // 2,001 observations, far above the 1,024 allowed, but only one has a text. The "ok" expected
    // below shows that those without text are not counted.
    std::vector<image_ocr::vision::Observation> no_candidates(2'000, {std::nullopt, 0.5f, {}});
    no_candidates.push_back(observation(3));
    int n = 0;
    for (const auto &c : std::initializer_list<Case>{
             {"1,024 regions", many, "ok"},
             {"1,025 regions", too_many, "ocrLimit"},
             {"one text of 8,192 bytes", {observation(8'192)}, "ok"},
             {"one text of 8,193 bytes", {observation(8'193)}, "ocrLimit"},
             {"65,536 bytes in all", total, "ok"},
             {"65,537 bytes in all", over_total, "ocrLimit"},
             {"observations without a candidate", no_candidates, "ok"},
         }) {
        // A new image each time, so that no fact is reused.
        const std::string path = "img/" + std::to_string(++n) + ".png";
        // The widths run from 9 to 15, which gives each PNG other bytes and so another
        // fingerprint.
        open.files.write(path, fixtures::png(8 + n, 8));
        engine.observations = c.observations;
        auto record = recognize(path).value();
        // A record that succeeded has no reason, so its status stands in and one column of the
        // table can hold both kinds of answer.
        EXPECT_EQ(record.reason.value_or(record.status), c.status) << c.what;
        if (c.status == "ocrLimit")
            EXPECT_TRUE(record.regions.empty()) << c.what;
    }
}

TEST_F(TextRecognition, LanguagesThatMeanTheSameShareAFact) {
    FakeEngine engine;
    image_ocr::testing::ScopedEngine installed(engine);
    engine.observations = {{"hi", 0.9f, {0.1, 0.2, 0.3, 0.1}}};
    open.files.write("img/a.png", fixtures::png(8, 8));
    // Case is ignored and duplicates are merged. In the next check "en" becomes "en-US" and the
    // result is in sorted order, so the order of the request does not matter; unknown or empty
    // tags alone lead to the defaults.
    EXPECT_EQ(image_ocr::vision::settings({"EN-us", "en-US"}, engine).languages,
              std::vector<std::string>{"en-US"});
    EXPECT_EQ(image_ocr::vision::settings({"fr-FR", "en", "en-US"}, engine).languages,
              (std::vector<std::string>{"en-US", "fr-FR"}));
    EXPECT_EQ(image_ocr::vision::settings({"", "xx"}, engine).languages, std::vector<std::string>{"en-US"});
    // Both requests come down to {"en-US"}, so the second is answered from the fact and the reader
    // runs once. "es" is another setting of the same image and needs a run of its own.
    auto first = recognize("img/a.png", {"EN-us", "en-US"}).value();
    auto second = recognize("img/a.png", {"en-US"}).value();
    EXPECT_EQ(first, second);
    EXPECT_EQ(engine.runs, 1);
    recognize("img/a.png", {"es"}).value();
    EXPECT_EQ(engine.runs, 2);
}

TEST_F(TextRecognition, AtMostTwoAnalysesAtOnceAndTheProjectIsCheckedAfterTheReader) {
    FakeEngine engine;
    image_ocr::testing::ScopedEngine installed(engine);
    // Without a pause the three calls might finish one after another and the limit would never be
    // put to the test.
    engine.during = [] { std::this_thread::sleep_for(50ms); };
    std::vector<std::future<Result<image_ocr::Recognition>>> calls;
    for (int i = 0; i < 3; ++i) {
        const std::string path = "img/p" + std::to_string(i) + ".png";
        open.files.write(path, fixtures::png(10 + i, 10));
        // `path` is captured by value because it ends with this turn of the loop while the call
        // may still be running.
        calls.push_back(std::async(std::launch::async, [this, path] { return recognize(path); }));
    }
    // Waits for all three calls, so nothing is in the reader any more when `during` is replaced
    // below.
    for (auto &call : calls)
        EXPECT_TRUE(call.get());
    EXPECT_EQ(engine.runs, 3);
    EXPECT_LE(engine.most, 2);

    // The window moves to another project while the reader runs: nothing reaches it, nothing is kept.
    TempProject other;
    open.files.write("img/moving.png", fixtures::png(30, 10));
    // The hook takes the workspace lock for "main" while the reader is at work, so the analysis
    // must not be holding it at that moment.
    engine.during = [&] { open.workspace.lock("main")->set(other.root()); };
    EXPECT_EQ(recognize("img/moving.png").error(), "The active project changed");
    open.workspace.lock("main")->set(open.files.root());
    engine.during = nullptr;
    EXPECT_TRUE(recognize("img/moving.png"));
    // Three runs from above, one whose result was thrown away and one for the repeat. Had the
    // discarded result been stored, the last call would have found it and the count would be 4.
    EXPECT_EQ(engine.runs, 5);
}

TEST_F(QrDetection, ReadsAGeneratedCode) {
    const std::string png = qr_png("https://example.com/offer?id=42");
    open.files.write("img/qr.png", png);
    auto scan = inspect("img/qr.png").value();
    ASSERT_EQ(scan.status, "ok") << support::dump(Json(scan));
    // The checks below use the first element, so any other count has to end the test.
    ASSERT_EQ(scan.codes.size(), 1u);
    EXPECT_EQ(scan.codes[0].payload, "https://example.com/offer?id=42");
    EXPECT_EQ(scan.codes[0].confidence, 1.0f);
    const auto &box = scan.codes[0].box;
    EXPECT_GT(box.x, 0);
    EXPECT_LE(box.x + box.width, 1.0);
    EXPECT_GT(box.y, 0);
    EXPECT_LE(box.y + box.height, 1.0);
    ASSERT_TRUE(scan.preview);
    EXPECT_TRUE(scan.preview->starts_with("data:image/png;base64,"));

    // Only the preview depends on this switch. Once it is taken out of the first scan, the two
    // must be equal in every other field.
    build_info::testing::ScopedDisable no_preview("email.checks.images.qr.imagePreview");
    auto again = inspect("img/qr.png").value();
    EXPECT_FALSE(again.preview);
    scan.preview.reset();
    EXPECT_EQ(again, scan);
}

TEST_F(QrDetection, RecordsOfImagesThatCannotBeAssessed) {
    open.files.write("img/anim.png", animated_png());
    // Unlike the text record, the QR record writes a missing fingerprint as null, and an animated
    // image gets none even though its file could be read.
    EXPECT_EQ(
        support::dump(Json(inspect("img/anim.png").value())),
        R"({"status":"unassessed","reason":"qrAnimated","fingerprint":null,"width":0,"height":0,"codes":[]})");
    const std::string plain = fixtures::png(64, 48);
    open.files.write("img/plain.png", plain);
    // An image without a code is a proper result: "ok" with its size, its fingerprint and an empty
    // list.
    EXPECT_EQ(support::dump(Json(inspect("img/plain.png").value())),
              R"({"status":"ok","fingerprint":")" + support::sha256_hex(plain) +
                  R"(","width":64,"height":48,"codes":[]})");
    auto remote =
        image_qr::inspect(open.workspace, "main", root, "remote", "http://127.0.0.1:9/a.png", std::nullopt);
    EXPECT_EQ(
        support::dump(Json(remote.value())),
        R"({"status":"unassessed","reason":"qrSource","fingerprint":null,"width":0,"height":0,"codes":[]})");
    // A root that is no longer the open project is an error of the request, where the refused
    // source above still gives a record.
    EXPECT_EQ(image_qr::inspect(open.workspace, "main", "/elsewhere", "remote",
                                "https://img.example.net/a.png", std::nullopt)
                  .error(),
              "The active project changed");
}

TEST_F(QrDetection, LimitsAndBoxesOfTheReader) {
    FakeDetector detector;
    image_qr::testing::ScopedDetector installed(detector);
    const image_qr::Code code{"x", 1.0f, {0.1, 0.1, 0.2, 0.2}};
    struct Case {
        const char *what;
        std::vector<image_qr::Code> codes;
        std::string status;
    };
    // The two box cases end at 0.5 + 0.501 = 1.001 and 0.5 + 0.502 = 1.002, so a small overshoot
    // of the reader is tolerated and a larger one discards the scan. A code that was found but
    // could not be read as text still counts as "ok".
    for (const auto &c : std::initializer_list<Case>{
             {"32 codes", std::vector<image_qr::Code>(32, code), "ok"},
             {"33 codes", std::vector<image_qr::Code>(33, code), "qrLimit"},
             {"payload of 8,193 bytes", {{std::string(8'193, 'p'), 1.0f, {0, 0, 0.5, 0.5}}}, "qrLimit"},
             {"payloads of 65,537 bytes",
              std::vector<image_qr::Code>(9, {std::string(7'282, 'p'), 1.0f, {0, 0, 0.1, 0.1}}), "qrLimit"},
             {"a box 0.001 past the edge", {{"x", 1.0f, {0.5, 0.2, 0.501, 0.2}}}, "ok"},
             {"a box 0.002 past the edge", {{"x", 1.0f, {0.5, 0.2, 0.502, 0.2}}}, "qrDetection"},
             {"no text", {{std::nullopt, 1.0f, {0.1, 0.1, 0.2, 0.2}}}, "ok"},
         }) {
        image_assets::facts(); // the store stays; each case gets an image of its own
        // Static because it is declared inside the loop: it has to keep counting from case to case
        // so that path and width, and with them the fingerprint, stay new.
        static int n = 0;
        const std::string path = "img/q" + std::to_string(++n) + ".png";
        open.files.write(path, fixtures::png(20 + n, 20));
        detector.codes = c.codes;
        auto scan = inspect(path).value();
        EXPECT_EQ(scan.reason.value_or(scan.status), c.status) << c.what;
        if (c.status != "ok")
            EXPECT_TRUE(scan.codes.empty()) << c.what;
    }
    // Fixes the written form: null for a missing payload, the fields in this order, and whole
    // numbers with a decimal point.
    EXPECT_EQ(support::dump(Json(image_qr::Code{std::nullopt, 1.0f, {0, 0, 1, 1}})),
              R"({"payload":null,"confidence":1.0,"box":{"x":0.0,"y":0.0,"width":1.0,"height":1.0}})");
}

} // namespace
