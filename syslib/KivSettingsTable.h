// Every setting the gateway reads, with the kind of its value and its
// default as the README's settings table shows it. The start's check of the
// settings (CKivSettings::Check) takes from it which keys exist and what
// each value must look like; a test compares it with the README.
#pragma once

#include <cstddef>
#include <string_view>

namespace KivSystemLib {

enum class SettingKind {
    Text,        // any text
    Int,         // a decimal whole number (clamped to the reader's bounds)
    Bool,        // 1, true, yes, on / 0, false, no, off
    TextOrFile,  // text, or "file:PATH" for the contents of that file
    LogLevel,    // error, warning, info or debug
};

struct SSettingEntry {
    const char* key;
    SettingKind kind;
    const char* defaultText;  // as the README shows it; "" for none
};

// The table, in the order of the README.
const SSettingEntry* SettingsTable(size_t& count);
// The entry of a key; null for an unknown key.
const SSettingEntry* FindSetting(std::string_view key);

} // namespace KivSystemLib
