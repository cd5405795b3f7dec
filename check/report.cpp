/*
 * Builds, prints, saves and loads the probe's JSON report. Summarise turns run records into
 * per-voice quantiles and counts, with Quantiles and Figure shaping each p50/p95 pair. SummaryText
 * and RunLine render report objects as fixed-width stdout tables. ExitStatus folds the runs,
 * contract, regressions, merge, ramp and soak parts into the process status. WriteJsonReport saves
 * through QSaveFile, and ReadJsonReport accepts only JSON objects whose schema is 1.
 */
#include "report.h"

#include "ramp.h"
#include "soak.h"
#include "stats.h"

#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

#include <cmath>
#include <vector>

namespace check {

namespace {

// Rounds to 4 decimals, e.g. 0.123456 to 0.1235; an absent value becomes JSON null, which Cell
// later prints as "-".
QJsonValue Figure(const std::optional<double> &v) {
    return v ? QJsonValue(std::round(*v * 10000) / 10000) : QJsonValue(QJsonValue::Null);
}


// Voices in the order their first run appears, so SummaryText lists speakers in run order even
// though the summary's voices object is looked up by key.
QStringList VoiceOrder(const QJsonArray &runs) {
    QStringList voices;
    for (const QJsonValue &r : runs) {
        const QString v = r[QLatin1String("voice")].toString();
        if (!voices.contains(v))
            voices << v;
    }
    return voices;
}

// Numbers with the given decimals; anything else, null included, prints as "-".
QString Cell(const QJsonValue &v, int decimals) {
    return v.isDouble() ? QString::number(v.toDouble(), 'f', decimals) : QStringLiteral("-");
}

// QSaveFile writes to a temporary file, and only commit() replaces file, so a failed or short
// write leaves any earlier file as it was.
bool Save(const QByteArray &data, const QString &file, QString *error) {
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(file, out.errorString());
        return false;
    }
    return true;
}

} // namespace

// p50 and p95 of values, each rounded by Figure, or null when Percentile yields nothing.
QJsonObject Quantiles(const std::vector<double> &values) {
    return QJsonObject{{"p50", Figure(Percentile(values, 50))}, {"p95", Figure(Percentile(values, 95))}};
}

// For each voice, rescans all runs and collects that voice's figures. A run without a numeric
// figure is left out of that quantile but still counted in runs, passed and failed.
QJsonObject Summarise(const QJsonArray &runs) {
    int passed = 0;
    QJsonObject voices;
    for (const QString &voice : VoiceOrder(runs)) {
        std::vector<double> first, rtf, sound, delay;
        int vPassed = 0, vRuns = 0;
        for (const QJsonValue &r : runs) {
            if (r[QLatin1String("voice")].toString() != voice)
                continue;
            ++vRuns;
            // A run without "ok" counts as failed.
            if (r[QLatin1String("ok")].toBool())
                ++vPassed;
            const QJsonValue m = r[QLatin1String("metrics")];
            if (m[QLatin1String("first_audio_ms")].isDouble())
                first.push_back(m[QLatin1String("first_audio_ms")].toDouble());
            if (m[QLatin1String("rtf")].isDouble())
                rtf.push_back(m[QLatin1String("rtf")].toDouble());
            const QJsonValue st = r[QLatin1String("stream")];
            if (st[QLatin1String("first_sound_ms")].isDouble())
                sound.push_back(st[QLatin1String("first_sound_ms")].toDouble());
            if (st[QLatin1String("start_delay_ms")].isDouble())
                delay.push_back(st[QLatin1String("start_delay_ms")].toDouble());
        }
        passed += vPassed;
        voices.insert(voice, QJsonObject{{"first_audio_ms", Quantiles(first)},
                                         {"rtf", Quantiles(rtf)},
                                         {"first_sound_ms", Quantiles(sound)},
                                         {"start_delay_ms", Quantiles(delay)},
                                         {"runs", vRuns},
                                         {"passed", vPassed},
                                         {"failed", vRuns - vPassed}});
    }
    // regressions starts empty; summary.regressions is what ExitStatus and SummaryText read.
    return QJsonObject{{"runs", runs.size()},
                       {"passed", passed},
                       {"failed", int(runs.size()) - passed},
                       {"voices", voices},
                       {"regressions", QJsonArray()}};
}

