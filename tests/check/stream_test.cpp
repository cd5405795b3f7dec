// The model player: first sound, stalls and start delay from block
// arrivals.
#include "stream/player.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <optional>
#include <vector>

using namespace checkstream;

namespace {

struct PlayerCase {
    const char *name;
    std::vector<Fetch> fetches;  // start, return, audio ms
    double leadSilenceS;
    std::optional<double> firstSoundMs;
    int stalls;
    double stallMs, worstStallMs, startDelayMs, pollWaitMs;
};

class PlayerTest : public ::testing::TestWithParam<PlayerCase> {};

TEST_P(PlayerTest, Plays) {
    const PlayerCase &c = GetParam();
    const Playback p = Play(c.fetches, c.leadSilenceS);
    ASSERT_EQ(p.firstSoundMs.has_value(), c.firstSoundMs.has_value());
    if (c.firstSoundMs) {
        EXPECT_DOUBLE_EQ(*p.firstSoundMs, *c.firstSoundMs);
    }
    EXPECT_EQ(int(p.stalls.size()), c.stalls);
    EXPECT_DOUBLE_EQ(p.stallMs, c.stallMs);
    EXPECT_DOUBLE_EQ(p.worstStallMs, c.worstStallMs);
    EXPECT_DOUBLE_EQ(p.startDelayMs, c.startDelayMs);
    EXPECT_DOUBLE_EQ(p.pollWaitMs, c.pollWaitMs);
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, PlayerTest,
    ::testing::Values(
        // everything in the first fetch: sound after its leading silence
        PlayerCase{"oneBlock", {{0, 10, 1000}}, 0.2, 210, 0, 0, 0, 0, 0},
        // two empty fetches first: their pauses are the poll's wait; later
        // blocks arrive while earlier ones play
        PlayerCase{"emptyFirst", {{0, 5, 0}, {155, 160, 0}, {310, 320, 500}, {470, 480, 500}, {630, 640, 500}},
                   0.1, 420, 0, 0, 0, 0, 300},
        // 100 ms blocks arriving 160 and 240 ms apart: two stalls, one of
        // them inside the leading silence; sound starts in the second block
        PlayerCase{"slowStream", {{0, 10, 100}, {160, 170, 100}, {400, 410, 100}}, 0.15, 220, 2, 200, 140, 200, 0},
        // the leading silence outlasts the audio: nothing to hear
        PlayerCase{"silentThroughout", {{0, 10, 100}, {160, 170, 100}}, 0.3, std::nullopt, 1, 60, 60, 60, 0},
        // a late first block does not count as a stall
        PlayerCase{"lateStart", {{0, 2, 0}, {900, 905, 0}, {1800, 1810, 200}, {1820, 1830, 200}}, 0, 1810, 0, 0, 0,
                   0, 1793}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(Player, FetchesFromTheCallTrace) {
    // put returns at 7 ms; one failed fetch, one that never returned
    const QJsonArray calls{
        QJsonObject{{"call", "TtsSessionBegin"}, {"start_ms", 1}, {"ms", 1}, {"code", 0}},
        QJsonObject{{"call", "TtsTextPut"}, {"start_ms", 5}, {"ms", 2}, {"code", 0}},
        QJsonObject{{"call", "TtsAudioGet"}, {"start_ms", 8}, {"ms", 2}, {"code", 0}, {"length", 3200}, {"block", true}},
        QJsonObject{{"call", "TtsAudioGet"}, {"start_ms", 20}, {"ms", 1}, {"code", 0}, {"length", 0}, {"block", false}},
        QJsonObject{{"call", "TtsAudioGet"}, {"start_ms", 30}, {"ms", 1}, {"code", 10162}, {"length", 3200}, {"block", true}},
        QJsonObject{{"call", "TtsAudioGet"}, {"start_ms", 40}, {"ms", QJsonValue::Null}, {"code", QJsonValue::Null},
                    {"returned", false}}};
    double put = 0;
    const auto fetches = FetchesFromCalls(calls, &put);
    ASSERT_TRUE(fetches);
    EXPECT_DOUBLE_EQ(put, 7);
    ASSERT_EQ(fetches->size(), 4u);
    EXPECT_DOUBLE_EQ((*fetches)[0].startMs, 1);
    EXPECT_DOUBLE_EQ((*fetches)[0].endMs, 3);
    EXPECT_DOUBLE_EQ((*fetches)[0].audioMs, 100);
    EXPECT_DOUBLE_EQ((*fetches)[1].audioMs, 0);
    EXPECT_DOUBLE_EQ((*fetches)[2].audioMs, 0);
    EXPECT_DOUBLE_EQ((*fetches)[3].audioMs, 0);

    // no successful text put: no player at all
    EXPECT_FALSE(FetchesFromCalls(QJsonArray{QJsonObject{{"call", "TtsTextPut"}, {"start_ms", 5}, {"ms", 2}, {"code", 10119}}}));
}

TEST(Player, RecordKeys) {
    const QJsonObject none = StreamRecord(Playback{}, false);
    for (const char *key : {"first_sound_ms", "stalls", "stall_ms", "worst_stall_ms", "start_delay_ms", "poll_wait_ms"})
        EXPECT_TRUE(none.value(QLatin1String(key)).isNull()) << key;
    const QJsonObject some = StreamRecord(Play({{0, 10, 100}, {160, 170, 100}}, 0.05), true);
    EXPECT_DOUBLE_EQ(some.value("first_sound_ms").toDouble(), 60);
    EXPECT_EQ(some.value("stalls").toInt(), 1);
    EXPECT_DOUBLE_EQ(some.value("stall_ms").toDouble(), 60);
}

} // namespace
