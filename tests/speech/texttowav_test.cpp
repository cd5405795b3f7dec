/*
 * Tests TextToWavFile against a scripted fake library module. Each test checks the order of
 * entry-point calls, the messages shown through the sink, how the session is ended, what is left
 * at the output path, and that the module is unloaded. The ConversionTest fixture supplies
 * convert(), the sink, a recording sleeper and the fake's script, which each test sets before
 * converting. Tables cover failures, missing entry points, pauses and cancels at every step.
 * Single tests drive file errors with a lock, a directory, a symlink, an unwritable directory, a
 * file size limit and a block past 4 GiB.
 */
#include "fixture.h"

#include "speech/fileerror.h"
#include "speech/texttowav.h"
#include "speech/voices.h"

#include <functional>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

namespace fs = std::filesystem;
using fake::AudioStep;
using fake::Call;

namespace {

// Written to tmp.wav before a conversion, so that a test can tell an untouched old file from a
// deleted or replaced one.
const std::string kOld = "previous conversion";
// Session handle the fake hands out; it is the first argument of every session call the tests
// check.
const std::string kSession = "fake-session-1";

// An audio fetch returning length bytes of filler with the given status. In these tests status 2
// marks the last block, and any other status makes the conversion fetch again.
AudioStep Block(std::size_t length, int status = 1) {
    return AudioStep{std::vector<std::uint8_t>(length, 0x5a), status};
}

// What the output path holds after a conversion.
enum class Output { Old, Absent, Wav, Directory };

// One failure case: the module variant to load, where an empty variant loads the full module and a
// no_ name lacks that entry point; how the script is changed; and what the conversion must show,
// call, leave on disk and return.
struct FailureRow {
    const char *name;
    std::string variant;                  // fake module variant
    std::function<void(fake::Script &)> script;
    std::vector<std::string> messages;
    std::vector<std::string> calls;
    Output output;
    std::uint32_t dataSize;               // when output is Wav
    bool result;
    // Empty by default, for rows where TtsSessionEnd is never called.
    std::vector<Call> sessionEnds = {}; // the whole TtsSessionEnd calls
};

// Every entry point of a successful two-fetch conversion, in order.
const std::vector<std::string> kFullRun = {
    "SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsTextPut", "TtsAudioGet", "TtsAudioGet",
    "TtsSessionEnd", "SpLogout"};

// TtsSessionEnd for the fake's session with a hint.
Call End(const char *hint) { return Call{"TtsSessionEnd", {kSession, hint}}; }

// Fetches of 4 and 6 bytes, the second marked last, so a complete file holds 10 bytes of audio.
void TwoBlocks(fake::Script &s) { s.audio = {Block(4), Block(6, 2)}; }

// Across the rows: a failed login, or a missing login entry reported as code -1, is only shown,
// and the version query decides whether to go on. Logout follows every login that was called. An
// opened session is ended with Normal after the last block and with TextPutError otherwise. A run
// that fails before any audio leaves nothing at tmp.wav, not even the old file. A failing or
// missing logout is shown but leaves the result true.
std::vector<FailureRow> FailureRows() {
    return {
        {"success", "", TwoBlocks, {}, kFullRun, Output::Wav, 10, true, {End("Normal")}},
        {"login entry missing: version query decides, no logout", "no_SpLogin", TwoBlocks,
         {"登陆错误码:-1"},
         {"SpGetVersion", "TtsSessionBegin", "TtsTextPut", "TtsAudioGet", "TtsAudioGet",
          "TtsSessionEnd"},
         Output::Wav, 10, true, {End("Normal")}},
        {"login fails, version query succeeds", "",
         [](fake::Script &s) { TwoBlocks(s); s.loginResult = 10101; },
         {"登陆错误码:10101"}, kFullRun, Output::Wav, 10, true, {End("Normal")}},
        {"version query fails", "", [](fake::Script &s) { s.versionError = 10102; },
         {"获取版本号错误:10102"}, {"SpLogin", "SpGetVersion", "SpLogout"}, Output::Absent, 0,
         false},
        {"session cannot be opened", "", [](fake::Script &s) { s.sessionError = 10103; },
         {"启动合成,错误码:10103"}, {"SpLogin", "SpGetVersion", "TtsSessionBegin", "SpLogout"},
         Output::Absent, 0, false},
        {"text not accepted", "", [](fake::Script &s) { s.textPutResult = 10104; },
         {"合成语音,错误码:10104"},
         {"SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsTextPut", "TtsSessionEnd", "SpLogout"},
         Output::Absent, 0, false, {End("TextPutError")}},
        {"audio fetch fails: blocks so far kept, block with the error not written", "",
         [](fake::Script &s) {
             // The second fetch returns 50 bytes together with an error code, and none of those
             // bytes may reach the file.
             AudioStep failing = Block(50);
             failing.error = 10105;
             s.audio = {Block(100), failing};
         },
         {"读取语音失败码:10105"}, kFullRun, Output::Wav, 100, false, {End("TextPutError")}},
        {"normal session end fails", "",
         [](fake::Script &s) { TwoBlocks(s); s.sessionEndResult = 10106; },
         {"合成语音结束,错误码:10106"}, kFullRun, Output::Wav, 10, false, {End("Normal")}},
        {"logout fails", "", [](fake::Script &s) { TwoBlocks(s); s.logoutResult = 10107; },
         {"登陆错误码:10107"}, kFullRun, Output::Wav, 10, true, {End("Normal")}},
        {"login and session fail: logout result shown when non-zero", "",
         [](fake::Script &s) {
             // Three failures in one run give three messages in call order, the logout code last.
             s.loginResult = 10101;
             s.sessionError = 10103;
             s.logoutResult = 10107;
         },
         {"登陆错误码:10101", "启动合成,错误码:10103", "登陆错误码:10107"},
         {"SpLogin", "SpGetVersion", "TtsSessionBegin", "SpLogout"}, Output::Absent, 0, false},
        {"version entry missing", "no_SpGetVersion", TwoBlocks,
         {"语音库缺少接口:SpGetVersion"}, {"SpLogin", "SpLogout"}, Output::Absent, 0, false},
        {"session entry missing", "no_TtsSessionBegin", TwoBlocks,
         {"语音库缺少接口:TtsSessionBegin"}, {"SpLogin", "SpGetVersion", "SpLogout"},
         Output::Absent, 0, false},
        {"text entry missing: open session ended", "no_TtsTextPut", TwoBlocks,
         {"语音库缺少接口:TtsTextPut"},
         {"SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsSessionEnd", "SpLogout"},
         Output::Absent, 0, false, {End("TextPutError")}},
        {"audio entry missing: no file created, session ended", "no_TtsAudioGet", TwoBlocks,
         {"语音库缺少接口:TtsAudioGet"},
         {"SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsTextPut", "TtsSessionEnd", "SpLogout"},
         Output::Absent, 0, false, {End("TextPutError")}},
        {"session end entry missing", "no_TtsSessionEnd", TwoBlocks,
         {"语音库缺少接口:TtsSessionEnd"},
         {"SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsTextPut", "TtsAudioGet", "TtsAudioGet",
          "SpLogout"},
         Output::Wav, 10, false},
        {"logout entry missing", "no_SpLogout", TwoBlocks, {"语音库缺少接口:SpLogout"},
         {"SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsTextPut", "TtsAudioGet", "TtsAudioGet",
          "TtsSessionEnd"},
         Output::Wav, 10, true, {End("Normal")}},
    };
}

// Collects the TtsSessionEnd calls with their arguments, so a row checks the hint each end was
// given as well as how many ends there were.
std::vector<Call> SessionEnds() {
    std::vector<Call> ends;
    for (const auto &c : fake::calls())
        if (c.name == "TtsSessionEnd")
            ends.push_back(c);
    return ends;
}

} // namespace

