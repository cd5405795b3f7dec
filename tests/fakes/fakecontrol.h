// Control side of the scripted fake speech library. The fake module
// (libfakettsclient*.so) and the tests both link libfakecontrol.so, so the
// script and the call record outlive every dlopen/dlclose of the module.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake {

// One answer of TtsAudioGet.
struct AudioStep {
    std::vector<std::uint8_t> bytes; // the block; empty = no block
    int status = 1;                  // synthesis status written
    int error = 0;                   // error code written
    bool nullBlock = false;          // return NULL even with a length
    std::uint32_t length = UINT32_MAX; // length written; UINT32_MAX = bytes.size()
    int delayMs = 0;                 // the call blocks this long before answering
    // Returned as the block instead of bytes when set: for blocks longer
    // than a test wants to hold, e.g. a large read-only mapping. Its length
    // is `length`.
    const void *external = nullptr;
};

struct Script {
    int loginResult = 0;
    int versionError = 0;
    int sessionError = 0;
    const char *sessionId = "fake-session-1";
    int textPutResult = 0;
    // Answers of TtsAudioGet in order; past the end: no block, status 2.
    std::vector<AudioStep> audio;
    int sessionEndResult = 0;
    int logoutResult = 0;
    // How long a call of the named entry point blocks before it answers
    // (kHold: it never answers). TtsAudioGet's own steps add theirs.
    std::map<std::string, int> delayMs;
    // Every fetch past the scripted steps brings a block of this many bytes
    // with status 1, so the session stays open until it is ended; 0: past
    // the steps comes the last block.
    std::uint32_t endlessBlock = 0;
    // Runs inside every call once it has been recorded, with the entry
    // point's name, as if it happened while the call blocks.
    std::function<void(const std::string &)> during;
};

inline constexpr int kHold = -1;

// One call of an entry point; a null argument is recorded as "<null>".
struct Call {
    std::string name;
    std::vector<std::string> args;
    bool operator==(const Call &) const = default;
};

Script &script();
std::vector<Call> &calls();
void reset(); // default script, empty record, load count 0

// How often a fake module has been loaded (its constructor ran) since the
// last reset().
int &loads();

// For loads in another process (a program under test): when this
// environment variable names a file, every load of a fake module appends
// one line "load" to it.
inline constexpr const char *kLoadLogVariable = "FAKE_TTSCLIENT_LOAD_LOG";

// For a program under test: when this names a file, every call is also
// appended to it as a line, the name and then each argument, separated by
// tabs.
inline constexpr const char *kCallLogVariable = "FAKE_TTSCLIENT_CALL_LOG";

// For a program under test: read when a fake module loads, comma-separated
// rules "ENTRY=delay:MS", "ENTRY=hold" (the call never returns) and
// "TtsAudioGet=endless" (endlessBlock of 3200 bytes).
inline constexpr const char *kScriptVariable = "FAKE_TTSCLIENT_SCRIPT";

// Names of the recorded calls, in order.
std::vector<std::string> callNames();

} // namespace fake
