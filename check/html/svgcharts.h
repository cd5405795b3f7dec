// Charts written as inline SVG elements into the page: the call waterfall
// of one run and the per-speaker bar charts. Text stays text, so a browser
// renders it and a screen reader reads each chart's title.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QXmlStreamWriter>

namespace checkhtml {

// How a fetch ended, as coloured in the waterfall.
enum class FetchOutcome { kBlock, kEmpty, kLast, kError };
FetchOutcome ClassifyFetch(const QJsonObject &call);
QString OutcomeName(FetchOutcome outcome);   // "block", "empty", "last", "error"
QString OutcomeColour(FetchOutcome outcome); // an SVG fill
QString OtherCallColour(bool failed);

// One bar per call on a shared time axis. `title` names the chart.
void WriteWaterfall(QXmlStreamWriter &xml, const QJsonArray &calls, const QString &title);

// One bar group (p50, p95) per speaker of summary.voices for one metric
// ("first_audio_ms" or "rtf").
void WriteSpeakerChart(QXmlStreamWriter &xml, const QJsonObject &voices, const QString &metric,
                       const QString &title, const QString &unit);

} // namespace checkhtml
