// Charts written as inline SVG elements into the page: the call waterfall
// of one run and the per-speaker bar charts. Text stays text, so a browser
// renders it and a screen reader reads each chart's title.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QXmlStreamWriter>

#include <utility>
#include <vector>

#include <optional>

namespace checkhtml {

// How a fetch ended, as coloured in the waterfall.
// A call that never returned (the run crashed or hung in it) is drawn
// alike whatever it was, from its start to the axis's end.
enum class FetchOutcome { kBlock, kEmpty, kLast, kError, kNeverReturned };
FetchOutcome ClassifyFetch(const QJsonObject &call);
// "block", "empty", "last", "error", "never returned"
QString OutcomeName(FetchOutcome outcome);
// Its CSS class: the name, "never" for kNeverReturned.
QString OutcomeClass(FetchOutcome outcome);
// An SVG fill, each at least 3:1 against white and the page's background.
QString OutcomeColour(FetchOutcome outcome);
QString OtherCallColour(bool failed);
QString NeverReturnedColour();

// One bar per call on a shared time axis. `title` names the chart. The
// axis runs to the last call's end, or to endMs (when the run ended, from
// its start) if later, where a call that never returned ends.
// The player's row: playing, and waiting for audio (a stall).
QString PlayerColour(bool stall);

// The model player's timeline, in ms from the run's start: it plays from
// startMs to endMs and waits during each stall.
struct PlayerRow {
    double startMs = 0;
    double endMs = 0;
    std::vector<std::pair<double, double>> stalls;  // start, length
};
// With a player, a last row shows it under the calls on the same axis
// (stalls in red); playing past the last call is cut at the axis' end.
void WriteWaterfall(QXmlStreamWriter &xml, const QJsonArray &calls, const QString &title,
                    std::optional<double> endMs = std::nullopt, const PlayerRow *player = nullptr);

// One bar group (p50, p95) per speaker of summary.voices for one metric
// ("first_audio_ms" or "rtf").
void WriteSpeakerChart(QXmlStreamWriter &xml, const QJsonObject &voices, const QString &metric,
                       const QString &title, const QString &unit);

} // namespace checkhtml
