// Order of calls, parameter texts and text hand-over: every refusal comes
// back as its own code, never as a crash.
#include "client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Converted once and shared by every test; calls pass its byte size, never a character count.
const std::string kShortText = toGb2312("你好");

class ApiTest : public ::testing::Test {
protected:
    // Logging out after each test lets the next one start logged out; the code is ignored because
    // a test may already have logged out.
    void TearDown() override { client().logout(); }
};

// One step of a call sequence and the code it must give.
enum class Op {
    Login,
    Begin,
    Put,
    PutEmpty,
    Get,
    GetAfterLast, // a fetch after the last block: no audio, status 2 again
    // Fetches repeatedly until the status says last block or a call fails; the final code is the
    // one checked.
    GetUntilLast,
    // Fetches with a separate string holding the same text as the identifier, so a different
    // pointer with equal characters is tried.
    GetCopiedId,
    // An identifier text not obtained from begin in this run; the table expects it to be refused.
    GetForeignId,
    End,
    Logout,
};

struct Step {
    Op op;
    // The code the step must produce: the return value, or for begin and the fetches, the code
    // written through their out pointer.
    int expected;
};

struct Sequence {
    const char *name;
    std::vector<Step> steps;
};

// Preset of the synthesis status: a fetch that fails must leave it alone.
constexpr int kUntouched = 77;

// Runs the steps; `session` keeps the identifier of the latest Begin, also
// after its session has ended.
void run(const Sequence &seq) {
    const Client &c = client();
    const std::string params = sessionParams("xiaoyan");
    // Starts null, so steps taken before any successful Begin pass a null identifier.
    const char *session = nullptr;
    for (size_t i = 0; i < seq.steps.size(); ++i) {
        const Step &step = seq.steps[i];
        // Preset to -1 so a call that never writes its code fails the final check for every
        // expected value the table uses.
        int code = -1;
        unsigned len = 0;
        int status = TTS_STATUS_MORE_AUDIO;
        switch (step.op) {
        case Op::Login:
            code = c.login(nullptr, nullptr, kLogin);
            break;
        case Op::Begin: {
            const char *id = c.begin(params.c_str(), &code);
            // An identifier comes back exactly when the code is 0.
            EXPECT_EQ(id == nullptr, code != 0);
            // A failed Begin keeps the previous identifier, so in "second session while one is
            // open" later steps still address the first session.
            if (id)
                session = id;
            break;
        }
        case Op::Put:
            code = c.put(session, kShortText.data(), unsigned(kShortText.size()), nullptr);
            break;
        case Op::PutEmpty:
            code = c.put(session, "", 0, nullptr);
            break;
        case Op::Get: {
            // Non-zero presets reveal a failed fetch that writes its outputs: it must clear len to
            // 0 and leave status as it was.
            len = 99;
            status = kUntouched;
            const void *block = c.get(session, &len, &status, &code);
            if (code != 0) {
                EXPECT_TRUE(block == nullptr && len == 0) << seq.name << ", step " << i + 1;
                EXPECT_EQ(status, kUntouched) << seq.name << ", step " << i + 1;
            }
            break;
        }
        case Op::GetAfterLast: {
            // After the last block, a further fetch succeeds with no data, length 0 and the
            // last-block status again.
            len = 99;
            status = kUntouched;
            const void *block = c.get(session, &len, &status, &code);
            EXPECT_TRUE(block == nullptr && len == 0) << seq.name << ", step " << i + 1;
            EXPECT_EQ(status, TTS_STATUS_LAST_BLOCK) << seq.name << ", step " << i + 1;
            break;
        }
        case Op::GetUntilLast:
            // len and status carry over between iterations; the loop relies only on code and
            // status being written on each call.
            do {
                c.get(session, &len, &status, &code);
            } while (code == 0 && status != TTS_STATUS_LAST_BLOCK);
            break;
        case Op::GetCopiedId: {
            // With no session yet, the copy is empty rather than built from a null pointer.
            const std::string copy = session ? session : "";
            c.get(copy.c_str(), &len, &status, &code);
            break;
        }
        case Op::GetForeignId:
            c.get("tts-session-0", &len, &status, &code);
            break;
        case Op::End:
            code = c.end(session, "Normal");
            break;
        case Op::Logout:
            code = c.logout();
            break;
        }
        EXPECT_EQ(code, step.expected) << seq.name << ", step " << i + 1;
    }
}

