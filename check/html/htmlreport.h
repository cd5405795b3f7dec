// The HTML page of a ttsprobe-check report: one self-contained file with
// the header and totals, the per-speaker charts, one collapsible section
// per run (problems, messages, call waterfall, waveform, spectrogram,
// player) and the contract checks. Pictures are inline (PNG data URIs and
// inline SVG), so the page needs no network and no other file.
#pragma once

#include <QJsonObject>
#include <QString>

namespace checkhtml {

// Writes the self-contained HTML page for a report in the JSON form that
// ttsprobe-check --json writes. Returns false and sets *error on failure.
bool WriteHtmlReport(const QJsonObject &report, const QString &file, QString *error);

} // namespace checkhtml