// Returns 1 at the first failing part, else 0. A run or contract record without "ok" counts as
// failing. Merge and soak count only when the report has them, and a report without ramp levels
// passes the ramp test.
int ExitStatus(const QJsonObject &report) {
    for (const QJsonValue &r : report[QLatin1String("runs")].toArray())
        if (!r[QLatin1String("ok")].toBool())
            return 1;
    for (const QJsonValue &c : report[QLatin1String("contract")].toArray())
        if (!c[QLatin1String("ok")].toBool())
            return 1;
    if (!report[QLatin1String("summary")][QLatin1String("regressions")].toArray().isEmpty())
        return 1;
    if (report.contains(QLatin1String("merge")) && !report[QLatin1String("merge")][QLatin1String("ok")].toBool())
        return 1;
    if (!RampHolds(report))
        return 1;
    if (report.contains(QLatin1String("soak")) && !report[QLatin1String("soak")][QLatin1String("ok")].toBool())
        return 1;
    return 0;
}

// Negative widths left-align case and speaker; positive ones right-align the numbers, matching
// RunLine's columns.
QString RunTableHeader() {
    return QStringLiteral("%1 %2 %3 %4 %5 %6 %7  %8")
        .arg(QStringLiteral("case"), -10)
        .arg(QStringLiteral("speaker"), -10)
        .arg(QStringLiteral("first_ms"), 9)
        .arg(QStringLiteral("first_sound"), 11)
        .arg(QStringLiteral("total_ms"), 9)
        .arg(QStringLiteral("audio_s"), 8)
        .arg(QStringLiteral("rtf"), 6)
        .arg(QStringLiteral("verdict"));
}

QString RunLine(const QJsonObject &run) {
    const QJsonValue m = run[QLatin1String("metrics")];
    const QJsonArray problems = run[QLatin1String("problems")].toArray();
    QString verdict = run[QLatin1String("ok")].toBool() ? QStringLiteral("pass") : QStringLiteral("FAIL");
    // Only the first problem is shown; a passing run that lists problems reads "pass: ...".
    if (!problems.isEmpty())
        verdict += QStringLiteral(": ") + problems.first().toString();
    QString id = run[QLatin1String("case")].toString();
    // Repeats above 1 are marked, so case c1 at repeat 3 shows "c1#3"; repeat 1 shows the bare id.
    if (run[QLatin1String("repeat")].toInt() > 1)
        id += '#' + QString::number(run[QLatin1String("repeat")].toInt());
    return QStringLiteral("%1 %2 %3 %4 %5 %6 %7  %8")
        .arg(id, -10)
        .arg(run[QLatin1String("voice")].toString(), -10)
        .arg(Cell(m[QLatin1String("first_audio_ms")], 0), 9)
        .arg(Cell(run[QLatin1String("stream")][QLatin1String("first_sound_ms")], 0), 11)
        .arg(Cell(m[QLatin1String("total_ms")], 0), 9)
        .arg(Cell(m[QLatin1String("audio_s")], 2), 8)
        .arg(Cell(m[QLatin1String("rtf")], 3), 6)
        .arg(verdict);
}

