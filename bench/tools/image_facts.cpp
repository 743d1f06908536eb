// Times the image facts of local files, as the e-mail checks compute them:
//   lx_image_facts thumbnail FILE   read, fingerprint and make the thumbnail fact (memory only)
//   lx_image_facts metadata FILE... read each file and compute its metadata fact (memory only)
#include <cstdio>
#include <cstring>

#include "images/analysis.h"
#include "images/assets.h"
#include "platform/imaging.h"

int main(int argc, char **argv) {
    if (argc < 3 || (std::strcmp(argv[1], "thumbnail") != 0 && std::strcmp(argv[1], "metadata") != 0)) {
        std::fprintf(stderr, "usage: lx_image_facts thumbnail FILE | metadata FILE...\n");
        return 2;
    }
    const bool thumbnail = std::strcmp(argv[1], "thumbnail") == 0;
    const auto folder = image_analysis::cache_dir();
    // As an image check does before it reads the image.
    platform::imaging::start_early();
    int failures = 0;
    for (int i = 2; i < argc; ++i) {
        auto asset = image_assets::local(argv[i], image_assets::BYTES_LIMIT);
        if (!asset) {
            std::fprintf(stderr, "%s: %s\n", argv[i], asset.error().c_str());
            ++failures;
            continue;
        }
        if (thumbnail) {
            auto url = image_analysis::thumbnail(**asset, folder, false);
            if (!url) {
                std::fprintf(stderr, "%s: %s\n", argv[i], url.error().c_str());
                ++failures;
            }
            continue;
        }
        auto outcome = image_analysis::metadata(**asset, folder, false);
        if (!outcome || !*outcome) {
            std::fprintf(stderr, "%s: %s\n", argv[i],
                         outcome ? outcome->error().c_str() : outcome.error().c_str());
            ++failures;
        }
    }
    return failures ? 1 : 0;
}
