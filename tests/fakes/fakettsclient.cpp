// Scripted stand-in for the speech library: answers as fake::script() says
// and records every call in fake::calls(). Built once with every entry
// point and once per entry point left out (FAKE_OMIT_<name>).
#include "fakecontrol.h"
#include "ttsclient.h"

#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::string Arg(const char *s) { return s ? std::string(s) : std::string("<null>"); }

void Record(std::string name, std::vector<std::string> args = {}) {
    fake::calls().push_back({std::move(name), std::move(args)});
}

std::size_t nextAudio = 0;

__attribute__((constructor)) void CountLoad() {
    ++fake::loads();
    if (const char *log = std::getenv(fake::kLoadLogVariable); log && *log) {
        const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, "load\n", 5);
            ::close(fd);
        }
    }
}

} // namespace

extern "C" {

#ifndef FAKE_OMIT_SpLogin
__attribute__((visibility("default"))) int SpLogin(const char *user, const char *password,
                                                   const char *params) {
    Record("SpLogin", {Arg(user), Arg(password), Arg(params)});
    nextAudio = 0;
    return fake::script().loginResult;
}
#endif

#ifndef FAKE_OMIT_SpGetVersion
__attribute__((visibility("default"))) const char *SpGetVersion(const char *name, int *errorCode) {
    Record("SpGetVersion", {Arg(name)});
    *errorCode = fake::script().versionError;
    return *errorCode == 0 ? "fake 1.0" : nullptr;
}
#endif

#ifndef FAKE_OMIT_TtsSessionBegin
__attribute__((visibility("default"))) const char *TtsSessionBegin(const char *params,
                                                                   int *errorCode) {
    Record("TtsSessionBegin", {Arg(params)});
    nextAudio = 0;
    *errorCode = fake::script().sessionError;
    return *errorCode == 0 ? fake::script().sessionId : nullptr;
}
#endif

#ifndef FAKE_OMIT_TtsTextPut
__attribute__((visibility("default"))) int TtsTextPut(const char *session, const char *text,
                                                      unsigned int textLen, const char *params) {
    Record("TtsTextPut", {Arg(session), text ? std::string(text, textLen) : "<null>",
                          std::to_string(textLen), Arg(params)});
    return fake::script().textPutResult;
}
#endif

#ifndef FAKE_OMIT_TtsAudioGet
__attribute__((visibility("default"))) const void *TtsAudioGet(const char *session,
                                                               unsigned int *audioLen,
                                                               int *synthStatus, int *errorCode) {
    Record("TtsAudioGet", {Arg(session)});
    const auto &steps = fake::script().audio;
    if (nextAudio >= steps.size()) {
        *audioLen = 0;
        *synthStatus = TTS_STATUS_LAST_BLOCK;
        *errorCode = 0;
        return nullptr;
    }
    const fake::AudioStep &step = steps[nextAudio++];
    if (step.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
    *audioLen = step.length != UINT32_MAX ? step.length
                                          : static_cast<unsigned int>(step.bytes.size());
    *synthStatus = step.status;
    *errorCode = step.error;
    if (step.nullBlock)
        return nullptr;
    if (step.external)
        return step.external;
    if (step.bytes.empty())
        return nullptr;
    return step.bytes.data();
}
#endif

#ifndef FAKE_OMIT_TtsSessionEnd
__attribute__((visibility("default"))) int TtsSessionEnd(const char *session, const char *hints) {
    Record("TtsSessionEnd", {Arg(session), Arg(hints)});
    return fake::script().sessionEndResult;
}
#endif

#ifndef FAKE_OMIT_SpLogout
__attribute__((visibility("default"))) int SpLogout(void) {
    Record("SpLogout");
    return fake::script().logoutResult;
}
#endif

} // extern "C"
