// The AppId setting: eight lower-case hexadecimal digits identifying the
// application to the speech service.
//
// Looked up in this order; the first place that has it wins:
//   1. the environment variable TTSPROBE_APPID;
//   2. "AppId = ..." in $XDG_CONFIG_HOME/ttsprobe/ttsprobe.conf
//      ($HOME/.config when XDG_CONFIG_HOME is unset or empty);
//   3. the default configuration installed with the program,
//      <prefix>/share/ttsprobe/ttsprobe.conf beside <prefix>/bin/ttsprobe.
#pragma once

#include <optional>
#include <string>

namespace speech {

struct AppIdSetting {
    bool found = false;  // some source had a value
    std::string value;   // the value as read (blanks around it trimmed in files)
    bool valid = false;  // exactly eight lower-case hexadecimal digits
};

bool IsValidAppId(const std::string &value);

// Value of key in a configuration file: lines "key = value", '#' and ';'
// start comments, blanks around key and value trimmed. Nothing when the
// file cannot be read or has no such key.
std::optional<std::string> ReadConfigValue(const std::string &file, const std::string &key);

// The default configuration file: share/ttsprobe/ttsprobe.conf beside the
// running executable's bin/ directory.
std::string DefaultConfigPath();

// Reads the setting from its three sources.
AppIdSetting ReadAppIdSetting();

} // namespace speech
