/*
 * Implements ThreadSleeper by blocking the calling thread for the full duration.
 */
#include "speech/host.h"

#include <thread>

namespace speech {

void ThreadSleeper::sleep(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

} // namespace speech
