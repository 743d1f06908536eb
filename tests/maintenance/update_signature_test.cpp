/*
 * Checks that an update package is accepted only with a matching signature, and that its staged
 * copy on disk is checked again when read. Key pairs are made in a scratch folder, and a release
 * value carries the version, signature and public key that verification compares with the package
 * bytes. The fixture signs one package for release 3.0.0; its tests stage that package, alter or
 * replace the staged file, and read it back through the same release.
 */
#include <gtest/gtest.h>

#include "maintenance/minisign.h"
#include "maintenance/update_plugin.h"
#include "maintenance/updater.h"
#include "support/non_regular_files.h"
#include "support/scoped_env.h"
#include "update_fixture.h"

namespace {

using namespace update_fixture;

// Sets just the three fields these tests need; the rest of the release keeps its defaults.
updater::plugin::Release release_of(std::string version, std::string signature, std::string key) {
    updater::plugin::Release release;
    release.version = std::move(version);
    release.signature = std::move(signature);
    release.settings.pubkey = std::move(key);
    return release;
}

TEST(UpdateSignature, AcceptedAndRefused) {
    Scratch scratch;
    Keys keys(scratch.path, "ours");
    Keys other(scratch.path, "other");
    const std::string package = "package bytes " + support::random_text(64);
    std::string altered = package;
    // Flips the lowest bit of one character, so "package" becomes "pacjage" and the length stays
    // the same.
    altered[3] ^= 1;

    struct Case {
        const char *name;
        std::string data;
        std::string signature;
        std::string key;
        std::string version;
        bool accepted;
    } cases[] = {
        {"prehashed", package, keys.sign(package, "version:2.0.0"), keys.public_key, "2.0.0", true},
        {"legacy", package, keys.sign(package, "version:2.0.0", true), keys.public_key, "2.0.0", true},
        {"one byte changed", altered, keys.sign(package, "version:2.0.0"), keys.public_key, "2.0.0", false},
        {"other version signed", package, keys.sign(package, "version:2.0.1"), keys.public_key, "2.0.0", false},
        {"version among other fields", package, keys.sign(package, "timestamp:1\tversion:2.0.0\tfile:x"),
         keys.public_key, "2.0.0", true},
        {"another key id", package, other.sign(package, "version:2.0.0"), keys.public_key, "2.0.0", false},
        {"not base64", package, "%%%", keys.public_key, "2.0.0", false},
    };
    for (const auto &c : cases) {
        auto result = updater::plugin::verify(c.data, release_of(c.version, c.signature, c.key));
        EXPECT_EQ(result.has_value(), c.accepted) << c.name << ": " << (result ? "" : result.error());
    }
}

TEST(UpdateSignature, ATrustedCommentSwappedInIsRefused) {
    Scratch scratch;
    Keys keys(scratch.path, "ours");
    const std::string package = "package";
    // The signature is base64 around readable text, so it has to be decoded before the version in
    // its comment can be edited.
    auto text = *support::base64_decode(keys.sign(package, "version:1.0.0"));
    auto at = text.find("version:1.0.0");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of "version:1.0.0".
    text.replace(at, 13, "version:9.0.0");
    // Asks for 9.0.0, which the edited comment now claims, so a version mismatch cannot be the
    // cause of the refusal.
    auto result = updater::minisign::verify(package, support::base64_encode(text), keys.public_key, "9.0.0");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the trusted comment does not verify");
}

// A scratch temporary folder and a package signed for release 3.0.0 with a key made there.
class StagedUpdate : public ::testing::Test {
protected:
    // Members are initialised in this order: the folder comes first because TMPDIR and the keys
    // use its path, and the package and keys come before the release that signs with them.
    Scratch scratch;
    ScopedEnv tmp{"TMPDIR", scratch.path.c_str()};
    Keys keys{scratch.path, "ours"};
    const std::string package = "signed package";
    const updater::plugin::Release release =
        release_of("3.0.0", keys.sign(package, "version:3.0.0"), keys.public_key);
};

TEST_F(StagedUpdate, OnlyAVerifiedPackageIsStagedAndItIsCheckedAgainWhenRead) {
    EXPECT_FALSE(updater::StagedPackage::create("tampered", release));
    EXPECT_TRUE(entries_with_prefix(scratch.path, "lanternix-update-").empty());

    // Declared outside the block so that the path is still known once the staged package is gone.
    std::filesystem::path path;
    {
        auto staged = updater::StagedPackage::create(package, release);
        ASSERT_TRUE(staged);
        path = staged->path();
        EXPECT_EQ(path.parent_path(), scratch.path);
        EXPECT_EQ(read(path), package);
        EXPECT_EQ(staged->read(release).value_or(""), package);
        // Same length with only the last letter changed, so comparing sizes would not notice it.
        write(path, "signed packagf");
        EXPECT_FALSE(staged->read(release));
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "dropping the staged package deletes its file";
}

// The staged file is read back by its path: a FIFO or a device put there fails the read at once,
// where an open of the FIFO would wait for a writer and hold the installation (and a quit) for ever.
TEST_F(StagedUpdate, AFileReplacedByAFifoOrADeviceIsRefusedWithoutWaiting) {
    for (const auto &c : testing_support::NON_REGULAR_FILES) {
        auto staged = updater::StagedPackage::create(package, release);
        ASSERT_TRUE(staged);
        // The regular file must go first, so that the special file can take over its exact path.
        ASSERT_TRUE(std::filesystem::remove(staged->path()));
        ASSERT_EQ(c.place(staged->path().c_str()), 0) << c.name;
        EXPECT_FALSE(staged->read(release)) << c.name;
    }
}

} // namespace