// Assembles, in order: the per-voice table when there are runs, one line per failed contract
// check, baseline notes, regressions, the merge note, and a totals line.
QString SummaryText(const QJsonObject &report) {
    QString text;
    const QJsonObject summary = report[QLatin1String("summary")].toObject();
    const QJsonArray runs = report[QLatin1String("runs")].toArray();
    if (!runs.isEmpty()) {
        text += QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11 %12\n")
                    .arg(QStringLiteral("speaker"), -10)
                    .arg(QStringLiteral("first_p50"), 9)
                    .arg(QStringLiteral("first_p95"), 9)
                    .arg(QStringLiteral("rtf_p50"), 7)
                    .arg(QStringLiteral("rtf_p95"), 7)
                    .arg(QStringLiteral("sound_p50"), 9)
                    .arg(QStringLiteral("sound_p95"), 9)
                    .arg(QStringLiteral("delay_p50"), 9)
                    .arg(QStringLiteral("delay_p95"), 9)
                    .arg(QStringLiteral("runs"), 5)
                    .arg(QStringLiteral("passed"), 6)
                    .arg(QStringLiteral("failed"), 6);
        const QJsonObject voices = summary[QLatin1String("voices")].toObject();
        for (const QString &voice : VoiceOrder(runs)) {
            // Reads each voice's figures from summary.voices while taking the order from the runs;
            // a voice missing from the summary prints "-" and zeros.
            const QJsonValue v = voices[voice];
            text += QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11 %12\n")
                        .arg(voice, -10)
                        .arg(Cell(v[QLatin1String("first_audio_ms")][QLatin1String("p50")], 0), 9)
                        .arg(Cell(v[QLatin1String("first_audio_ms")][QLatin1String("p95")], 0), 9)
                        .arg(Cell(v[QLatin1String("rtf")][QLatin1String("p50")], 3), 7)
                        .arg(Cell(v[QLatin1String("rtf")][QLatin1String("p95")], 3), 7)
                        .arg(Cell(v[QLatin1String("first_sound_ms")][QLatin1String("p50")], 0), 9)
                        .arg(Cell(v[QLatin1String("first_sound_ms")][QLatin1String("p95")], 0), 9)
                        .arg(Cell(v[QLatin1String("start_delay_ms")][QLatin1String("p50")], 0), 9)
                        .arg(Cell(v[QLatin1String("start_delay_ms")][QLatin1String("p95")], 0), 9)
                        .arg(v[QLatin1String("runs")].toInt(), 5)
                        .arg(v[QLatin1String("passed")].toInt(), 6)
                        .arg(v[QLatin1String("failed")].toInt(), 6);
        }
    }
    const QJsonArray contract = report[QLatin1String("contract")].toArray();
    int contractPassed = 0;
    // Passed checks are only counted; each failed one gets a line with its check, outcome and
    // detail.
    for (const QJsonValue &c : contract) {
        if (c[QLatin1String("ok")].toBool())
            ++contractPassed;
        else
            text += QStringLiteral("contract %1: %2: %3\n")
                        .arg(c[QLatin1String("check")].toString(), c[QLatin1String("outcome")].toString(),
                             c[QLatin1String("detail")].toString());
    }
    for (const QJsonValue &n : summary[QLatin1String("baseline_notes")].toArray())
        text += QStringLiteral("baseline: ") + n.toString() + '\n';
    for (const QJsonValue &r : summary[QLatin1String("regressions")].toArray())
        text += QStringLiteral("regression: ") + r.toString() + '\n';
    const QJsonValue merge = report[QLatin1String("merge")];
    // Shown only when merge.partial is a string; the --allow-partial note is added when merge.ok
    // is true despite the partial result.
    if (merge[QLatin1String("partial")].isString())
        text += QStringLiteral("merge: %1%2\n")
                    .arg(merge[QLatin1String("partial")].toString(),
                         merge[QLatin1String("ok")].toBool() ? QStringLiteral(" (allowed by --allow-partial)") : QString());
    // Parts without content are left out; with no runs, no contract and no regressions the totals
    // line is empty, so the text ends with a bare newline.
    QStringList totals;
    if (!runs.isEmpty())
        totals << QStringLiteral("%1 runs: %2 passed, %3 failed")
                      .arg(summary[QLatin1String("runs")].toInt())
                      .arg(summary[QLatin1String("passed")].toInt())
                      .arg(summary[QLatin1String("failed")].toInt());
    if (!contract.isEmpty())
        totals << QStringLiteral("contract: %1 of %2 checks passed").arg(contractPassed).arg(contract.size());
    const int regressions = int(summary[QLatin1String("regressions")].toArray().size());
    if (regressions)
        totals << QStringLiteral("%1 regressions").arg(regressions);
    text += totals.join(QStringLiteral("; ")) + '\n';
    return text;
}

bool WriteJsonReport(const QJsonObject &report, const QString &file, QString *error) {
    // Indented JSON, written through Save so a failed write leaves any earlier file in place.
    return Save(QJsonDocument(report).toJson(QJsonDocument::Indented), file, error);
}

// On any failure *error is set and *report is left untouched.
bool ReadJsonReport(const QString &file, QJsonObject *report, QString *error) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(file, in.errorString());
        return false;
    }
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(in.readAll(), &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = QStringLiteral("%1 is not a report: %2").arg(file, parse.errorString());
        return false;
    }
    // A missing or non-numeric schema reads as 0 and is rejected, like any value but 1.
    if (doc.object().value(QLatin1String("schema")).toInt() != 1) {
        *error = QStringLiteral("%1 is not a report of schema 1").arg(file);
        return false;
    }
    *report = doc.object();
    return true;
}

} // namespace check
