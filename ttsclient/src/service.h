// The service profile: how the library delivers its audio and how many
// sessions an account may hold, so that it behaves like an online service
// on purpose and repeatably. Read from TTSCLIENT_SERVICE when the library
// loads: comma-separated "key=value" items, blanks around an item ignored.
//
//   first=MS     no audio is available for MS after TtsTextPut returns
//                (0..600000, default 0)
//   rate=X       audio becomes available at X times real time, X a plain
//                decimal from 0.5 to 1000 (default unlimited)
//   block=MS     a fetch returns at most MS of audio (10..10000, default
//                unlimited)
//   jitter=MS    each block becomes available a further 0..MS later,
//                drawn from `seed` (0..10000, default 0)
//   seed=N       seed of the jitter, 0..10^18 (default 1); each session
//                starts the draws afresh, so a run repeats exactly
//   sessions=N   at most N sessions at once per AppId, counted over every
//                process of the user on the machine (1..1000, default
//                unlimited)
//
// The word `online`, as the first item, stands for first=250, rate=3,
// block=500, jitter=60, sessions=8; the items after it override those.
// A key given twice, an unknown key, a value that is not a plain number or
// lies outside its range makes the profile malformed. Unset or blank: no
// profile, the library delivers audio as fast as it is made.
//
// The parser is pure and allocates nothing; the fuzzer drives it directly.
#pragma once

#include <cstdint>
#include <string_view>

namespace ttsclient {

struct ServiceProfile {
    static constexpr unsigned kMaxFirstMs = 600000;
    static constexpr double kMinRate = 0.5, kMaxRate = 1000;
    static constexpr unsigned kMinBlockMs = 10, kMaxBlockMs = 10000;
    static constexpr unsigned kMaxJitterMs = 10000;
    static constexpr std::uint64_t kMaxSeed = 1000000000000000000ull; // 10^18
    static constexpr unsigned kMaxSessions = 1000;

    unsigned firstMs = 0;
    double rate = 0;      // 0: unlimited
    unsigned blockMs = 0; // 0: unlimited
    unsigned jitterMs = 0;
    std::uint64_t seed = 1;
    unsigned sessions = 0; // 0: unlimited, no slots taken

    // Whether delivery differs from "everything made so far, at once".
    bool paced() const { return firstMs > 0 || rate > 0 || blockMs > 0 || jitterMs > 0; }
};

// The values of the `online` preset.
ServiceProfile onlineProfile();

// Parses the variable's text; false, with `out` left as no profile, when
// it is malformed.
bool parseServiceProfile(std::string_view text, ServiceProfile &out);

// The library's profile, read once from the environment.
struct Service {
    explicit Service(const char *text) noexcept; // nullptr: unset
    ServiceProfile profile;
    bool malformed = false;
};

// The jitter's draws: splitmix64, the same sequence for the same seed.
class JitterDraws {
public:
    explicit JitterDraws(std::uint64_t seed) : state_(seed) {}
    // A delay from 0 to maxMs, both included.
    unsigned next(unsigned maxMs);

private:
    std::uint64_t state_;
};

} // namespace ttsclient
