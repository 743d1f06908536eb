// The preview values file: request shapes, limits and the file as written.
#include <gtest/gtest.h>

#include "editor/preview_data.h"
#include "support/digest.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;
using support::Json;
using Field = std::optional<std::vector<std::string>>;

namespace {

constexpr std::string_view ROOT = "/projects/news";

// The name depends on the root's text alone, so ROOT need not exist on disk.
std::string file_in(const TempDir &) {
    return "project-preview-values/" + support::sha256_hex(ROOT) + ".json";
}

} // namespace

// A call with neither field nor value is a read. A missing file reads as an empty object, and
// reading must not create the file or its directory.
TEST(PreviewValues, ReadsNothingIntoExistence) {
    TempDir dir;
    EXPECT_EQ(preview_data::values(dir.path(), ROOT, std::nullopt, std::nullopt).value(), Json::object());
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

TEST(PreviewValues, RefusesMalformedRequests) {
    TempDir dir;
    struct Case {
        Field field;
        std::optional<Json> value;
    };
    // Field and value must come together. The path may not be empty or have 13 parts, reserved
    // names are refused at the first or a later position, and the value may not be an array or
    // object. The 23-digit index exceeds 64 bits, so it must be refused rather than wrap into
    // range. Index 201 and 32001 characters are one past what the next test stores.
    std::vector<Case> cases = {
        {Field{{"name"}}, std::nullopt},
        {std::nullopt, Json("x")},
        {Field{std::vector<std::string>{}}, Json("x")},
        {Field{std::vector<std::string>(13, "a")}, Json("x")},
        {Field{{"items", "201", "name"}}, Json("x")},
        {Field{{"items", "99999999999999999999999"}}, Json("x")},
        {Field{{"__proto__"}}, Json("x")},
        {Field{{"a", "constructor"}}, Json("x")},
        {Field{{"prototype"}}, Json("x")},
        {Field{{""}}, Json("x")},
        {Field{{std::string(257, 'a')}}, Json("x")},
        {Field{{"name"}}, Json::array()},
        {Field{{"name"}}, Json::object()},
        {Field{{"name"}}, Json(std::string(32'001, 'x'))},
    };
    for (const auto &c : cases)
        EXPECT_EQ(preview_data::values(dir.path(), ROOT, c.field, c.value).error(), "preview_values_invalid")
            << (c.field ? Json(*c.field).dump() : "none") << " "
            << (c.value ? c.value->dump().substr(0, 20) : "none");
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

TEST(PreviewValues, StoresCompactlyWithKeysAscending) {
    TempDir dir;
    ASSERT_TRUE(preview_data::values(dir.path(), ROOT, Field{{"items", "200", "name"}}, Json("Ann")));
    ASSERT_TRUE(preview_data::values(dir.path(), ROOT, Field{{"first"}}, Json(true)));
    ASSERT_TRUE(preview_data::values(dir.path(), ROOT, Field{{"long"}}, Json(std::string(32'000, 'x'))));
    auto answer = preview_data::values(dir.path(), ROOT, Field{{"count"}}, Json(2.5)).value();
    auto replaced = preview_data::values(dir.path(), ROOT, Field{{"count"}}, Json(3)).value();
    // A write answers with the whole map, so an equal size shows that count was replaced, not
    // added.
    EXPECT_EQ(replaced.size(), answer.size());
    std::string text = dir.read(file_in(dir));
    // Each key is the field path written as a JSON array, and the keys sort as text: count, first,
    // items, long.
    EXPECT_TRUE(
        text.starts_with(R"({"[\"count\"]":3,"[\"first\"]":true,"[\"items\",\"200\",\"name\"]":"Ann",)"))
        << text.substr(0, 80);
    EXPECT_EQ(preview_data::values(dir.path(), ROOT, std::nullopt, std::nullopt).value().dump(), text);
    // Another spelling of the root is another project.
    EXPECT_EQ(preview_data::values(dir.path(), std::string(ROOT) + "/", std::nullopt, std::nullopt).value(),
              Json::object());
}

TEST(PreviewValues, KeepsTheFileAtItsLimits) {
    TempDir dir;
    Json full = Json::object();
    // Builds the keys in the stored form, such as ["k5"], so that the later write to k5 meets an
    // existing entry.
    for (int i = 0; i < 1000; ++i)
        full[Json(std::vector<std::string>{"k" + std::to_string(i)}).dump()] = i;
    dir.write(file_in(dir), full.dump());
    std::string before = dir.read(file_in(dir));
    // With 1000 entries a new key is refused and the file stays byte for byte the same, while
    // replacing an existing one still works.
    EXPECT_EQ(preview_data::values(dir.path(), ROOT, Field{{"new"}}, Json(1)).error(),
              "preview_values_limit");
    EXPECT_EQ(dir.read(file_in(dir)), before);
    EXPECT_TRUE(preview_data::values(dir.path(), ROOT, Field{{"k5"}}, Json(1)));

    // Valid JSON, but not an object, so the stored file itself counts as invalid.
    dir.write(file_in(dir), "[1]");
    EXPECT_EQ(preview_data::values(dir.path(), ROOT, std::nullopt, std::nullopt).error(),
              "preview_values_invalid");
    // One byte past 1000000. Blanks are no JSON either, so the different error shows that size is
    // judged before content.
    dir.write(file_in(dir), std::string(1'000'001, ' '));
    EXPECT_EQ(preview_data::values(dir.path(), ROOT, std::nullopt, std::nullopt).error(),
              "preview_values_unavailable");
}
