// A speech library that leaks: every session keeps 100 KiB of memory and
// one open file descriptor for good, even after the library is unloaded,
// as a closed library with a leak would. Otherwise it answers every call
// with success and 0.2 s of a tone in one block.
#include "ttsclient.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>

namespace {

constexpr std::size_t kLeakBytes = 100 * 1024;
std::vector<std::int16_t> block;

} // namespace

extern "C" {

__attribute__((visibility("default"))) int SpLogin(const char *, const char *, const char *) { return 0; }

__attribute__((visibility("default"))) const char *SpGetVersion(const char *, int *errorCode) {
    *errorCode = 0;
    return "leaky 1.0";
}

__attribute__((visibility("default"))) const char *TtsSessionBegin(const char *, int *errorCode) {
    // Written to, so that the pages are really resident.
    auto *kept = static_cast<char *>(std::malloc(kLeakBytes));
    if (kept)
        std::memset(kept, 0x5a, kLeakBytes);
    // The block escapes, so the compiler cannot drop it as unused.
    asm volatile("" : : "r"(kept) : "memory");
    (void)::open("/dev/null", O_RDONLY);
    *errorCode = 0;
    return "leaky-session";
}

__attribute__((visibility("default"))) int TtsTextPut(const char *, const char *, unsigned int, const char *) {
    return 0;
}

__attribute__((visibility("default"))) const void *TtsAudioGet(const char *, unsigned int *audioLen, int *synthStatus,
                                                                int *errorCode) {
    block.resize(3200);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::int16_t>(8192 * std::sin(2 * M_PI * 440 * double(i) / 16000));
    *audioLen = static_cast<unsigned int>(block.size() * 2);
    *synthStatus = TTS_STATUS_LAST_BLOCK;
    *errorCode = 0;
    return block.data();
}

__attribute__((visibility("default"))) int TtsSessionEnd(const char *, const char *) { return 0; }

__attribute__((visibility("default"))) int SpLogout(void) { return 0; }

} // extern "C"
