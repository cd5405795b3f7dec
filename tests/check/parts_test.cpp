// The parts of ttsprobe-check: reading outputs back, the code catalogue,
// corpora and percentiles.
#include "audio.h"
#include "catalogue.h"
#include "corpus.h"
#include "outputs.h"
#include "report.h"
#include "runs.h"
#include "stats.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace check;

namespace {

// Appends v as four little-endian bytes, low byte first: 16 becomes 10 00 00 00, as WAV header
// fields require.
void Put32(QByteArray &b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xff));
}
// Appends v as two little-endian bytes, low byte first.
void Put16(QByteArray &b, std::uint16_t v) {
    b.append(char(v & 0xff));
    b.append(char(v >> 8));
}

// A 16-bit PCM WAV of samples; extraRiff and extraData bytes more are
// declared in the RIFF size and the data chunk's size than the file holds.
QByteArray Wav(const std::vector<std::int16_t> &samples, std::uint32_t rate = 16000,
               std::uint16_t channels = 1, std::uint32_t extraRiff = 0, std::uint32_t extraData = 0) {
    // The data size counts every int16 in samples as two bytes, whatever the channel count. A
    // stereo file built from Tone's 16000 samples therefore holds half a second.
    const auto data = std::uint32_t(samples.size() * 2);
    QByteArray b("RIFF");
    // 36 counts the header bytes after this field: "WAVE", "fmt ", its size, the 16 format bytes,
    // "data" and its size. Unsigned wrap lets extraRiff cancel the real sizes. In the sizesZero
    // case, 36 + 32000 + (2^32 − 32036) wraps to 0.
    Put32(b, 36 + data + extraRiff);
    b.append("WAVEfmt ");
    Put32(b, 16);
    Put16(b, 1);
    Put16(b, channels);
    Put32(b, rate);
    // Byte rate is rate × channels × 2. For 16 kHz mono that gives 32000.
    Put32(b, rate * channels * 2);
    Put16(b, std::uint16_t(channels * 2));
    Put16(b, 16);
    b.append("data");
    // As with the RIFF size, extraData = uint32(−32000) wraps 32000 + extraData to 0. That leaves
    // the samples in the file under a data size of 0.
    Put32(b, data + extraData);
    for (std::int16_t s : samples)
        Put16(b, std::uint16_t(s));
    return b;
}

// A second of a 440 Hz tone at amplitude, with lead and trail seconds of
// zeros around it.
std::vector<std::int16_t> Tone(double amplitude, double lead = 0, double trail = 0, int rate = 16000) {
    // The lead is truncated to whole samples: 0.25 s at 16000 Hz gives 4000 zeros.
    std::vector<std::int16_t> s(std::size_t(lead * rate), 0);
    for (int i = 0; i < rate; ++i)
        s.push_back(std::int16_t(std::lround(amplitude * std::sin(2 * M_PI * 440 * i / rate))));
    s.resize(s.size() + std::size_t(trail * rate), 0);
    return s;
}

// One fixture: the file bytes, the header verdict and rate AnalyseWav should report, and the start
// of each problem AudioProblems should list, in order.
struct AudioCase {
    const char *name;
    QByteArray wav;
    bool headerOk;
    int rate;
    std::vector<QString> problemStarts;  // the problems, by their start
};

class AudioTest : public ::testing::TestWithParam<AudioCase> {};

// AnalyseWav takes a path, so each fixture is written to a temporary file first.
TEST_P(AudioTest, ReadBackAndJudged) {
    const AudioCase &c = GetParam();
    QTemporaryDir dir;
    const QString file = dir.filePath("out.wav");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(c.wav);
    f.close();

    const AudioInfo info = AnalyseWav(file);
    EXPECT_EQ(info.headerOk, c.headerOk);
    EXPECT_EQ(info.rate, c.rate);
    const QStringList problems = AudioProblems(info);
    // Counts are asserted before the loop so the indexing below stays in range. On failure, all
    // problems are printed joined.
    ASSERT_EQ(problems.size(), qsizetype(c.problemStarts.size())) << problems.join(" | ").toStdString();
    for (std::size_t i = 0; i < c.problemStarts.size(); ++i)
        EXPECT_TRUE(problems[qsizetype(i)].startsWith(c.problemStarts[i])) << problems[qsizetype(i)].toStdString();
}

