// The seven entry points. Every call takes the library lock for the length
// of its work, so calls from several threads run one after another; only
// the open session's workers, and calls waiting out an injected delay, run
// beside them.
//
// Each entry point runs its body inside guarded(): whatever is thrown there
// (no memory, no thread) is turned into TTS_ERR_OUT_OF_RESOURCES and
// returned through the entry's usual channel, since a C caller cannot
// catch it.
#include "ttsclient.h"

#include "engine.h"
#include "faults.h"
#include "params.h"
#include "service.h"
#include "session.h"
#include "slots.h"
#include "text.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

#define TTS_EXPORT extern "C" __attribute__((visibility("default")))

namespace ttsclient {
namespace {

constexpr const char kVersion[] = "ttsclient " TTSCLIENT_VERSION;

// Room for an identifier with its NUL: "tts-session-" and up to 20 digits.
constexpr size_t kIdMax = 40;

// Session identifiers are never given twice and their memory is never
// reused: each is written once into a chunk that is kept until the process
// ends. An ended identifier therefore still reads as it did and can never
// match a later session, and neither can a copy of its text, since the
// number in it is not given again.
class IdStore {
public:
    // Room for `size` bytes. Throws std::bad_alloc.
    char *take(size_t size) {
        if (kChunk - used_ < size) {
            chunks_.reserve(chunks_.size() + 1);
            chunks_.push_back(std::make_unique<char[]>(kChunk));
            used_ = 0;
        }
        char *room = chunks_.back().get() + used_;
        used_ += size;
        return room;
    }

private:
    static constexpr size_t kChunk = 4096;
    std::vector<std::unique_ptr<char[]>> chunks_;
    size_t used_ = kChunk;
};

struct Library {
    std::mutex lock;
    bool loggedIn = false;
    std::string appid; // of the active login
    std::unique_ptr<Session> session;
    const char *id = nullptr; // identifier of the open session
    SessionSlot slot;         // the open session's, when the profile counts sessions
    AudioFault passedOn;      // audio actions that found no block yet
    unsigned long long sessionsBegun = 0;
    IdStore ids;

    ~Library() { session.reset(); } // no worker may outlive the process' statics

    Session *find(const char *candidate) {
        if (!session || !candidate)
            return nullptr;
        if (candidate == id || std::strncmp(candidate, id, kIdMax) == 0)
            return session.get();
        return nullptr;
    }

    void endSession() {
        session.reset();
        id = nullptr;
        slot.release();
    }
};

Library g_library;
Faults g_faults(std::getenv("TTSCLIENT_FAULTS"));
const Service g_service(std::getenv("TTSCLIENT_SERVICE"));

// Counts the call and waits out its injected delay, holding no lock.
// Returns what the call must do: its code is the one the call must fail
// with, or 0. Malformed fault rules come first, then a malformed service
// profile. The wait is no cancellation point: a cancelled caller's thread
// would unwind through a noexcept entry point and end the process.
Fault injectedFault(Entry entry) {
    Fault fault = g_faults.next(entry);
    if (fault.code != TTS_ERR_FAULT_RULES && g_service.malformed) {
        fault.code = TTS_ERR_SERVICE_PROFILE;
        return fault;
    }
    if (fault.delayMs > 0) {
        int oldState = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
        pthread_setcancelstate(oldState, nullptr);
    }
    return fault;
}

int injected(Entry entry) {
    return injectedFault(entry).code;
}

// Runs `body`; anything it throws ends up as `fail(TTS_ERR_OUT_OF_RESOURCES)`.
template <typename Body, typename Fail> auto guarded(Body body, Fail fail) noexcept {
    try {
        return body();
    } catch (...) {
        return fail(TTS_ERR_OUT_OF_RESOURCES);
    }
}

int returned(int code) noexcept {
    return code;
}

// The failure of an entry that answers a text or NULL: the code goes to the
// error output (when there is one) and the answer is NULL.
auto failsThrough(int *errorCode) noexcept {
    return [errorCode](int code) -> const char * {
        if (errorCode)
            *errorCode = code;
        return nullptr;
    };
}

} // namespace
} // namespace ttsclient

using ttsclient::Entry;
using ttsclient::g_library;
using ttsclient::failsThrough;
using ttsclient::guarded;
using ttsclient::injected;
using ttsclient::injectedFault;
using ttsclient::returned;

TTS_EXPORT int SpLogin(const char *, const char *, const char *params) noexcept {
    return guarded(
        [&] {
            if (const int code = injected(Entry::SpLogin))
                return code;
            std::lock_guard lock(g_library.lock);
            if (g_library.loggedIn)
                return TTS_ERR_ALREADY_LOGGED_IN;
            ttsclient::LoginParams login;
            if (const int code = ttsclient::parseLoginParams(params, login))
                return code;
            if (const int code = ttsclient::engineStart())
                return code;
            g_library.appid = login.appid;
            g_library.loggedIn = true;
            return 0;
        },
        returned);
}

TTS_EXPORT const char *SpGetVersion(const char *name, int *errorCode) noexcept {
    const auto fail = failsThrough(errorCode);
    return guarded(
        [&]() -> const char * {
            if (const int code = injected(Entry::SpGetVersion))
                return fail(code);
            if (!name || std::strcmp(name, "ver_client") != 0)
                return fail(TTS_ERR_UNKNOWN_VERSION_NAME);
            if (errorCode)
                *errorCode = 0;
            return ttsclient::kVersion;
        },
        fail);
}