// Each row starts from a reset fake, an empty sink and the old file, and selects its module
// through TTSPROBE_LIBRARY. Whatever the outcome, the module must have been loaded exactly once
// and be unloaded afterwards.
TEST_F(ConversionTest, FailureTable) {
    for (const FailureRow &row : FailureRows()) {
        SCOPED_TRACE(row.name);
        fake::reset();
        sink.shown.clear();
        WriteFile("tmp.wav", kOld);
        const std::string module = FakeModule(row.variant);
        setenv("TTSPROBE_LIBRARY", module.c_str(), 1);
        row.script(fake::script());

        EXPECT_EQ(convert(), row.result);
        EXPECT_EQ(sink.shown, row.messages);
        EXPECT_EQ(fake::callNames(), row.calls);
        EXPECT_EQ(SessionEnds(), row.sessionEnds);
        EXPECT_EQ(fake::loads(), 1);
        EXPECT_FALSE(IsLoaded(module));

        switch (row.output) {
        case Output::Old:
            EXPECT_EQ(ReadFile("tmp.wav"), kOld);
            break;
        case Output::Absent:
            EXPECT_FALSE(fs::exists(fs::symlink_status("tmp.wav")));
            break;
        case Output::Wav: {
            const std::string wav = ReadFile("tmp.wav");
            // The file is a 44-byte header plus the audio; the size at offset 4 is the data size
            // plus 36, and the data size is at offset 40. With 10 bytes of audio that gives 54, 46
            // and 10.
            ASSERT_EQ(wav.size(), 44 + row.dataSize);
            EXPECT_EQ(ReadU32(wav, 4), row.dataSize + 36);
            EXPECT_EQ(ReadU32(wav, 40), row.dataSize);
            break;
        }
        case Output::Directory:
            break;
        }
    }
}

