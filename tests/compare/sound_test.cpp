// The sound comparison on synthetic signals: tones, silences, warping.
#include "baseline.h"
#include "sound.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using compare::Sound;

constexpr int kRate = 16000;
constexpr double kPi = 3.14159265358979323846;

// lead s of silence, then a tone of seconds s at hz with peak amplitude,
// then trail s of silence.
Sound Tone(double hz, double seconds, double amplitude = 0.3, double lead = 0, double trail = 0) {
    Sound s;
    s.rate = kRate;
    const auto count = [](double t) { return std::size_t(std::lround(t * kRate)); };
    s.samples.assign(count(lead), 0.0f);
    for (std::size_t i = 0; i < count(seconds); ++i)
        s.samples.push_back(float(amplitude * std::sin(2 * kPi * hz * double(i) / kRate)));
    s.samples.insert(s.samples.end(), count(trail), 0.0f);
    return s;
}

double Distance(const Sound &a, const Sound &b) {
    const auto d = compare::WarpedDistortion(compare::MelCepstra(a), compare::MelCepstra(b));
    EXPECT_TRUE(d);
    return d.value_or(-1);
}

TEST(SpectralDistance, IdenticalIsZero) {
    const Sound a = Tone(440, 1.0, 0.3, 0.2, 0.2);
    EXPECT_EQ(Distance(a, a), 0.0);
}

TEST(SpectralDistance, WarpingAbsorbsADelay) {
    // the same tone 100 ms later in a file as long (within the band of
    // 10 % of 1.4 s): the silences align
    const double d = Distance(Tone(440, 1.0, 0.3, 0.2, 0.2), Tone(440, 1.0, 0.3, 0.3, 0.1));
    EXPECT_LT(d, 0.5);
}

TEST(SpectralDistance, AnotherPitchIsFar) {
    const double d = Distance(Tone(440, 1.0, 0.3, 0.2, 0.2), Tone(660, 1.0, 0.3, 0.2, 0.2));
    EXPECT_GT(d, compare::kDefaultMaxSpectralDistanceDb);
}

TEST(SpectralDistance, LevelAloneMovesOnlyC0) {
    // c0, the frame's level, is left out: half the amplitude is the same envelope
    EXPECT_LT(Distance(Tone(440, 1.0, 0.3), Tone(440, 1.0, 0.15)), 0.01);
}

compare::Cepstrum Frame(float first) {
    compare::Cepstrum c{};
    c.c[0] = first;
    return c;
}

TEST(SpectralDistance, WarpingPaths) {
    const compare::Cepstrum x = Frame(0), y = Frame(1);
    // x y against x x y: the path (0,0) (0,1) (1,2) costs nothing
    EXPECT_DOUBLE_EQ(*compare::WarpedDistortion({x, y}, {x, x, y}), 0.0);
    EXPECT_DOUBLE_EQ(*compare::WarpedDistortion({x, y}, {x, y, y}), 0.0);
    // one coefficient 1 apart: (10 / ln 10) sqrt(2) dB on every step
    EXPECT_NEAR(compare::FrameDistortion(x, y), 6.1418514, 1e-6);
    EXPECT_NEAR(*compare::WarpedDistortion({x, x}, {y, y}), 6.1418514, 1e-5);
    // very different lengths still align from the first frames to the last
    EXPECT_DOUBLE_EQ(*compare::WarpedDistortion({x, x}, std::vector<compare::Cepstrum>(100, x)), 0.0);
    EXPECT_DOUBLE_EQ(*compare::WarpedDistortion(std::vector<compare::Cepstrum>(100, x), {x}), 0.0);
    EXPECT_FALSE(compare::WarpedDistortion({}, {x}));
    EXPECT_DOUBLE_EQ(*compare::WarpedDistortion({}, {}), 0.0);
}

TEST(Loudness, ToneAndHalfItsAmplitude) {
    // a 1 kHz sine of peak 0.1 is -23 LUFS (BS.1770: full scale is -3.01)
    const auto loud = compare::IntegratedLoudness(Tone(1000, 5, 0.1));
    ASSERT_TRUE(loud);
    EXPECT_NEAR(*loud, -23.0, 0.2);
    const compare::SoundChange c = compare::CompareSounds(Tone(1000, 5, 0.1), Tone(1000, 4, 0.05));
    ASSERT_TRUE(c.loudnessLu);
    EXPECT_NEAR(*c.loudnessLu, -6.02, 0.05);
    EXPECT_DOUBLE_EQ(*c.durationRatio, 0.8);
    // shorter than one 400 ms gating block: no loudness
    EXPECT_FALSE(compare::IntegratedLoudness(Tone(1000, 0.3, 0.1)));
}

} // namespace
