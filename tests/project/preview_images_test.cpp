/*
 * Checks how project images become data URLs for display. The extension alone picks the media
 * subtype, and the file's bytes are then encoded without being inspected. Two commands share this
 * path but differ in what they accept, the email preview being the narrower one, and both work on
 * the project open in the calling window.
 */
#include <gtest/gtest.h>

#include "project/preview_images.h"
#include "project/project.h"
#include "support/open_project.h"

namespace fs = std::filesystem;

// Letter case is ignored and jpg maps to jpeg. A bare png has no extension, .png is a dotfile
// without one, and a.png.txt ends in txt, so none of them is an image.
TEST(RasterType, DecidedByTheExtensionAlone) {
    struct Case {
        const char *name;
        std::optional<std::string> subtype;
    } cases[] = {
        {"a.png", "png"},
        {"Logo.JPG", "jpeg"},
        {"b.jpeg", "jpeg"},
        {"c.webp", "webp"},
        {"d.AVIF", "avif"},
        {"e.gif", "gif"},
        {"f.bmp", "bmp"},
        {"favicon.ico", "x-icon"},
        {"logo.svg", std::nullopt},
        {"png", std::nullopt},
        {".png", std::nullopt},
        {"photo.tiff", std::nullopt},
        {"a.png.txt", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(project::raster_type(c.name), c.subtype) << c.name;
}

TEST(ImageData, EncodesTheBytesWhateverTheyAre) {
    TempDir dir;
    // An empty file is no error: the URL simply ends after the comma.
    EXPECT_EQ(project::image_data(dir.write("empty.png", ""), "png").value(), "data:image/png;base64,");
    EXPECT_EQ(project::image_data(dir.write("image.png", "not a png"), "png").value(),
              "data:image/png;base64,bm90IGEgcG5n");
    dir.mkdir("folder.png");
    // A folder is answered like a missing file, whatever its name looks like.
    EXPECT_EQ(project::image_data(dir / "folder.png", "png").error(), "File does not exist");
    EXPECT_EQ(project::image_data(dir / "missing.png", "png").error(), "File does not exist");
}

TEST(PreviewAsset, EmailPreviewFormatsOnly) {
    OpenProject p;
    auto &files = p.files;
    auto &workspace = p.workspace;
    files.write("img/Logo.JPG", "jpg");
    files.write("favicon.ico", "ico");
    files.write("index.html", "<p>");
    EXPECT_EQ(project::preview_asset(workspace, "main", "img/Logo.JPG", std::nullopt).value(),
              "data:image/jpeg;base64,anBn");
    // The icon is refused here although it exists and is a known raster type; project_image below
    // accepts the same file.
    EXPECT_EQ(project::preview_asset(workspace, "main", "favicon.ico", std::nullopt).error(),
              "Unsupported preview image");
    EXPECT_EQ(project::preview_asset(workspace, "main", "index.html", std::nullopt).error(),
              "Unsupported preview image");
    EXPECT_EQ(project::project_image(workspace, "main", "favicon.ico", files.root().string()).value(),
              "data:image/x-icon;base64,aWNv");
    EXPECT_EQ(project::project_image(workspace, "main", "index.html", files.root().string()).error(),
              "Unsupported project image");
    // The root a caller sends must be the one its window has open, otherwise a late request could
    // read from a different project.
    EXPECT_EQ(project::project_image(workspace, "main", "favicon.ico", "/other").error(),
              "The active project changed");
    EXPECT_EQ(project::preview_asset(workspace, "main", "missing.png", std::nullopt).error(),
              "File does not exist");
    EXPECT_EQ(project::preview_asset(workspace, "project-window-1", "img/Logo.JPG", std::nullopt).error(),
              "Open a project first");
    // The link points to a valid image inside the project and is still refused, as links are for
    // other project files.
    files.symlink("alias.png", files / "img/Logo.JPG");
    EXPECT_EQ(project::preview_asset(workspace, "main", "alias.png", std::nullopt).error(),
              "Symbolic links are outside the project file scope");
}