// A load failure is shown with the path that failed, and the old file is not touched.
TEST_F(ConversionTest, LibraryThatCannotBeLoadedIsReportedAndOldFileStays) {
    WriteFile("tmp.wav", kOld);
    setenv("TTSPROBE_LIBRARY", (dir / "no-such-library.so").c_str(), 1);

    EXPECT_FALSE(convert());
    ASSERT_EQ(sink.shown.size(), 1u);
    // rfind at position 0 checks that the message starts with the prefix.
    EXPECT_EQ(sink.shown[0].rfind("语音库加载失败:", 0), 0u) << sink.shown[0];
    EXPECT_NE(sink.shown[0].find("no-such-library.so"), std::string::npos) << sink.shown[0];
    EXPECT_EQ(ReadFile("tmp.wav"), kOld);
}

// The AppId is checked before anything else: a refused id is shown as given, the module is never
// loaded, no call is made and the old file stays.
TEST_F(ConversionTest, InvalidAppIdIsRefusedBeforeTheLibraryLoads) {
    for (const char *appId : {"5E2D7F19", "5e2d7f19, work_dir = /etc", "5e2d7f1", "", "5e2d7f190"}) {
        SCOPED_TRACE(appId);
        fake::reset();
        sink.shown.clear();
        WriteFile("tmp.wav", kOld);
        // An empty variable is not passed over in favour of the configuration files; it is refused
        // like any other bad value, so the message ends right after the prefix.
        setenv("TTSPROBE_APPID", appId, 1);

        EXPECT_FALSE(convert());
        EXPECT_EQ(sink.shown, std::vector<std::string>{std::string("AppId设置无效:") + appId});
        EXPECT_TRUE(fake::calls().empty());
        EXPECT_EQ(fake::loads(), 0);
        EXPECT_EQ(ReadFile("tmp.wav"), kOld);
    }
}

// An unset and an empty TTSPROBE_LIBRARY both give the default library name; any other value is
// used as the path.
TEST(LibraryPath, EnvironmentOrTheDefaultLibrary) {
    struct Row {
        const char *name;
        const char *variable; // nullptr: unset
        std::string path;
    };
    const std::vector<Row> rows = {
        {"unset", nullptr, "libttsclient.so"},
        {"empty", "", "libttsclient.so"},
        {"a path", "/opt/tts/libother.so", "/opt/tts/libother.so"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.variable)
            setenv("TTSPROBE_LIBRARY", row.variable, 1);
        else
            unsetenv("TTSPROBE_LIBRARY");
        EXPECT_EQ(speech::LibraryPath(), row.path);
    }
    // Unset at the end so that the last row's path does not reach later tests.
    unsetenv("TTSPROBE_LIBRARY");
}

// A held lock makes deleting the old file fail. The conversion then stops before the first fetch,
// ends the session with TextPutError, logs out and leaves the old content; the message names the
// path as it was passed in.
TEST_F(ConversionTest, FileLockedByAnotherConversionIsNeitherDeletedNorReplaced) {
    WriteFile("tmp.wav", kOld);
    fake::script().audio = {Block(4, 2)};
    const LockHolder holder("tmp.wav");
    ASSERT_TRUE(holder.locked());

    EXPECT_FALSE(convert());
    EXPECT_EQ(sink.shown, std::vector<std::string>{"文件删除失败:./tmp.wav"});
    EXPECT_EQ(fake::callNames(),
              (std::vector<std::string>{"SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsTextPut",
                                        "TtsSessionEnd", "SpLogout"}));
    EXPECT_EQ(SessionEnds(), std::vector<Call>{End("TextPutError")});
    EXPECT_EQ(ReadFile("tmp.wav"), kOld);
}

