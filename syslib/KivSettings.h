// Installation settings: certificates and keys, the ICE password, the name
// service's address and tag, time-outs and bounds.
//
// They are read once, on first use, from a key=value file named by the
// environment variable KIV_SETTINGS_FILE (lines "key = value", '#' starts a
// comment line, "\n" and "\\" escapes in values). Each key can be overridden by
// an environment variable KIV_<KEY>, the key upper-cased with every character
// other than a letter or digit turned into '_' ("dtls.cert_pem" is
// KIV_DTLS_CERT_PEM). A missing key gives the caller's default; an unreadable
// file or a malformed value gives it too here (the host program's start
// refuses both through Check).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KivSystemLib {

class CKivSettings {
public:
    // The value of a key, or the fallback when it is not set.
    static std::string GetText(std::string_view key, std::string_view fallback = {});
    // Like GetText, but a value of the form "file:PATH" is replaced by the
    // contents of that file (at most 1 MiB; an unreadable file gives the fallback).
    static std::string GetTextOrFile(std::string_view key, std::string_view fallback = {});
    // A decimal integer clamped to [min, max]; an unparsable value gives the fallback.
    static long long GetInt(std::string_view key, long long fallback, long long min, long long max);
    // "1", "true", "yes", "on" are true; "0", "false", "no", "off" are false.
    static bool GetBool(std::string_view key, bool fallback);

    // The start's check of the installation's settings, against the table of
    // known settings (syslib/KivSettingsTable.h). Errors, each of which should
    // end the start: a KIV_SETTINGS_FILE that cannot be read (naming it and
    // the reason), a line of it that is not "key = value", a value that its
    // kind does not allow (naming the key, the value and where it came from;
    // "file:PATH" naming a file that cannot be read). Warnings: a key of the
    // file, or a KIV_ variable, that names no known setting.
    struct SCheck {
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
    };
    static SCheck Check();

    // For tests and host programs: set (or, with nullopt, remove) a value for
    // this process; it wins over the file and the environment.
    static void SetOverride(std::string_view key, std::optional<std::string> value);
    // Forgets every override and reads the file again on next use.
    static void Reload();

    // The environment variable that overrides a key.
    static std::string EnvName(std::string_view key);
    // Parses the text of a settings file into (key, value) pairs; exposed for tests.
    static bool ParseLine(std::string_view line, std::string& key, std::string& value);
};

} // namespace KivSystemLib
