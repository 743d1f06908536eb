#pragma once
// A screenshot cache store over a test's own data folder, and helpers to prove trees unchanged.
#include <sys/stat.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "screenshots/cache.h"
#include "support/digest.h"
#include "support/temp_project.h"

namespace screenshot_cache_fixture {

namespace fs = std::filesystem;
using screenshot_cache::CacheInfo;
using screenshot_cache::Environment;
using screenshot_cache::Scope;
using screenshot_cache::Store;

constexpr const char *URL = "https://storage.lanternix.app/runs/1/a.png?versionId=v1";
constexpr const char *IDENTIFIER = "app.lanternix.desktop";

inline std::string png(std::size_t size = 32) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.resize(size, 'p');
    return bytes;
}

inline const Scope SCOPE{std::string(64, 'a'), support::sha256_hex("oauth:ctx-1")};

// A store over a data folder of its own, with a fresh shared state.
struct Cache {
    TempDir dir;
    fs::path data = dir / "data";
    Store store{Environment{data, IDENTIFIER, true}, std::make_shared<screenshot_cache::ScreenshotCache>()};
    fs::path root = data / "screenshot-cache";

    fs::path image(std::string_view url = URL, std::string_view ext = "png") const {
        return root / SCOPE.profile / SCOPE.owner /
               (screenshot_cache::asset_key(url).value() + "." + std::string(ext));
    }
    void put(std::string_view url = URL, const std::string &bytes = png()) const {
        ASSERT_TRUE(store.put(SCOPE, url, "image/png", bytes, store.epoch().value())) << url;
    }
};

inline int mode(const fs::path &path) {
    struct stat info;
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

inline std::string read(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry under a folder, with its kind and (for files) bytes, to prove a tree unchanged.
inline std::map<std::string, std::string> tree(const fs::path &folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec)))
        return out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = fs::relative(it->path(), folder).string();
        if (it->is_symlink())
            out[rel] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "dir";
        else
            out[rel] = read(it->path());
    }
    return out;
}

} // namespace screenshot_cache_fixture