// 4294967160 plus the 100 bytes already written plus 36 is 2^32, one more than the largest 32-bit
// value. The error is thrown rather than shown. The file keeps the first block with a completed
// header, and the session, logout and unload still happen.
TEST_F(ConversionTest, AudioPast4GiBEndsInAFileErrorWithTheFileCompleted) {
    const HugeBlock huge;
    ASSERT_NE(huge.data(), nullptr);
    AudioStep past;
    // The block's bytes come from huge through external, not from the step's own vector.
    past.external = huge.data();
    past.length = 4294967160u; // after 100 bytes, one byte more than the header can state
    past.status = 2;
    fake::script().audio = {Block(100), past};

    try {
        const FileSizeLimit limit(1000); // should the block be written after all
        convert();
        ADD_FAILURE() << "no error raised";
    } catch (const speech::StreamWriteError &e) {
        EXPECT_STREQ(e.what(), "Stream write error: the WAV file would pass 4 GiB");
    }
    const std::string wav = ReadFile("tmp.wav");
    // 144 is the 44-byte header plus 100 bytes; 136 is 100 plus 36.
    EXPECT_EQ(wav.size(), 144u);
    EXPECT_EQ(ReadU32(wav, 4), 136u);
    EXPECT_EQ(ReadU32(wav, 40), 100u);
    EXPECT_TRUE(sink.shown.empty());
    EXPECT_EQ(SessionEnds(), std::vector<Call>{End("TextPutError")});
    EXPECT_EQ(fake::callNames().back(), "SpLogout");
    EXPECT_FALSE(IsLoaded(FakeModule()));
}

// The login parameters carry the AppId and the working directory. The text reaches TtsTextPut byte
// for byte, CR LF included, with its length as a decimal string; absent arguments are recorded as
// <null>.
TEST_F(ConversionTest, LibraryReceivesTheParameterTextsAndTheTextUnchanged) {
    const std::string text = "\xcf\xfe\xbf\xb4\r\n12"; // GB2312 bytes with CR LF
    ASSERT_TRUE(convert(text));
    const auto &c = fake::calls();
    EXPECT_EQ(c.at(0), (Call{"SpLogin", {"<null>", "<null>", "appid =5e2d7f19, work_dir = ."}}));
    EXPECT_EQ(c.at(1), (Call{"SpGetVersion", {"ver_client"}}));
    EXPECT_EQ(c.at(3), (Call{"TtsTextPut", {kSession, text, std::to_string(text.size()), "<null>"}}));
    EXPECT_EQ(c.at(4), (Call{"TtsAudioGet", {kSession}}));
    EXPECT_EQ(c.at(5), (Call{"TtsSessionEnd", {kSession, "Normal"}}));

    fake::reset();
    // An empty text is still put, with length 0, rather than skipped.
    ASSERT_TRUE(convert(""));
    EXPECT_EQ(fake::calls().at(3), (Call{"TtsTextPut", {kSession, "", "0", "<null>"}}));
}

// The session parameters name CurrentVoice, with fixed encoding, sample rate, speed, volume, pitch
// and digit mode; every voice in VoiceNames is tried.
TEST_F(ConversionTest, SessionParametersNameTheCurrentVoice) {
    for (std::string_view voice : speech::VoiceNames) {
        fake::reset();
        speech::CurrentVoice = std::string(voice);
        ASSERT_TRUE(convert());
        EXPECT_EQ(fake::calls().at(2).args.at(0),
                  "voice_name = " + std::string(voice) +
                      ", text_encoding = gb2312, sample_rate = 16000, speed = 50, volume = 50, "
                      "pitch = 50, digit_mode = 2");
    }
}

// Indices -1 and 5 lie just outside the valid ones and give no name.
TEST(Voices, LookupCoversTheFiveSpeakersOnly) {
    EXPECT_EQ(speech::VoiceName(2), "xiaoping");
    EXPECT_EQ(speech::VoiceName(4), "xuxiaobao");
    EXPECT_FALSE(speech::VoiceName(-1));
    EXPECT_FALSE(speech::VoiceName(5));
}