// Every 50th sample is forced to full scale: 320 of 16000, or 2 %. Samples at multiples of 100 get
// −32768, the others +32767.
std::vector<std::int16_t> HalfClipped() {
    std::vector<std::int16_t> s = Tone(8000);
    for (std::size_t i = 0; i < s.size(); i += 50) // 2 % of the samples at full scale
        s[i] = i % 100 ? 32767 : -32768;
    return s;
}

// Every 200th sample at +32767 is 80 of 16000, or 0.5 %. The cases expect no clip report for this,
// against one at 2 %.
std::vector<std::int16_t> SlightlyClipped() {
    std::vector<std::int16_t> s = Tone(8000);
    for (std::size_t i = 0; i < s.size(); i += 200) // 0.5 %
        s[i] = 32767;
    return s;
}

// Each case is named by its name field. The quiet case follows from an RMS of 20/√2 ≈ 14.14, and
// 20·log10(14.14/32768) ≈ −67.3. In sizesZero the samples are present, but both header sizes read
// 0, so two problems are expected.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, AudioTest,
    ::testing::Values(
        AudioCase{"good", Wav(Tone(8000)), true, 16000, {}},
        AudioCase{"silent", Wav(std::vector<std::int16_t>(16000, 0)), true, 16000, {"silent: no signal"}},
        // amplitude 20: RMS about -67 dBFS
        AudioCase{"quiet", Wav(Tone(20)), true, 16000, {"silent: RMS -67.3 dBFS"}},
        AudioCase{"clipped", Wav(HalfClipped()), true, 16000, {"clipped: 2.00 %"}},
        AudioCase{"under1pct", Wav(SlightlyClipped()), true, 16000, {}},
        AudioCase{"rate8k", Wav(Tone(8000, 0, 0, 8000), 8000), true, 8000,
                  {"format 8000 Hz/16-bit/1 ch"}},
        AudioCase{"stereo", Wav(Tone(8000), 16000, 2), true, 16000, {"format 16000 Hz/16-bit/2 ch"}},
        AudioCase{"riffSize", Wav(Tone(8000), 16000, 1, 640, 0), false, 16000, {"WAV header sizes disagree"}},
        AudioCase{"dataSize", Wav(Tone(8000), 16000, 1, 0, 640), false, 16000, {"WAV header sizes disagree"}},
        // a file cut short during writing: both sizes still 0
        AudioCase{"sizesZero", Wav(Tone(8000), 16000, 1, std::uint32_t(-32000 - 36), std::uint32_t(-32000)), false,
                  16000, {"WAV header sizes disagree", "silent: no signal at all"}}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(Audio, FiguresOfAKnownTone) {
    QTemporaryDir dir;
    const QString file = dir.filePath("tone.wav");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // a sine at a quarter of full scale: peak -12.04 dBFS, RMS -15.05 dBFS
    // over its second, -17.48 dBFS over 1.75 s with 0.25 s of zeros before
    // it and 0.5 s after
    f.write(Wav(Tone(8192, 0.25, 0.5)));
    f.close();
    const AudioInfo a = AnalyseWav(file);
    EXPECT_EQ(a.channels, 1);
    EXPECT_EQ(a.bits, 16);
    // 4000 lead + 16000 tone + 8000 trail samples at 16000 Hz make 28000 samples, or 1.75 s.
    EXPECT_DOUBLE_EQ(a.seconds, 1.75);
    ASSERT_TRUE(a.peakDbfs && a.rmsDbfs);
    EXPECT_NEAR(*a.peakDbfs, -12.04, 0.01);
    // Spreading one second of power over 1.75 s lowers the RMS by 10·log10(1.75) ≈ 2.43 dB: −15.05
    // − 2.43 = −17.48.
    EXPECT_NEAR(*a.rmsDbfs, -17.48, 0.01);
    // A 0.001 s tolerance, 16 samples, allows for the tone's own zero first sample and near-zero
    // neighbours joining the silence.
    EXPECT_NEAR(a.leadSilenceS, 0.25, 0.001);
    EXPECT_NEAR(a.trailSilenceS, 0.5, 0.001);
    // The peak of 8192 is far below full scale, so no sample counts as clipped.
    EXPECT_DOUBLE_EQ(a.clipped, 0);
}

// Every code of the library's header has its entry, under its name, with
// the header's comment as its meaning.
TEST(Catalogue, InStepWithTheHeader) {
    QFile header(TTSCLIENT_HEADER);
    ASSERT_TRUE(header.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(header.readAll());
    Catalogue catalogue;
    QString error;
    // SHIPPED_CATALOGUE and TTSCLIENT_HEADER are build-time paths. The test reads the real header
    // and catalogue, not copies.
    ASSERT_TRUE(LoadCatalogue(SHIPPED_CATALOGUE, &catalogue, &error)) << error.toStdString();
    EXPECT_EQ(catalogue.library, "ttsclient");

    // Captures are the symbol, the decimal code and the block comment's text, trimmed by the
    // surrounding \s*. Only defines whose comment sits on the same line are matched.
    static const QRegularExpression define(
        QStringLiteral(R"(#define\s+(TTS_ERR_\w+)\s+(\d+)\s*/\*\s*(.*?)\s*\*/)"));
    int seen = 0;
    // seen is incremented in the loop header so it counts every match, including ones whose
    // assertions fail.
    for (auto it = define.globalMatch(text); it.hasNext(); ++seen) {
        const auto m = it.next();
        const CodeEntry *e = catalogue.find(m.captured(2).toInt());
        ASSERT_NE(e, nullptr) << m.captured(1).toStdString() << " has no catalogue entry";
        EXPECT_EQ(e->symbol, m.captured(1));
        EXPECT_EQ(e->meaning, m.captured(3)) << m.captured(1).toStdString();
        EXPECT_FALSE(e->name.isEmpty() || e->nameZh.isEmpty() || e->meaningZh.isEmpty() ||
                     e->fix.isEmpty() || e->fixZh.isEmpty())
            << m.captured(1).toStdString();
    }
    // Without this check, a regex that matched nothing would let the test pass with no comparisons
    // made.
    EXPECT_GT(seen, 0) << "no error code found in the header";
}

struct NamingCase {
    const char *message;
    const char *version;
    const char *expected;
};

class NamingTest : public ::testing::TestWithParam<NamingCase> {};

// The shipped directory and a temporary one holding a second library's catalogue are loaded
// together. This lets each case check that a code is named only from the catalogue of the library
// named by the version string.
TEST_P(NamingTest, CodeNamedOnlyWhenKnown) {
    QTemporaryDir dir;
    QFile f(dir.filePath("vendor.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"library": "vendorlib", "codes": [{"code": 777, "name": "vendor fault"}]})");
    f.close();
    Catalogues catalogues;
    catalogues.addDirectory(QFileInfo(SHIPPED_CATALOGUE).path(), nullptr);
    catalogues.addDirectory(dir.path(), nullptr);
    const NamingCase &c = GetParam();
    EXPECT_EQ(NameCodeIn(QString::fromUtf8(c.message), catalogues, QString::fromUtf8(c.version)),
              QString::fromUtf8(c.expected));
}

// A name is appended in parentheses only when the version's library has that code. Unknown codes,
// −1, an empty version and a number inside a path are left untouched.
INSTANTIATE_TEST_SUITE_P(
    Messages, NamingTest,
    ::testing::Values(
        NamingCase{"启动合成,错误码:10125", "ttsclient 0.1.0", "启动合成,错误码:10125 (unknown voice)"},
        NamingCase{"读取语音失败码:10162", "ttsclient 0.1.0", "读取语音失败码:10162 (synthesis failed)"},
        NamingCase{"登陆错误码:10999", "ttsclient 0.1.0", "登陆错误码:10999"},
        NamingCase{"登陆错误码:-1", "ttsclient 0.1.0", "登陆错误码:-1"},
        // another library's catalogue does not answer for the loaded one
        NamingCase{"启动合成,错误码:10125", "vendorlib 2.3", "启动合成,错误码:10125"},
        NamingCase{"启动合成,错误码:777", "vendorlib 2.3", "启动合成,错误码:777 (vendor fault)"},
        NamingCase{"启动合成,错误码:777", "ttsclient 0.1.0", "启动合成,错误码:777"},
        NamingCase{"启动合成,错误码:10125", "", "启动合成,错误码:10125"},
        NamingCase{"文件删除失败:./10125", "ttsclient 0.1.0", "文件删除失败:./10125"}));

// Pointing XDG_CONFIG_HOME at a temporary directory makes LoadInstalled read ttsprobe/codes under
// it. The variable is unset right after so later tests see the normal environment.
TEST(Catalogue, UsersFilesJoinTheShippedOnes) {
    QTemporaryDir config;
    QDir().mkpath(config.filePath("ttsprobe/codes"));
    QFile f(config.filePath("ttsprobe/codes/vendor.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"library": "vendorlib", "codes": [{"code": 777, "name": "vendor fault"}]})");
    f.close();
    QFile bad(config.filePath("ttsprobe/codes/broken.json"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("{not json");
    bad.close();
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QStringList warnings;
    const Catalogues c = Catalogues::LoadInstalled(&warnings);
    qunsetenv("XDG_CONFIG_HOME");
    // Lookup matches the library by the first word of "vendorlib 1"; the catalogue's library field
    // states no version.
    ASSERT_NE(c.find("vendorlib 1", 777), nullptr);
    EXPECT_EQ(c.find("vendorlib 1", 777)->name, "vendor fault");
    ASSERT_EQ(warnings.size(), 1);
    // The unparsable file costs one warning naming it, while the valid file beside it still loads.
    EXPECT_TRUE(warnings[0].contains("broken.json")) << warnings[0].toStdString();
}

struct CorpusCase {
    const char *name;
    QByteArray data;
    QStringList idsAndTexts;  // id, text, id, text, ...; empty with error
    const char *error;
};

class CorpusTest : public ::testing::TestWithParam<CorpusCase> {};

// ok is expected exactly when the expected error string is empty; *c.error is its first character.
TEST_P(CorpusTest, Parsed) {
    const CorpusCase &c = GetParam();
    QList<Case> cases;
    QString error;
    const bool ok = ParseCorpus(c.data, &cases, &error);
    EXPECT_EQ(error, QString::fromUtf8(c.error));
    EXPECT_EQ(ok, !*c.error);
    QStringList got;
    for (const Case &k : cases)
        got << k.id << k.text;
    EXPECT_EQ(got, c.idsAndTexts);
}

INSTANTIATE_TEST_SUITE_P(
    Corpora, CorpusTest,
    ::testing::Values(
        CorpusCase{"idAndText", "a\t你好\nb\t再见\n", {"a", "你好", "b", "再见"}, ""},
        CorpusCase{"lineNumberIds", "# comment\n\n你好\r\n  \nx\t再见\n第三\n", {"3", "你好", "x", "再见", "6", "第三"}, ""},
        CorpusCase{"tabsInText", "id\tone\ttwo\n", {"id", "one\ttwo"}, ""},
        CorpusCase{"byteOrderMark", "\xEF\xBB\xBFid\t好\n", {"id", "好"}, ""},
        CorpusCase{"notUtf8", "ok\t好\nbad\t\xB0\xA1\n", {}, "line 2 is not UTF-8"},
        CorpusCase{"emptyId", "\t好\n", {}, "line 1 has an empty id"},
        CorpusCase{"repeatedId", "a\t好\na\t坏\n", {}, "line 2 repeats the id a"},
        // an id with a control character, C0, DEL or C1, is refused
        CorpusCase{"controlInId", "ok\t好\nctl\x01id\t好\n", {}, "line 2 has a control character in its id (U+0001)"},
        CorpusCase{"deleteInId", "a\x7F\t好\n", {}, "line 1 has a control character in its id (U+007F)"},
        CorpusCase{"c1InId", "# x\ni\xC2\x85\x64\t好\n", {}, "line 2 has a control character in its id (U+0085)"}),
    [](const auto &row) { return std::string(row.param.name); });

// The expected hashes are the first hexadecimal digits of sha256sum's
// answer for the id.
TEST(Outputs, NamesKeepTheReadablePartAndHashTheRest) {
    struct Row {
        QString caseId, voice;
        int repeat;
        bool fullHash;
        QString expected;
    };
    // Ids of safe characters pass as they are. Otherwise each unsafe character, including '-', a
    // leading '.' and each CJK character, becomes '_'. After a '.', eight hex digits of the hash
    // follow, or all 64 with fullHash. The hash keeps "a b" apart from "a_b". Ids over 64
    // characters are cut to 64 before it.
    const Row rows[] = {
        {"1", "xiaoyan", 1, false, "1-xiaoyan-1.wav"},
        {"Case_07", "b-c", 12, false, "Case_07-b-c-12.wav"},
        {"a b", "xiaoyan", 1, false, "a_b.c8687a08-xiaoyan-1.wav"},
        {"a_b", "xiaoyan", 1, false, "a_b-xiaoyan-1.wav"},
        {".x", "xiaoyan", 1, false, "_x.bb42e4c6-xiaoyan-1.wav"},
        {"你好", "xiaoyan", 1, false, "__.670d9743-xiaoyan-1.wav"},
        {"a-b", "c", 1, false, "a_b.d44362d6-c-1.wav"},
        {QString(70, 'x'), "xujiu", 3, false, QString(64, 'x') + ".c71bd109-xujiu-3.wav"},
        {"a b", "xiaoyan", 1, true,
         "a_b.c8687a08aa5d6ed2044328fa6a697ab8e96dc34291e8c2034ae8c38e6fcc6d65-xiaoyan-1.wav"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(OutputName(r.caseId, r.voice, r.repeat, r.fullHash), r.expected) << r.caseId.toStdString();
}

// A header left with both sizes 0 gets them from the file's length; a
// complete header, a file too short for one, and a file another writer
// laid out are left as they are.
TEST(Outputs, IncompleteHeaderCompletedFromTheLength) {
    QTemporaryDir dir;
    struct Row {
        const char *name;
        QByteArray file;
        bool changed;
        QByteArray after;
    };
    // 1600 samples make 3200 data bytes, so the complete header says 3236 and 3200.
    const QByteArray complete = Wav(std::vector<std::int16_t>(1600, 100));
    const QByteArray zeroSizes = Wav(std::vector<std::int16_t>(1600, 100), 16000, 1, std::uint32_t(-3200 - 36),
                                     std::uint32_t(-3200));
    QByteArray otherFormat = zeroSizes;
    // Offset 22 is the low byte of the channel count: 4 "RIFF" + 4 size + 4 "WAVE" + 4 "fmt " + 4
    // size + 2 format tag.
    otherFormat[22] = 2; // two channels
    // headerOnly is exactly the 44-byte header with no data, completed to sizes 36 and 0.
    // cutHeader's 30 bytes cannot hold a header, so it is left alone.
    const Row rows[] = {
        {"zeroSizes", zeroSizes, true, complete},
        {"complete", complete, false, complete},
        // what a child killed before its first block leaves
        {"headerOnly", zeroSizes.left(44), true, Wav({})},
        {"cutHeader", zeroSizes.left(30), false, zeroSizes.left(30)},
        {"otherWriter", otherFormat, false, otherFormat},
    };
    for (const Row &r : rows) {
        const QString path = dir.filePath(r.name);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(r.file);
        f.close();
        EXPECT_EQ(CompleteWavHeader(path), r.changed) << r.name;
        // f was closed after writing, so it can be reopened on the same path to read what
        // CompleteWavHeader left.
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), r.after) << r.name;
    }
}

TEST(Gates, ValueAndGateDifferInTheSameForm) {
    struct Row {
        double value, gate;
        int minDecimals;
        const char *shownValue, *shownGate;
    };
    // The rows expect both figures with one shared count of decimals, at least minDecimals, raised
    // until the two strings differ and a nonzero gate shows a digit. For example, 0.1504 against
    // 0.15 needs four decimals, since at three both read 0.150.
    const Row rows[] = {
        {1.443, 1, 0, "1.4", "1.0"},
        {0.3, 0.001, 0, "0.300", "0.001"},
        {0.15, 1e-6, 3, "0.150000", "0.000001"},
        {250.4, 100, 0, "250", "100"},
        {0.1504, 0.15, 3, "0.1504", "0.1500"},
        {0.0004, 0, 0, "0.0004", "0.0000"},
    };
    for (const Row &r : rows) {
        const auto [value, gate] = GateFigures(r.value, r.gate, r.minDecimals);
        EXPECT_EQ(value, r.shownValue) << r.value << " over " << r.gate;
        EXPECT_EQ(gate, r.shownGate) << r.value << " over " << r.gate;
    }
}

TEST(Stats, Percentiles) {
    struct Row {
        std::vector<double> values;
        double p;
        double expected;
    };
    // The rows fit linear interpolation over the sorted values at rank p/100 × (n − 1). For
    // 1,2,3,4 at p50, rank 1.5 gives 2.5. For twenty values at p95, rank 18.05 gives 190 + 0.05 ×
    // 10 = 190.5.
    const Row rows[] = {
        {{7}, 95, 7},
        {{4, 1, 3, 2}, 50, 2.5},
        {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200},
         95, 190.5},
        {{5, 1, 9}, 0, 1},
        {{5, 1, 9}, 100, 9},
    };
    for (const Row &r : rows) {
        const auto got = Percentile(r.values, r.p);
        ASSERT_TRUE(got);
        EXPECT_DOUBLE_EQ(*got, r.expected) << "p" << r.p;
    }
    // An empty input gives no value rather than a number.
    EXPECT_FALSE(Percentile({}, 50));
}

} // namespace
