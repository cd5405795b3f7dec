/*
 * Compares a new report's runs with a baseline report's runs and builds a Comparison of checks,
 * regressions, details, notes and failing cases. CompareOutputs reads each run's output sound and
 * the baseline's matching output, and writes a "change" object into that run. Compare reads those
 * change objects for its sound figures, so sound checks appear only after CompareOutputs has
 * filled the runs. Compare also judges timing per speaker and figure, and flags cases that passed
 * in every baseline repeat but fail now. MethodMismatch tells the caller when the two reports
 * define their figures differently.
 */
#include "baseline.h"

#include "sound.h"
#include "timing.h"
#include "utest.h"

#include "stats.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QSet>

#include <cmath>
#include <optional>
#include <vector>

namespace compare {

namespace {

// Lists the distinct voices in the order first seen. The contains test is linear, so the cost
// grows with the square of the number of voices.
QStringList VoiceOrder(const QJsonArray &runs) {
    QStringList voices;
    for (const QJsonValue &r : runs) {
        const QString v = r[QLatin1String("voice")].toString();
        if (!voices.contains(v))
            voices << v;
    }
    return voices;
}

// Missing, NaN and infinite values become JSON null, so the report never holds a non-finite
// number. Example: 0.123456 with 4 decimals gives round(1234.56) = 1235, which is 0.1235.
QJsonValue Rounded(const std::optional<double> &v, int decimals = 4) {
    if (!v || !std::isfinite(*v))
        return QJsonValue(QJsonValue::Null);
    const double scale = std::pow(10.0, decimals);
    return std::round(*v * scale) / scale;
}

QString Number(double v, int decimals) { return QString::number(v, 'f', decimals); }

// Only non-negative numbers get a plus sign, because negatives already carry a minus. Zero prints
// as "+0".
QString Signed(double v, int decimals) { return (v >= 0 ? QStringLiteral("+") : QString()) + Number(v, decimals); }

// Below 0.0001, four decimals would print 0.0000, so a bound is shown instead.
QString PValue(double p) {
    return p < 0.0001 ? QStringLiteral("p < 0.0001") : QStringLiteral("p = ") + Number(p, 4);
}

// Summarises one side of a comparison. A median or p95 that is absent is stored as null.
QJsonObject SideObject(std::size_t runs, const std::optional<double> &median, const std::optional<double> &p95,
                       int decimals = 4) {
    return QJsonObject{{"runs", qint64(runs)}, {"median", Rounded(median, decimals)}, {"p95", Rounded(p95, decimals)}};
}

// change_pct is kept to one decimal and p to six, whatever precision the caller passes.
QJsonObject Detail(const QString &voice, const QString &figure, const QString &kind, const QJsonObject &older,
                   const QJsonObject &newer, const std::optional<double> &changePct, const std::optional<double> &p) {
    return QJsonObject{{"voice", voice},
                       {"figure", figure},
                       {"kind", kind},
                       {"old", older},
                       {"new", newer},
                       {"change_pct", Rounded(changePct, 1)},
                       {"p", Rounded(p, 6)}};
}

QJsonObject Check(const QString &voice, const QString &figure, bool ok, const QString &detail) {
    return QJsonObject{{"voice", voice}, {"figure", figure}, {"ok", ok}, {"detail", detail}};
}

// One timing figure, read from run[group][key]. The label and unit build the check text, and
// decimals sets how its medians are printed.
struct TimingFigure {
    const char *key;       // in the checks and details
    const char *group;     // the run's object holding it
    const char *label, *unit;
    int decimals;
};

// The key "rtf" chooses floorRtf as the timing floor in Compare; the other figures use floorMs.
constexpr TimingFigure kTimingFigures[] = {
    {"first_audio_ms", "metrics", "first audio", " ms", 0},
    {"first_sound_ms", "stream", "first sound", " ms", 0},
    {"rtf", "metrics", "RTF", "", 3},
};

// Gathers one figure for one voice. Runs whose value is missing or not numeric are skipped, so the
// two sides may end up with different counts.
std::vector<double> Values(const QJsonArray &runs, const QString &voice, const TimingFigure &f) {
    std::vector<double> values;
    for (const QJsonValue &r : runs) {
        if (r[QLatin1String("voice")].toString() != voice)
            continue;
        const QJsonValue v = r[QLatin1String(f.group)][QLatin1String(f.key)];
        if (v.isDouble())
            values.push_back(v.toDouble());
    }
    return values;
}

// case and speaker -> passed in every repeat, in the order first seen
struct Verdicts {
    QMap<QPair<QString, QString>, bool> passed;
    // Runs seen per key, used as the "runs" count in failure details.
    QMap<QPair<QString, QString>, int> runs;
    // Keys in first-seen order, so regressions follow the report's own order.
    QList<QPair<QString, QString>> order;
};

// A key starts as passed and turns false for good at the first run whose "ok" is not true. A
// missing "ok" reads as false, so such a run counts as a failure.
Verdicts VerdictsOf(const QJsonArray &runs) {
    Verdicts v;
    for (const QJsonValue &run : runs) {
        const QPair<QString, QString> key{run[QLatin1String("case")].toString(), run[QLatin1String("voice")].toString()};
        if (!v.passed.contains(key)) {
            v.passed.insert(key, true);
            v.order << key;
        }
        ++v.runs[key];
        if (!run[QLatin1String("ok")].toBool())
            v.passed[key] = false;
    }
    return v;
}

// Joins case, voice and repeat with NUL separators so that adjacent fields cannot merge into the
// same key. A missing repeat reads as 0.
QString RunKey(const QJsonValue &run) {
    return run[QLatin1String("case")].toString() + QChar(0) + run[QLatin1String("voice")].toString() + QChar(0) +
           QString::number(run[QLatin1String("repeat")].toInt());
}

struct SoundFigure {
    const char *key, *label;
};
// This order sets the order of regressed figures in each run and of the sound checks per voice.
constexpr SoundFigure kSoundFigures[] = {
    {"duration_ratio", "duration"}, {"loudness_lu", "loudness"}, {"spectral_distance_db", "spectral distance"}};

// For duration the ratio's distance from 1, in percent, is tested. The 1e-9 slack keeps a ratio
// exactly on the limit from failing: 1.1 - 1 is 0.10000000000000009 in double, which gives
// 10.000000000000009 against a limit of 10. Loudness is tested in either direction. Any other key
// is treated as spectral distance.
bool Beyond(const char *key, double value, const Limits &limits) {
    const QLatin1String k(key);
    if (k == QLatin1String("duration_ratio"))
        return std::fabs(value - 1) * 100 > limits.maxDurationChangePct + 1e-9;
    if (k == QLatin1String("loudness_lu"))
        return std::fabs(value) > limits.maxLoudnessChangeLu;
    return value > limits.maxSpectralDistanceDb;
}

QString SoundText(const char *key, double value, const Limits &limits) {
    const QLatin1String k(key);
    if (k == QLatin1String("duration_ratio"))
        return QStringLiteral("duration ratio %1 (limit %2 to %3)")
            .arg(Number(value, 3), Number(1 - limits.maxDurationChangePct / 100, 2),
                 Number(1 + limits.maxDurationChangePct / 100, 2));
    if (k == QLatin1String("loudness_lu"))
        return QStringLiteral("loudness %1 LU (limit %2 LU either way)")
            .arg(Signed(value, 1), Number(limits.maxLoudnessChangeLu, 1));
    return QStringLiteral("spectral distance %1 dB (limit %2 dB)")
        .arg(Number(value, 2), Number(limits.maxSpectralDistanceDb, 2));
}

} // namespace

// An empty result means the methods match. The method is compared as a double, and a baseline with
// no numeric method is described as an older report.
QString MethodMismatch(const QJsonObject &baseline, int method) {
    const QJsonValue theirs = baseline.value(QLatin1String("method"));
    if (theirs.isDouble() && theirs.toDouble() == method)
        return QString();
    const QString what = theirs.isDouble() ? QStringLiteral("method %1").arg(theirs.toDouble())
                                           : QStringLiteral("no method (an older report)");
    return QStringLiteral("the baseline was not compared: it has %1, this report method %2; "
                          "figures defined differently do not compare")
        .arg(what)
        .arg(method);
}

// Does nothing unless both the new output directory and the baseline's out_dir are known. Each run
// is paired with the baseline run that has the same case, voice and repeat.
void CompareOutputs(QJsonArray *runs, const QString &outDir, const QJsonObject &baseline, const Limits &limits) {
    const QJsonValue oldDirValue = baseline.value(QLatin1String("out_dir"));
    if (outDir.isEmpty() || !oldDirValue.isString() || oldDirValue.toString().isEmpty())
        return;
    const QString oldDir = oldDirValue.toString();
    // When two baseline runs share a key, the later one replaces the earlier.
    QMap<QString, QString> oldOutputs; // run key -> output name
    for (const QJsonValue &r : baseline.value(QLatin1String("runs")).toArray())
        if (r[QLatin1String("output")].isString())
            oldOutputs.insert(RunKey(r), r[QLatin1String("output")].toString());

    // The baseline's name is joined to oldDir, so only a single plain path component is accepted.
    auto plainName = [](const QString &name) {
        return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
               !name.contains('/') && !name.contains(QChar(0));
    };
    for (qsizetype i = 0; i < runs->size(); ++i) {
        QJsonObject run = (*runs)[i].toObject();
        QJsonObject change;
        // When no baseline run matches, this is an empty string; plainName rejects it and the run
        // gets the "no baseline output" note.
        const QString oldName = oldOutputs.value(RunKey(run));
        const QJsonValue newName = run.value(QLatin1String("output"));
        Sound older, newer;
        std::string error;
        // The conditions run in order and the first that fails writes the only note, so a change
        // object holds either a note or figures, never both.
        if (!newName.isString()) {
            change.insert("note", QStringLiteral("no output to compare"));
        } else if (!plainName(oldName) || !QFileInfo(QDir(oldDir).filePath(oldName)).isFile()) {
            change.insert("note", QStringLiteral("no baseline output to compare"));
        } else if (!ReadSound(QFile::encodeName(QDir(oldDir).filePath(oldName)).toStdString(), &older, &error)) {
            change.insert("note", QStringLiteral("the baseline output cannot be read: %1").arg(QString::fromStdString(error)));
        } else if (!ReadSound(QFile::encodeName(QDir(outDir).filePath(newName.toString())).toStdString(), &newer,
                              &error)) {
            change.insert("note", QStringLiteral("the output cannot be read: %1").arg(QString::fromStdString(error)));
        } else {
            // Figures are rounded before they are stored, so the checks below and Compare both
            // work on the rounded values.
            const SoundChange c = CompareSounds(older, newer);
            change.insert("baseline_output", QDir(oldDir).filePath(oldName));
            change.insert("old", QJsonObject{{"seconds", Rounded(older.Seconds())},
                                             {"loudness_lufs", Rounded(c.olderLufs, 2)}});
            change.insert("new", QJsonObject{{"seconds", Rounded(newer.Seconds())},
                                             {"loudness_lufs", Rounded(c.newerLufs, 2)}});
            change.insert("duration_ratio", Rounded(c.durationRatio));
            change.insert("loudness_lu", Rounded(c.loudnessLu, 2));
            change.insert("spectral_distance_db", Rounded(c.spectralDistanceDb, 3));
            // Judges this single run only; Compare instead judges the median across repeats.
            QJsonArray regressed;
            for (const SoundFigure &f : kSoundFigures) {
                const QJsonValue v = change.value(QLatin1String(f.key));
                if (v.isDouble() && Beyond(f.key, v.toDouble(), limits))
                    regressed.append(QLatin1String(f.key));
            }
            change.insert("regressed", regressed);
        }
        // Every run gets a change object, replacing any earlier one. The array holds copies, so
        // the edited object must be written back.
        run.insert("change", change);
        (*runs)[i] = run;
    }
}

// Builds the result in three passes: timing per voice and figure, then cases that turned from pass
// to fail, then sound per case and voice.
Comparison Compare(const QJsonObject &report, const QJsonObject &baseline, const Limits &limits) {
    Comparison out;
    const QJsonArray runs = report.value(QLatin1String("runs")).toArray();
    const QJsonArray oldRuns = baseline.value(QLatin1String("runs")).toArray();
    const QStringList oldVoices = VoiceOrder(oldRuns);

    // Timing, per speaker and figure.
    std::size_t fewest = 0;
    int repeatsNeeded = 0;
    for (const QString &voice : VoiceOrder(runs)) {
        // Only voices present in both reports are judged; voices found only in the baseline are
        // never visited.
        if (!oldVoices.contains(voice))
            continue;
        for (const TimingFigure &f : kTimingFigures) {
            const std::vector<double> older = Values(oldRuns, voice, f), newer = Values(runs, voice, f);
            const TimingRule rule{limits.significance, limits.tolerancePct,
                                  QLatin1String(f.key) == QLatin1String("rtf") ? limits.floorRtf : limits.floorMs};
            const std::optional<TimingVerdict> v = JudgeTiming(older, newer, rule);
            // Without a verdict the figure gets no check at all.
            if (!v)
                continue;
            // With no p value the smallest sample is remembered, together with the repeats needed
            // for this voice's number of distinct cases; these feed the single note below.
            if (!v->p) {
                const std::size_t n = std::min(older.size(), newer.size());
                if (fewest == 0 || n < fewest) {
                    fewest = n;
                    QSet<QString> cases;
                    for (const QJsonValue &r : runs)
                        if (r[QLatin1String("voice")].toString() == voice)
                            cases.insert(r[QLatin1String("case")].toString());
                    repeatsNeeded = RepeatsNeeded(std::size_t(cases.size()), limits.significance);
                }
            }
            // Without a percentage the text reads "from 0". A finished line looks like "v: median
            // first audio 420 ms, was 380 ms (+11 %, p = 0.0123; p95 ...)".
            const QString change = v->changePct ? Signed(*v->changePct, 0) + QStringLiteral(" %")
                                                : QStringLiteral("from 0");
            const QString test = v->p ? PValue(*v->p) : QStringLiteral("too few runs for the test");
            const QString text =
                QStringLiteral("%1: median %2 %3%4, was %5%4 (%6, %7; p95 %8%4, was %9%4)")
                    .arg(voice, QLatin1String(f.label), Number(v->newer.median, f.decimals), QLatin1String(f.unit),
                         Number(v->older.median, f.decimals), change, test, Number(v->newer.p95, f.decimals),
                         Number(v->older.p95, f.decimals));
            // Every judged figure gets a check whether or not it passes; only regressions add text
            // and a detail.
            out.checks.append(Check(voice, QLatin1String(f.key), !v->regression, text));
            if (!v->regression)
                continue;
            out.regressions << text;
            out.details.append(Detail(voice, QLatin1String(f.key), QStringLiteral("timing"),
                                      SideObject(v->older.runs, v->older.median, v->older.p95),
                                      SideObject(v->newer.runs, v->newer.median, v->newer.p95), v->changePct, v->p));
        }
    }
    // Written once, for the smallest sample found, rather than once per figure.
    if (fewest > 0)
        out.notes << QStringLiteral("%1 runs per speaker cannot show a regression at p < %2; use --repeat %3 or more")
                         .arg(fewest)
                         .arg(limits.significance)
                         .arg(repeatsNeeded);

    // Cases that passed in every repeat before and fail in one now.
    const Verdicts now = VerdictsOf(runs), before = VerdictsOf(oldRuns);
    // A key missing from the baseline defaults to false and is skipped, so cases new to this
    // report never count here.
    for (const auto &key : now.order) {
        if (!before.passed.value(key, false) || now.passed.value(key))
            continue;
        const QString text = QStringLiteral("case %1, %2: passed in the baseline, fails now").arg(key.first, key.second);
        out.regressions << text;
        out.cases.append(QJsonObject{{"case", key.first}, {"voice", key.second}, {"detail", text}});
        QJsonObject d = Detail(key.second, QStringLiteral("passed"), QStringLiteral("failure"),
                               SideObject(std::size_t(before.runs.value(key)), std::nullopt, std::nullopt),
                               SideObject(std::size_t(now.runs.value(key)), std::nullopt, std::nullopt), std::nullopt,
                               std::nullopt);
        d.insert("case", key.first);
        out.details.append(d);
    }

    // Sound, per case and speaker: the median over the compared repeats.
    QMap<QString, QMap<QString, QStringList>> soundByVoice; // voice -> figure -> regressions
    // Figures that had at least one value, so a passing check is emitted only where something was
    // compared.
    QMap<QString, QSet<QString>> soundCompared;             // voice -> figures compared
    for (const auto &key : now.order) {
        for (const SoundFigure &f : kSoundFigures) {
            std::vector<double> values, oldSide, newSide;
            // Gathers the figure over every repeat of this case and speaker that has a numeric
            // change value.
            for (const QJsonValue &r : runs) {
                if (r[QLatin1String("case")].toString() != key.first || r[QLatin1String("voice")].toString() != key.second)
                    continue;
                const QJsonValue v = r[QLatin1String("change")][QLatin1String(f.key)];
                if (!v.isDouble())
                    continue;
                values.push_back(v.toDouble());
                // The sides' own figures: seconds of audio, or LUFS.
                const QLatin1String own(QLatin1String(f.key) == QLatin1String("duration_ratio") ? "seconds"
                                                                                                : "loudness_lufs");
                const QJsonValue change = r[QLatin1String("change")];
                if (change[QLatin1String("old")][own].isDouble())
                    oldSide.push_back(change[QLatin1String("old")][own].toDouble());
                if (change[QLatin1String("new")][own].isDouble())
                    newSide.push_back(change[QLatin1String("new")][own].toDouble());
            }
            if (values.empty())
                continue;
            // Marked before the limit test, so figures within the limit still get a passing check.
            soundCompared[key.second].insert(QLatin1String(f.key));
            // The median of the repeats decides the case. Example: a median duration ratio of 1.12
            // against a 10 % limit is 12 % off and regresses.
            const double median = *check::Percentile(values, 50);
            if (!Beyond(f.key, median, limits))
                continue;
            const QString text = QStringLiteral("case %1, %2: %3").arg(key.first, key.second, SoundText(f.key, median, limits));
            out.regressions << text;
            soundByVoice[key.second][QLatin1String(f.key)] << text;
            const bool spectral = QLatin1String(f.key) == QLatin1String("spectral_distance_db");
            QJsonObject older = SideObject(values.size(), check::Percentile(oldSide, 50), check::Percentile(oldSide, 95));
            // Spectral distance has no per-side value, so the new side reports the distances
            // themselves.
            QJsonObject newer = spectral ? SideObject(values.size(), median, check::Percentile(values, 95))
                                         : SideObject(values.size(), check::Percentile(newSide, 50),
                                                      check::Percentile(newSide, 95));
            std::optional<double> changePct;
            // Only duration gets a percentage: a ratio of 1.12 gives +12.
            if (QLatin1String(f.key) == QLatin1String("duration_ratio"))
                changePct = (median - 1) * 100;
            QJsonObject d = Detail(key.second, QLatin1String(f.key), QStringLiteral("sound"), older, newer, changePct,
                                   std::nullopt);
            d.insert("case", key.first);
            d.insert("value", Rounded(median, 3));
            out.details.append(d);
        }
    }
    // One check per voice and compared figure. Its text joins that figure's regressed cases with
    // newlines, or states that every case is within the limit.
    for (const QString &voice : VoiceOrder(runs))
        for (const SoundFigure &f : kSoundFigures) {
            if (!soundCompared.value(voice).contains(QLatin1String(f.key)))
                continue;
            const QStringList found = soundByVoice.value(voice).value(QLatin1String(f.key));
            out.checks.append(Check(voice, QLatin1String(f.key), found.isEmpty(),
                                    found.isEmpty() ? QStringLiteral("every case within the limit") : found.join('\n')));
        }
    return out;
}

} // namespace compare
