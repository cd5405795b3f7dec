// Session slots of an account, shared by every process of the user on the
// machine: slot K of AppId A is the lock file "A.K.lock" in a folder of the
// user's own ($XDG_RUNTIME_DIR/ttsclient, else /tmp/ttsclient-UID, mode
// 0700). A session holds an exclusive flock on one of them; the kernel
// frees it when the session ends or its process dies, however it dies, so
// the count never outlives a crash.
#pragma once

#include <string>

namespace ttsclient {

class SessionSlot {
public:
    SessionSlot() = default;
    ~SessionSlot() { release(); }
    SessionSlot(const SessionSlot &) = delete;
    SessionSlot &operator=(const SessionSlot &) = delete;

    // Takes a free slot of `appid` among the first `slots`. 0,
    // TTS_ERR_TOO_MANY_SESSIONS when every one is held, or
    // TTS_ERR_OUT_OF_RESOURCES when the folder cannot be made or is not
    // the user's private one.
    int take(const std::string &appid, unsigned slots);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace ttsclient
