// Fault injection for the entry points, driven by the TTSCLIENT_FAULTS
// environment variable: comma-separated rules "ENTRY[@N]=ACTION", where
// ACTION is a non-zero code, "delay:MS", or, for TtsAudioGet only, an
// audio action that spoils the block the fetch returns:
//
//   click   the block's first sample is full scale, against the sign of
//           the sample after it (32767 when that one is negative,
//           -32768 otherwise)
//   drop    every sample of the block is 0; the block keeps its length
//   repeat  the previous block is delivered again in place of this one
//           (this one is lost); the first block of a session has none and
//           passes the action on
//   cut     this block is the last: status 2, and the rest of the text is
//           never delivered
//   swap    the block's bytes are swapped pairwise (big-endian samples)
//   dc:V    V, -32768..32767, is added to every sample, saturating
//
// An audio action needs a block: a fetch that returns none (no audio yet,
// or a failure) hands it on to the next fetch that returns one. See
// ttsclient.h.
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

// What an audio action does to a block, as bits of AudioFault::actions.
enum AudioAction : unsigned {
    kAudioClick = 1u << 0,
    kAudioDrop = 1u << 1,
    kAudioRepeat = 1u << 2,
    kAudioCut = 1u << 3,
    kAudioSwap = 1u << 4,
    kAudioDc = 1u << 5,
};

// The audio actions one block undergoes.
struct AudioFault {
    unsigned actions = 0; // AudioAction bits
    int dc = 0;           // the offset of kAudioDc, -32768..32767

    bool any() const { return actions != 0; }
    // Adds `other`'s actions; offsets add up, within -32768..32767.
    void merge(const AudioFault &other);
};

struct FaultRule {
    Entry entry = Entry::SpLogin;
    std::uint64_t call = 0; // the N-th call, counted from 1; 0 = every call
    bool delay = false;     // true: wait delayMs; false: fail with code
    int code = 0;           // 0 for a delay or an audio action
    unsigned delayMs = 0;
    AudioFault audio; // TtsAudioGet only; none for a code or a delay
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
// kMaxDelayMs, an unknown audio action or one on an entry other than
// TtsAudioGet, a dc offset outside -32768..32767, or more than kMaxRules
// rules.
bool parseFaultRules(std::string_view text, FaultRules &out);

// What a call of an entry point must do before its work.
struct Fault {
    unsigned delayMs = 0; // wait this long first (outside any lock)
    int code = 0;         // then, if non-zero, fail with this code
    AudioFault audio;     // a fetch: what to do to its block
};

// The rules of one process and the count of calls of each entry point.
class Faults {
public:
    // `text` is the variable's value, or nullptr when it is unset.
    explicit Faults(const char *text) noexcept;

    // Counts a call of `entry` and tells what it must do. Thread-safe.
    // Every delay rule that matches the call adds its delay; the first
    // matching code rule decides the failure. With malformed rules every
    // call fails with TTS_ERR_FAULT_RULES. The audio actions of every
    // matching rule are merged.
    Fault next(Entry entry) noexcept;

    // Whether any rule repeats a block, so that the previous block must be
    // kept.
    bool repeats() const noexcept;

private:
    FaultRules rules_;
    bool malformed_ = false;
    std::array<std::atomic<std::uint64_t>, kEntryCount> calls_{};
};

} // namespace ttsclient
