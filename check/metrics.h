// The probe's figures in Prometheus's text format, for node_exporter's
// textfile collector. Each file describes the last probe only, so counts
// are gauges of that probe. Labels: voice and, where they apply, call,
// code, result and outcome; never the AppId.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace check {

struct MetricsInput {
    bool up = false;                // the library loaded and logged in
    double timestamp = 0;           // the probe's end, Unix seconds
    QJsonArray runs;                // run records, every level of a ramp
    QJsonArray contract;            // contract records
    bool ramp = false;
    std::optional<int> capacity;    // with a ramp
};

// Whether a run's SpLogin (or the contract's good calls) answered 0.
bool LoggedIn(const QJsonArray &runs, const QJsonArray &contract);

// The figures of a saved report (runs, contract, a ramp's capacity), as of
// timestamp.
MetricsInput MetricsFromReport(const QJsonObject &report, double timestamp);

QByteArray MetricsText(const MetricsInput &input);

// Writes text to file.tmp, then renames it to file, so that a reader never
// sees half a file. false with *error set.
bool WriteMetrics(const QByteArray &text, const QString &file, QString *error);

} // namespace check
