#include "speech/texttowav.h"

#include "library.h"
#include "speech/settings.h"
#include "speech/voices.h"
#include "speech/wavwriter.h"
#include "ttsclient.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace speech {

namespace {

constexpr std::chrono::milliseconds kPollInterval{150};

using SpLoginFn = decltype(::SpLogin);
using SpGetVersionFn = decltype(::SpGetVersion);
using TtsSessionBeginFn = decltype(::TtsSessionBegin);
using TtsTextPutFn = decltype(::TtsTextPut);
using TtsAudioGetFn = decltype(::TtsAudioGet);
using TtsSessionEndFn = decltype(::TtsSessionEnd);
using SpLogoutFn = decltype(::SpLogout);

std::string WithCode(const char *prefix, int code) { return prefix + std::to_string(code); }

// Deletes what is at path, if anything. A regular file is locked first,
// without waiting, and deleted only while this holds its lock; a file that
// someone else has locked is left as it is. Anything else (a symlink, which
// is not followed, a FIFO, a socket) is simply deleted; a directory is not.
// Returns false when something stays at path.
bool DeleteUnlocked(const char *path) {
    struct stat st;
    if (::lstat(path, &st) != 0)
        return errno == ENOENT;
    int fd = -1;
    if (S_ISREG(st.st_mode)) {
        // O_NOFOLLOW and O_NONBLOCK: the name may have become a symlink or a
        // FIFO since the lstat.
        fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        // A file this process cannot open is not one its writer could
        // have opened either; it is deleted if the directory allows.
    }
    const bool deleted = ::unlink(path) == 0 || errno == ENOENT;
    if (fd >= 0)
        ::close(fd);
    return deleted;
}

// One run of TextToWavFile: the state of the call and its steps.
class Conversion {
public:
    Conversion(const SpeechLibrary &library, MessageSink &messages, Sleeper &sleeper,
               CallObserver &observer, const Cancellation *cancel)
        : library_(library), messages_(messages), sleeper_(sleeper), observer_(observer),
          cancel_(cancel) {}

    // Logs in and queries the version; leaves the code in errorCode_.
    void logIn(const std::string &loginParams) {
        if (cancelled())
            return;
        if (auto login = library_.lookup<SpLoginFn>("SpLogin")) {
            loginFound_ = true;
            observer_.callStarting("SpLogin");
            errorCode_ = login(nullptr, nullptr, loginParams.c_str());
            returned("SpLogin", errorCode_);
        }
        if (errorCode_ != 0)
            show(WithCode("登陆错误码:", errorCode_));
        if (cancelled())
            return;

        // Runs whatever the login gave: its code replaces the login's.
        if (auto version = entry<SpGetVersionFn>("SpGetVersion")) {
            observer_.callStarting("SpGetVersion");
            const char *answer = version("ver_client", &errorCode_);
            returned("SpGetVersion", errorCode_, answer);
            if (errorCode_ != 0)
                show(WithCode("获取版本号错误:", errorCode_));
        }
    }

    void beginSession(const std::string &sessionParams) {
        if (errorCode_ != 0 || cancelled())
            return;
        if (auto begin = entry<TtsSessionBeginFn>("TtsSessionBegin")) {
            observer_.callStarting("TtsSessionBegin");
            session_ = begin(sessionParams.c_str(), &errorCode_);
            returned("TtsSessionBegin", errorCode_, session_);
            // A session opened while a cancel came is still ended.
            if (errorCode_ != 0)
                show(WithCode("启动合成,错误码:", errorCode_));
            else
                sessionOpen_ = true;
        }
    }

    void putText(const char *text) {
        if (errorCode_ != 0 || cancelled())
            return;
        if (auto put = entry<TtsTextPutFn>("TtsTextPut")) {
            observer_.callStarting("TtsTextPut");
            errorCode_ = put(session_, text, static_cast<unsigned int>(std::strlen(text)), nullptr);
            returned("TtsTextPut", errorCode_);
            if (errorCode_ != 0) {
                show(WithCode("合成语音,错误码:", errorCode_));
                endSessionAfterFailure();
            }
        }
    }

    // Deletes the old output file, whatever happened so far. A file that
    // another conversion holds locked is a deletion failure, and stays.
    void clearOutput(const char *path) {
        if (cancelled())
            return; // the old file stays as it was
        if (!DeleteUnlocked(path)) {
            show(std::string("文件删除失败:") + path);
            errorCode_ = -1;
        }
    }

    // Fetches the audio block by block into a new file at path.
    void fetchAudio(const char *path) {
        if (errorCode_ != 0 || cancelled())
            return;
        auto get = entry<TtsAudioGetFn>("TtsAudioGet");
        if (!get)
            return;
        WavWriter file;
        file.begin(MakeWavHeader(), path);
        for (;;) {
            observer_.callStarting("TtsAudioGet");
            const void *block = get(session_, &audioLength_, &synthStatus_, &errorCode_);
            LibraryCall call;
            call.name = "TtsAudioGet";
            call.code = errorCode_;
            call.fetch = true;
            call.block = block;
            call.length = audioLength_;
            call.status = synthStatus_;
            observer_.callReturned(call);
            if (errorCode_ != 0)
                break;
            // A block that arrived with the cancel is kept: the file holds
            // what was received.
            if (block)
                file.append(block, audioLength_);
            if (synthStatus_ == TTS_STATUS_LAST_BLOCK || cancelled())
                break;
            sleeper_.sleep(kPollInterval);
            if (cancelled())
                break;
        }
        if (errorCode_ != 0) {
            show(WithCode("读取语音失败码:", errorCode_));
            endSessionAfterFailure();
        }
        file.complete();
        fileComplete_ = errorCode_ == 0;
    }

