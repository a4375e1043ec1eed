// The README's settings table and the program's table of settings hold the
// same keys with the same defaults; every key's environment name is its own.
#include "syslib/KivSettings.h"
#include "syslib/KivSettingsTable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

using namespace KivSystemLib;

namespace {

// "| `key` | default | text |" rows of the README's "## Settings" section.
std::map<std::string, std::string> ReadmeSettings() {
    std::ifstream in(std::string(KIV_SOURCE_DIR) + "/README.md");
    std::map<std::string, std::string> rows;
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) inSection = line == "## Settings";
        if (!inSection || line.rfind("| `", 0) != 0) continue;
        const size_t keyEnd = line.find("` |", 3);
        const size_t defaultEnd = line.find(" |", keyEnd + 3);
        if (keyEnd == std::string::npos || defaultEnd == std::string::npos) continue;
        std::string def = line.substr(keyEnd + 3, defaultEnd - keyEnd - 3);
        while (!def.empty() && def.front() == ' ') def.erase(0, 1);
        rows[line.substr(3, keyEnd - 3)] = def;
    }
    return rows;
}

TEST(SettingsTable, ReadmeListsEveryKnownSettingWithItsDefault) {
    const std::map<std::string, std::string> readme = ReadmeSettings();
    ASSERT_FALSE(readme.empty()) << "no settings table in README.md";
    size_t count = 0;
    const SSettingEntry* table = SettingsTable(count);
    std::set<std::string> envNames;
    for (size_t i = 0; i < count; ++i) {
        const auto it = readme.find(table[i].key);
        if (it == readme.end()) {
            ADD_FAILURE() << table[i].key << " is missing from the README's settings table";
            continue;
        }
        EXPECT_EQ(it->second, table[i].defaultText) << table[i].key;
        EXPECT_EQ(FindSetting(table[i].key), &table[i]);
        EXPECT_TRUE(envNames.insert(CKivSettings::EnvName(table[i].key)).second) << table[i].key;
    }
    for (const auto& [key, def] : readme) {
        EXPECT_NE(FindSetting(key), nullptr) << key << " is in the README but not in syslib/KivSettingsTable.cpp";
    }
    EXPECT_EQ(FindSetting("no.such.key"), nullptr);
}

} // namespace
