#include "fontwarmup.h"

#include <fontconfig/fontconfig.h>

#include <thread>

namespace {

std::thread &warmUp() {
    static std::thread thread;
    return thread;
}

} // namespace

void StartFontWarmUp() {
    if (!warmUp().joinable())
        warmUp() = std::thread([] { FcInit(); });
}

void FinishFontWarmUp() {
    if (warmUp().joinable())
        warmUp().join();
}
