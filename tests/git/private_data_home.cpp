// The git writers note their records in the application data folder: every git test runs with
// that folder in a scratch folder of its own, never the user's. A test process started from a test
// (a switch killed in a process of its own) shares its parent's, as the application's next run
// shares the data folder of the one that was killed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {
namespace private_data_home_detail {

constexpr const char *SHARED = "LX_TEST_GIT_DATA_HOME";

class PrivateDataHome : public ::testing::Environment {
public:
    void SetUp() override {
        if (const char *inherited = std::getenv(SHARED)) {
            ::setenv("XDG_DATA_HOME", inherited, 1);
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "lx-git-data-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return;
        made_ = pattern;
        ::setenv(SHARED, made_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", made_.c_str(), 1);
    }
    void TearDown() override {
        if (made_.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(made_, ignored);
    }

private:
    std::string made_;
};

[[maybe_unused]] ::testing::Environment *const registered =
    ::testing::AddGlobalTestEnvironment(new PrivateDataHome);

} // namespace private_data_home_detail
} // namespace
