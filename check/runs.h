// One conversion run: the window's conversion in a child process, traced
// call by call, and its record in the report.
#pragma once

#include "audio.h"
#include "catalogue.h"
#include "children.h"
#include "outputs.h"

#include <QJsonObject>
#include <QString>

#include <optional>
#include <utility>

namespace check {

struct RunPlan {
    QString caseId;
    QString text;      // UTF-8, as the window would hold it
    QString voice;     // speaker identifier
    int repeat = 1;
    QString wavPath;   // absolute; in a private folder of this run
    QString outputName = {}; // the kept file's name in --out-dir (OutputName)
};

struct RunSettings {
    int pollMs = 150;
    double timeoutS = 60;
    std::optional<double> maxFirstAudioMs;
    std::optional<double> maxRtf;
    std::optional<double> maxFirstSoundMs;
    std::optional<double> maxStallMs;  // the stalls of a run in all
};

// A value over its gate and the gate, as a problem shows them: both in
// fixed notation with the same decimals, at least minDecimals and as many
// as the gate needs to be shown as given, and then as many more as it
// takes for them to differ: (1.443, 1, 0) gives "1.4" and "1.0".
std::pair<QString, QString> GateFigures(double value, double gate, int minDecimals);

// "5e2d7f19" becomes "5e****19": only the first and last two digits shown.
QString MaskAppId(const QString &appId);

// The child's part: the window's text preparation (made ready before the
// run's turn) and conversion into plan.wavPath, from the run's folder as
// the current directory, pausing pollMs between fetches. Every call,
// message and the result are sent as events.
ChildTask ConversionTask(const RunPlan &plan, int pollMs);

// Loads what every run needs once, in the parent, so that each child
// inherits it instead of loading it again: the GB2312 converter.
void WarmUp();

// The version text the run's SpGetVersion gave, or empty.
QString VersionSeen(const ChildOutcome &outcome);

// The run's entry in the report (case, voice, repeat, ok, problems,
// messages, calls, metrics, audio, stream, defects, output,
// output_repaired, interrupted; an interrupted run's first problem is
// "interrupted"). audio is the output file read back, when one was
// written; codes in messages are named from catalogues for the library
// whose version answer is version.
QJsonObject RunRecord(const RunPlan &plan, const ChildOutcome &outcome, const RunSettings &settings,
                      const std::optional<AudioInfo> &audio, const Catalogues &catalogues,
                      const QString &version);

} // namespace check
