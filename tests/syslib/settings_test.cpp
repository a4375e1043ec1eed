#include "syslib/KivSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// The start's check: each case is a settings file (or none), KIV_ variables,
// and the errors and warnings it must give (each named by a part of its text).
TEST(SettingsCheck, FileErrorsMalformedValuesAndUnknownKeys) {
    const std::string dir = ::testing::TempDir();
    const std::string file = dir + "kiv_settings_check.conf";
    struct Case {
        const char* name;
        const char* fileText;  // null: KIV_SETTINGS_FILE names a missing file; "": no file at all
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
    } cases[] = {
        {"clean", "# comment\nwss.max_pending_texts = 7\nlog.level = DEBUG\n\nhost.path = /x\n",
         {{"KIV_WSS_CLOSE_WAIT_MS", "100"}, {"KIV_SESSION_STOP_TIMEOUT_MS", ""}}, {}, {}},
        {"no file set", "", {}, {}, {}},
        {"missing file", nullptr, {}, {"cannot read the settings file " + file + ".missing", "No such file"}, {}},
        {"malformed number from the environment", "", {{"KIV_WSS_MAX_PENDING_TEXTS", "3x"}},
         {"wss.max_pending_texts = \"3x\" (from KIV_WSS_MAX_PENDING_TEXTS): not a whole number"}, {}},
        {"malformed number in the file", "dtls.mtu = 12OO\n", {}, {"dtls.mtu = \"12OO\" (from " + file + ")"}, {}},
        {"bad log level", "log.level = loud\n", {}, {"log.level = \"loud\"", "not one of error, warning"}, {}},
        {"unreadable file: value", "host.cert_pem = file:/nonexistent/cert.pem\n", {},
         {"host.cert_pem", "cannot read /nonexistent/cert.pem: No such file"}, {}},
        {"line without =", "sip.allowed_servers 10.0.0.1\n", {}, {"line 1: not \"key = value\""}, {}},
        {"unknown keys", "wss.max_pending_text = 5\n", {{"KIV_WSS_MAXPENDING", "1"}}, {},
         {"unknown setting wss.max_pending_text in " + file, "unknown setting variable KIV_WSS_MAXPENDING"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fileText == nullptr) {
            setenv("KIV_SETTINGS_FILE", (file + ".missing").c_str(), 1);
        } else if (*c.fileText) {
            std::ofstream(file) << c.fileText;
            setenv("KIV_SETTINGS_FILE", file.c_str(), 1);
        } else {
            unsetenv("KIV_SETTINGS_FILE");
        }
        for (const auto& [name, value] : c.env) setenv(name.c_str(), value.c_str(), 1);
        CKivSettings::Reload();
        const CKivSettings::SCheck check = CKivSettings::Check();
        auto joined = [](const std::vector<std::string>& lines) {
            std::string all;
            for (const auto& l : lines) all += l + "\n";
            return all;
        };
        const std::string errors = joined(check.errors), warnings = joined(check.warnings);
        for (const auto& e : c.errors) EXPECT_NE(errors.find(e), std::string::npos) << e << "\nin\n" << errors;
        if (c.errors.empty()) {
            EXPECT_EQ(errors, "");
        }
        for (const auto& w : c.warnings) EXPECT_NE(warnings.find(w), std::string::npos) << w << "\nin\n" << warnings;
        // Variables of the test run itself (KIV_TEST_RUN) may warn; known keys never do.
        if (c.warnings.empty()) {
            EXPECT_EQ(warnings.find(" in "), std::string::npos) << warnings;
            for (const auto& [name, value] : c.env) EXPECT_EQ(warnings.find(name), std::string::npos) << warnings;
        }
        for (const auto& [name, value] : c.env) unsetenv(name.c_str());
        std::remove(file.c_str());
    }
    unsetenv("KIV_SETTINGS_FILE");
    CKivSettings::Reload();
}

} // namespace
