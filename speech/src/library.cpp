#include "library.h"

#include <dlfcn.h>

namespace speech {

std::unique_ptr<SpeechLibrary> SpeechLibrary::Load(const std::string &path, std::string &error) {
    dlerror();
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *reason = dlerror();
        error = reason ? reason : "unknown error";
        return nullptr;
    }
    return std::unique_ptr<SpeechLibrary>(new SpeechLibrary(handle));
}

SpeechLibrary::~SpeechLibrary() { dlclose(handle_); }

void *SpeechLibrary::symbol(const char *name) const { return dlsym(handle_, name); }

} // namespace speech
