// Fault injection for the entry points, driven by the TTSCLIENT_FAULTS
// environment variable: comma-separated rules "ENTRY[@N]=ACTION", where
// ACTION is a non-zero code or "delay:MS". See ttsclient.h.
//
// The parser is pure and allocates nothing, so the fuzzer drives it
// directly and the library can read the variable at load time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ttsclient {

enum class Entry {
    SpLogin,
    SpGetVersion,
    TtsSessionBegin,
    TtsTextPut,
    TtsAudioGet,
    TtsSessionEnd,
    SpLogout,
};
inline constexpr std::size_t kEntryCount = 7;

struct FaultRule {
    Entry entry = Entry::SpLogin;
    std::uint64_t call = 0; // the N-th call, counted from 1; 0 = every call
    bool delay = false;     // true: wait delayMs; false: fail with code
    int code = 0;
    unsigned delayMs = 0;
};

struct FaultRules {
    static constexpr std::size_t kMaxRules = 64;
    static constexpr unsigned kMaxDelayMs = 600000;
    static constexpr std::uint64_t kMaxCall = 1000000000000000000ull; // 10^18

    std::array<FaultRule, kMaxRules> rules{};
    std::size_t count = 0;
};

// Parses the variable's text. Blanks around items are ignored; a blank
// text holds no rules. Returns false, with `out` left empty, when any item
// is malformed: empty, an unknown entry, N not a decimal from 1 to 10^18,
// a code that is 0 or not a decimal int, a delay not a decimal from 0 to
// kMaxDelayMs, or more than kMaxRules rules.
bool parseFaultRules(std::string_view text, FaultRules &out);

// What a call of an entry point must do before its work.
struct Fault {
    unsigned delayMs = 0; // wait this long first (outside any lock)
    int code = 0;         // then, if non-zero, fail with this code
};

// The rules of one process and the count of calls of each entry point.
class Faults {
public:
    // `text` is the variable's value, or nullptr when it is unset.
    explicit Faults(const char *text) noexcept;

    // Counts a call of `entry` and tells what it must do. Thread-safe.
    // Every delay rule that matches the call adds its delay; the first
    // matching code rule decides the failure. With malformed rules every
    // call fails with TTS_ERR_FAULT_RULES.
    Fault next(Entry entry) noexcept;

private:
    FaultRules rules_;
    bool malformed_ = false;
    std::array<std::atomic<std::uint64_t>, kEntryCount> calls_{};
};

} // namespace ttsclient
