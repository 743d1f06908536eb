// The screenshot cache store for bench/screenshot-cache.sh:
//   lx_screenshot_cache seed <data> <count>     an owned default root of <count> images with sidecars
//   lx_screenshot_cache info <data>             one Store::info (timed by hyperfine against du -sb)
//   lx_screenshot_cache contains <data> <count> <count> Store::contains in one process, warm; prints
//                                               the milliseconds they took together
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "screenshots/cache.h"
#include "project/project.h"
#include "support/digest.h"

namespace fs = std::filesystem;
using namespace screenshot_cache;

namespace {

const Scope SCOPE{std::string(64, 'a'), support::sha256_hex("oauth:bench")};

std::string url(int i) {
    return "https://storage.lanternix.app/runs/bench/" + std::to_string(i) + ".png?versionId=1";
}

Store store(const fs::path &data) {
    return Store(Environment{data, "app.lanternix.desktop", true}, std::make_shared<ScreenshotCache>());
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3)
        return 2;
    std::string mode = argv[1];
    fs::path data = argv[2];
    auto cache = store(data);
    if (mode == "seed" && argc == 4) {
        int count = std::stoi(argv[3]);
        std::string image("\x89PNG\r\n\x1a\n", 8);
        image.resize(2048, 'p');
        // The first image goes through the store so the root, its record and the folders are its own.
        if (!cache.put(SCOPE, url(0), "image/png", image, 0))
            return 1;
        fs::path folder = data / "screenshot-cache" / SCOPE.profile / SCOPE.owner;
        std::string sidecar =
            R"({"mime":"image/png","bytes":2048,"digest":")" + project::digest(image) + "\"}";
        for (int i = 1; i < count; ++i) {
            std::string key = asset_key(url(i)).value();
            std::ofstream(folder / (key + ".png"), std::ios::binary) << image;
            std::ofstream(folder / (key + ".json"), std::ios::binary) << sidecar;
        }
        return 0;
    }
    if (mode == "info") {
        auto info = cache.info();
        if (!info)
            return 1;
        std::printf("%llu files\n", static_cast<unsigned long long>(info->files));
        return 0;
    }
    if (mode == "contains" && argc == 4) {
        int count = std::stoi(argv[3]);
        (void)cache.contains(SCOPE, url(0)); // warm
        auto start = std::chrono::steady_clock::now();
        int found = 0;
        for (int i = 0; i < count; ++i)
            found += cache.contains(SCOPE, url(i)).value_or(false) ? 1 : 0;
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("%d of %d contained, %.2f ms\n", found, count, ms);
        return found == count ? 0 : 1;
    }
    return 2;
}