// A 150 ms pause follows each fetch that another fetch follows, so the count is the number of
// fetches minus one, and only status 2 ends the loop. For example, three fetches of 10, nothing
// and 10 bytes give two pauses and 20 bytes.
TEST_F(ConversionTest, PausesOnlyBetweenFetchesThatAreNotTheLast) {
    struct Row {
        const char *name;
        std::vector<AudioStep> audio;
        std::size_t pauses;
        std::uint32_t dataSize;
    };
    // A null data pointer with a non-zero length must count as no audio and not be read.
    AudioStep nullWithLength;
    nullWithLength.nullBlock = true;
    nullWithLength.length = 4096;
    const std::vector<Row> rows = {
        {"last block on the first fetch is written, no pause", {Block(8, 2)}, 0, 8},
        {"empty fetch in between", {Block(10), AudioStep{}, Block(10, 2)}, 2, 20},
        {"no audio at all", {AudioStep{{}, 2}}, 0, 0},
        {"status outside 1 and 2 keeps fetching", {Block(2, 0), Block(2, 7), Block(2, 2)}, 2, 6},
        {"null block with a length appends nothing", {nullWithLength, Block(3, 2)}, 1, 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake::reset();
        sleeper.pauses.clear();
        fake::script().audio = row.audio;

        ASSERT_TRUE(convert());
        EXPECT_EQ(sleeper.pauses,
                  std::vector<std::chrono::milliseconds>(row.pauses, std::chrono::milliseconds(150)));
        EXPECT_EQ(ReadU32(ReadFile("tmp.wav"), 40), row.dataSize);
    }
}

// The symlink is replaced by a new regular file, so the link's target keeps its content; 48 bytes
// is the 44-byte header plus 4 bytes of audio.
TEST_F(ConversionTest, SymlinkAtTheOutputPathIsReplacedNotFollowed) {
    WriteFile("target", "keep me");
    fs::create_symlink(dir / "target", "tmp.wav");
    fake::script().audio = {Block(4, 2)};

    ASSERT_TRUE(convert());
    EXPECT_EQ(ReadFile("target"), "keep me");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("tmp.wav")));
    EXPECT_EQ(ReadFile("tmp.wav").size(), 48u);
}

// A directory cannot be deleted as the old file, so it is reported like a locked file, the session
// ends with TextPutError, and its content stays.
TEST_F(ConversionTest, DirectoryAtTheOutputPathIsReportedAndKept) {
    fs::create_directory("tmp.wav");
    WriteFile("tmp.wav/inside", "data");

    EXPECT_FALSE(convert());
    EXPECT_EQ(sink.shown, std::vector<std::string>{"文件删除失败:./tmp.wav"});
    EXPECT_EQ(SessionEnds(), std::vector<Call>{End("TextPutError")});
    EXPECT_EQ(fake::callNames().back(), "SpLogout");
    EXPECT_EQ(ReadFile("tmp.wav/inside"), "data");
}

namespace {

// Takes away root's right to ignore file permissions for the lifetime of
// the object, so that an unwritable directory is unwritable for root too.
class WithoutDacOverride {
public:
    // Reads the current capability sets, clears CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH in the
    // effective set and applies the result. Both bits are below 32, so the first data struct holds
    // them.
    WithoutDacOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        syscall(SYS_capset, &header_, reduced);
    }
    // Puts the saved sets back, which also happens while an exception leaves the try block.
    ~WithoutDacOverride() { syscall(SYS_capset, &header_, saved_); }

private:
    __user_cap_header_struct header_{};
    // Version 3 of the capability interface takes two data structs, one for each 32-bit half of
    // every set.
    __user_cap_data_struct saved_[2]{};
};

} // namespace

// The directory is made read and search only, so the output file cannot be created. The error is
// thrown rather than shown and carries the absolute path with the system's reason. The guard lives
// inside the try, so the capabilities return before the catch runs.
TEST_F(ConversionTest, UnwritableDirectoryRaisesTheCreationErrorWithTheFullPath) {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    try {
        WithoutDacOverride guard;
        convert();
        ADD_FAILURE() << "no error raised";
    } catch (const speech::FileCreateError &e) {
        EXPECT_STREQ(e.what(),
                     ("Cannot create file \"" + (dir / "tmp.wav").string() + "\". Permission denied")
                         .c_str());
    }
    EXPECT_TRUE(sink.shown.empty());
    EXPECT_EQ(SessionEnds(), std::vector<Call>{End("TextPutError")});
    EXPECT_EQ(fake::callNames().back(), "SpLogout");
    EXPECT_FALSE(IsLoaded(FakeModule()));
}

