// A speech library loaded with dlopen; unloaded when the object goes away.
#pragma once

#include <memory>
#include <string>

namespace speech {

class SpeechLibrary {
public:
    // Loads the library at path; on failure returns nothing and sets error
    // to the loader's reason.
    static std::unique_ptr<SpeechLibrary> Load(const std::string &path, std::string &error);
    ~SpeechLibrary();
    SpeechLibrary(const SpeechLibrary &) = delete;
    SpeechLibrary &operator=(const SpeechLibrary &) = delete;

    // Looks an entry point up by its exported name; null when it is missing.
    template <class Fn> Fn *lookup(const char *name) const {
        return reinterpret_cast<Fn *>(symbol(name));
    }

private:
    explicit SpeechLibrary(void *handle) : handle_(handle) {}
    void *symbol(const char *name) const;
    void *handle_;
};

} // namespace speech
