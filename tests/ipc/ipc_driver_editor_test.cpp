// The attention map and the .eml commands through the driver, as the interface calls them: scripted
// snapshots of the webview, the events of a request, and the replies of the e-mail commands.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver_session.h"
#include "editor/eml.h"
#include "support/base64.h"
#include "support/png_picture.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;
using support::Json;

namespace {

// Writes out the events from index `from` on, one string each: the name, a space, then the payload
// dumped as JSON, so a string payload keeps its quotes. A test saves `d.events.size()` before a
// request and passes it here to see what came since; when nothing came, the list is empty.
std::vector<std::string> event_names(const DriverSession &d, std::size_t from) {
    std::vector<std::string> names;
    for (std::size_t i = from; i < d.events.size(); ++i)
        names.push_back(d.events[i]["event"].get<std::string>() + " " + d.events[i]["payload"].dump());
    return names;
}

} // namespace

// Takes the attention map through three cases: a picture with one clear feature, a blank one, and
// requests refused before or after the capture starts. The captures share one session, so `from`
// is moved forward between the cases.
TEST(IpcDriverEditor, PreviewAttention) {
    TempProject project;
    project.write("index.html", "<p>hi</p>");
    DriverSession d;
    ok(d.call("open_project", {{"root", project.root().string()}}));
    // The viewport stays at 600 by 400 for all requests, so the bounds cases below can be worked
    // out from `rect` alone.
    auto request = [&](std::string id, Json rect) {
        return d.call("preview_attention", {{"root", project.root().string()},
                                            {"path", "index.html"},
                                            {"requestId", std::move(id)},
                                            {"rect", std::move(rect)},
                                            {"viewport", {{"width", 600}, {"height", 400}}},
                                            {"detached", false}});
    };
    // As large as the 256 by 256 pictures below, so a map cell converts to a picture pixel by one
    // scale factor per axis.
    const Json whole = {{"x", 0}, {"y", 0}, {"width", 256}, {"height", 256}};

    // Taken before the snapshot is sent, so the list checked below covers the whole request.
    auto from = d.events.size();
    // The picture must be in place before the request that captures it. Its square starts at x
    // 160, y 32 and is 48 wide, so it covers x 160 to 208 and y 32 to 80.
    ok(d.send({{"window", "main"},
               {"snapshot", support::base64_encode(png_picture::white_with_square(256, 256, 160, 32, 48))}}));
    auto map = ok(request("square", whole));
    EXPECT_EQ(event_names(d, from), (std::vector<std::string>{R"(lanternix:attention-capture-start "square")",
                                                              R"(lanternix:attention-captured "square")"}));
    EXPECT_EQ(map["requestId"], "square");
    const auto width = map["width"].get<std::size_t>(), height = map["height"].get<std::size_t>();
    const auto values = map["values"].get<std::vector<int>>();
    // Fatal, because the code below turns an index into a column and a row by `width`, which means
    // nothing if the list is not width times height long.
    ASSERT_EQ(values.size(), width * height);
    // With a feature in the picture the values span the full range: the lowest is 0 and the
    // highest, checked below, is 255.
    EXPECT_EQ(*std::min_element(values.begin(), values.end()), 0);
    // The index of the first highest value, since `max_element` answers the first of equal ones.
    const auto top = std::max_element(values.begin(), values.end()) - values.begin();
    EXPECT_EQ(values[top], 255);
    // Turns the index, counted row by row, into the centre of its cell in picture pixels. In a map
    // 32 wide and 32 high, index 214 would be column 22, row 6, so x = 22.5 * 8 = 180 and y = 6.5
    // * 8 = 52. `top / width` is a whole-number division and must stay so: the row is found first,
    // then the half is added.
    const double x = (top % width + 0.5) * 256 / width, y = (top / width + 0.5) * 256 / height;
    // The strongest cell must lie inside the square; the far edges, 160 + 48 and 32 + 48, are left
    // out.
    EXPECT_TRUE(x >= 160 && x < 208 && y >= 32 && y < 80) << x << "," << y;

    // A picture with nothing that stands out: the reply must be a map of zeros, not an error and
    // not noise stretched up to 255.
    ok(d.send({{"window", "main"},
               {"snapshot", support::base64_encode(png_picture::uniform(256, 256, {255, 255, 255}))}}));
    auto white = ok(request("white", whole))["values"].get<std::vector<int>>();
    EXPECT_EQ(white, std::vector<int>(white.size(), 0));

    // Moved forward so that the last check sees the events of the refused requests alone.
    from = d.events.size();
    // The first rectangle is too narrow. The second ends at 400.6 + 200 = 600.6, past the 600 wide
    // viewport by more than the 600.5 that is let through below.
    for (Json rect : {Json{{"x", 0}, {"y", 0}, {"width", 7.9}, {"height", 100}},
                      Json{{"x", 400.6}, {"y", 0}, {"width", 200}, {"height", 100}}})
        EXPECT_EQ(err(request("bounds", rect)), "attention_bounds") << rect;
    // The rectangle is a good one here, so it is the 129 character id that is refused, under the
    // same error code.
    EXPECT_EQ(err(request(std::string(129, 'r'), whole)), "attention_bounds");
    // Ends at 600.5 and passes the bounds check. No new snapshot was sent for it, and the request
    // fails later, with another code.
    EXPECT_EQ(err(request("edge", {{"x", 400.5}, {"y", 0}, {"width", 200}, {"height", 100}})),
              "attention_unavailable");
    // The requests refused for their bounds send no event at all; the one that failed during
    // capture has its start event but no captured event.
    EXPECT_EQ(event_names(d, from), std::vector<std::string>{R"(lanternix:attention-capture-start "edge")"});
}

