#include "library.h"

#include <dlfcn.h>

namespace speech {

std::unique_ptr<SpeechLibrary> SpeechLibrary::Load(const std::string &path, std::string &error) {
    dlerror();
    // A bare name is looked up through the RUNPATH of the object that makes
    // the call. dlmopen into the main namespace is dlopen, but unlike dlopen
    // it is not wrapped by the sanitizer runtimes, whose wrapper would make
    // itself the caller and lose the program's RUNPATH.
    void *handle = dlmopen(LM_ID_BASE, path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
