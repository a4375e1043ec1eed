// The host program's start, before the gateway is loaded: its version, its
// log level, and the check of the installation's settings.
#pragma once

namespace KivHost {

// "kiv-gateway 0.1.0" with " (git <describe>)" when built from a checkout.
const char* VersionText();

// The log level from --log-level (null when not given) or else the setting
// log.level; false when the option's text names no level.
bool ApplyLogLevel(const char* option);

// Checks the settings: logs each warning and each error; false when there
// was an error (the start then ends with status 2).
bool CheckSettings();
// (The log writes out what it holds when the program ends.)

} // namespace KivHost