TEST_F(ApiTest, CallSequences) {
    const std::vector<Sequence> table = {
        {"session before login", {{Op::Begin, TTS_ERR_NOT_LOGGED_IN}}},
        {"text before login", {{Op::Put, TTS_ERR_NOT_LOGGED_IN}}},
        {"audio before login", {{Op::Get, TTS_ERR_NOT_LOGGED_IN}}},
        {"session end before login", {{Op::End, TTS_ERR_NOT_LOGGED_IN}}},
        {"logout before login", {{Op::Logout, TTS_ERR_NOT_LOGGED_IN}}},
        {"login twice", {{Op::Login, 0}, {Op::Login, TTS_ERR_ALREADY_LOGGED_IN}}},
        {"logout twice", {{Op::Login, 0}, {Op::Logout, 0}, {Op::Logout, TTS_ERR_NOT_LOGGED_IN}}},
        {"whole conversion",
         {{Op::Login, 0},
          {Op::Begin, 0},
          {Op::Put, 0},
          {Op::GetUntilLast, 0},
          {Op::GetAfterLast, 0},
          {Op::GetAfterLast, 0},
          {Op::End, 0},
          {Op::Logout, 0}}},
        {"audio before text", {{Op::Login, 0}, {Op::Begin, 0}, {Op::Get, TTS_ERR_TEXT_NOT_PUT}}},
        {"text twice",
         {{Op::Login, 0}, {Op::Begin, 0}, {Op::Put, 0}, {Op::Put, TTS_ERR_TEXT_ALREADY_PUT}}},
        {"second session while one is open",
         {{Op::Login, 0}, {Op::Begin, 0}, {Op::Begin, TTS_ERR_BUSY}}},
        {"end without text", {{Op::Login, 0}, {Op::Begin, 0}, {Op::End, 0}, {Op::Begin, 0}}},
        {"failed text, then end as the program does",
         {{Op::Login, 0}, {Op::Begin, 0}, {Op::PutEmpty, TTS_ERR_EMPTY_TEXT}, {Op::End, 0}}},
        {"calls on an ended session",
         {{Op::Login, 0},
          {Op::Begin, 0},
          {Op::Put, 0},
          {Op::End, 0},
          {Op::Get, TTS_ERR_UNKNOWN_SESSION},
          {Op::Put, TTS_ERR_UNKNOWN_SESSION},
          {Op::End, TTS_ERR_UNKNOWN_SESSION}}},
        {"ended identifier after a new session",
         {{Op::Login, 0},
          {Op::Begin, 0},
          {Op::End, 0},
          {Op::Begin, 0},
          {Op::End, 0},
          {Op::Begin, 0},
          {Op::Put, 0},
          {Op::Get, 0}}},
        {"identifiers: a copy is accepted, another is not",
         {{Op::Login, 0},
          {Op::Begin, 0},
          {Op::Put, 0},
          {Op::GetCopiedId, 0},
          {Op::GetForeignId, TTS_ERR_UNKNOWN_SESSION}}},
        {"logout ends the open session",
         {{Op::Login, 0},
          {Op::Begin, 0},
          {Op::Put, 0},
          {Op::Logout, 0},
          {Op::Login, 0},
          {Op::Get, TTS_ERR_UNKNOWN_SESSION},
          {Op::Begin, 0}}},
    };
    // Each sequence runs in a fresh login state; the logout result is ignored because many
    // sequences end logged out.
    for (const Sequence &seq : table) {
        run(seq);
        client().logout();
    }
}