    // After a cancel the session is not ended normally: the closing steps
    // end it after a failure.
    void endSessionNormally() {
        if (errorCode_ != 0 || cancelled())
            return;
        sessionOpen_ = false;
        if (auto end = entry<TtsSessionEndFn>("TtsSessionEnd")) {
            observer_.callStarting("TtsSessionEnd");
            errorCode_ = end(session_, "Normal");
            returned("TtsSessionEnd", errorCode_);
            if (errorCode_ != 0)
                show(WithCode("合成语音结束,错误码:", errorCode_));
            else
                endedNormally_ = true;
        }
    }

    // Closing steps: a session still open is ended, then the user logged out.
    void close() {
        endSessionAfterFailure();
        auto logout = library_.lookup<SpLogoutFn>("SpLogout");
        if (!loginFound_)
            return;
        if (!logout) {
            reportMissing("SpLogout");
            return;
        }
        observer_.callStarting("SpLogout");
        errorCode_ = logout();
        returned("SpLogout", errorCode_);
        if (errorCode_ != 0)
            show(WithCode("登陆错误码:", errorCode_));
    }

    bool succeeded() const { return fileComplete_ && endedNormally_ && !cancelled(); }

private:
    // A required entry point; when it is missing that is reported, and the
    // steps that depend on the code are skipped.
    template <class Fn> Fn *entry(const char *name) {
        Fn *fn = library_.lookup<Fn>(name);
        if (!fn) {
            reportMissing(name);
            errorCode_ = -1;
        }
        return fn;
    }

    void reportMissing(const char *name) { show(std::string("语音库缺少接口:") + name); }

    // Ends the session, if one is open, after a failure; the result is not
    // used.
    void endSessionAfterFailure() {
        if (!sessionOpen_)
            return;
        sessionOpen_ = false;
        if (auto end = library_.lookup<TtsSessionEndFn>("TtsSessionEnd")) {
            observer_.callStarting("TtsSessionEnd");
            returned("TtsSessionEnd", end(session_, "TextPutError"));
        } else
            reportMissing("TtsSessionEnd");
    }

    bool cancelled() const { return cancel_ != nullptr && cancel_->requested(); }

    // Nothing is shown once the user has asked to cancel.
    void show(const std::string &text) {
        if (!cancelled())
            messages_.showMessage(text);
    }

    void returned(const char *name, int code, const char *text = nullptr) {
        LibraryCall call;
        call.name = name;
        call.code = code;
        call.text = text;
        observer_.callReturned(call);
    }

    const SpeechLibrary &library_;
    MessageSink &messages_;
    Sleeper &sleeper_;
    CallObserver &observer_;
    const Cancellation *cancel_;

    int errorCode_ = -1;
    unsigned int audioLength_ = 0;
    int synthStatus_ = TTS_STATUS_MORE_AUDIO;
    const char *session_ = nullptr;
    bool loginFound_ = false;
    bool sessionOpen_ = false;
    bool fileComplete_ = false;
    bool endedNormally_ = false;
};

} // namespace

std::string LibraryPath() {
    const char *path = std::getenv("TTSPROBE_LIBRARY");
    return path && *path ? path : "libttsclient.so";
}

std::string LoginParams(const std::string &appId) { return "appid =" + appId + ", work_dir = ."; }

std::string SessionParams(const std::string &voice) {
    return "voice_name = " + voice +
           ", text_encoding = gb2312, sample_rate = 16000, speed = 50, volume = 50, pitch = 50, "
           "digit_mode = 2";
}

bool TextToWavFile(const char *text, const char *path, MessageSink &messages, Sleeper &sleeper,
                   CallObserver *observer, const Cancellation *cancel) {
    CallObserver quiet;
    CallObserver &calls = observer ? *observer : quiet;
    const std::string sessionParams = SessionParams(CurrentVoice);

    // The AppId goes into the login parameters: anything but eight hex
    // digits could smuggle further parameters in.
    const AppIdSetting appId = ReadAppIdSetting();
    if (!appId.valid) {
        messages.showMessage("AppId设置无效:" + appId.value);
        return false;
    }

    std::string loadError;
    const auto library = SpeechLibrary::Load(LibraryPath(), loadError);
    if (!library) {
        messages.showMessage("语音库加载失败:" + loadError);
        return false;
    }

    calls.libraryLoaded();
    Conversion conversion(*library, messages, sleeper, calls, cancel);
    std::exception_ptr fileError;
    try {
        conversion.logIn(LoginParams(appId.value));
        conversion.beginSession(sessionParams);
        conversion.putText(text);
        conversion.clearOutput(path);
        conversion.fetchAudio(path);
        conversion.endSessionNormally();
    } catch (...) {
        fileError = std::current_exception();
    }
    conversion.close();
    calls.libraryUnloading();
    if (fileError)
        std::rethrow_exception(fileError);
    return conversion.succeeded();
}

} // namespace speech
