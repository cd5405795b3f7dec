// The comparison of two reports: timing, failures, sound, the note on
// too few runs and the method.
#include "baseline.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

namespace {

// Builds one run in the shape Compare reads: timings sit under "metrics", and "change" is added
// only when the caller passes a non-empty one.
QJsonObject RunOf(const char *caseId, const char *voice, int repeat, bool ok, double firstMs, double rtf = 0.1,
                const QJsonObject &change = {}) {
    QJsonObject r{{"case", caseId},
                  {"voice", voice},
                  {"repeat", repeat},
                  {"ok", ok},
                  {"metrics", QJsonObject{{"first_audio_ms", firstMs}, {"rtf", rtf}}}};
    if (!change.isEmpty())
        r.insert("change", change);
    return r;
}

QJsonObject Report(const QJsonArray &runs) { return QJsonObject{{"method", 1}, {"runs", runs}}; }

// n runs of case 1 for a speaker with first audio from..from+n-1.
QJsonArray Runs(const char *voice, int n, double from) {
    QJsonArray runs;
    for (int i = 0; i < n; ++i)
        runs.append(RunOf("1", voice, i + 1, true, from + i));
    return runs;
}

TEST(Baseline, TimingRegressionNamesBothSidesAndP) {
    // Compare takes the new report first and the baseline second. First audio of 60..64 against
    // 20..24 gives medians 62 and 22, a change of 40 / 22 = +181.8 %. With every new run above
    // every old one, p = 1 / C(10, 5) = 1 / 252 = 0.0040.
    const compare::Comparison c = compare::Compare(Report(Runs("xiaoyan", 5, 60)), Report(Runs("xiaoyan", 5, 20)), {});
    ASSERT_EQ(c.regressions.size(), 1) << c.regressions.join('\n').toStdString();
    EXPECT_EQ(c.regressions[0],
              "xiaoyan: median first audio 62 ms, was 22 ms (+182 %, p = 0.0040; p95 64 ms, was 24 ms)");
    ASSERT_EQ(c.details.size(), 1);
    const QJsonObject d = c.details[0].toObject();
    EXPECT_EQ(d["voice"].toString(), "xiaoyan");
    EXPECT_EQ(d["figure"].toString(), "first_audio_ms");
    EXPECT_EQ(d["kind"].toString(), "timing");
    // The details keep unrounded figures: the old p95 is 23.8, that is 20..24 interpolated 3.8
    // positions in. The message above prints it rounded as 24.
    EXPECT_EQ(d["old"].toObject(), (QJsonObject{{"runs", 5}, {"median", 22}, {"p95", 23.8}}));
    EXPECT_EQ(d["new"]["median"].toDouble(), 62);
    EXPECT_NEAR(d["change_pct"].toDouble(), 181.8, 1e-9);
    EXPECT_NEAR(d["p"].toDouble(), 0.003968, 1e-9);
    // Five runs a side can reach p < 0.01, so no note on too few runs is expected.
    EXPECT_TRUE(c.notes.isEmpty());
    // one check per speaker and figure compared: first audio, RTF
    QStringList checks;
    for (const QJsonValue &v : c.checks)
        checks << v["figure"].toString() + (v["ok"].toBool() ? " ok" : " regressed");
    // RTF passes because both sides hold 0.1 throughout.
    EXPECT_EQ(checks, (QStringList{"first_audio_ms regressed", "rtf ok"}));
}

// The listener's first sound is judged like first audio, where the runs have it.
TEST(Baseline, FirstSoundWhenTheRunsHaveIt) {
    // Gives run i a first sound of from + i under "stream". Each element is copied out, changed
    // and written back, because toObject() returns a copy.
    auto withSound = [](QJsonArray runs, double from) {
        for (qsizetype i = 0; i < runs.size(); ++i) {
            QJsonObject r = runs[i].toObject();
            r.insert("stream", QJsonObject{{"first_sound_ms", from + double(i)}});
            runs[i] = r;
        }
        return runs;
    };
    // First audio is 20..24 on both sides, so only first sound moves: medians 202 against 102 give
    // +100 / 102 = +98 %, again with p = 1 / 252.
    const compare::Comparison c = compare::Compare(Report(withSound(Runs("xiaoyan", 5, 20), 200)),
                                                   Report(withSound(Runs("xiaoyan", 5, 20), 100)), {});
    EXPECT_EQ(c.regressions,
              QStringList{"xiaoyan: median first sound 202 ms, was 102 ms (+98 %, p = 0.0040; p95 204 ms, was 104 ms)"});
    QStringList figures;
    for (const QJsonValue &v : c.checks)
        figures << v["figure"].toString();
    // first_sound_ms is checked only because these runs carry it, and it sits between first audio
    // and RTF.
    EXPECT_EQ(figures, (QStringList{"first_audio_ms", "first_sound_ms", "rtf"}));
}

TEST(Baseline, TooFewRunsSaySoOnceAndFallBackToTheMedian) {
    // Two speakers with four runs each. xujiu's runs are identical in both reports; xiaoyan's
    // first audio goes from 20..23 to 60..63.
    QJsonArray older = Runs("xiaoyan", 4, 20), newer = Runs("xiaoyan", 4, 60);
    for (const QJsonValue &r : Runs("xujiu", 4, 20)) {
        older.append(r);
        newer.append(r);
    }
    const compare::Comparison c = compare::Compare(Report(newer), Report(older), {});
    // The note appears once although both speakers are short of runs. Four a side give at best p =
    // 1 / C(8, 4) = 1 / 70, about 0.014.
    EXPECT_EQ(c.notes, QStringList{"4 runs per speaker cannot show a regression at p < 0.01; use --repeat 5 or more"});
    ASSERT_EQ(c.regressions.size(), 1);
    // Without a test the median and the floor decide, so xiaoyan's +40 ms still counts and its p
    // is null.
    EXPECT_TRUE(c.regressions[0].contains("too few runs for the test")) << c.regressions[0].toStdString();
    EXPECT_TRUE(c.details[0]["p"].isNull());
}

TEST(Baseline, FailedCases) {
    // Baseline: xiaoyan passes cases 1 and 2, while xujiu passes 1 and fails 2. Each run has one
    // repeat and a first audio of 100 ms.
    const QJsonObject old = Report({RunOf("1", "xiaoyan", 1, true, 100), RunOf("2", "xiaoyan", 1, true, 100),
                                    RunOf("1", "xujiu", 1, true, 100), RunOf("2", "xujiu", 1, false, 100)});
    struct Row {
        const char *name;
        QJsonArray now;
        QStringList expected;
    };
    const Row rows[] = {
        {"same", {RunOf("1", "xiaoyan", 1, true, 100), RunOf("2", "xiaoyan", 1, true, 100)}, {}},
        {"passedBeforeFailsNow",
         {RunOf("1", "xiaoyan", 1, true, 100), RunOf("2", "xiaoyan", 1, false, 100)},
         {"case 2, xiaoyan: passed in the baseline, fails now"}},
        // failed before too: not a regression; a new case neither
        {"failedBefore", {RunOf("2", "xujiu", 1, false, 100), RunOf("9", "xujiu", 1, false, 100)}, {}},
    };
    for (const Row &r : rows) {
        const compare::Comparison c = compare::Compare(Report(r.now), old, {});
        EXPECT_EQ(c.regressions, r.expected) << r.name;
        if (!r.expected.isEmpty()) {
            EXPECT_EQ(c.details[0]["kind"].toString(), "failure");
            EXPECT_EQ(c.details[0]["case"].toString(), "2");
            // The failing case is also listed in cases, with the regression text as its detail.
            EXPECT_EQ(c.cases, (QJsonArray{QJsonObject{
                                   {"case", "2"}, {"voice", "xiaoyan"}, {"detail", r.expected[0]}}}));
        }
    }
}

TEST(Baseline, SoundRegressions) {
    // Builds a "change" whose old and new seconds and loudness agree with the given duration ratio
    // and loudness change.
    auto change = [](double duration, double loudness, double spectral) {
        return QJsonObject{{"duration_ratio", duration},
                           {"loudness_lu", loudness},
                           {"spectral_distance_db", spectral},
                           {"old", QJsonObject{{"seconds", 2.0}, {"loudness_lufs", -20.0}}},
                           {"new", QJsonObject{{"seconds", 2.0 * duration}, {"loudness_lufs", -20.0 + loudness}}}};
    };
    struct Row {
        const char *name;
        QJsonObject change;
        QStringList expected;
    };
    // withinTheLimits sits just inside each limit the messages name: 0.86 against 0.85, 2.9 LU
    // against 3.0, and 17 dB against 18.
    const Row rows[] = {
        {"unchanged", change(1, 0, 0), {}},
        {"withinTheLimits", change(0.86, 2.9, 17), {}},
        {"shorter", change(0.8, 0, 0), {"case 1, xiaoyan: duration ratio 0.800 (limit 0.85 to 1.15)"}},
        {"longer", change(1.2, 0, 0), {"case 1, xiaoyan: duration ratio 1.200 (limit 0.85 to 1.15)"}},
        {"quieter", change(1, -4, 0), {"case 1, xiaoyan: loudness -4.0 LU (limit 3.0 LU either way)"}},
        {"anotherVoice", change(1, 0, 30), {"case 1, xiaoyan: spectral distance 30.00 dB (limit 18.00 dB)"}},
    };
    for (const Row &r : rows) {
        const QJsonObject old = Report({RunOf("1", "xiaoyan", 1, true, 10)});
        // Only the new run carries a change.
        const compare::Comparison c = compare::Compare(Report({RunOf("1", "xiaoyan", 1, true, 10, 0.1, r.change)}), old, {});
        EXPECT_EQ(c.regressions, r.expected) << r.name;
        if (r.expected.isEmpty())
            continue;
        ASSERT_EQ(c.details.size(), 1) << r.name;
        EXPECT_EQ(c.details[0]["kind"].toString(), "sound") << r.name;
        EXPECT_EQ(c.details[0]["case"].toString(), "1") << r.name;
    }
    // the case's median over its repeats decides: one odd repeat of three is not a regression
    const QJsonObject old = Report({RunOf("1", "xiaoyan", 1, true, 10), RunOf("1", "xiaoyan", 2, true, 10),
                                    RunOf("1", "xiaoyan", 3, true, 10)});
    // Spectral distances 30, 1 and 2 have a median of 2, under the 18 dB limit.
    const QJsonObject now = Report({RunOf("1", "xiaoyan", 1, true, 10, 0.1, change(1, 0, 30)),
                                    RunOf("1", "xiaoyan", 2, true, 10, 0.1, change(1, 0, 1)),
                                    RunOf("1", "xiaoyan", 3, true, 10, 0.1, change(1, 0, 2))});
    EXPECT_TRUE(compare::Compare(now, old, {}).regressions.isEmpty());
}

TEST(Baseline, MethodMismatch) {
    // MethodMismatch takes the baseline report and the current method number, and gives an empty
    // string when they agree.
    EXPECT_TRUE(compare::MethodMismatch(QJsonObject{{"method", 1}}, 1).isEmpty());
    EXPECT_EQ(compare::MethodMismatch(QJsonObject{{"method", 2}}, 1),
              "the baseline was not compared: it has method 2, this report method 1; figures defined differently "
              "do not compare");
    EXPECT_TRUE(compare::MethodMismatch(QJsonObject{}, 1).contains("no method (an older report)"));
}

} // namespace