TEST_F(ConversionTest, ShortWriteRaisesAfterCompletingTheFileAndClosing) {
    fake::script().audio = {Block(100), Block(100), Block(100, 2)};
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    // 44 + 100 = 144 fits under 200, but the second block would need 244, so its write falls
    // short. The header then counts only the first block: 100 bytes of data and 136 at offset 4.
    limited.rlim_cur = 200; // header + first block + half of the second
    setrlimit(RLIMIT_FSIZE, &limited);
    try {
        convert();
        ADD_FAILURE() << "no error raised";
    } catch (const speech::StreamWriteError &e) {
        EXPECT_STREQ(e.what(), "Stream write error");
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, SIG_DFL);

    const std::string wav = ReadFile("tmp.wav");
    EXPECT_EQ(ReadU32(wav, 40), 100u); // blocks appended in full
    EXPECT_EQ(ReadU32(wav, 4), 136u);
    EXPECT_EQ(SessionEnds(), std::vector<Call>{End("TextPutError")});
    EXPECT_EQ(fake::callNames().back(), "SpLogout");
    EXPECT_FALSE(IsLoaded(FakeModule()));
    EXPECT_TRUE(sink.shown.empty());

    // The next conversion works again.
    fake::reset();
    // After the error a new conversion starts cleanly: 44 + 100 = 144 bytes.
    fake::script().audio = {Block(100, 2)};
    EXPECT_TRUE(convert());
    EXPECT_EQ(ReadFile("tmp.wav").size(), 144u);
}

// There is no limit on empty fetches: each of the 140 is followed by a pause, and the 141st fetch
// brings the last 32 bytes.
TEST_F(ConversionTest, SlowSessionIsWaitedForWithoutTimeOut) {
    // 140 fetches without audio: the last block comes after 21 s of polling.
    fake::script().audio.assign(140, AudioStep{});
    fake::script().audio.push_back(Block(32, 2));

    ASSERT_TRUE(convert());
    EXPECT_EQ(sleeper.pauses.size(), 140u);
    EXPECT_EQ(ReadU32(ReadFile("tmp.wav"), 40), 32u);
}

namespace {

// A pause that the user cuts short with a cancel.
struct CancellingSleeper : speech::Sleeper {
    // Must be set before use, since every pause dereferences it.
    speech::Cancellation *cancel = nullptr;
    int pauses = 0;
    // Requests the cancel instead of waiting, so the conversion sees it as soon as the pause
    // returns.
    void sleep(std::chrono::milliseconds) override {
        ++pauses;
        cancel->request();
    }
};

} // namespace

