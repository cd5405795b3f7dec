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

// Maps a null pointer to "<null>" so a recorded argument tells a null pointer apart from an empty
// string.
std::string Arg(const char *s) { return s ? std::string(s) : std::string("<null>"); }

// Appends one line per call, the name followed by each argument after a tab, to the file named by
// the call-log variable; it does nothing when that variable is unset or empty.
void LogCall(const std::string &name, const std::vector<std::string> &args) {
    const char *log = std::getenv(fake::kCallLogVariable);
    if (!log || !*log)
        return;
    std::string line = name;
    for (const std::string &arg : args)
        line += '\t' + arg;
    line += '\n';
    // The file is opened and closed on every call and written with O_APPEND, so each line goes to
    // the current end of the file.
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

// Records the call, runs the script's hook and blocks as long as the
// script says.
void Record(std::string name, std::vector<std::string> args = {}) {
    // The call is written to the log file and stored in fake::calls() before the hook runs, so the
    // hook already sees this call in the list.
    LogCall(name, args);
    fake::calls().push_back({name, std::move(args)});
    const fake::Script &script = fake::script();
    if (script.during)
        script.during(name);
    // A delay of kHold parks the caller in pause() forever, so the entry point never returns; any
    // other value sleeps that many milliseconds and then returns.
    if (const auto delay = script.delayMs.find(name); delay != script.delayMs.end()) {
        if (delay->second == fake::kHold)
            for (;;)
                ::pause();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay->second));
    }
}

// FAKE_TTSCLIENT_SCRIPT, for a program under test.
void ReadScriptVariable() {
    // Parses comma-separated "entry=action" rules: "TtsAudioGet=delay:50,SpLogout=hold" sets
    // delayMs["TtsAudioGet"] to 50 and delayMs["SpLogout"] to kHold. Rules without '=' and unknown
    // actions are skipped, and atoi turns a non-numeric delay into 0.
    const char *rules = std::getenv(fake::kScriptVariable);
    if (!rules)
        return;
    std::string all = rules;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find(',', start);
        if (end == std::string::npos)
            end = all.size();
        const std::string rule = all.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = rule.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string entry = rule.substr(0, eq);
        const std::string action = rule.substr(eq + 1);
        if (action == "hold")
            fake::script().delayMs[entry] = fake::kHold;
        else if (action.rfind("delay:", 0) == 0)
            fake::script().delayMs[entry] = std::atoi(action.c_str() + 6);
        else if (entry == "TtsAudioGet" && action == "endless")
            fake::script().endlessBlock = 3200;
    }
}

// Index of the next scripted audio step; SpLogin and TtsSessionBegin reset it to 0, so each
// session replays script().audio from its first step.
std::size_t nextAudio = 0;

// Backs the endless blocks and lives at namespace scope, so the pointer TtsAudioGet returns stays
// valid until the next endless call refills it.
std::vector<std::uint8_t> endless;

// Runs when the shared object is loaded: it counts the load, reads the script from the environment
// and appends "load" to the load log, one line per load.
__attribute__((constructor)) void CountLoad() {
    ++fake::loads();
    ReadScriptVariable();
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
    // A version string comes back only when versionError is 0; otherwise the result is null and
    // the error code is that value.
    return *errorCode == 0 ? "fake 1.0" : nullptr;
}
#endif

#ifndef FAKE_OMIT_TtsSessionBegin
__attribute__((visibility("default"))) const char *TtsSessionBegin(const char *params,
                                                                   int *errorCode) {
    // Starting a session also resets nextAudio, so audio steps left over from an earlier session
    // are not handed out.
    Record("TtsSessionBegin", {Arg(params)});
    nextAudio = 0;
    *errorCode = fake::script().sessionError;
    return *errorCode == 0 ? fake::script().sessionId : nullptr;
}
#endif

#ifndef FAKE_OMIT_TtsTextPut
__attribute__((visibility("default"))) int TtsTextPut(const char *session, const char *text,
                                                      unsigned int textLen, const char *params) {
    // The text is recorded as textLen bytes, so embedded NULs are kept and no terminator is
    // needed.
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
    // Endless blocks start only once every scripted step has been used; without that setting, the
    // exhausted script answers with a zero-length last block.
    if (nextAudio >= steps.size() && fake::script().endlessBlock > 0) {
        endless.assign(fake::script().endlessBlock, 5);
        *audioLen = fake::script().endlessBlock;
        *synthStatus = TTS_STATUS_MORE_AUDIO;
        *errorCode = 0;
        return endless.data();
    }
    if (nextAudio >= steps.size()) {
        *audioLen = 0;
        *synthStatus = TTS_STATUS_LAST_BLOCK;
        *errorCode = 0;
        return nullptr;
    }
    // A length of UINT32_MAX means the size of bytes; any other length is reported as it is, even
    // when it differs from the buffer's size.
    const fake::AudioStep &step = steps[nextAudio++];
    if (step.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
    *audioLen = step.length != UINT32_MAX ? step.length
                                          : static_cast<unsigned int>(step.bytes.size());
    *synthStatus = step.status;
    *errorCode = step.error;
    // The pointer returned is chosen in this order: null when nullBlock is set, then external,
    // then bytes, with empty bytes giving null.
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
