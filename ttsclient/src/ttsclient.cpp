// The seven entry points. Every call takes the library lock for its whole
// length, so calls from several threads run one after another; only the
// open session's worker runs beside them.
#include "ttsclient.h"

#include "engine.h"
#include "params.h"
#include "session.h"
#include "text.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#define TTS_EXPORT extern "C" __attribute__((visibility("default")))

namespace ttsclient {
namespace {

constexpr const char kVersion[] = "ttsclient " TTSCLIENT_VERSION;

// Session identifiers live in a ring of fixed slots that is never freed, so
// the identifier of an ended session still points at readable memory and
// is refused instead of crashing; a slot is reused only after
// kIdSlots - 1 further sessions.
constexpr int kIdSlots = 64;
constexpr size_t kIdSize = 32;

struct Library {
    std::mutex lock;
    bool loggedIn = false;
    std::unique_ptr<Session> session;
    char ids[kIdSlots][kIdSize] = {};
    unsigned long sessionsBegun = 0;
    int slot = 0; // slot of the open session's identifier

    ~Library() { session.reset(); } // no worker may outlive the process' statics

    Session *find(const char *id) {
        if (!session || !id)
            return nullptr;
        const char *own = ids[slot];
        if (id == own || std::strncmp(id, own, kIdSize) == 0)
            return session.get();
        return nullptr;
    }

    void endSession() {
        session.reset();
        ids[slot][0] = '\0';
    }
};

Library g_library;

} // namespace
} // namespace ttsclient

using ttsclient::g_library;

TTS_EXPORT int SpLogin(const char *, const char *, const char *params) {
    std::lock_guard lock(g_library.lock);
    if (g_library.loggedIn)
        return TTS_ERR_ALREADY_LOGGED_IN;
    ttsclient::LoginParams login;
    if (const int code = ttsclient::parseLoginParams(params, login))
        return code;
    if (const int code = ttsclient::engineStart())
        return code;
    g_library.loggedIn = true;
    return 0;
}

TTS_EXPORT const char *SpGetVersion(const char *name, int *errorCode) {
    const bool known = name && std::strcmp(name, "ver_client") == 0;
    if (errorCode)
        *errorCode = known ? 0 : TTS_ERR_UNKNOWN_VERSION_NAME;
    return known ? ttsclient::kVersion : nullptr;
}

TTS_EXPORT const char *TtsSessionBegin(const char *params, int *errorCode) {
    int ignored = 0;
    int &code = errorCode ? *errorCode : ignored;
    std::lock_guard lock(g_library.lock);
    if (!g_library.loggedIn) {
        code = TTS_ERR_NOT_LOGGED_IN;
        return nullptr;
    }
    if (g_library.session) {
        code = TTS_ERR_BUSY;
        return nullptr;
    }
    ttsclient::SessionParams session;
    if ((code = ttsclient::parseSessionParams(params, session)) != 0)
        return nullptr;
    try {
        g_library.session = std::make_unique<ttsclient::Session>(session);
    } catch (const std::bad_alloc &) {
        code = TTS_ERR_OUT_OF_RESOURCES;
        return nullptr;
    }
    g_library.slot = static_cast<int>(g_library.sessionsBegun % ttsclient::kIdSlots);
    char *id = g_library.ids[g_library.slot];
    std::snprintf(id, ttsclient::kIdSize, "tts-session-%lu", ++g_library.sessionsBegun);
    code = 0;
    return id;
}

TTS_EXPORT int TtsTextPut(const char *sessionId, const char *text, unsigned int textLen,
                          const char *params) {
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
    try {
        std::string utf8;
        const ttsclient::SessionParams &sp = session->params();
        if (const int code = ttsclient::decodeText(text, textLen, sp.encoding, utf8))
            return code;
        if (sp.digitMode == 2)
            utf8 = ttsclient::spellDigits(utf8);
        return session->start(std::move(utf8));
    } catch (const std::bad_alloc &) {
        return TTS_ERR_OUT_OF_RESOURCES;
    }
}

TTS_EXPORT const void *TtsAudioGet(const char *sessionId, unsigned int *audioLen, int *synthStatus,
                                   int *errorCode) {
    if (!audioLen || !synthStatus || !errorCode) {
        if (errorCode)
            *errorCode = TTS_ERR_NULL_ARGUMENT;
        return nullptr;
    }
    *audioLen = 0;
    std::lock_guard lock(g_library.lock);
    if (!g_library.loggedIn) {
        *errorCode = TTS_ERR_NOT_LOGGED_IN;
        return nullptr;
    }
    ttsclient::Session *session = g_library.find(sessionId);
    if (!session) {
        *errorCode = TTS_ERR_UNKNOWN_SESSION;
        return nullptr;
    }
    const void *block = nullptr;
    unsigned int length = 0;
    int status = TTS_STATUS_MORE_AUDIO;
    try {
        *errorCode = session->fetch(block, length, status);
    } catch (const std::bad_alloc &) {
        *errorCode = TTS_ERR_OUT_OF_RESOURCES;
    }
    if (*errorCode != 0)
        return nullptr;
    *audioLen = length;
    *synthStatus = status;
    return block;
}

TTS_EXPORT int TtsSessionEnd(const char *sessionId, const char *) {
    std::lock_guard lock(g_library.lock);
    if (!g_library.loggedIn)
        return TTS_ERR_NOT_LOGGED_IN;
    if (!g_library.find(sessionId))
        return TTS_ERR_UNKNOWN_SESSION;
    g_library.endSession();
    return 0;
}

TTS_EXPORT int SpLogout(void) {
    std::lock_guard lock(g_library.lock);
    if (!g_library.loggedIn)
        return TTS_ERR_NOT_LOGGED_IN;
    g_library.endSession();
    g_library.loggedIn = false;
    return 0;
}
