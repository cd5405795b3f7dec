// What the conversion routine needs from its caller: a way to show a
// message and a way to pause. The window shows messages in modal dialogs
// and really sleeps; tests record both.
#pragma once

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

// Sleeps on the calling thread.
class ThreadSleeper final : public Sleeper {
public:
    void sleep(std::chrono::milliseconds duration) override;
};

} // namespace speech
