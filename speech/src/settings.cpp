/*
 * Finds the AppId from the first source that yields one: the TTSPROBE_APPID variable, the user's
 * ttsprobe/ttsprobe.conf, then the installed default file. It then checks that the value is eight
 * lowercase hex digits.
 */
#include "speech/settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace speech {

namespace {

std::string Trim(std::string s) {
    const char *blanks = " \t\r\n";
    s.erase(0, s.find_first_not_of(blanks));
    // For an all-blank string both erases leave it empty, since npos + 1 wraps to 0.
    s.erase(s.find_last_not_of(blanks) + 1);
    return s;
}

std::string EnvOrEmpty(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

} // namespace

bool IsValidAppId(const std::string &value) {
    // Uppercase digits are refused: "5a3f00bc" passes, "5A3F00BC" does not.
    if (value.size() != 8)
        return false;
    for (char c : value)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::optional<std::string> ReadConfigValue(const std::string &file, const std::string &key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // A '#' or ';' anywhere starts a comment, even inside a value.
        const auto comment = line.find_first_of("#;");
        if (comment != std::string::npos)
            line.erase(comment);
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Keys match case-sensitively after trimming; the first match wins, and a missing or
        // unreadable file yields nothing.
        if (Trim(line.substr(0, eq)) == key)
            return Trim(line.substr(eq + 1));
    }
    return std::nullopt;
}

std::string DefaultConfigPath() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    // A program at /opt/x/bin/prog gives /opt/x/share/ttsprobe/ttsprobe.conf.
    return (exe.parent_path().parent_path() / "share" / "ttsprobe" / "ttsprobe.conf").string();
}

AppIdSetting ReadAppIdSetting() {
    std::optional<std::string> value;
    // A set variable wins even when empty; that empty value is then found but invalid.
    if (const char *env = std::getenv("TTSPROBE_APPID"))
        value = env;

    if (!value) {
        std::string configHome = EnvOrEmpty("XDG_CONFIG_HOME");
        // HOME/.config stands in when XDG_CONFIG_HOME is unset or empty.
        if (configHome.empty() && !EnvOrEmpty("HOME").empty())
            configHome = EnvOrEmpty("HOME") + "/.config";
        if (!configHome.empty())
            value = ReadConfigValue(configHome + "/ttsprobe/ttsprobe.conf", "AppId");
    }
    if (!value) {
        const std::string defaults = DefaultConfigPath();
        if (!defaults.empty())
            value = ReadConfigValue(defaults, "AppId");
    }

    AppIdSetting setting;
    setting.found = value.has_value();
    setting.value = value.value_or("");
    setting.valid = setting.found && IsValidAppId(setting.value);
    return setting;
}

} // namespace speech
