/*
 * Gives each session one of a fixed number of slots per AppId by holding an exclusive non-blocking
 * flock on a numbered lock file. slotFolder picks the folder and privateFolder creates and checks
 * it. take tries slot numbers from 0 upward and keeps the first lock it gets; it calls release
 * first, so one SessionSlot holds at most one lock.
 */
#include "slots.h"

#include "ttsclient.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ttsclient {
namespace {

// Makes `path` unless it exists, then accepts it only as a real folder of
// this user that nobody else may enter.
bool privateFolder(const std::string &path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    // lstat refuses a symbolic link in the folder's place, and any group or other permission bit
    // also refuses it.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

// The slots' folder, or "" when none can be had.
std::string slotFolder() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset or relative value falls back to /tmp.
    std::string base = runtime && runtime[0] == '/' ? std::string(runtime) : std::string();
    struct stat st {};
    if (!base.empty() && (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        base.clear();
    const std::string folder =
        base.empty() ? "/tmp/ttsclient-" + std::to_string(::getuid()) : base + "/ttsclient";
    return privateFolder(folder) ? folder : std::string();
}

} // namespace

int SessionSlot::take(const std::string &appid, unsigned slots) {
    release();
    const std::string folder = slotFolder();
    if (folder.empty())
        return TTS_ERR_OUT_OF_RESOURCES;
    for (unsigned k = 0; k < slots; ++k) {
        const std::string path = folder + "/" + appid + "." + std::to_string(k) + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return TTS_ERR_OUT_OF_RESOURCES;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return 0;
        }
        // errno is saved before close can change it; only EWOULDBLOCK means another holder has
        // this slot, so with slots=3 and 0 and 1 held, slot 2 is tried.
        const int error = errno;
        ::close(fd);
        if (error != EWOULDBLOCK)
            return TTS_ERR_OUT_OF_RESOURCES;
    }
    // Also returned at once when slots is 0.
    return TTS_ERR_TOO_MANY_SESSIONS;
}

void SessionSlot::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace ttsclient
