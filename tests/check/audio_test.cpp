// The audio checks: loudness, true peak, DC offset and the defects found
// where the blocks of a stream meet, on small synthetic fixtures.
#include "audio/defects.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

using namespace checkaudio;

namespace {

constexpr int kRate = 16000;
constexpr std::size_t kBlock = 1600;  // 100 ms

// A voiced sound: harmonics of 150 Hz under a slowly moving envelope, so
// that no two blocks are alike.
double Voice(std::size_t i) {
    const double t = double(i) / kRate;
    double v = 0;
    for (int h = 1; h <= 6; ++h)
        v += std::sin(2 * M_PI * 150 * h * t + h) / h;
    return v * (0.6 + 0.3 * std::sin(2 * M_PI * 2.7 * t));
}

// 2 s like speech: 0.1 s of zeros, a sound to 0.9 s, a pause of exact
// zeros to 1.1 s, a sound to 1.9 s, zeros to the end. The sounds fade in
// and out over 30 ms, as speech does into its pauses.
std::vector<int16_t> Speech() {
    std::vector<int16_t> s(2 * kRate, 0);
    for (auto [from, to] : {std::pair{0.1, 0.9}, std::pair{1.1, 1.9}}) {
        const auto a = std::size_t(from * kRate), b = std::size_t(to * kRate), fade = std::size_t(0.03 * kRate);
        for (std::size_t i = a; i < b; ++i) {
            const double edge = std::min({1.0, double(i - a) / fade, double(b - 1 - i) / fade});
            s[i] = int16_t(std::lround(9000 * edge * Voice(i)));
        }
    }
    return s;
}

// Fetch lengths in bytes: an empty fetch before each 100 ms block, so the
// block brought by fetch 2k is the k-th.
std::vector<long long> Fetches(std::size_t samples, std::size_t block = kBlock) {
    std::vector<long long> lengths;
    for (std::size_t at = 0; at < samples; at += block) {
        lengths.push_back(0);
        lengths.push_back((long long)(std::min(block, samples - at) * 2));
    }
    return lengths;
}

// The faults, as a service would make them, on the k-th block (from 1).
using Fault = std::function<void(std::vector<int16_t> &, std::vector<long long> &, std::size_t k)>;

std::pair<std::size_t, std::size_t> Span(std::size_t k) { return {(k - 1) * kBlock, k * kBlock}; }

void Click(std::vector<int16_t> &s, std::vector<long long> &, std::size_t k) {
    const auto [a, b] = Span(k);
    s[a] = s[a - 1] >= 0 ? -32767 : 32767;
}
void Drop(std::vector<int16_t> &s, std::vector<long long> &, std::size_t k) {
    const auto [a, b] = Span(k);
    std::fill(s.begin() + long(a), s.begin() + long(b), 0);
}
void Repeat(std::vector<int16_t> &s, std::vector<long long> &, std::size_t k) {
    const auto [a, b] = Span(k);
    std::copy(s.begin() + long(a - kBlock), s.begin() + long(a), s.begin() + long(a));
}
void Cut(std::vector<int16_t> &s, std::vector<long long> &f, std::size_t k) {
    s.resize(Span(k).second);
    f.resize(2 * k);
}
void Swap(std::vector<int16_t> &s, std::vector<long long> &, std::size_t k) {
    const auto [a, b] = Span(k);
    for (std::size_t i = a; i < b; ++i) {
        const auto u = uint16_t(s[i]);
        s[i] = int16_t(uint16_t(u << 8 | u >> 8));
    }
}
void Offset(std::vector<int16_t> &s, std::vector<long long> &, std::size_t k) {
    const auto [a, b] = Span(k);
    for (std::size_t i = a; i < b; ++i)
        s[i] = int16_t(std::clamp(s[i] + 6000, -32768, 32767));
}
void WholeOffset(std::vector<int16_t> &s, std::vector<long long> &, std::size_t) {
    for (int16_t &x : s)
        x = int16_t(x + 1000);  // 3.1 % of full scale
}

struct DefectCase {
    const char *name;
    Fault fault;          // nothing: the clean fixture
    std::size_t onBlock;  // the fault's block
    const char *kind;     // the one defect expected, or nothing
    std::optional<int> fetch;
    std::optional<double> atS;
};

class DefectTest : public ::testing::TestWithParam<DefectCase> {};

TEST_P(DefectTest, FoundAtItsBlock) {
    const DefectCase &c = GetParam();
    std::vector<int16_t> s = Speech();
    std::vector<long long> fetches = Fetches(s.size());
    if (c.fault)
        c.fault(s, fetches, c.onBlock);
    const std::vector<Defect> found = FindDefects(s, kRate, BlocksFromLengths(fetches), QString());
    QStringList seen;
    for (const Defect &d : found)
        seen << DefectProblem(d);
    if (!c.kind) {
        EXPECT_TRUE(found.empty()) << seen.join(" | ").toStdString();
        return;
    }
    ASSERT_EQ(found.size(), 1u) << seen.join(" | ").toStdString();
    EXPECT_EQ(found[0].kind, QLatin1String(c.kind));
    EXPECT_EQ(found[0].block, c.fetch);
    ASSERT_EQ(found[0].atS.has_value(), c.atS.has_value());
    if (c.atS) {
        EXPECT_NEAR(*found[0].atS, *c.atS, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DefectTest,
    ::testing::Values(
        DefectCase{"clean", {}, 0, nullptr, {}, {}},
        // block 6 (fetch 12) spans 0.5 to 0.6 s, in the first sound
        DefectCase{"click", Click, 6, "click", 12, 0.5},
        DefectCase{"drop", Drop, 6, "dropout", 12, 0.5},
        DefectCase{"repeat", Repeat, 6, "repeat", 12, 0.5},
        DefectCase{"cut", Cut, 6, "truncated", 12, 0.6},
        DefectCase{"swap", Swap, 6, "noise", 12, 0.5},
        DefectCase{"offset", Offset, 6, "dc_offset", 12, 0.5},
        DefectCase{"wholeOffset", WholeOffset, 0, "dc_offset", std::nullopt, std::nullopt},
        // the same faults inside the pause (block 10, 0.9 to 1.0 s) leave
        // nothing to hear
        DefectCase{"dropInPause", Drop, 10, nullptr, {}, {}},
        DefectCase{"repeatInPause", Repeat, 11, nullptr, {}, {}}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(Defects, CleanShapesGiveNone) {
    // 20 ms blocks: many seams, none a defect
    std::vector<int16_t> s = Speech();
    EXPECT_TRUE(FindDefects(s, kRate, BlocksFromLengths(Fetches(s.size(), 320)), QString()).empty());
    // a pause of zeros entered abruptly is a dropout; faded into, it is not
    for (std::size_t i = 5000; i < 5400; ++i)
        s[i] = 0;
    const auto found = FindDefects(s, kRate, BlocksFromLengths(Fetches(s.size())), QString());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, "dropout");
    EXPECT_EQ(found[0].block, 8);  // 0.3125 to 0.3375 s: in block 4
    // one block and white noise in it: no neighbours to compare with
    std::vector<int16_t> one(kRate, 0);
    for (std::size_t i = 0; i < one.size(); ++i)
        one[i] = int16_t(std::lround(8000 * Voice(i) * std::min(1.0, double(std::min(i, one.size() - 1 - i)) / 480.0)));
    EXPECT_TRUE(FindDefects(one, kRate, BlocksFromLengths({0, (long long)one.size() * 2}), QString()).empty());
}

TEST(Defects, RateOfSpeechForItsText) {
    struct Row {
        QString text;
        std::optional<int> chars;
    };
    for (const Row &r : {Row{"今天天气很好我们去公园", 11}, Row{"今天，天气很好。我们去公园！", 11},
                         Row{"你好世界", std::nullopt},                   // under 8
                         Row{"2024年3月15日今天天气很好", std::nullopt},   // 8 digits in 18
                         Row{"今天天气很好我们去公园玩a", 12},              // 12 in 13
                         Row{"ＡＢ今天天气很好我们去公园", std::nullopt}})  // full-width letters count
        EXPECT_EQ(RateCharacters(r.text), r.chars) << r.text.toStdString();

    // 1.6 s of sound: 11 characters are 6.9 a second, 40 are 25
    const std::vector<int16_t> s = Speech();
    const auto blocks = BlocksFromLengths(Fetches(s.size()));
    EXPECT_TRUE(FindDefects(s, kRate, blocks, "今天天气很好我们去公园").empty());
    const auto fast = FindDefects(s, kRate, blocks, QString(40, QChar(0x597D)));
    ASSERT_EQ(fast.size(), 1u);
    EXPECT_EQ(fast[0].kind, "rate");
    EXPECT_FALSE(fast[0].block);
}

TEST(Levels, OneChannelOfWeightOne) {
    // a 1 kHz sine at -20 dBFS in one channel: -23.0 LUFS (dual mono would
    // be -20), true peak -20 dBTP
    std::vector<int16_t> s(5 * kRate);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(std::lround(3276.8 * std::sin(2 * M_PI * 1000 * double(i) / kRate)));
    const Levels l = MeasureLevels(s, kRate);
    ASSERT_TRUE(l.loudnessLufs && l.truePeakDbtp);
    EXPECT_NEAR(*l.loudnessLufs, -23.0, 0.2);
    EXPECT_NEAR(*l.truePeakDbtp, -20.0, 0.1);
    EXPECT_NEAR(l.dcOffset, 0, 1e-4);

    // a 4 kHz sine sampled 45 degrees off its crests: the samples peak at
    // -9.2 dBFS, the waveform between them at -6.2 dBTP
    std::vector<int16_t> between(kRate);
    for (std::size_t i = 0; i < between.size(); ++i)
        between[i] = int16_t(std::lround(16000 * std::sin(M_PI / 2 * double(i) + M_PI / 4)));
    const Levels b = MeasureLevels(between, kRate);
    ASSERT_TRUE(b.truePeakDbtp);
    EXPECT_NEAR(*b.truePeakDbtp, -6.2, 0.15);

    // silence: nothing to measure
    const Levels quiet = MeasureLevels(std::vector<int16_t>(kRate, 0), kRate);
    EXPECT_FALSE(quiet.loudnessLufs);
    EXPECT_FALSE(quiet.truePeakDbtp);
}

TEST(Levels, DcOffsetOverTheVoicedSpan) {
    // 0.5 s of zeros around 1 s at +655: 2 % of full scale, not diluted
    std::vector<int16_t> s(kRate / 2, 0);
    s.resize(s.size() + kRate, 655);
    s.resize(s.size() + kRate / 2, 0);
    EXPECT_NEAR(MeasureLevels(s, kRate).dcOffset, 655 / 32768.0, 1e-6);
}

TEST(Analysis, FromFileAndThroughJson) {
    QTemporaryDir dir;
    const QString path = dir.filePath("out.wav");
    std::vector<int16_t> s = Speech();
    std::vector<long long> fetches = Fetches(s.size());
    Drop(s, fetches, 4);
    {
        // a minimal 16 kHz mono WAV
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        auto put = [&f](uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                f.putChar(char(v >> (8 * i)));
        };
        const auto data = uint32_t(s.size() * 2);
        f.write("RIFF");
        put(36 + data, 4);
        f.write("WAVEfmt ");
        put(16, 4), put(1, 2), put(1, 2), put(kRate, 4), put(kRate * 2, 4), put(2, 2), put(16, 2);
        f.write("data");
        put(data, 4);
        f.write(reinterpret_cast<const char *>(s.data()), data);
    }
    const Analysis a = AnalyseFile(path, BlocksFromLengths(fetches), QString());
    ASSERT_TRUE(a.readable);
    ASSERT_EQ(a.defects.size(), 1u);
    EXPECT_TRUE(DefectProblem(a.defects[0]).startsWith("dropout at 0.300 s, block 8: "))
        << DefectProblem(a.defects[0]).toStdString();
    Analysis back;
    ASSERT_TRUE(AnalysisFromJson(AnalysisJson(a), &back));
    EXPECT_EQ(back.defects[0].block, 8);
    EXPECT_EQ(back.levels.loudnessLufs.has_value(), true);
    EXPECT_NEAR(*back.levels.loudnessLufs, *a.levels.loudnessLufs, 0.01);

    EXPECT_FALSE(AnalyseFile(dir.filePath("missing.wav"), {}, QString()).readable);
}

} // namespace
