// Parsing and checking of the login and session parameter texts.
//
// A parameter text is a list of "key = value" items separated by commas;
// blanks around '=' and ',' are ignored. These functions are pure: they
// touch no library state, so the fuzzer drives them directly.
#pragma once

#include <string>
#include <string_view>

namespace ttsclient {

struct LoginParams {
    std::string appid;
    std::string workDir;
};

enum class Encoding { Gb2312, Utf8 };

struct SessionParams {
    std::string voiceName;
    Encoding encoding = Encoding::Gb2312;
    int sampleRate = 16000; // 16000 or 8000
    int speed = 50;         // 0..100, 50 = the engine's natural rate
    int volume = 50;        // 0..100
    int pitch = 50;         // 0..100
    int digitMode = 0;      // 0..3; 2 reads digits one by one
};

// s without the blanks (space, tab, CR, LF) at either end.
std::string_view trimBlanks(std::string_view s);

// Each returns 0 or a TTS_ERR_* code; `out` is filled only on success.
// A NULL text counts as an empty one. A text past TTS_MAX_PARAMS_BYTES or
// TTS_MAX_PARAMS_ITEMS is refused as malformed, reading no further than
// the byte limit.
int parseLoginParams(const char *text, LoginParams &out);
int parseSessionParams(const char *text, SessionParams &out);
// The parameters of a text hand-over: none are defined, so only a NULL or
// blank text is accepted.
int checkTextPutParams(const char *text);

} // namespace ttsclient