TEST_F(ApiTest, NullSessionAndOutPointers) {
    const Client &c = client();
    ASSERT_EQ(c.login(nullptr, nullptr, kLogin), 0);
    int code = 0;
    const char *session = c.begin(sessionParams("xujiu").c_str(), &code);
    ASSERT_EQ(code, 0);
    // A null identifier is reported as an unknown session, not as a null argument.
    EXPECT_EQ(c.put(nullptr, kShortText.data(), 4, nullptr), TTS_ERR_UNKNOWN_SESSION);
    EXPECT_EQ(c.put(session, nullptr, 4, nullptr), TTS_ERR_NULL_ARGUMENT);
    EXPECT_EQ(c.end(nullptr, nullptr), TTS_ERR_UNKNOWN_SESSION);
    unsigned len = 7;
    int status = kUntouched;
    // A null length pointer fails with a null-argument code and leaves status at its preset.
    EXPECT_EQ(c.get(session, nullptr, &status, &code), nullptr);
    EXPECT_EQ(code, TTS_ERR_NULL_ARGUMENT);
    EXPECT_EQ(status, kUntouched);
    // With a null status pointer the length is still cleared to 0, unlike status in the previous
    // call.
    EXPECT_EQ(c.get(session, &len, nullptr, &code), nullptr);
    EXPECT_EQ(code, TTS_ERR_NULL_ARGUMENT);
    EXPECT_EQ(len, 0u);
    // With no code pointer, only the null return and the untouched status show that the call
    // failed.
    EXPECT_EQ(c.get(session, &len, &status, nullptr), nullptr);
    EXPECT_EQ(status, kUntouched);
    // The session opened above is still open, so this begin is refused; with a null code pointer,
    // only the null return is visible.
    EXPECT_EQ(c.begin(sessionParams("xujiu").c_str(), nullptr), nullptr); // still busy
    // Ending it keeps TearDown's logout from meeting an open session.
    EXPECT_EQ(c.end(session, nullptr), 0);
}

// Identifiers are never given twice: an ended one, kept as the pointer or
// as a copy of its text, is refused however many sessions follow, and its
// pointer still reads as it did.
TEST_F(ApiTest, EndedIdentifierRefusedForever) {
    const Client &c = client();
    const std::string params = sessionParams("xiaoyan");
    ASSERT_EQ(c.login(nullptr, nullptr, kLogin), 0);
    int code = -1;
    const char *ended = c.begin(params.c_str(), &code);
    ASSERT_EQ(code, 0);
    const std::string copy = ended;
    ASSERT_EQ(c.end(ended, "Normal"), 0);
    // Stops at the first failure so that a broken identifier scheme reports once, not 130 times.
    for (int i = 1; i <= 130 && !HasFailure(); ++i) {
        const char *open = c.begin(params.c_str(), &code);
        ASSERT_EQ(code, 0) << "session " << i;
        // The ended pointer must keep reading as its saved copy, so the memory behind it is not
        // reused for later identifiers.
        EXPECT_STREQ(ended, copy.c_str()) << "session " << i;
        EXPECT_STRNE(open, copy.c_str()) << "session " << i;
        // Both the original pointer and an equal text in other memory must be refused by put, get
        // and end.
        for (const char *stale : {ended, copy.c_str()}) {
            unsigned len = 99;
            int status = kUntouched;
            EXPECT_EQ(c.put(stale, kShortText.data(), unsigned(kShortText.size()), nullptr),
                      TTS_ERR_UNKNOWN_SESSION)
                << "session " << i;
            EXPECT_EQ(c.get(stale, &len, &status, &code), nullptr) << "session " << i;
            EXPECT_EQ(code, TTS_ERR_UNKNOWN_SESSION) << "session " << i;
            EXPECT_EQ(c.end(stale, "Normal"), TTS_ERR_UNKNOWN_SESSION) << "session " << i;
        }
        EXPECT_EQ(c.end(open, "Normal"), 0) << "session " << i;
    }
}

