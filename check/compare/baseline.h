// The comparison of a report with a baseline report: timing regressions
// per speaker and figure, cases that passed and fail now, and how the
// sound of each kept output changed.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace compare {

// The spectral distance above which two outputs no longer sound like the
// same speaker saying the same text (calibrated on the stand-in, README).
inline constexpr double kDefaultMaxSpectralDistanceDb = 18.0;

struct Limits {
    double significance = 0.01;
    double tolerancePct = 20;
    double floorMs = 5;      // first_audio_ms, first_sound_ms
    double floorRtf = 0.01;  // rtf
    double maxDurationChangePct = 15;
    double maxLoudnessChangeLu = 3;
    double maxSpectralDistanceDb = kDefaultMaxSpectralDistanceDb;
};

// Why reports of these methods do not compare, or empty when they do. A
// baseline without "method" is of an older tool.
QString MethodMismatch(const QJsonObject &baseline, int method);

// Sets runs[].change of every run when both reports kept their outputs
// (out_dir, and baseline's out_dir): the run with the same case, speaker
// and repeat in the baseline is compared with it, or the run notes why not.
void CompareOutputs(QJsonArray *runs, const QString &outDir, const QJsonObject &baseline, const Limits &limits);

struct Comparison {
    QStringList regressions; // summary.regressions
    QJsonArray details;      // summary.regression_details
    QJsonArray checks;       // summary.baseline_checks: one per speaker and figure compared
    QJsonArray cases;        // summary.regressed_cases: {case, voice, detail} per case that passed and fails now
    QStringList notes;       // said once on stdout and kept in summary.baseline_notes
};

// report holds runs (with change, when compared) and its summary.
Comparison Compare(const QJsonObject &report, const QJsonObject &baseline, const Limits &limits);

} // namespace compare
