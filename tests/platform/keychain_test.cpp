/*
 * Checks the keychain functions against an in-memory backend and against a real Secret Service.
 * One shared routine runs the same steps on both, so the fake and the real backend are held to the
 * same rules. The real run happens only when an environment variable says that a prepared session
 * bus is there. The last test covers the opposite case, where no bus can be reached.
 */
#include "platform/keychain.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

#include "support/fake_keychain.h"

namespace {

namespace keychain = platform::keychain;
using Code = keychain::Error::Code;

// The item operations callers rely on, run against whichever backend is installed.
void exercise_items(const std::string &service) {
    // The service must hold neither account at the start. The routine removes both again, so it
    // can be repeated on a keyring that keeps its items.
    ASSERT_EQ(keychain::read(service, "oauth:shared").error().code, Code::not_found);
    ASSERT_TRUE(keychain::write(service, "oauth:shared", "Lanternix account", "{\"a\":1}"));
    ASSERT_TRUE(keychain::write(service, "oauth:window:main", "", "legacy"));
    EXPECT_EQ(keychain::read(service, "oauth:shared").value(), "{\"a\":1}");
    // add() refuses an account that exists, whereas write() replaces its secret.
    EXPECT_EQ(keychain::add(service, "oauth:shared", "Other", "x").error().code, Code::duplicate);

    // A rewrite replaces the secret and keeps the first label.
    ASSERT_TRUE(keychain::write(service, "oauth:shared", "Cuenta de Lanternix", "null"));
    EXPECT_EQ(keychain::read(service, "oauth:shared").value(), "null");
    EXPECT_EQ(keychain::backend().label(service, "oauth:shared").value(), "Lanternix account");

    // Sorted first, so the check does not depend on the order in which a backend lists accounts.
    auto names = keychain::accounts(service).value();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"oauth:shared", "oauth:window:main"}));
    // A service whose name merely begins with this one does not share its items.
    EXPECT_TRUE(keychain::accounts(service + ".other").value().empty());

    EXPECT_TRUE(keychain::remove(service, "oauth:window:main"));
    EXPECT_EQ(keychain::remove(service, "oauth:window:main").error().code, Code::not_found);
    // update() does not create a missing item; the listing below still shows one account.
    EXPECT_EQ(keychain::update(service, "oauth:window:main", "x").error().code, Code::not_found);
    EXPECT_EQ(keychain::accounts(service).value(), std::vector<std::string>{"oauth:shared"});
    EXPECT_TRUE(keychain::remove(service, "oauth:shared"));
}

TEST(Keychain, InMemoryItems) {
    // Stays alive through the call below, which reaches it through the keychain functions and not
    // by argument.
    testing_support::FakeKeychain fake;
    exercise_items("app.lanternix.desktop.cloud");
}

// Run by tests/platform/secret_service.sh inside its own session bus with a gnome-keyring
// daemon; skipped in the ordinary run, where no Secret Service exists.
TEST(SecretService, Items) {
    if (!std::getenv("LX_SECRET_SERVICE_TEST"))
        GTEST_SKIP() << "needs the session bus of secret_service.sh";
    exercise_items("app.lanternix.desktop.test");
}

TEST(SecretService, NoBusIsAClearErrorNotAWait) {
    const char *old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    if (std::getenv("LX_SECRET_SERVICE_TEST"))
        GTEST_SKIP() << "a session bus is up";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lanternix-test-bus", 1);
    auto read = keychain::read("app.lanternix.desktop.test", "oauth:shared");
    auto listed = keychain::accounts("app.lanternix.desktop.test");
    // Put back before any assertion can return. A variable that was unset is unset again, since an
    // empty value is not the same as none.
    if (old)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(read);
    // Both calls must say that the service is unavailable, so that it is not mistaken for a
    // missing item or an empty list.
    EXPECT_EQ(read.error().code, Code::unavailable);
    EXPECT_NE(read.error().message.find("Secret Service"), std::string::npos) << read.error().message;
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, Code::unavailable);
}

} // namespace
