/*
 * Checks the comma-separated key=value texts given at login, session start and text put, and fills
 * LoginParams or SessionParams from them. Each parser bounds the text, splits it with splitItems
 * into trimmed key and value views, then checks the items in text order and returns the first
 * error code found; the output is written only when the whole text passes. trimBlanks is the one
 * trimming rule, shared with the fault rules.
 */
#include "params.h"

#include "ttsclient.h"
#include "voices.h"

#include <array>
#include <charconv>
#include <cstring>
#include <sys/stat.h>
#include <utility>

namespace ttsclient {
namespace {

using Item = std::pair<std::string_view, std::string_view>;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view s) { return trimBlanks(s); }

// The items of a parameter text. A text has at most TTS_MAX_PARAMS_ITEMS
// of them, so finding a repeated key costs a bounded number of
// comparisons per item and the whole split stays linear in the text.
struct Items {
    std::array<Item, TTS_MAX_PARAMS_ITEMS> item;
    size_t count = 0;

    const Item *begin() const { return item.data(); }
    const Item *end() const { return item.data() + count; }
};

// The text as a view of at most TTS_MAX_PARAMS_BYTES + 1 bytes, so that a
// text past the limit is found without reading it to its end. NULL counts
// as empty.
std::string_view bounded(const char *text) {
    return text ? std::string_view(text, strnlen(text, TTS_MAX_PARAMS_BYTES + 1))
                : std::string_view();
}

// Splits the text into items. False when the text is too long, has too
// many items, an item has no '=', an empty key, or a key appears twice. A
// blank text gives no items.
bool splitItems(std::string_view text, Items &items) {
    items.count = 0;
    if (text.size() > TTS_MAX_PARAMS_BYTES)
        return false;
    if (trim(text).empty())
        return true;
    for (;;) {
        // Checked at the top of each item, so a text with one item more than TTS_MAX_PARAMS_ITEMS
        // fails; an empty item, as after a trailing comma, fails for lack of '='.
        if (items.count == TTS_MAX_PARAMS_ITEMS)
            return false;
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // Only the first '=' splits, so a value may hold further '=' signs, and it may be empty.
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            return false;
        const std::string_view key = trim(item.substr(0, eq));
        if (key.empty())
            return false;
        // Keys compare exactly after trimming: " speed" repeats "speed", but "Speed" is a
        // different key.
        for (const Item &seen : items)
            if (seen.first == key)
                return false;
        // The views point into the caller's text, which must outlive the items.
        items.item[items.count++] = Item(key, trim(item.substr(eq + 1)));
        if (comma == std::string_view::npos)
            return true;
        text.remove_prefix(comma + 1);
    }
}

// A decimal number from 0 to 100000 with nothing around it.
bool toInt(std::string_view s, int &out) {
    // At most six digits and no sign, so the value stays under 10^6 and from_chars cannot overflow
    // an int; leading zeros are taken, "007" giving 7.
    if (s.empty() || s.size() > 6)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc{};
}

bool toPercent(std::string_view s, int &out) {
    // out keeps a value above 100 when this fails, so callers parse into a local copy.
    return toInt(s, out) && out <= 100;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only a is folded to lower case, so b must be given in lower case.
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool isAppId(std::string_view s) {
    // Exactly eight lower-case hex digits; "0A1b2c3d" fails on its upper-case letter.
    if (s.size() != 8)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool isDirectory(const std::string &path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted.
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int parseLoginParams(const char *text, LoginParams &out) {
    Items items;
    if (!splitItems(bounded(text), items))
        return TTS_ERR_LOGIN_PARAMS;
    const std::string_view *appid = nullptr, *workDir = nullptr;
    for (const Item &item : items) {
        if (item.first == "appid")
            appid = &item.second;
        else if (item.first == "work_dir")
            workDir = &item.second;
        else
            return TTS_ERR_LOGIN_PARAMS;
    }
    if (!appid || !workDir)
        return TTS_ERR_LOGIN_PARAMS;
    // Syntax, unknown and missing keys are reported before the appid's form, and that before the
    // directory.
    if (!isAppId(*appid))
        return TTS_ERR_BAD_APPID;
    std::string dir(*workDir);
    if (dir.find('\0') != std::string::npos || !isDirectory(dir))
        return TTS_ERR_BAD_WORK_DIR;
    out.appid = std::string(*appid);
    out.workDir = std::move(dir);
    return 0;
}

int parseSessionParams(const char *text, SessionParams &out) {
    Items items;
    if (!splitItems(bounded(text), items))
        return TTS_ERR_PARAM_SYNTAX;
    // Keys not given keep SessionParams' defaults; p is copied out only when every item and both
    // required keys pass.
    SessionParams p;
    bool haveVoice = false, haveEncoding = false;
    // The first bad item in text order decides the code: "speed=500,foo=1" gives
    // TTS_ERR_PARAM_VALUE, not TTS_ERR_PARAM_UNKNOWN_KEY.
    for (const auto &[key, value] : items) {
        if (key == "voice_name") {
            if (!findVoice(value))
                return TTS_ERR_UNKNOWN_VOICE;
            p.voiceName = std::string(value);
            haveVoice = true;
        } else if (key == "text_encoding") {
            if (equalsNoCase(value, "gb2312"))
                p.encoding = Encoding::Gb2312;
            else if (equalsNoCase(value, "utf8") || equalsNoCase(value, "utf-8"))
                p.encoding = Encoding::Utf8;
            else
                return TTS_ERR_UNSUPPORTED_ENCODING;
            haveEncoding = true;
        } else if (key == "sample_rate") {
            if (!toInt(value, p.sampleRate) || (p.sampleRate != 16000 && p.sampleRate != 8000))
                return TTS_ERR_PARAM_VALUE;
        } else if (key == "speed") {
            if (!toPercent(value, p.speed))
                return TTS_ERR_PARAM_VALUE;
        } else if (key == "volume") {
            if (!toPercent(value, p.volume))
                return TTS_ERR_PARAM_VALUE;
        } else if (key == "pitch") {
            if (!toPercent(value, p.pitch))
                return TTS_ERR_PARAM_VALUE;
        } else if (key == "digit_mode") {
            if (!toInt(value, p.digitMode) || p.digitMode > 3)
                return TTS_ERR_PARAM_VALUE;
        } else {
            return TTS_ERR_PARAM_UNKNOWN_KEY;
        }
    }
    // Checked only after every item, so a bad value outranks a missing required key.
    if (!haveVoice || !haveEncoding)
        return TTS_ERR_PARAM_MISSING;
    out = std::move(p);
    return 0;
}

int checkTextPutParams(const char *text) {
    Items items;
    if (!splitItems(bounded(text), items))
        return TTS_ERR_PARAM_SYNTAX;
    // Every key is unknown here; only a blank text passes.
    return items.count == 0 ? 0 : TTS_ERR_PARAM_UNKNOWN_KEY;
}

std::string_view trimBlanks(std::string_view s) {
    // Blanks are space, tab, CR and LF only; other control characters stay.
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace ttsclient