// A cancel that arrives while a call blocks takes effect when it returns:
// only the closing steps follow, nothing is shown, and the old file is
// deleted only where that step had been reached.
TEST_F(ConversionTest, CancelStopsEverythingButTheClosingSteps) {
    struct Row {
        const char *name;
        std::string during; // the entry point that blocks while the user cancels;
                            // "" before the first call, "pause" in a pause
        int nth;            // which of its calls
        std::function<void(fake::Script &)> script;
        std::vector<std::string> calls;
        std::vector<Call> sessionEnds;
        Output output;
        std::uint32_t dataSize;
    };
    // Fetches of 4, 6 and 8 bytes, the last marked final: 18 bytes in a complete run.
    const auto threeBlocks = [](fake::Script &s) { s.audio = {Block(4), Block(6), Block(8, 2)}; };
    // A cancel never shows a message, even after a step that failed. Every opened session is ended
    // with TextPutError, unless the normal end had already been called. The old file stays until a
    // fetch has been made. After that, the blocks fetched so far are written, including the block
    // of the fetch being cancelled unless that fetch failed.
    const std::vector<Row> rows = {
        {"before the first call", "", 0, threeBlocks, {}, {}, Output::Old, 0},
        {"during the login", "SpLogin", 1, threeBlocks, {"SpLogin", "SpLogout"}, {}, Output::Old, 0},
        {"during a login that fails: no message",
         "SpLogin", 1, [&](fake::Script &s) { threeBlocks(s); s.loginResult = 10101; },
         {"SpLogin", "SpLogout"}, {}, Output::Old, 0},
        {"during the version query", "SpGetVersion", 1, threeBlocks,
         {"SpLogin", "SpGetVersion", "SpLogout"}, {}, Output::Old, 0},
        {"during the session begin: the session it opened is ended", "TtsSessionBegin", 1,
         threeBlocks, {"SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsSessionEnd", "SpLogout"},
         {End("TextPutError")}, Output::Old, 0},
        {"during the text put", "TtsTextPut", 1, threeBlocks,
         {"SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsTextPut", "TtsSessionEnd", "SpLogout"},
         {End("TextPutError")}, Output::Old, 0},
        {"during a fetch: its block is kept", "TtsAudioGet", 2, threeBlocks,
         {"SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsTextPut", "TtsAudioGet", "TtsAudioGet",
          "TtsSessionEnd", "SpLogout"},
         {End("TextPutError")}, Output::Wav, 10},
        {"during a fetch that fails: no message", "TtsAudioGet", 2,
         [](fake::Script &s) {
             AudioStep failing = Block(6);
             failing.error = 10162;
             s.audio = {Block(4), failing};
         },
         {"SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsTextPut", "TtsAudioGet", "TtsAudioGet",
          "TtsSessionEnd", "SpLogout"},
         {End("TextPutError")}, Output::Wav, 4},
        {"during the last fetch: no normal end", "TtsAudioGet", 3, threeBlocks,
         {"SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsTextPut", "TtsAudioGet", "TtsAudioGet",
          "TtsAudioGet", "TtsSessionEnd", "SpLogout"},
         {End("TextPutError")}, Output::Wav, 18},
        {"in the pause after the first fetch", "pause", 1, threeBlocks,
         {"SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsTextPut", "TtsAudioGet",
          "TtsSessionEnd", "SpLogout"},
         {End("TextPutError")}, Output::Wav, 4},
        {"during a normal session end that fails: no message", "TtsSessionEnd", 1,
         [&](fake::Script &s) { threeBlocks(s); s.sessionEndResult = 10106; s.logoutResult = 10107; },
         {"SpLogin", "SpGetVersion", "TtsSessionBegin", "TtsTextPut", "TtsAudioGet", "TtsAudioGet",
          "TtsAudioGet", "TtsSessionEnd", "SpLogout"},
         {End("Normal")}, Output::Wav, 18},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake::reset();
        sink.shown.clear();
        WriteFile("tmp.wav", kOld);
        row.script(fake::script());
        speech::Cancellation cancel;
        CancellingSleeper pausing;
        pausing.cancel = &cancel;
        RecordingSleeper quiet;
        // Only the pause row uses the cancelling sleeper; the other rows use a sleeper that only
        // records.
        speech::Sleeper &pauses = row.during == "pause" ? static_cast<speech::Sleeper &>(pausing)
                                                          : quiet;
        // Counts the calls to the row's entry point, so nth picks, for example, the second
        // TtsAudioGet.
        int seen = 0;
        if (row.during.empty())
            cancel.request();
        else
            fake::script().during = [&](const std::string &entry) {
                if (entry == row.during && ++seen == row.nth)
                    cancel.request();
            };

        // Called directly rather than through convert() so that the sleeper and the cancellation
        // can be passed; every row must return false.
        EXPECT_FALSE(speech::TextToWavFile("text", "./tmp.wav", sink, pauses, nullptr, &cancel));
        EXPECT_TRUE(sink.shown.empty()) << sink.shown.front();
        EXPECT_EQ(fake::callNames(), row.calls);
        EXPECT_EQ(SessionEnds(), row.sessionEnds);
        EXPECT_EQ(fake::loads(), 1);
        EXPECT_FALSE(IsLoaded(FakeModule()));
        if (row.output == Output::Old) {
            EXPECT_EQ(ReadFile("tmp.wav"), kOld);
        } else {
            const std::string wav = ReadFile("tmp.wav");
            ASSERT_EQ(wav.size(), 44 + row.dataSize);
            EXPECT_EQ(ReadU32(wav, 4), row.dataSize + 36);
            EXPECT_EQ(ReadU32(wav, 40), row.dataSize);
        }
    }
}