// Covers parsing, header listing, the empty import queue and the closing of an e-mail window, in
// one session.
TEST(IpcDriverEditor, EmailCommands) {
    DriverSession d;
    // The subject mixes an encoded word with a folded line, and the plain part is quoted-printable
    // in ISO-8859-1, where byte E9 is é. Both must come back as UTF-8, while the HTML part needs
    // no decoding.
    const std::string source = "From: Ann <ann@example.com>\r\n"
                               "Subject: =?ISO-8859-1?Q?Caf=E9?= au\r\n lait\r\n"
                               "MIME-Version: 1.0\r\n"
                               "Content-Type: multipart/alternative; boundary=\"alt\"\r\n"
                               "\r\n"
                               "--alt\r\n"
                               "Content-Type: text/plain; charset=ISO-8859-1\r\n"
                               "Content-Transfer-Encoding: quoted-printable\r\n"
                               "\r\n"
                               "Caf=E9 au lait\r\n"
                               "--alt\r\n"
                               "Content-Type: text/html; charset=utf-8\r\n"
                               "\r\n"
                               "<p>Latte</p>\r\n"
                               "--alt--\r\n";
    // `name` comes from the caller, not from the message, and `raw` must be the source unchanged.
    // `Json(source).dump()` escapes the line breaks and quotes of the message so that it can stand
    // inside the JSON literal.
    auto parsed = d.call("parse_eml_source", {{"source", source}, {"name", "Latte"}});
    EXPECT_EQ(support::dump(ok(parsed)),
              support::dump(Json::parse(R"({"kind":"email","name":"Latte","raw":)" + Json(source).dump() +
                                        R"(,"html":"<p>Latte</p>","text":"Café au lait",)"
                                        R"("newWindow":false})")));
    EXPECT_EQ(
        err(d.call("parse_eml_source", {{"source", source}})),
        "invalid args `name` for command `parse_eml_source`: command parse_eml_source missing required key "
        "name");

    // Headers come in message order, decoded and unfolded: the line break inside the subject
    // becomes one space. The headers of the two parts are not listed.
    EXPECT_EQ(ok(d.call("email_headers", {{"source", source}})), Json::parse(R"([
        {"name":"From","value":"Ann <ann@example.com>"},
        {"name":"Subject","value":"Café au lait"},
        {"name":"MIME-Version","value":"1.0"},
        {"name":"Content-Type","value":"multipart/alternative; boundary=\"alt\""}])"));
    // With nothing dropped the answer is an empty array, not null or an error.
    EXPECT_EQ(ok(d.call("take_eml_imports", Json::object())), Json::array());

    // An e-mail window's close removes its untitled recovery file.
    const std::string label = "eml-window-1f0e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    // The window has to be open before commands can be sent under its label.
    ok(d.send({{"window", label}, {"open", true}}));
    ok(d.send({{"window", label},
               {"cmd", "retain_untitled_session"},
               {"args", {{"session", {{"drafts", {{"untitled://1", "draft"}}}}}}}}));
    // The file name is built from the window's label, which ties the file to this one window.
    const fs::path recovery =
        d.home() / "data" / "app.lanternix.desktop" / "recovery" / ("untitled-" + label + ".json");
    EXPECT_TRUE(fs::exists(recovery));
    // Without the e-mail window's label the command is refused. The same command sent as that
    // window is allowed, answers null and removes the file.
    EXPECT_EQ(err(d.call("close_eml_window", Json::object())), "Command close_eml_window not allowed by ACL");
    EXPECT_EQ(ok(d.send({{"window", label}, {"cmd", "close_eml_window"}, {"args", Json::object()}})), Json());
    EXPECT_FALSE(fs::exists(recovery));
}

