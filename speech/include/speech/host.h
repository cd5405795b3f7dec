// What the conversion routine needs from its caller: a way to show a
// message and a way to pause. The window shows messages in modal dialogs
// and really sleeps; tests record both.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace speech {

class MessageSink {
public:
    virtual ~MessageSink() = default;
    // Shows one message (UTF-8) and returns once the user has closed it.
    virtual void showMessage(const std::string &text) = 0;
};

class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// Sees every call that a conversion makes into the speech library, in
// order, for tracing and progress. Each call is announced before it is
// made and reported once it has returned. The default does nothing.
struct LibraryCall {
    const char *name = "";         // entry point, e.g. "TtsAudioGet"
    int code = 0;                  // its return value or error output
    const char *text = nullptr;    // SpGetVersion's answer, TtsSessionBegin's id
    // TtsAudioGet only:
    bool fetch = false;
    const void *block = nullptr;   // the block returned, or null
    unsigned int length = 0;       // the audio length written
    int status = 0;                // the synthesis status written
};

class CallObserver {
public:
    virtual ~CallObserver() = default;
    // The library has been loaded (before the first call) or is about to be
    // unloaded (after the last).
    virtual void libraryLoaded() {}
    virtual void libraryUnloading() {}
    virtual void callStarting(const char *name) { (void)name; }
    virtual void callReturned(const LibraryCall &call) { (void)call; }
};

// A request to stop a conversion, made on any thread. The conversion looks
// at it whenever a library call has returned (and around each pause): once
// it is set, no further call is made but the closing steps, nothing more is
// deleted or shown, and the result is false.
class Cancellation {
public:
    void request() noexcept { requested_.store(true); }
    bool requested() const noexcept { return requested_.load(); }

private:
    std::atomic<bool> requested_{false};
};

// Sleeps on the calling thread.
class ThreadSleeper final : public Sleeper {
public:
    void sleep(std::chrono::milliseconds duration) override;
};

} // namespace speech
