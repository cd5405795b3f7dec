// The service profile as its parser reads TTSCLIENT_SERVICE, and the
// jitter's draws.
#include "service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// "first rate block jitter seed sessions", as the profile holds them.
std::string render(const ttsclient::ServiceProfile &p) {
    // 160 bytes cover the widest row: five unsigned numbers, a 19-digit seed and a %g rate.
    char text[160];
    std::snprintf(text, sizeof text, "%u %g %u %u %llu %u", p.firstMs, p.rate, p.blockMs,
                  p.jitterMs, static_cast<unsigned long long>(p.seed), p.sessions);
    return text;
}

struct ProfileCase {
    const char *text;
    bool ok;
    const char *profile; // as render() writes it
};

TEST(ServiceProfile, Parser) {
    // This is what the parser leaves after empty input and after every rejected text: zero
    // delivery settings, seed 1 and no sessions. A failed parse therefore keeps neither a partial
    // profile nor the 77 set below.
    const char *none = "0 0 0 0 1 0";
    // Per the rows, "online" fills 250 3 500 60 with 8 sessions, and later keys override it.
    // online must come first and appear only once, and no key may repeat. The accepted ranges are:
    // first 0 to 600000, rate 0.5 to 1000 written as plain decimal digits on both sides of any
    // point, block 10 to 10000, jitter 0 to 10000, seed up to 10^18, and sessions 1 to 1000.
    const std::vector<ProfileCase> table = {
        {"", true, none},
        {" \t", true, none},
        {"online", true, "250 3 500 60 1 8"},
        {" online , sessions=2", true, "250 3 500 60 1 2"},
        {"online,first=0,rate=1000,block=10000,jitter=0,seed=0", true, "0 1000 10000 0 0 8"},
        {"first=600000,rate=0.5,block=10,jitter=10000,seed=1000000000000000000,sessions=1000", true,
         "600000 0.5 10 10000 1000000000000000000 1000"},
        {"rate=007.250", true, "0 7.25 0 0 1 0"},
        {"sessions=1", true, "0 0 0 0 1 1"},
        // malformed
        {",", false, none},
        {"first=1,", false, none},
        {"online,online", false, none},
        {"sessions=2,online", false, none},
        {"Online", false, none},
        {"bogus=1", false, none},
        {"first", false, none},
        {"first=", false, none},
        {"=5", false, none},
        {"rate =3", false, none},
        {"first=-1", false, none},
        {"first=+1", false, none},
        {"first=1e3", false, none},
        {"first=600001", false, none},
        {"rate=0.49", false, none},
        {"rate=1000.1", false, none},
        {"rate=.5", false, none},
        {"rate=5.", false, none},
        {"rate=1,5", false, none},
        {"rate=0x10", false, none},
        {"block=9", false, none},
        {"block=10001", false, none},
        {"jitter=10001", false, none},
        {"seed=1000000000000000001", false, none},
        {"seed=99999999999999999999", false, none},
        {"sessions=0", false, none},
        {"sessions=1001", false, none},
        {"first=1,first=2", false, none},
        {"online,rate=2,rate=3", false, none},
    };
    // Every row reuses a freshly constructed profile, so each check sees only that row's parse.
    for (const ProfileCase &row : table) {
        ttsclient::ServiceProfile profile;
        profile.sessions = 77; // the parser must overwrite everything
        EXPECT_EQ(ttsclient::parseServiceProfile(row.text, profile), row.ok) << row.text;
        EXPECT_EQ(render(profile), row.profile) << row.text;
    }
}

TEST(ServiceProfile, OnlyDeliveryKeysPace) {
    ttsclient::ServiceProfile p;
    // sessions and seed alone leave the profile unpaced, while any one of the four delivery keys
    // makes it paced.
    ASSERT_TRUE(ttsclient::parseServiceProfile("sessions=3,seed=9", p));
    EXPECT_FALSE(p.paced());
    for (const char *text : {"first=1", "rate=2", "block=10", "jitter=1"}) {
        ASSERT_TRUE(ttsclient::parseServiceProfile(text, p)) << text;
        EXPECT_TRUE(p.paced()) << text;
    }
}

TEST(ServiceProfile, JitterRepeatsWithItsSeedAndStaysInRange) {
    ttsclient::JitterDraws a(7), b(7), c(8);
    bool differs = false;
    unsigned top = 0;
    // Each generator makes a thousand draws. Equal seeds must agree draw for draw, seed 8 must
    // differ at least once, and 60 must actually be drawn, which shows the bound is inclusive.
    for (int i = 0; i < 1000; ++i) {
        const unsigned x = a.next(60);
        EXPECT_EQ(x, b.next(60));
        differs = differs || x != c.next(60);
        top = std::max(top, x);
    }
    EXPECT_TRUE(differs);
    EXPECT_EQ(top, 60u);
    // A zero bound yields zero.
    EXPECT_EQ(a.next(0), 0u);
}

} // namespace
