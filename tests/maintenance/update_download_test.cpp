/*
 * Serves signed packages from a local HTTP server in chunks, without a length, and checks what the
 * updater's download returns, announces and leaves on disk. The fixture's folder doubles as
 * TMPDIR, so a package left staged would show up there. The bytes served and the bytes signed are
 * chosen separately, which lets a test make them disagree.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "maintenance/update_plugin.h"
#include "maintenance/updater_testing.h"
#include "support/fake_http_server.h"
#include "support/resident_memory.h"
#include "support/scoped_env.h"
#include "update_fixture.h"

namespace {

using namespace update_fixture;
using testing_support::FakeHttpServer;
using testing_support::Reply;

struct Package {
    Scratch scratch;
    // Declared after scratch, whose path it needs; members go in reverse order, so the folder is
    // removed last.
    ScopedEnv tmp{"TMPDIR", scratch.path.c_str()};
    Keys keys{scratch.path, "release"};
    FakeHttpServer server{FakeHttpServer::Scheme::http};

    updater::plugin::Release release(std::string_view signed_bytes) const {
        updater::plugin::Release release;
        release.version = NEWER;
        release.url = server.origin() + "/package.tar.gz";
        release.signature = keys.sign(signed_bytes, std::string("version:") + NEWER);
        release.settings.pubkey = keys.public_key;
        release.settings.schemes = {"http"};
        return release;
    }
    ~Package() { updater::testing::reset(); }
};

// A package sent without a length and larger than the cap is refused, and the process never holds
// much more than the cap meanwhile: the body is not collected in a buffer that doubles as it grows.
TEST(UpdateDownload, APackageWithoutALengthPastTheCapIsRefusedWithinTheCap) {
    Package package;
    constexpr std::uint64_t CAP = 64ull << 20;
    // With this margin the growth allowed is 72 MiB. A buffer that copied 40 MiB into a new block
    // would hold 80 MiB at once and fail.
    constexpr std::uint64_t MARGIN = 8ull << 20;
    updater::testing::set_package_limit(CAP);
    const std::string piece = support::random_bytes(64 * 1024);
    Reply reply{200, piece, "application/octet-stream"};
    reply.chunked = true;
    reply.repeat = CAP / piece.size() + 64; // 4 MiB past the cap
    package.server.on("GET", "/package.tar.gz", [reply](const auto &) { return reply; });
    // Only one piece is signed, not the whole body; the size error expected below shows that the
    // cap, not the signature, ends this download.
    const auto release = package.release(piece);

    const bool measured = restart_peak();
    // The baseline is taken just before the download, so the fixture's own memory is not counted
    // against the cap.
    const std::uint64_t before = status_bytes("VmRSS");
    std::uint64_t announced = 0;
    auto result =
        updater::plugin::download(release, [&](std::size_t length, std::optional<std::uint64_t> total) {
            announced += length;
            EXPECT_FALSE(total);
        });
    const std::uint64_t peak = status_bytes("VmHWM");

    ASSERT_FALSE(result);
    // The wording names 1 GiB even under the 64 MiB limit set above.
    EXPECT_EQ(result.error(), "the package is larger than 1 GiB");
    EXPECT_LE(announced, CAP);
    EXPECT_TRUE(entries_with_prefix(package.scratch.path, "lanternix-update-").empty());
#if defined(__SANITIZE_ADDRESS__)
    (void)measured, (void)before, (void)peak; // freed blocks stay resident in its quarantine
#else
    if (measured) {
        EXPECT_LT(peak - before, CAP + MARGIN) << "peak " << (peak >> 20) << " MiB from " << (before >> 20);
    }
#endif
}

// Under the cap, a package sent in chunks arrives whole and verified, announced piece by piece.
TEST(UpdateDownload, APackageWithoutALengthUnderTheCapArrivesWhole) {
    Package package;
    const std::string piece = support::random_bytes(50'000);
    std::string whole;
    for (int i = 0; i < 7; ++i)
        whole += piece;
    Reply reply{200, piece, "application/octet-stream"};
    reply.chunked = true;
    reply.repeat = 7;
    package.server.on("GET", "/package.tar.gz", [reply](const auto &) { return reply; });

    std::uint64_t announced = 0;
    auto result = updater::plugin::download(
        package.release(whole),
        [&](std::size_t length, std::optional<std::uint64_t>) { announced += length; });
    ASSERT_TRUE(result) << result.error();
    // Compared inside EXPECT_TRUE so that a failure does not print 350,000 random bytes.
    EXPECT_TRUE(*result == whole);
    EXPECT_EQ(announced, whole.size());

    // The server still sends 350,000 bytes while the signature covers 350,001, so verification
    // must fail; this call also passes no progress callback.
    auto other = updater::plugin::download(package.release(whole + "x"), nullptr);
    ASSERT_FALSE(other);
    EXPECT_TRUE(entries_with_prefix(package.scratch.path, "lanternix-update-").empty());
}

} // namespace