TTS_EXPORT const char *TtsSessionBegin(const char *params, int *errorCode) noexcept {
    const auto fail = failsThrough(errorCode);
    return guarded(
        [&]() -> const char * {
            if (const int code = injected(Entry::TtsSessionBegin))
                return fail(code);
            std::lock_guard lock(g_library.lock);
            if (!g_library.loggedIn)
                return fail(TTS_ERR_NOT_LOGGED_IN);
            if (g_library.session)
                return fail(TTS_ERR_BUSY);
            ttsclient::SessionParams sessionParams;
            if (const int code = ttsclient::parseSessionParams(params, sessionParams))
                return fail(code);
            auto session =
                std::make_unique<ttsclient::Session>(sessionParams, ttsclient::g_service.profile);
            char text[ttsclient::kIdMax];
            const int length =
                std::snprintf(text, sizeof text, "tts-session-%llu", g_library.sessionsBegun + 1);
            char *id = g_library.ids.take(size_t(length) + 1);
            std::memcpy(id, text, size_t(length) + 1);
            if (const unsigned slots = ttsclient::g_service.profile.sessions)
                if (const int code = g_library.slot.take(g_library.appid, slots))
                    return fail(code);
            // Nothing below throws: the session is open only when all is done.
            ++g_library.sessionsBegun;
            g_library.session = std::move(session);
            g_library.id = id;
            if (errorCode)
                *errorCode = 0;
            return id;
        },
        fail);
}

TTS_EXPORT int TtsTextPut(const char *sessionId, const char *text, unsigned int textLen,
                          const char *params) noexcept {
    return guarded(
        [&] {
            if (const int code = injected(Entry::TtsTextPut))
                return code;
            std::lock_guard lock(g_library.lock);
            if (!g_library.loggedIn)
                return TTS_ERR_NOT_LOGGED_IN;
            ttsclient::Session *session = g_library.find(sessionId);
            if (!session)
                return TTS_ERR_UNKNOWN_SESSION;
            if (session->textPut())
                return TTS_ERR_TEXT_ALREADY_PUT;
            if (const int code = ttsclient::checkTextPutParams(params))
                return code;
            std::string utf8;
            const ttsclient::SessionParams &sp = session->params();
            if (const int code = ttsclient::decodeText(text, textLen, sp.encoding, utf8))
                return code;
            if (sp.digitMode == 2)
                utf8 = ttsclient::spellDigits(utf8);
            return session->start(std::move(utf8));
        },
        returned);
}

TTS_EXPORT const void *TtsAudioGet(const char *sessionId, unsigned int *audioLen, int *synthStatus,
                                   int *errorCode) noexcept {
    // On every error: no block, length 0, the status as it was.
    const auto fail = [audioLen, errorCode](int code) -> const void * {
        if (audioLen)
            *audioLen = 0;
        if (errorCode)
            *errorCode = code;
        return nullptr;
    };
    return guarded(
        [&]() -> const void * {
            const ttsclient::Fault fault = injectedFault(Entry::TtsAudioGet);
            std::lock_guard lock(g_library.lock);
            // The audio actions of this call wait for a block, this one's
            // or a later fetch's.
            g_library.passedOn.merge(fault.audio);
            if (fault.code)
                return fail(fault.code);
            if (!audioLen || !synthStatus || !errorCode)
                return fail(TTS_ERR_NULL_ARGUMENT);
            *audioLen = 0;
            if (!g_library.loggedIn)
                return fail(TTS_ERR_NOT_LOGGED_IN);
            ttsclient::Session *session = g_library.find(sessionId);
            if (!session)
                return fail(TTS_ERR_UNKNOWN_SESSION);
            const void *block = nullptr;
            unsigned int length = 0;
            int status = TTS_STATUS_MORE_AUDIO;
            if (const int code = session->fetch(block, length, status))
                return fail(code);
            const bool keep = ttsclient::g_faults.repeats();
            if (g_library.passedOn.any() || keep)
                g_library.passedOn =
                    session->spoil(g_library.passedOn, keep, block, length, status);
            *audioLen = length;
            *synthStatus = status;
            *errorCode = 0;
            return block;
        },
        fail);
}

TTS_EXPORT int TtsSessionEnd(const char *sessionId, const char *) noexcept {
    return guarded(
        [&] {
            if (const int code = injected(Entry::TtsSessionEnd))
                return code;
            std::lock_guard lock(g_library.lock);
            if (!g_library.loggedIn)
                return TTS_ERR_NOT_LOGGED_IN;
            if (!g_library.find(sessionId))
                return TTS_ERR_UNKNOWN_SESSION;
            g_library.endSession();
            return 0;
        },
        returned);
}

TTS_EXPORT int SpLogout(void) noexcept {
    return guarded(
        [&] {
            if (const int code = injected(Entry::SpLogout))
                return code;
            std::lock_guard lock(g_library.lock);
            if (!g_library.loggedIn)
                return TTS_ERR_NOT_LOGGED_IN;
            g_library.endSession();
            g_library.loggedIn = false;
            return 0;
        },
        returned);
}