TEST_F(ApiTest, Version) {
    int code = -1;
    const char *text = client().version("ver_client", &code);
    EXPECT_EQ(code, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STRNE(text, "");
    // Only the exact lowercase name is accepted; another name, an empty name and a different case
    // all give the same code.
    for (const char *name : {"ver_server", "", "VER_CLIENT"}) {
        EXPECT_EQ(client().version(name, &code), nullptr) << name;
        EXPECT_EQ(code, TTS_ERR_UNKNOWN_VERSION_NAME) << name;
    }
    EXPECT_EQ(client().version(nullptr, &code), nullptr);
    EXPECT_EQ(code, TTS_ERR_UNKNOWN_VERSION_NAME);
}

struct ParamCase {
    const char *text;
    int expected;
};

// `text` padded with blanks to `size` bytes.
std::string padded(std::string text, size_t size) {
    text.resize(size, ' ');
    return text;
}

TEST_F(ApiTest, LoginParameters) {
    // The limit is inclusive: exactly TTS_MAX_PARAMS_BYTES bytes log in and one more is refused.
    // The trailing blanks must be taken as whitespace around the last value.
    const std::string longest = padded(kLogin, TTS_MAX_PARAMS_BYTES);
    const std::string tooLong = padded(kLogin, TTS_MAX_PARAMS_BYTES + 1);
    // From these rows: blanks and tabs around items and in any order are accepted. Missing, extra,
    // repeated or malformed items give the generic code. appid must be eight lowercase hex digits,
    // and work_dir must name an existing directory. A regular file such as /etc/passwd is refused.
    const std::vector<ParamCase> table = {
        {"appid =5e2d7f19, work_dir = .", 0},
        {"appid=5e2d7f19,work_dir=.", 0},
        {"  work_dir = /tmp ,\tappid = 00000000 ", 0},
        {nullptr, TTS_ERR_LOGIN_PARAMS},
        {"", TTS_ERR_LOGIN_PARAMS},
        {"appid = 5e2d7f19", TTS_ERR_LOGIN_PARAMS},
        {"work_dir = .", TTS_ERR_LOGIN_PARAMS},
        {"appid = 5e2d7f19, work_dir = ., user = x", TTS_ERR_LOGIN_PARAMS},
        {"appid = 5e2d7f19, appid = 5e2d7f19, work_dir = .", TTS_ERR_LOGIN_PARAMS},
        {"appid 5e2d7f19, work_dir = .", TTS_ERR_LOGIN_PARAMS},
        {"appid = 5e2d7f19, work_dir = .,", TTS_ERR_LOGIN_PARAMS},
        {"= 5e2d7f19, work_dir = .", TTS_ERR_LOGIN_PARAMS},
        {"appid = 5E2D7F19, work_dir = .", TTS_ERR_BAD_APPID},
        {"appid = 5e2d7f1, work_dir = .", TTS_ERR_BAD_APPID},
        {"appid = 5e2d7f190, work_dir = .", TTS_ERR_BAD_APPID},
        {"appid = 5e2d 7f19, work_dir = .", TTS_ERR_BAD_APPID},
        {"appid = 5e2d7g19, work_dir = .", TTS_ERR_BAD_APPID},
        {"appid = , work_dir = .", TTS_ERR_BAD_APPID},
        {"appid = 5e2d7f19, work_dir = ", TTS_ERR_BAD_WORK_DIR},
        {"appid = 5e2d7f19, work_dir = /no/such/dir", TTS_ERR_BAD_WORK_DIR},
        {"appid = 5e2d7f19, work_dir = /etc/passwd", TTS_ERR_BAD_WORK_DIR},
        {longest.c_str(), 0},
        {tooLong.c_str(), TTS_ERR_LOGIN_PARAMS},
    };
    for (const ParamCase &row : table) {
        // Non-null user and password strings are passed so that only the parameter text decides
        // the result.
        EXPECT_EQ(client().login("user", "password", row.text), row.expected)
            << (row.text ? std::string(row.text).substr(0, 200) : "(null)");
        // The result is ignored: after a refused login there is nothing to log out.
        client().logout();
    }
}

// The session text with `unknown` items of distinct unknown keys appended.
std::string withUnknownKeys(int unknown) {
    std::string text = "voice_name = xiaoyan, text_encoding = gb2312";
    // Each appended key is distinct (k0, k1, ...), so duplicate detection is never triggered and
    // the total item count is unknown + 2.
    for (int i = 0; i < unknown; ++i)
        text += ", k" + std::to_string(i) + " = 1";
    return text;
}

TEST_F(ApiTest, SessionParameters) {
    const std::string minimal = "voice_name = xiaoyan, text_encoding = gb2312";
    const std::string longest = padded(minimal, TTS_MAX_PARAMS_BYTES);
    const std::string tooLong = padded(minimal, TTS_MAX_PARAMS_BYTES + 1);
    // mostItems holds exactly TTS_MAX_PARAMS_ITEMS items and tooManyItems one more. The first
    // reaching the unknown-key check and the second giving a syntax error shows the count is
    // checked before the keys.
    const std::string mostItems = withUnknownKeys(TTS_MAX_PARAMS_ITEMS - 2);
    const std::string tooManyItems = withUnknownKeys(TTS_MAX_PARAMS_ITEMS - 1);
    const std::string huge = withUnknownKeys(100000);
    // From these rows: keys and voice names are case sensitive, while the encoding value is not
    // (GB2312, utf8 and utf-8 pass). Speed, volume and pitch take decimal 0 to 100, and digit_mode
    // 0 to 3. sample_rate takes 8000 or 16000, and out-of-range numbers are refused.
    const std::vector<ParamCase> table = {
        {"voice_name = xiaoyan, text_encoding = gb2312, sample_rate = 16000, speed = 50, "
         "volume = 50, pitch = 50, digit_mode = 2",
         0},
        {"voice_name=xujiu,text_encoding=GB2312", 0},
        {"text_encoding = utf8, voice_name = xiaoping, sample_rate = 8000", 0},
        {"voice_name = xiaojing, text_encoding = utf-8, speed = 0, volume = 100, pitch = 0", 0},
        {"voice_name = xuxiaobao, text_encoding = gb2312, digit_mode = 0", 0},
        {"voice_name = xuxiaobao, text_encoding = gb2312, digit_mode = 3", 0},
        {nullptr, TTS_ERR_PARAM_MISSING},
        {"", TTS_ERR_PARAM_MISSING},
        {"   ", TTS_ERR_PARAM_MISSING},
        {"text_encoding = gb2312", TTS_ERR_PARAM_MISSING},
        {"voice_name = xiaoyan", TTS_ERR_PARAM_MISSING},
        {"voice_name = xiaoyan, text_encoding = gb2312,", TTS_ERR_PARAM_SYNTAX},
        {"voice_name = xiaoyan,, text_encoding = gb2312", TTS_ERR_PARAM_SYNTAX},
        {"voice_name xiaoyan, text_encoding = gb2312", TTS_ERR_PARAM_SYNTAX},
        {"voice_name = xiaoyan, voice_name = xujiu, text_encoding = gb2312", TTS_ERR_PARAM_SYNTAX},
        {"voice_name = xiaoyan, text_encoding = gb2312, rate = 16000", TTS_ERR_PARAM_UNKNOWN_KEY},
        {"voice_name = xiaoyan, text_encoding = gb2312, Speed = 50", TTS_ERR_PARAM_UNKNOWN_KEY},
        {"voice_name = xiaoyan, text_encoding = gb2312, sample_rate = 22050", TTS_ERR_PARAM_VALUE},
        {"voice_name = xiaoyan, text_encoding = gb2312, sample_rate = ", TTS_ERR_PARAM_VALUE},
        {"voice_name = xiaoyan, text_encoding = gb2312, speed = 101", TTS_ERR_PARAM_VALUE},
        {"voice_name = xiaoyan, text_encoding = gb2312, speed = -1", TTS_ERR_PARAM_VALUE},
        {"voice_name = xiaoyan, text_encoding = gb2312, volume = 5 0", TTS_ERR_PARAM_VALUE},
        {"voice_name = xiaoyan, text_encoding = gb2312, pitch = 0x10", TTS_ERR_PARAM_VALUE},
        {"voice_name = xiaoyan, text_encoding = gb2312, pitch = 99999999999", TTS_ERR_PARAM_VALUE},
        {"voice_name = xiaoyan, text_encoding = gb2312, digit_mode = 4", TTS_ERR_PARAM_VALUE},
        {"voice_name = , text_encoding = gb2312", TTS_ERR_UNKNOWN_VOICE},
        {"voice_name = XiaoYan, text_encoding = gb2312", TTS_ERR_UNKNOWN_VOICE},
        {"voice_name = xiaoyan2, text_encoding = gb2312", TTS_ERR_UNKNOWN_VOICE},
        {"voice_name = xiaoyan, text_encoding = gbk", TTS_ERR_UNSUPPORTED_ENCODING},
        {"voice_name = xiaoyan, text_encoding = ", TTS_ERR_UNSUPPORTED_ENCODING},
        {longest.c_str(), 0},
        {tooLong.c_str(), TTS_ERR_PARAM_SYNTAX},
        {mostItems.c_str(), TTS_ERR_PARAM_UNKNOWN_KEY},
        {tooManyItems.c_str(), TTS_ERR_PARAM_SYNTAX},
        {huge.c_str(), TTS_ERR_PARAM_SYNTAX},
    };
    ASSERT_EQ(client().login(nullptr, nullptr, kLogin), 0);
    for (const ParamCase &row : table) {
        int code = -1;
        const char *session = client().begin(row.text, &code);
        EXPECT_EQ(code, row.expected)
            << (row.text ? std::string(row.text).substr(0, 200) : "(null)");
        // Identifier and code must agree: non-null exactly when the code is 0.
        EXPECT_EQ(session == nullptr, code != 0);
        if (session) {
            // Each accepted session is ended so that the next row's begin is not refused as busy.
            EXPECT_EQ(client().end(session, "Normal"), 0);
        }
    }
}

struct TextCase {
    const char *name;
    const char *encoding;
    std::string bytes;
    const char *putParams;
    int expected;
};

TEST_F(ApiTest, TextHandOver) {
    // Parameter texts made only of blanks test the length limit without any item; the longest is
    // accepted, and one byte more is refused.
    const std::string longestPutParams(TTS_MAX_PARAMS_BYTES, ' ');
    const std::string tooLongPutParams(TTS_MAX_PARAMS_BYTES + 1, ' ');
    std::string tooLong(TTS_MAX_TEXT_BYTES + 1, 'a');
    // Repeats the first two bytes of the text so no character is split. If the limit were odd, say
    // 9, the loop would stop at 8 bytes and resize would add one blank.
    std::string longest = toGb2312("云");
    while (longest.size() + 2 <= TTS_MAX_TEXT_BYTES)
        longest += longest.substr(0, 2);
    longest.resize(TTS_MAX_TEXT_BYTES, ' ');
    // The encoding rows follow their names: GB2312 checks pairing, assigned rows and NUL bytes,
    // while UTF-8 refuses overlong, truncated, surrogate and out-of-range forms but accepts
    // four-byte ones.
    const std::vector<TextCase> table = {
        {"GB2312 text", "gb2312", toGb2312("晓看天色暮看云。"), nullptr, 0},
        {"ASCII is part of GB2312", "gb2312", "abc 123", nullptr, 0},
        {"blank text-put parameters", "gb2312", kShortText, "  ", 0},
        {"text-put parameters are unknown", "gb2312", kShortText, "rate = 1",
         TTS_ERR_PARAM_UNKNOWN_KEY},
        {"text-put parameters malformed", "gb2312", kShortText, "rate", TTS_ERR_PARAM_SYNTAX},
        {"longest blank text-put parameters", "gb2312", kShortText, longestPutParams.c_str(), 0},
        {"text-put parameters too long", "gb2312", kShortText, tooLongPutParams.c_str(),
         TTS_ERR_PARAM_SYNTAX},
        {"empty", "gb2312", "", nullptr, TTS_ERR_EMPTY_TEXT},
        {"exactly the longest text", "gb2312", longest, nullptr, 0},
        {"one byte too long", "gb2312", tooLong, nullptr, TTS_ERR_TEXT_TOO_LONG},
        {"byte outside GB2312", "gb2312", "\xff\xfe", nullptr, TTS_ERR_TEXT_ENCODING},
        {"lone lead byte at the end", "gb2312", toGb2312("你") + "\xc4", nullptr,
         TTS_ERR_TEXT_ENCODING},
        {"unassigned GB2312 row", "gb2312", "\xaa\xa1", nullptr, TTS_ERR_TEXT_ENCODING},
        {"UTF-8 handed over as GB2312", "gb2312", "\xe4\xbd\xa0\xe5\xa5\xbd", nullptr,
         TTS_ERR_TEXT_ENCODING},
        {"NUL inside the text", "gb2312", std::string("ab\0cd", 5), nullptr, TTS_ERR_TEXT_ENCODING},
        {"UTF-8 text", "utf8", "你好", nullptr, 0},
        {"GB2312 handed over as UTF-8", "utf8", kShortText, nullptr, TTS_ERR_TEXT_ENCODING},
        {"overlong UTF-8", "utf8", "\xc0\xaf", nullptr, TTS_ERR_TEXT_ENCODING},
        {"truncated UTF-8", "utf8", "\xe4\xbd", nullptr, TTS_ERR_TEXT_ENCODING},
        {"four-byte UTF-8", "utf8", "\xf0\x9f\x98\x80", nullptr, 0},
        {"U+10FFFF, the last code point", "utf8", "\xf4\x8f\xbf\xbf", nullptr, 0},
        {"U+110000, past the last code point", "utf8", "\xf4\x90\x80\x80", nullptr,
         TTS_ERR_TEXT_ENCODING},
        {"lead byte F5", "utf8", "\xf5\x80\x80\x80", nullptr, TTS_ERR_TEXT_ENCODING},
        {"five-byte form", "utf8", "\xf8\x88\x80\x80\x80", nullptr, TTS_ERR_TEXT_ENCODING},
        {"six-byte form", "utf8", "\xfc\x84\x80\x80\x80\x80", nullptr, TTS_ERR_TEXT_ENCODING},
        {"surrogate U+D800", "utf8", "\xed\xa0\x80", nullptr, TTS_ERR_TEXT_ENCODING},
        {"last before the surrogates, U+D7FF", "utf8", "\xed\x9f\xbf", nullptr, 0},
        {"overlong three-byte", "utf8", "\xe0\x80\xaf", nullptr, TTS_ERR_TEXT_ENCODING},
        {"overlong four-byte", "utf8", "\xf0\x8f\xbf\xbf", nullptr, TTS_ERR_TEXT_ENCODING},
        {"lone continuation byte", "utf8", "a\x80", nullptr, TTS_ERR_TEXT_ENCODING},
        {"truncated four-byte", "utf8", "\xf0\x9f\x98", nullptr, TTS_ERR_TEXT_ENCODING},
        {"bad third byte", "utf8", "\xe4\xbd\x41", nullptr, TTS_ERR_TEXT_ENCODING},
    };
    ASSERT_EQ(client().login(nullptr, nullptr, kLogin), 0);
    for (const TextCase &row : table) {
        const std::string params =
            std::string("voice_name = xiaoyan, text_encoding = ") + row.encoding;
        int code = -1;
        const char *session = client().begin(params.c_str(), &code);
        // Every row needs its own open session; a refused begin would make the put result
        // meaningless, so the test stops.
        ASSERT_EQ(code, 0);
        EXPECT_EQ(
            client().put(session, row.bytes.data(), unsigned(row.bytes.size()), row.putParams),
            row.expected)
            << row.name;
        // A refused text leaves the session open for a corrected one.
        const std::string good = row.encoding == std::string("utf8") ? "你好" : kShortText;
        // Only refused rows retry; after an accepted text a second put would be refused as already
        // put.
        if (row.expected != 0) {
            EXPECT_EQ(client().put(session, good.data(), unsigned(good.size()), nullptr), 0)
                << row.name;
        }
        // Ending each session lets the next row's begin succeed.
        EXPECT_EQ(client().end(session, "Normal"), 0) << row.name;
    }
}

TEST_F(ApiTest, WorkDirStaysEmpty) {
    // The process id in the name keeps concurrent runs from sharing or deleting each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ttsclient-workdir-" + std::to_string(::getpid()));
    // Clears anything left by an earlier run with the same id, so the emptiness check below starts
    // from an empty directory.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    const std::string login = "appid = 5e2d7f19, work_dir = " + dir.string();
    ASSERT_EQ(client().login(nullptr, nullptr, login.c_str()), 0);
    const Synthesis s = synthesize(sessionParams("xiaoyan"), kShortText);
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(client().logout(), 0);
    // Neither the synthesis nor the logout may leave files in the work directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}

} // namespace
