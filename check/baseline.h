// The comparison of a report with an older one (--baseline): for each
// speaker in both, each figure (p95 first audio, p95 RTF) is judged
// against the older value with a tolerance, and every case and speaker
// that passed before and fails now is named.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

namespace check {

struct BaselineComparison {
    // One object per speaker and figure compared: voice, figure
    // ("first_audio_ms" or "rtf"), ok, detail (one line).
    QJsonArray checks;
    // One object per case and speaker that passed in the baseline (every
    // repeat) and fails now (any repeat): case, voice, detail.
    QJsonArray cases;
    // The details of the failed checks, then of the cases, in that order.
    QStringList regressions;
};

BaselineComparison CompareWithBaseline(const QJsonObject &report, const QJsonObject &baseline,
                                       double tolerancePct);

} // namespace check
