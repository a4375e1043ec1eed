/*
 * Tests reading settings from a key = value file, from environment variables and from overrides
 * set in code, in rising order of precedence. The fixture points KIV_SETTINGS_FILE at a temporary
 * file for each test and afterwards removes the variables and files again.
 */
#include "syslib/KivSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

using KivSystemLib::CKivSettings;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test name is part of the path, so tests of this fixture that run at the same time do
        // not share a file.
        path_ = ::testing::TempDir() + "kiv_settings_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".conf";
        std::ofstream out(path_);
        out << "# comment\n"
               "  ice.password = s3cret  \n"
               "pem.inline = line1\\nline2\n"
               "limit = 99999\n"
               "flag = Yes\n"
               "broken line\n"
               "file.value = file:" << path_ << ".data\n";
        std::ofstream(path_ + ".data") << "from a file";
        setenv("KIV_SETTINGS_FILE", path_.c_str(), 1);
        CKivSettings::Reload();
    }
    void TearDown() override {
        unsetenv("KIV_SETTINGS_FILE");
        unsetenv("KIV_ICE_PASSWORD");
        std::remove(path_.c_str());
        std::remove((path_ + ".data").c_str());
        // Reloading after the variables and files are gone keeps this test's file values from
        // reaching the next one.
        CKivSettings::Reload();
    }
    std::string path_;
};

TEST_F(SettingsTest, ReadsFileValuesTrimmedAndUnescaped) {
    EXPECT_EQ(CKivSettings::GetText("ice.password"), "s3cret");
    // The file holds a backslash followed by n, and the reader turns the pair into a real line
    // break. A line without an equals sign defines no key.
    EXPECT_EQ(CKivSettings::GetText("pem.inline"), "line1\nline2");
    EXPECT_EQ(CKivSettings::GetText("missing", "dflt"), "dflt");
    EXPECT_EQ(CKivSettings::GetText("broken line", "none"), "none");
    EXPECT_EQ(CKivSettings::GetTextOrFile("file.value"), "from a file");
}

TEST_F(SettingsTest, EnvironmentOverridesFileAndOverrideWinsOverBoth) {
    EXPECT_EQ(CKivSettings::EnvName("ice.password"), "KIV_ICE_PASSWORD");
    // No Reload follows, so a changed environment variable must be seen by the next read.
    setenv("KIV_ICE_PASSWORD", "from-env", 1);
    EXPECT_EQ(CKivSettings::GetText("ice.password"), "from-env");
    CKivSettings::SetOverride("ice.password", std::string("forced"));
    EXPECT_EQ(CKivSettings::GetText("ice.password"), "forced");
    // An empty optional takes the override away, and the environment value shows through again.
    CKivSettings::SetOverride("ice.password", std::nullopt);
    EXPECT_EQ(CKivSettings::GetText("ice.password"), "from-env");
}

TEST_F(SettingsTest, NumbersAreClampedAndBadValuesFallBack) {
    EXPECT_EQ(CKivSettings::GetInt("limit", 5, 0, 1000), 1000);
    EXPECT_EQ(CKivSettings::GetInt("ice.password", 5, 0, 1000), 5);
    CKivSettings::SetOverride("n", std::string("-99999999999999999999999"));
    // The number is too large for any integer type but is still a number, so it is clamped to the
    // lower bound of -10. Only text that is not a number gives the default 5.
    EXPECT_EQ(CKivSettings::GetInt("n", 5, -10, 10), -10);
    EXPECT_TRUE(CKivSettings::GetBool("flag", false));
    EXPECT_FALSE(CKivSettings::GetBool("ice.password", false));
}

} // namespace
