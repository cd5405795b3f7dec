/*
 * Reads the fault variable into a fixed table of rules and answers, for each call of an entry
 * point, which delay, failure code and audio actions apply. parseFaultRules splits the text at
 * commas; parseRule reads each item as an entry name with an optional call number, then tries an
 * audio action, a delay and a code, in that order. Faults parses once when built; after that, next
 * only bumps a per-entry atomic counter and reads the fixed rules.
 */
#include "faults.h"

#include "params.h"
#include "ttsclient.h"

#include <algorithm>
#include <utility>
#include <limits>

namespace ttsclient {
namespace {

// Indexed by Entry's value: this order must match the enum's, since parseRule turns a name's
// position here into an Entry.
constexpr std::array<std::string_view, kEntryCount> kEntryNames = {
    "SpLogin",     "SpGetVersion",  "TtsSessionBegin", "TtsTextPut",
    "TtsAudioGet", "TtsSessionEnd", "SpLogout",
};

std::string_view trim(std::string_view s) { return trimBlanks(s); }

// Plain decimal digits only, value at most `max`.
bool toUnsigned(std::string_view s, std::uint64_t max, std::uint64_t &out) {
    if (s.empty())
        return false;
    std::uint64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9')
            return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects before value * 10 + digit can pass max. With max 2147483647 and value 214748364,
        // digit 8 fails because (2147483647 - 8) / 10 is 214748363, while digit 7 passes and gives
        // exactly 2147483647.
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// An optional sign, then decimal digits; the value must fit an int.
bool toInt(std::string_view s, int &out) {
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // A negative value may reach INT_MAX + 1, so "-2147483648" parses, and the negation goes
    // through long long to avoid overflow. A lone sign leaves an empty string, which toUnsigned
    // rejects.
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<int>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<int>::max());
    std::uint64_t magnitude = 0;
    if (!toUnsigned(s, limit, magnitude))
        return false;
    out = negative ? static_cast<int>(-static_cast<long long>(magnitude))
                   : static_cast<int>(magnitude);
    return true;
}

// One of the audio actions, or false.
bool parseAudioAction(std::string_view action, AudioFault &out) {
    constexpr std::pair<std::string_view, unsigned> kActions[] = {
        {"click", kAudioClick}, {"drop", kAudioDrop}, {"repeat", kAudioRepeat},
        {"cut", kAudioCut},     {"swap", kAudioSwap},
    };
    for (const auto &[name, bit] : kActions)
        if (action == name) {
            out.actions = bit;
            return true;
        }
    constexpr std::string_view kDc = "dc:";
    if (action.substr(0, kDc.size()) != kDc)
        return false;
    int offset = 0;
    if (!toInt(action.substr(kDc.size()), offset) || offset < -32768 || offset > 32767)
        return false;
    out.actions = kAudioDc;
    out.dc = offset;
    return true;
}

bool parseRule(std::string_view item, FaultRule &rule) {
    // Only the whole item is trimmed by the caller, so blanks around '=' or '@' stay in the name
    // or action: "TtsTextPut = 3" is rejected.
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos)
        return false;
    std::string_view target = item.substr(0, eq);
    const std::string_view action = item.substr(eq + 1);

    rule.call = 0;
    if (const size_t at = target.find('@'); at != std::string_view::npos) {
        if (!toUnsigned(target.substr(at + 1), FaultRules::kMaxCall, rule.call) || rule.call == 0)
            return false;
        target = target.substr(0, at);
    }
    const auto name = std::find(kEntryNames.begin(), kEntryNames.end(), target);
    if (name == kEntryNames.end())
        return false;
    rule.entry = static_cast<Entry>(name - kEntryNames.begin());

    rule.audio = AudioFault{};
    if (parseAudioAction(action, rule.audio)) {
        if (rule.entry != Entry::TtsAudioGet)
            return false;
        rule.delay = false;
        rule.delayMs = 0;
        rule.code = 0;
        return true;
    }

    constexpr std::string_view kDelay = "delay:";
    if (action.substr(0, kDelay.size()) == kDelay) {
        std::uint64_t ms = 0;
        if (!toUnsigned(action.substr(kDelay.size()), FaultRules::kMaxDelayMs, ms))
            return false;
        rule.delay = true;
        rule.delayMs = static_cast<unsigned>(ms);
        rule.code = 0;
        return true;
    }
    rule.delay = false;
    rule.delayMs = 0;
    // What is left must be a non-zero int; "0", "-0" and words such as "x" make the item
    // malformed.
    return toInt(action, rule.code) && rule.code != 0;
}

} // namespace

void AudioFault::merge(const AudioFault &other) {
    actions |= other.actions;
    // Both offsets lie within -32768..32767, so their sum cannot overflow an int; 30000 plus 10000
    // saturates to 32767.
    dc = std::clamp(dc + other.dc, -32768, 32767);
}

bool parseFaultRules(std::string_view text, FaultRules &out) {
    out.count = 0;
    if (trim(text).empty())
        return true;
    FaultRules rules;
    for (;;) {
        const size_t comma = text.find(',');
        // The limit is checked before parsing, so a 65th item fails even when well-formed. An
        // empty item, as after a trailing comma, has no '=' and fails too. Rules go into a local
        // table, copied out only when all items parse.
        if (rules.count == FaultRules::kMaxRules ||
            !parseRule(trim(text.substr(0, comma)), rules.rules[rules.count]))
            return false;
        ++rules.count;
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    out = rules;
    return true;
}

Faults::Faults(const char *text) noexcept {
    if (text)
        malformed_ = !parseFaultRules(text, rules_);
}

Fault Faults::next(Entry entry) noexcept {
    const auto index = static_cast<size_t>(entry);
    // Counted even when the rules are malformed. fetch_add returns the old count, so the first
    // call is number 1; relaxed order suffices, as each call only needs a distinct number.
    const std::uint64_t call = calls_[index].fetch_add(1, std::memory_order_relaxed) + 1;
    Fault fault;
    if (malformed_) {
        fault.code = TTS_ERR_FAULT_RULES;
        return fault;
    }
    for (size_t i = 0; i < rules_.count; ++i) {
        const FaultRule &rule = rules_.rules[i];
        if (rule.entry != entry || (rule.call != 0 && rule.call != call))
            continue;
        // Each rule is one of a delay, an audio action or a code. Each delay is at most
        // kMaxDelayMs, so the sum cannot overflow before the cap: 400000 and 300000 give 600000.
        if (rule.delay)
            fault.delayMs = std::min(fault.delayMs + rule.delayMs, FaultRules::kMaxDelayMs);
        else if (rule.audio.any())
            fault.audio.merge(rule.audio);
        else if (fault.code == 0)
            fault.code = rule.code;
    }
    return fault;
}

bool Faults::repeats() const noexcept {
    // Malformed rules leave count at 0, so this is then false. Call numbers are not looked at: a
    // repeat rule counts even if its call is never reached.
    for (size_t i = 0; i < rules_.count; ++i)
        if (rules_.rules[i].audio.actions & kAudioRepeat)
            return true;
    return false;
}

} // namespace ttsclient
