#include "soundmodule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>

namespace sound {
namespace {

constexpr const char *kModuleName = "libttsprobe-sound.so";

// The directory of the running program, with a trailing slash; empty when
// it cannot be read.
std::string programDir() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/') + 1);
}

struct Module {
    PlayEntry *play = nullptr;
    std::string error; // why it could not be loaded
};

Module load() {
    Module module;
    const std::string dir = programDir();
    // Where the installation puts it (the program's RUNPATH names the same
    // places), then the build tree.
    for (const char *place : {TTSPROBE_MODULE_DIR, "../lib/"}) {
        const std::string path = dir + place + kModuleName;
        if (::access(path.c_str(), F_OK) != 0)
            continue;
        dlerror();
        // dlmopen into the main namespace is dlopen, without the sanitizer
        // runtimes' wrapper.
        void *handle = dlmopen(LM_ID_BASE, path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *reason = dlerror();
            module.error = reason ? reason : path;
            return module;
        }
        module.play = reinterpret_cast<PlayEntry *>(dlsym(handle, kPlayEntryName));
        if (module.play == nullptr)
            module.error = path + ": no entry point " + kPlayEntryName;
        return module; // stays loaded for the life of the process
    }
    module.error = std::string(kModuleName) + " not found beside the program in " + dir;
    return module;
}

} // namespace

PlayResult PlayThroughModule(const std::string &path, PlayControl *control) {
    static std::once_flag once;
    static Module module;
    std::call_once(once, [] { module = load(); });
    PlayResult result;
    if (module.play == nullptr) {
        result.error = "声音模块无法加载: " + module.error;
        return result;
    }
    module.play(path.c_str(), control, &result);
    return result;
}

} // namespace sound
