// A scripted speech library for the ttsprobe-check tests. ttsprobe-check
// runs every conversion in a child process of its own, so the script comes
// from a file named by $CHECKFAKE_SCRIPT, read at the first call. One
// directive a line ('#' starts a comment):
//
//   login CODE          SpLogin answers CODE (default 0)
//   version CODE [TEXT] SpGetVersion writes CODE and answers TEXT
//                       (default 0, "scriptfake 1.0")
//   begin CODE          TtsSessionBegin writes CODE (default 0)
//   put CODE            TtsTextPut answers CODE (default 0)
//   fetch LEN STATUS [CODE [block|noblock]]
//                       the next TtsAudioGet: LEN bytes of a tone (no block
//                       for 0), the status, the code (default 0); on error
//                       no output is written and no block returned, unless
//                       "block" (the length and the tone anyway); "noblock"
//                       returns no block on success whatever the length
//   fetch crash         the next TtsAudioGet dies of SIGSEGV
//   fetch hang          the next TtsAudioGet never returns
//   fetch spawn         the next TtsAudioGet starts a process that sleeps
//                       forever, appends its own and that process's id to
//                       $CHECKFAKE_PIDS, one a line, and goes on as the
//                       fetch after it
//   unwritten ENTRY     SpGetVersion, TtsSessionBegin or TtsAudioGet leaves
//                       its error code unwritten
//   end CODE            TtsSessionEnd answers CODE (default 0)
//   logout CODE         SpLogout answers CODE (default 0)
//   sessions N [CODE]   at most N sessions at once across processes;
//                       TtsSessionBegin writes CODE beyond (default 10131)
//   pace MS             every TtsAudioGet takes MS before answering
//
// A line may start with "VOICE:" to apply only to sessions of that speaker.
// Fetches past the script's end give no block and status 2. Built with
// SCRIPTFAKE_WITHOUT_SESSION_END, the library has no TtsSessionEnd.
#include "ttsclient.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

struct Fetch {
    unsigned int length = 0;
    int status = TTS_STATUS_LAST_BLOCK;
    int code = 0;
    bool crash = false, hang = false, spawn = false;
    bool blockOnError = false, noBlock = false;
};

struct Script {
    int login = 0, version = 0, begin = 0, put = 0, end = 0, logout = 0;
    int sessions = 0, overLimit = 10131, paceMs = 0;
    std::string versionText = "scriptfake 1.0";
    std::vector<Fetch> fetches;
    std::vector<std::string> unwritten;
    bool writes(const char *entry) const {
        for (const auto &u : unwritten)
            if (u == entry)
                return false;
        return true;
    }
};

std::vector<std::string> lines;
bool linesRead = false;
Script script;
std::string voice;
std::size_t nextFetch = 0;
std::vector<std::int16_t> block;
double phase = 0;
const char kSession[] = "scriptfake-session";
int sessionSlot = -1; // the locked slot file of the open session

// Takes one of the script's session slots: lock files beside the script,
// held by the process that has the session, so the limit holds across the
// processes of a run and a crashed one gives its slot back.
bool TakeSessionSlot() {
    const char *file = std::getenv("CHECKFAKE_SCRIPT");
    if (!file || script.sessions <= 0)
        return true;
    for (int i = 0; i < script.sessions; ++i) {
        const std::string path = std::string(file) + ".session" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            sessionSlot = fd;
            return true;
        }
        ::close(fd);
    }
    return false;
}

void ReadLines() {
    if (linesRead)
        return;
    linesRead = true;
    const char *file = std::getenv("CHECKFAKE_SCRIPT");
    if (!file)
        return;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
}