// Five messages of 31 MiB dropped together and left queued until all have arrived: each answer the
// page takes stays within the answer limit, the page is told again while some are left, every
// message arrives in order over the takes, and the process never holds 1 GB.
TEST(IpcDriverEditor, ADropOfLargeMessagesIsTakenInParts) {
    // Declared before the driver session, so it is destroyed after it and the files outlast the
    // process that reads them.
    TempDir files;
    Json paths = Json::array();
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
        // The names m0 to m4 serve twice: as file names here and as the expected order of arrival
        // at the end.
        names.push_back("m" + std::to_string(i));
        paths.push_back(
            files
                .write_repeated(names.back() + ".eml",
                                "Subject: large\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                                "Content-Type: text/plain\r\n\r\nsee attached\r\n--b\r\nContent-Type: "
                                "application/pdf\r\nContent-Disposition: attachment\r\n"
                                "Content-Transfer-Encoding: base64\r\n\r\n",
                                std::string(76, 'Q') + "\r\n", "--b--\r\n", 31 << 20)
                .string());
    }
    DriverSession d;
    // Counts over the whole session, so the checks below work with differences between two calls.
    auto heard = [&] {
        return std::count_if(d.events.begin(), d.events.end(),
                             [](const Json &e) { return e["event"] == "lanternix:eml-imports"; });
    };
    // The page's first take, once the window is up; the drop is then left queued.
    EXPECT_EQ(ok(d.call("take_eml_imports", Json::object())), Json::array());
    ok(d.send({{"window", "main"}, {"drop", paths}}));
    // The events not heard yet are those the driver has not written yet: the wait counts them all.
    EXPECT_EQ(ok(d.send({{"wait", "lanternix:eml-imports"}, {"ms", 240'000}, {"count", 5 - heard()}})), true);
    // The baseline once all five arrivals have been announced: what is heard beyond it comes from
    // the takes.
    const auto delivered = heard();

    std::vector<std::string> taken;
    std::size_t answers = 0;
    // Stops after ten answers, so a queue that keeps answering nothing fails the test instead of
    // hanging it.
    while (taken.size() < names.size() && answers < 2 * names.size()) {
        const Json answer = ok(d.call("take_eml_imports", Json::object()));
        ++answers;
        EXPECT_LE(support::dump(answer).size(), eml::ANSWER_LIMIT);
        // An import without a name adds its reason instead, so the comparison with `names` shows
        // why a message was turned down.
        for (const auto &import : answer)
            taken.push_back(import.value("name", import.value("reason", "")));
    }
    EXPECT_EQ(taken, names);
    // One answer would mean that the drop was never split, and the checks on parts would prove
    // nothing.
    EXPECT_GE(answers, 2u);
    const Json memory = ok(d.send({{"memory", true}}));
    // Told again after each answer that left some behind, and not after the last.
    EXPECT_EQ(heard() - delivered, static_cast<std::ptrdiff_t>(answers - 1));
    EXPECT_LT(memory["peak"].get<std::uint64_t>(), 1'000'000'000u) << memory;
}
