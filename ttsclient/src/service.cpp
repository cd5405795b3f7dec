/*
 * Turns the service-profile text into a ServiceProfile and supplies the jitter draws.
 * parseServiceProfile splits the text at commas, trims each item and hands it to parseItem, which
 * finds its key, rejects repeats through a bit mask and range-checks the number with toUnsigned or
 * toDecimal. Service runs the parser once on the environment text, and JitterDraws yields
 * repeatable delays from a seed.
 */
#include "service.h"

#include "params.h"

#include <array>

namespace ttsclient {
namespace {

// Plain decimal digits, value at most `max`.
bool toUnsigned(std::string_view s, std::uint64_t max, std::uint64_t &out) {
    // Nineteen digits always fit in 64 bits, so value * 10 cannot overflow; signs, blanks and an
    // empty text are refused.
    if (s.empty() || s.size() > 19)
        return false;
    std::uint64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > max)
        return false;
    out = value;
    return true;
}

// Digits, optionally with a point and more digits ("3", "0.5", "2.75").
bool toDecimal(std::string_view s, double &out) {
    const size_t point = s.find('.');
    const std::string_view whole = s.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
    // Refuses ".5" and "5."; nine digits per part stay within toUnsigned's limit.
    if (whole.empty() || (point != std::string_view::npos && fraction.empty()) ||
        whole.size() > 9 || fraction.size() > 9)
        return false;
    std::uint64_t w = 0, f = 0;
    if (!toUnsigned(whole, 999999999, w) ||
        (!fraction.empty() && !toUnsigned(fraction, 999999999, f)))
        return false;
    // The scale counts fraction digits, leading zeros included: "0.05" gives f = 5, scale = 100,
    // out = 0.05.
    double scale = 1;
    for (size_t i = 0; i < fraction.size(); ++i)
        scale *= 10;
    out = static_cast<double>(w) + static_cast<double>(f) / scale;
    return true;
}

// The order must match kKeys; bit k of `given` marks key k as already set.
enum Key : unsigned { kFirst, kRate, kBlock, kJitter, kSeed, kSessions, kKeyCount };
constexpr std::array<std::string_view, kKeyCount> kKeys = {"first",  "rate", "block",
                                                           "jitter", "seed", "sessions"};

bool parseItem(std::string_view item, ServiceProfile &p, unsigned &given) {
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos)
        return false;
    // Key and value are compared as they stand, so a blank beside '=' makes the key unknown or the
    // value not a number.
    const std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    unsigned k = 0;
    while (k < kKeyCount && kKeys[k] != key)
        ++k;
    if (k == kKeyCount || (given & (1u << k)))
        return false;
    given |= 1u << k;
    std::uint64_t n = 0;
    switch (k) {
    case kFirst:
        if (!toUnsigned(value, ServiceProfile::kMaxFirstMs, n))
            return false;
        p.firstMs = static_cast<unsigned>(n);
        return true;
    case kRate: {
        double rate = 0;
        if (!toDecimal(value, rate) || rate < ServiceProfile::kMinRate ||
            rate > ServiceProfile::kMaxRate)
            return false;
        p.rate = rate;
        return true;
    }
    case kBlock:
        if (!toUnsigned(value, ServiceProfile::kMaxBlockMs, n) || n < ServiceProfile::kMinBlockMs)
            return false;
        p.blockMs = static_cast<unsigned>(n);
        return true;
    case kJitter:
        if (!toUnsigned(value, ServiceProfile::kMaxJitterMs, n))
            return false;
        p.jitterMs = static_cast<unsigned>(n);
        return true;
    case kSeed:
        if (!toUnsigned(value, ServiceProfile::kMaxSeed, n))
            return false;
        p.seed = n;
        return true;
    // Only kSessions reaches here; zero is refused, since zero means unlimited.
    default:
        if (!toUnsigned(value, ServiceProfile::kMaxSessions, n) || n == 0)
            return false;
        p.sessions = static_cast<unsigned>(n);
        return true;
    }
}

} // namespace

ServiceProfile onlineProfile() {
    ServiceProfile p;
    p.firstMs = 250;
    p.rate = 3;
    p.blockMs = 500;
    p.jitterMs = 60;
    p.sessions = 8;
    return p;
}

bool parseServiceProfile(std::string_view text, ServiceProfile &out) {
    // Reset first, so every false return leaves no profile.
    out = ServiceProfile{};
    if (trimBlanks(text).empty())
        return true;
    ServiceProfile p;
    unsigned given = 0;
    for (bool firstItem = true;; firstItem = false) {
        const size_t comma = text.find(',');
        const std::string_view item = trimBlanks(text.substr(0, comma));
        // "online" counts only as the first item; later it lacks '=' and fails. The preset does
        // not mark `given`, so the next items may override it once each. An empty item, as after a
        // trailing comma, fails.
        if (firstItem && item == "online")
            p = onlineProfile();
        else if (!parseItem(item, p, given))
            return false;
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    out = p;
    return true;
}

Service::Service(const char *text) noexcept {
    // A null text keeps the default profile and malformed false.
    if (text)
        malformed = !parseServiceProfile(text, profile);
}

unsigned JitterDraws::next(unsigned maxMs) {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Widened before adding one, so a maxMs of UINT_MAX cannot wrap to a modulus of zero.
    return static_cast<unsigned>(z % (std::uint64_t(maxMs) + 1));
}

} // namespace ttsclient