// Applies the lines for everyone, and those for voice when one is known.
void Apply(const std::string &forVoice) {
    ReadLines();
    script = Script();
    for (std::string line : lines) {
        line = line.substr(0, line.find('#'));
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            if (line.substr(0, colon) != forVoice)
                continue;
            line = line.substr(colon + 1);
        }
        std::istringstream words(line);
        std::string key;
        if (!(words >> key))
            continue;
        if (key == "login")
            words >> script.login;
        else if (key == "version") {
            words >> script.version;
            std::string text;
            if (std::getline(words >> std::ws, text) && !text.empty())
                script.versionText = text;
        } else if (key == "begin")
            words >> script.begin;
        else if (key == "put")
            words >> script.put;
        else if (key == "end")
            words >> script.end;
        else if (key == "logout")
            words >> script.logout;
        else if (key == "sessions") {
            int code = 0;
            words >> script.sessions;
            if (words >> code)
                script.overLimit = code;
        } else if (key == "pace")
            words >> script.paceMs;
        else if (key == "fetch") {
            Fetch f;
            std::string first;
            words >> first;
            if (first == "crash")
                f.crash = true;
            else if (first == "hang")
                f.hang = true;
            else if (first == "spawn")
                f.spawn = true;
            else {
                f.length = static_cast<unsigned int>(std::stoul(first));
                words >> f.status;
                words >> f.code;
                std::string flag;
                words >> flag;
                f.blockOnError = flag == "block";
                f.noBlock = flag == "noblock";
            }
            script.fetches.push_back(f);
        } else if (key == "unwritten") {
            std::string entry;
            words >> entry;
            script.unwritten.push_back(entry);
        }
    }
}

// Starts a process that sleeps until it is killed, and notes its id and
// this process's in $CHECKFAKE_PIDS.
void Spawn() {
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd)
            ::dup2(null, fd);
        for (;;)
            ::pause();
    }
    if (const char *file = std::getenv("CHECKFAKE_PIDS")) {
        std::ofstream out(file, std::ios::app);
        out << ::getpid() << '\n' << sleeper << '\n';
    }
}

// A 440 Hz tone at a quarter of full scale, continuous across blocks.
// The last block ends in 25 ms of silence, as speech does: audio that
// stops at full level is a cut end.
const void *Tone(unsigned int length, bool last) {
    block.resize(length / 2);
    for (auto &s : block) {
        s = static_cast<std::int16_t>(8192 * std::sin(phase));
        phase += 2 * M_PI * 440 / 16000;
    }
    if (last)
        std::fill(block.end() - long(std::min<std::size_t>(block.size() / 2, 400)), block.end(), 0);
    return block.data();
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int SpLogin(const char *, const char *, const char *) {
    Apply("");
    nextFetch = 0;
    return script.login;
}

__attribute__((visibility("default"))) const char *SpGetVersion(const char *, int *errorCode) {
    Apply("");
    if (script.writes("SpGetVersion"))
        *errorCode = script.version;
    return script.version == 0 ? script.versionText.c_str() : nullptr;
}

__attribute__((visibility("default"))) const char *TtsSessionBegin(const char *params, int *errorCode) {
    const char *v = std::strstr(params, "voice_name = ");
    voice = v ? std::string(v + 13, std::strcspn(v + 13, ", ")) : std::string();
    Apply(voice);
    if (script.begin == 0 && !TakeSessionSlot()) {
        *errorCode = script.overLimit;
        return nullptr;
    }
    if (script.writes("TtsSessionBegin"))
        *errorCode = script.begin;
    return script.begin == 0 ? kSession : nullptr;
}

__attribute__((visibility("default"))) int TtsTextPut(const char *, const char *, unsigned int, const char *) {
    return script.put;
}

__attribute__((visibility("default"))) const void *TtsAudioGet(const char *, unsigned int *audioLen,
                                                                int *synthStatus, int *errorCode) {
    Fetch f;
    if (nextFetch < script.fetches.size())
        f = script.fetches[nextFetch++];
    if (script.paceMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(script.paceMs));
    if (f.spawn) {
        Spawn();
        f = nextFetch < script.fetches.size() ? script.fetches[nextFetch++] : Fetch();
    }
    if (f.crash)
        std::raise(SIGSEGV);
    while (f.hang)
        ::pause();
    if (script.writes("TtsAudioGet"))
        *errorCode = f.code;
    if (f.code != 0 && !f.blockOnError)
        return nullptr;
    *audioLen = f.length;
    if (f.code == 0)
        *synthStatus = f.status;
    return f.length && !f.noBlock ? Tone(f.length, f.status == 2) : nullptr;
}

#ifndef SCRIPTFAKE_WITHOUT_SESSION_END
__attribute__((visibility("default"))) int TtsSessionEnd(const char *, const char *) {
    if (sessionSlot >= 0) {
        ::close(sessionSlot);
        sessionSlot = -1;
    }
    return script.end;
}
#endif

__attribute__((visibility("default"))) int SpLogout(void) { return script.logout; }

} // extern "C"
