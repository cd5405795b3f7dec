/*
 * Checks a report's p95 figures and case verdicts against an older report. For each speaker, in
 * the order the report's runs name them and only if the baseline's summary has that speaker, the
 * first-audio and RTF p95 values are compared against the baseline's values scaled by the
 * tolerance. Each comparison becomes a check, and the failed ones are kept. Verdicts then reduces
 * each report's runs to one pass flag per case and speaker, and the two sets of flags are
 * compared.
 */
#include "baseline.h"

#include <QList>
#include <QMap>
#include <QPair>

#include <utility>

namespace check {

namespace {

// Speakers in the order they first appear, each once. This order decides the order of the checks.
// A run without "voice" counts as a speaker with an empty name.
QStringList VoiceOrder(const QJsonArray &runs) {
    QStringList voices;
    for (const QJsonValue &r : runs) {
        const QString v = r[QLatin1String("voice")].toString();
        if (!voices.contains(v))
            voices << v;
    }
    return voices;
}

// Turns a ratio into a whole-percent change, with a plus sign for zero or growth: 1.123 gives
// "+12" and 0.9 gives "-10".
QString Change(double ratio) {
    const double pct = (ratio - 1) * 100;
    return (pct >= 0 ? QStringLiteral("+") : QString()) + QString::number(pct, 'f', 0);
}

using CaseKey = QPair<QString, QString>; // case, speaker

// case and speaker -> passed in every repeat, and the keys in the order
// they first appear.
std::pair<QMap<CaseKey, bool>, QList<CaseKey>> Verdicts(const QJsonObject &report) {
    // A key starts as passed when it first appears and turns false on any failing repeat. A later
    // passing repeat does not restore it.
    QMap<CaseKey, bool> passed;
    QList<CaseKey> order;
    for (const QJsonValue &run : report[QLatin1String("runs")].toArray()) {
        const CaseKey key{run[QLatin1String("case")].toString(), run[QLatin1String("voice")].toString()};
        if (!passed.contains(key)) {
            passed.insert(key, true);
            order << key;
        }
        if (!run[QLatin1String("ok")].toBool())
            passed[key] = false;
    }
    return {passed, order};
}

} // namespace

BaselineComparison CompareWithBaseline(const QJsonObject &report, const QJsonObject &baseline,
                                       double tolerancePct) {
    BaselineComparison result;
    QStringList failedChecks;
    const QJsonObject now = report[QLatin1String("summary")][QLatin1String("voices")].toObject();
    const QJsonObject before = baseline[QLatin1String("summary")][QLatin1String("voices")].toObject();
    // A tolerance of 10 gives a limit of 1.1: against a baseline p95 of 500 ms, 550 ms passes (550
    // <= 550) and 551 ms fails.
    const double limit = 1 + tolerancePct / 100;
    struct Figure {
        const char *key, *label, *unit;
        int decimals;
    };
    for (const QString &voice : VoiceOrder(report[QLatin1String("runs")].toArray())) {
        if (!before.contains(voice))
            continue;
        for (const Figure &f : {Figure{"first_audio_ms", "first audio", " ms", 0}, Figure{"rtf", "RTF", "", 3}}) {
            const QJsonValue n = now[voice][QLatin1String(f.key)][QLatin1String("p95")];
            const QJsonValue b = before[voice][QLatin1String(f.key)][QLatin1String("p95")];
            // Figures missing from either summary are skipped, and so is a baseline of zero or
            // less, which would also make the ratio given to Change divide by zero.
            if (!n.isDouble() || !b.isDouble() || b.toDouble() <= 0)
                continue;
            const bool ok = n.toDouble() <= b.toDouble() * limit;
            // The first arg call fills the six text placeholders. The second, numeric call fills
            // %7 with the tolerance.
            const QString detail = QStringLiteral("%1: p95 %2 %3%4, was %5%4 (%6 %, tolerance %7 %)")
                                       .arg(voice, QLatin1String(f.label),
                                            QString::number(n.toDouble(), 'f', f.decimals), QLatin1String(f.unit),
                                            QString::number(b.toDouble(), 'f', f.decimals),
                                            Change(n.toDouble() / b.toDouble()))
                                       .arg(tolerancePct);
            result.checks.append(QJsonObject{
                {"voice", voice}, {"figure", QLatin1String(f.key)}, {"ok", ok}, {"detail", detail}});
            if (!ok)
                failedChecks << detail;
        }
    }
    // The cases come only from this report's runs, so a case that appears only in the baseline is
    // never named.
    const auto [nowPassed, order] = Verdicts(report);
    const auto beforePassed = Verdicts(baseline).first;
    result.regressions = failedChecks;
    for (const CaseKey &key : order)
        if (!nowPassed.value(key) && beforePassed.value(key, false)) {
            const QString detail =
                QStringLiteral("case %1, %2: passed in the baseline, fails now").arg(key.first, key.second);
            result.cases.append(QJsonObject{{"case", key.first}, {"voice", key.second}, {"detail", detail}});
            result.regressions << detail;
        }
    return result;
}

} // namespace check
